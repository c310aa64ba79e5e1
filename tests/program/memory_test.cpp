/* The program's memory: an image costs its raster, the size of its raw
 * file's data, and little more, whether it comes from a file or a pipe. */
#include <gtest/gtest.h>

#include <unistd.h>

#include "program.h"
#include "spool.h"

namespace {

/* An image of samples spread over the range, as text or as bytes, written
 * a little at a time: this process must not grow, since the program's
 * peak counts what this process holds when it starts the program. */
void
write_image(const std::string &path, const std::string &header,
    size_t samples, sample maxval, bool plain)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	fputs(header.c_str(), f);
	for (size_t i = 0; i < samples; i++) {
		sample v = (sample)(i * 7919 % (maxval + 1));
		if (plain)
			fprintf(f, "%u ", v);
		else if (maxval > 255)
			putc((int)(v >> 8), f), putc((int)(v & 0xff), f);
		else
			putc((int)v, f);
	}
	ASSERT_EQ(fclose(f), 0);
}

/* The peak counts whatever the process held, even before it started the
 * program: a process forked from this one begins with this one's pages.
 * So each image lives only in its file while the program runs, and a
 * pipe is fed from that file a block at a time.
 *
 * A raw raster that needs no checking is never held from a file, and from
 * a pipe only up to the spool's bound in memory: the program's peak is then
 * the same whatever the image's size, and these rasters are larger than it,
 * so that a program that held one would fail.  Any other image is held
 * once, as its raster. */
/* labels: memory */
TEST(Memory, PeakIsTheRasterAndLittleMore)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	const size_t constant = 24u << 20;
	const struct {
		const char *header;
		size_t samples;
		sample maxval;
		bool plain;
		size_t raster; /* 0: never held */
	} cases[] = {
		{"P6 4000 3000 255\n", 4000 * 3000 * 3, 255, false, 0},
		{"P5 4000 4000 65535\n", 4000 * 4000, 65535, false, 0},
		{"P4 16000 16000\n", 16000 * 2000, 255, false, 0},
		{"P6 2000 2000 1000\n", 2000 * 2000 * 3, 1000, false,
		    2000 * 2000 * 6},
		{"P3 1000 1000 255\n", 1000 * 1000 * 3, 255, true, 1000 * 1000 * 3},
		{"P2 2000 1000 65535\n", 2000 * 1000, 65535, true, 2000 * 1000 * 2},
	};
	std::string dir = scratch_dir();
	std::string path = dir + "/image";
	for (const auto &c : cases) {
		write_image(path, c.header, c.samples, c.maxval, c.plain);
		for (bool piped : {false, true}) {
			SCOPED_TRACE(std::string(c.header, 2) +
			    (piped ? " by pipe" : " by file"));
			launch l{.stdout_path = "/dev/null"};
			if (piped) {
				l.piped = true;
				l.stdin_path = path;
			} else {
				l.args = {path};
			}
			run_result r = run_program(l, dir);
			EXPECT_EQ(r.status, 0) << r.err;
			size_t got = (size_t)r.peak_kib * 1024;
			if (c.raster == 0)
				EXPECT_LE(got, constant +
				    (piped ? PNM_SPOOL_MEMORY : 0));
			else
				EXPECT_LE(got, c.raster + (16u << 20));
		}
	}
	unlink(path.c_str());
}

/* A stream of frames through a pipe costs the same memory whether it has
 * 10 frames or 200: nothing of a frame is kept once it has gone out, but
 * for -stack, whose spool holds up to its bound in memory. */
/* labels: memory */
TEST(Memory, StreamFlatOverItsLength)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	/* The frame is gone before the program starts. */
	{
		std::string frame = encode(pattern(RPPM_FORMAT, 640 * 480, 255),
		    640, 480, 255, RPPM_FORMAT);
		for (int n : {10, 200}) {
			FILE *f = fopen((dir + "/" + std::to_string(n)).c_str(),
			    "wb");
			ASSERT_NE(f, nullptr);
			for (int i = 0; i < n; i++)
				fwrite(frame.data(), 1, frame.size(), f);
			ASSERT_EQ(fclose(f), 0);
		}
	}
	for (const std::vector<std::string> &args :
	    {std::vector<std::string>{"-each"}, {"-smooth", "8"}, {"-stack"}}) {
		SCOPED_TRACE(args[0]);
		long peak[2];
		for (int k = 0; k < 2; k++) {
			run_result r = run_program({.args = args, .piped = true,
						       .stdin_path = k ? "200" : "10",
						       .stdout_path = "/dev/null"},
			    dir);
			EXPECT_EQ(r.status, 0) << r.err;
			peak[k] = r.peak_kib * 1024;
		}
		EXPECT_LE(peak[1], peak[0] + (args[0] == "-stack" ?
		    (long)PNM_SPOOL_MEMORY : 0) + (2 << 20));
		EXPECT_LE(peak[1], (24 << 20) + (args[0] == "-stack" ?
		    (long)PNM_SPOOL_MEMORY : 0));
	}
}

/* A stack keeps what it knows of each image in its spool too, within its
 * bound: half a million images of one pixel, 6 MB in all, by name and
 * through a pipe, take no more than a stack of large frames. */
/* labels: memory */
TEST(Memory, StackOfManyImagesWithinItsBound)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	{
		FILE *f = fopen((dir + "/many.pgm").c_str(), "wb");
		ASSERT_NE(f, nullptr);
		for (int i = 0; i < 500000; i++)
			fprintf(f, "P5 1 1 255\n%c", (char)((unsigned)i * 7919u % 251u));
		ASSERT_EQ(fclose(f), 0);
	}
	run_result by_name = run_program({.args = {"-stack", "many.pgm"},
					     .stdout_path = "by-name.pgm"},
	    dir);
	run_result piped = run_program({.args = {"-stack"}, .piped = true,
					   .stdin_path = "many.pgm",
					   .stdout_path = "piped.pgm"},
	    dir);
	for (const run_result *r : {&by_name, &piped}) {
		EXPECT_EQ(r->status, 0) << r->err;
		EXPECT_LE((size_t)r->peak_kib * 1024, PNM_SPOOL_MEMORY);
	}
	EXPECT_TRUE(read_file(dir + "/by-name.pgm") ==
	    read_file(dir + "/piped.pgm"));
	unlink((dir + "/many.pgm").c_str());
}

} // namespace
