/* The images the program reads and writes: files and pipes, other
 * formats named, data cut short, write failures, and an output over its
 * own input. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "crashers.h"
#include "program.h"

namespace {

/* "equalize x.ppm > x.ppm": the shell has emptied the file before the run
 * starts.  Only an empty input that is standard output's file is told
 * apart; any other empty input is just empty. */
TEST(CommandLine, InputEmptiedByTheShell)
{
	const struct {
		std::vector<std::string> args;
		const char *stdout_name; /* in the scratch directory, or "" */
		std::string image;       /* what x.ppm holds before the run */
		std::string err;
	} cases[] = {
		{{"x.ppm"}, "x.ppm", "P3 1 1 9 1 2 3\n",
		    "equalize: \"x.ppm\" is empty, and standard output goes to "
		    "the same file: the shell emptied it before the run (to "
		    "replace a file with its image, use -output \"x.ppm\" "
		    "\"x.ppm\")\n"},
		{{}, ".stdin", "",
		    "equalize: standard input is empty, and standard output goes "
		    "to the same file: the shell emptied it before the run (to "
		    "replace a file with its image, use -output FILE FILE)\n"},
		{{"x.ppm"}, "", "", "equalize: \"x.ppm\": empty input: no image\n"},
		{{"x.ppm"}, "other.ppm", "",
		    "equalize: \"x.ppm\": empty input: no image\n"},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/x.ppm", c.image);
		std::string out = *c.stdout_name ? dir + "/" + c.stdout_name : "";
		run_result r = run_equalize(c.args, "", dir, out);
		SCOPED_TRACE(c.err);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
	}
}

/* Images of other kinds are refused as before, with a hint when their
 * first bytes are those of a well-known format: a map is to be a PGM, an
 * image may be a PPM. */
TEST(CommandLine, OtherFormatsAreNamed)
{
	const std::string magic = "equalize: \"x\": bad magic number ";
	const std::string not_pnm = ": not a PBM, PGM, PPM or PAM image";
	/* Formats that carry transparency name the round trip that keeps
	 * it, for an image though not for a map. */
	auto keep = [](const std::string &suffix) {
		return ", or to PAM to keep its transparency: convert in." +
		    suffix + " pam:- | equalize | convert pam:- out." + suffix;
	};
	const struct {
		std::string bytes;
		std::string err; /* after "bad magic number " */
	} cases[] = {
		{"\x89PNG\r\n\x1a\n\0\0\0\rIHDR",
		    "0x89 'P'" + not_pnm + " (it looks like a PNG file: convert it "
		    "to PPM first" + keep("png") + ")"},
		{"\xff\xd8\xff\xe0\0\x10JFIF",
		    "0xff 0xd8" + not_pnm + " (it looks like a JPEG file: convert it "
		    "to PPM first)"},
		{"GIF89a\1\0\1\0",
		    "'G' 'I'" + not_pnm + " (it looks like a GIF file: convert it to "
		    "PPM first" + keep("gif") + ")"},
		{std::string("II*\0\x08\0\0\0", 8),
		    "'I' 'I'" + not_pnm + " (it looks like a TIFF file: convert it "
		    "to PPM first)"},
		{std::string("MM\0*\0\0\0\x08", 8),
		    "'M' 'M'" + not_pnm + " (it looks like a TIFF file: convert it "
		    "to PPM first)"},
		{"BM\x3a\0\0\0", "'B' 'M'" + not_pnm + " (it looks like a BMP "
		    "file: convert it to PPM first)"},
		{std::string("RIFF\x24\0\0\0WEBPVP8 ", 16),
		    "'R' 'I'" + not_pnm + " (it looks like a RIFF file, such as WebP: "
		    "convert it to PPM first" + keep("webp") + ")"},
		/* Nothing known, or too little to tell. */
		{"XY", "'X' 'Y'" + not_pnm},
		{"\x89", "0x89" + not_pnm},
		{"PNG", "'P' 'N'" + not_pnm},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/x", c.bytes);
		write_file(dir + "/image.pgm", plain_gray);
		SCOPED_TRACE(c.err);
		run_result image = run_equalize({"x"}, "", dir);
		EXPECT_EQ(image.status, 1);
		EXPECT_EQ(image.out, "");
		EXPECT_EQ(image.err, magic + c.err + "\n");

		std::string as_map = c.err;
		size_t at = as_map.find("to PPM");
		if (at != std::string::npos)
			as_map.replace(at, 6, "to PGM");
		at = as_map.find(", or to PAM");
		if (at != std::string::npos)
			as_map.erase(at, as_map.size() - 1 - at);
		run_result map = run_equalize({"-rmap", "x", "image.pgm"}, "", dir);
		EXPECT_EQ(map.status, 1);
		EXPECT_EQ(map.err, magic + as_map + "\n");
	}

	/* The same on standard input, through a pipe. */
	std::string dir = scratch_dir();
	run_result r = run_equalize_piped({}, cases[0].bytes, dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: standard input: bad magic number " +
	    cases[0].err + "\n");
}

