/* Nothing the run itself writes may change the image it writes, and a
 * map file that cannot fit is refused for little.  (What others do to the
 * input file while the run reads it is in reread_test.cpp.) */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "program.h"

namespace {

/* The report goes to standard error; standard error may be the input
 * file itself, opened without cutting it (2<>image).  Whatever is written
 * there after the image was read must not reach the output image. */
TEST(InputFile, ReportWrittenOverTheInputChangesNothing)
{
	std::string dir = scratch_dir();
	std::string image = "P5\n40 30\n255\n";
	for (int i = 0; i < 40 * 30; i++)
		image += (char)(unsigned char)(100 + i % 37);
	write_file(dir + "/image.pgm", image);
	const std::string want =
	    run_program({.args = {"-verbose"}, .input = image}, dir).out;

	int fe = open((dir + "/image.pgm").c_str(), O_RDWR);
	ASSERT_GE(fe, 0);
	run_result r = run_program({.args = {"-verbose", "image.pgm"},
				       .stdout_path = "out.pgm",
				       .stderr_fd = fe},
	    dir);
	close(fe);
	EXPECT_EQ(r.status, 0);
	EXPECT_TRUE(read_file(dir + "/out.pgm") == want);
}

/* A map must be maxval by 1.  One that claims 0 by 2147483647 is refused
 * as the wrong size, not for want of memory; one that is a whole
 * photograph costs no more than its raster and a little. */
TEST(MapFiles, AWrongSizeCostsLittle)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", "P2 4 1 255 0 1 2 3\n");

	write_file(dir + "/map.pgm", "P2 0 2147483647 255\n");
	run_result r = run_program({.args = {"-rmap", "map.pgm", "image.pgm"},
				       .stdout_path = "/dev/null",
				       .address_space = (rlim_t)1 << 30},
	    dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: map size (0 by 2147483647) wrong; must be "
			 "(255 by 1) in \"map.pgm\": make the map with -wmap\n");

	const size_t side = 3000;
	std::string photo = "P5 3000 3000 255\n";
	photo.resize(photo.size() + side * side, '\x80');
	write_file(dir + "/map.pgm", photo);
	r = run_program({.args = {"-rmap", "map.pgm", "image.pgm"},
			    .stdout_path = "/dev/null"},
	    dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: map size (3000 by 3000) wrong; must be "
			 "(255 by 1) in \"map.pgm\": make the map with -wmap\n");
	EXPECT_LE((size_t)r.peak_kib * 1024, side * side + (16u << 20));
}

} // namespace