/* Real files, as a converter writes them, when one is at hand. */
TEST(CommandLine, ConvertedFilesAreNamed)
{
	if (system("command -v convert > /dev/null 2>&1") != 0)
		GTEST_SKIP() << "no convert (ImageMagick) to make the files";
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", plain_gray);
	const struct {
		const char *name, *what;
	} cases[] = {
		{"image.png", "PNG"}, {"image.jpg", "JPEG"},
	};
	for (const auto &c : cases) {
		std::string cmd = "cd '" + dir + "' && convert image.pgm " +
		    c.name + " 2>/dev/null";
		/* A convert that is not ImageMagick's may not write them. */
		if (system(cmd.c_str()) != 0)
			GTEST_SKIP() << "convert could not make " << c.name;
		run_result r = run_equalize({c.name}, "", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find(std::string(" (it looks like a ") + c.what +
			      " file: convert it to PPM first"),
		    std::string::npos)
		    << r.err;
	}
}

TEST(CommandLine, BadInputWritesNothing)
{
	std::string dir = scratch_dir();
	run_result r = run_equalize({"-wmap", "map.pgm"}, "P5 2 2 255\n\1", dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "equalize: standard input: image data cut short: "
			 "end of input at row 1, column 2\n");
	/* The map file was opened before the image was read. */
	EXPECT_EQ(read_file(dir + "/map.pgm"), "");
}

TEST(CommandLine, WriteFailuresAreErrors)
{
	std::string dir = scratch_dir();
	run_result out = run_equalize({}, plain_gray, dir, "/dev/full");
	EXPECT_EQ(out.status, 1);
	EXPECT_EQ(out.err,
	    "equalize: error writing standard output: No space left on device\n");

	/* The image goes out first; a map that cannot be written afterwards
	 * fails the run but leaves the image whole. */
	run_result map = run_equalize({"-wmap", "/dev/full"}, plain_gray, dir);
	EXPECT_EQ(map.status, 1);
	EXPECT_EQ(map.err,
	    "equalize: error writing \"/dev/full\": No space left on device\n");
	EXPECT_EQ(map.out, run_equalize({}, plain_gray, dir).out);

	/* So does a report that cannot be written, though there is nowhere
	 * left to say so. */
	launch report;
	report.args = {"-verbose"};
	report.input = plain_gray;
	report.stderr_path = "/dev/full";
	run_result r = run_program(report, dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.out, "");
}

TEST(CommandLine, OutputKeepsTheEncoding)
{
	for (const char *in : {"P1 2 1 0 1\n", "P2 2 1 9 1 5\n",
		 "P3 1 1 9 1 2 3\n", "P4 2 1\n\x40", "P5 2 1 9\n\1\5",
		 "P6 1 1 9\n\1\2\3"}) {
		std::string dir = scratch_dir();
		run_result r = run_equalize({}, in, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out.substr(0, 2), std::string(in, 2));
		decoded d = decode(r.out);
		EXPECT_FALSE(d.err) << pnm_strerror(d.err);
	}
}

/* Images without pixels come back as headers, however many empty rows
 * they claim. */
TEST(CommandLine, ImagesWithoutPixels)
{
	const struct {
		const char *in, *out;
	} cases[] = {
		{"P6 0 2147483647 255\n", "P6\n0 2147483647\n255\n"},
		{"P3 0 2147483647 7\n", "P3\n0 2147483647\n7\n"},
		{"P4 0 2147483647\n", "P4\n0 2147483647\n"},
		{"P1 2147483647 0\n", "P1\n2147483647 0\n"},
		{"P5 0 0 65535\n", "P5\n0 0\n65535\n"},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		run_result r = run_equalize({"-gray", "-verbose"}, c.in, dir);
		EXPECT_EQ(r.status, 0) << c.in << r.err;
		EXPECT_EQ(r.out, c.out);
		EXPECT_EQ(r.err, "  Luminosity map    Number of\n"
				 " Original    New     Pixels\n");
	}
}

/* Raw files may be read in place; these must give what a pipe gives. */
TEST(CommandLine, FilesAndPipesAgree)
{
	const std::string cases[] = {
		/* Padding bits set in every row. */
		std::string("P4 3 2\n\xbf\x5f", 9),
		std::string("P4 8 2\n\x0f\xf0", 9),
		std::string("P5 3 1 255\n\x10\x20\x20", 14),
		std::string("P6 2 1 255\n\x10\x20\x30\x20\x20\x20", 17),
		/* Data after the image. */
		std::string("P5 3 1 255\n\x10\x20\x20P5 1 1 255\n\x01", 26),
		/* 16-bit samples. */
		std::string("P6 2 1 65535\n\x10\x20\x30\x40\x50\x60\x01\x02\x01\x02\x01\x02", 25),
	};
	for (const std::string &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/image", c);
		for (const std::vector<std::string> &opts :
		    std::vector<std::vector<std::string>>{{}, {"-gray"}}) {
			std::vector<std::string> args = opts;
			args.push_back("image");
			run_result file = run_equalize(args, "", dir);
			run_result piped = run_equalize_piped(opts, c, dir);
			EXPECT_EQ(file.status, 0) << file.err;
			EXPECT_TRUE(file.out == piped.out) << c;
		}
	}
}

/* Raw data that ends early is found on the first pass, however the image
 * comes and however many threads read it, and reported where it ends:
 * the same message for every way.  A bitmap whose rows end in padding
 * bits is cut short in the middle of its raster too. */
TEST(CommandLine, RawDataCutShortIsFoundWhereItEnds)
{
	std::string dir = scratch_dir();
	std::string large = "P5\n3000 2000\n255\n";
	large.resize(large.size() + 3000 * 1500 + 17, '\x40');
	const struct {
		std::string image, where;
	} cases[] = {
		{large, "row 1501, column 18"},
		{"P4\n9 3\n\xff" "647", "row 3, column 1"},
	};
	for (const auto &c : cases) {
		write_file(dir + "/image.pnm", c.image);
		for (const char *threads : {"1", "2", "3"}) {
			for (int how = 0; how < 3; how++) {
				SCOPED_TRACE(c.where + ", " + threads +
				    " threads, way " + std::to_string(how));
				launch l;
				l.env = {std::string("EQUALIZE_THREADS=") + threads};
				if (how == 0)
					l.args = {"image.pnm"};
				else
					l.input = c.image;
				l.piped = how == 2;
				run_result r = run_program(l, dir);
				EXPECT_EQ(r.status, 1);
				EXPECT_EQ(r.out, "");
				EXPECT_EQ(r.err, std::string("equalize: ") +
				    (how == 0 ? "\"image.pnm\"" : "standard input") +
				    ": image data cut short: end of input at " +
				    c.where + "\n");
			}
		}
	}
}

/* An image written back over its own file, which the shell did not cut
 * (opened for reading and writing): the whole image is read first. */
TEST(CommandLine, OutputOverTheInputFile)
{
	std::string dir = scratch_dir();
	std::string image = "P5\n4 1\n255\n" + std::string("\x10\x20\x30\x40", 4);
	write_file(dir + "/image.pgm", image);
	std::string want = run_equalize({}, image, dir).out;
	int fd = open((dir + "/image.pgm").c_str(), O_RDWR);
	ASSERT_GE(fd, 0);
	run_result r = run_program({.args = {"image.pgm"}, .stdout_fd = fd}, dir);
	close(fd);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir + "/image.pgm"), want);
}

/* The inputs that once upset the reader give their pinned results
 * (tests/format/reader_test.cpp) through the program too, on standard
 * input. */
TEST(Crashers, TheProgramGivesTheirPinnedResults)
{
	each_crasher([](const std::string &name, const std::string &want) {
		std::string bytes = read_file(CRASHERS_DIR "/" + name);
		run_result r = run_program({.input = bytes}, scratch_dir());
		EXPECT_EQ(r.err, want.empty() ? ""
			: "equalize: standard input: " + want + "\n") << name;
	});
}

} // namespace
