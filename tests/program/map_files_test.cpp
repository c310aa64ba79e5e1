/* Map files: -rmap's checked against the image and used, -wmap's written
 * only once the image has gone out, and never over an input. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "program.h"

namespace {

/* A map file that is also an input, or the file standard output goes to,
 * is refused before anything is cut, read or written; the device that
 * discards everything is no such file. */
TEST(CommandLine, MapOutputNeverOverwritesAnInput)
{
	const struct {
		std::vector<std::string> args;
		const char *stdout_name; /* in the scratch directory, or "" */
		std::string err;
	} cases[] = {
		{{"-wmap", "image.pgm", "image.pgm"}, "",
		    "map file \"image.pgm\" is the same file as the input image \"image.pgm\""},
		{{"-wmap", "hard.pgm", "image.pgm"}, "",
		    "map file \"hard.pgm\" is the same file as the input image \"image.pgm\""},
		{{"-wmap", "symbolic.pgm", "image.pgm"}, "",
		    "map file \"symbolic.pgm\" is the same file as the input image \"image.pgm\""},
		{{"-wmap", ".stdin"}, "",
		    "map file \".stdin\" is the same file as the input image on standard input"},
		{{"-wmap", "/dev/stdin", "-"}, "",
		    "map file \"/dev/stdin\" is the same file as the input image on standard input"},
		{{"-rmap", "map.pgm", "-wmap", "map.pgm", "image.pgm"}, "",
		    "map file \"map.pgm\" is the same file as the input map \"map.pgm\""},
		{{"-wmap", "map.pgm", "-rmap", "hard-map.pgm", "image.pgm"}, "",
		    "map file \"map.pgm\" is the same file as the input map \"hard-map.pgm\""},
		{{"-wmap", "out.pgm", "image.pgm"}, "out.pgm",
		    "map file \"out.pgm\" is the same file as standard output"},
		{{"-wmap", "/dev/stdout", "image.pgm"}, "out.pgm",
		    "map file \"/dev/stdout\" is the same file as standard output"},
		{{"-verbose", "-wmap", ".stderr", "image.pgm"}, "",
		    "map file \".stderr\" is the same file as standard error"},
		/* The -output file is renamed over whatever has its name at
		 * the end, whether it was there before or -wmap made it. */
		{{"-wmap", "out.pgm", "-output", "out.pgm", "image.pgm"}, "",
		    "map file \"out.pgm\" is the same file as the output image \"out.pgm\""},
		{{"-o", "new.pgm", "-wmap", "new.pgm", "image.pgm"}, "",
		    "map file \"new.pgm\" is the same file as the output image \"new.pgm\""},
		{{"-o", "out.pgm", "-wmap", "-", "image.pgm"}, "out.pgm",
		    "map file standard output is the same file as the output image \"out.pgm\""},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		std::string map = "P2 7 1 7 0 1 2 3 4 5 6\n";
		write_file(dir + "/image.pgm", plain_gray);
		write_file(dir + "/map.pgm", map);
		write_file(dir + "/out.pgm", "kept");
		ASSERT_EQ(link((dir + "/image.pgm").c_str(), (dir + "/hard.pgm").c_str()), 0);
		ASSERT_EQ(link((dir + "/map.pgm").c_str(), (dir + "/hard-map.pgm").c_str()), 0);
		ASSERT_EQ(symlink("image.pgm", (dir + "/symbolic.pgm").c_str()), 0);
		std::string out = *c.stdout_name ? dir + "/" + c.stdout_name : "";
		run_result r = run_equalize(c.args, plain_gray, dir, out);
		SCOPED_TRACE(c.err);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "equalize: " + c.err + "\n");
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(read_file(dir + "/image.pgm"), plain_gray);
		EXPECT_EQ(read_file(dir + "/.stdin"), plain_gray);
		EXPECT_EQ(read_file(dir + "/map.pgm"), map);
		if (out.empty()) {
			EXPECT_EQ(read_file(dir + "/out.pgm"), "kept");
		}
	}

	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", plain_gray);
	run_result r = run_equalize({"-wmap", "/dev/null", "image.pgm"}, "", dir,
	    "/dev/null");
	EXPECT_EQ(r.status, 0) << r.err;
}

/* A -wmap file is written only once the image has gone out: a run that
 * fails before then leaves an old map as it was, and a new name empty. */
TEST(MapFiles, FailedRunKeepsTheOldMap)
{
	const std::string map = "P2 7 1 7 0 1 2 3 4 5 6\n";
	const struct {
		std::vector<std::string> args;
		std::string input;
		const char *stdout_path;
		std::vector<std::string> env;
		bool made; /* a new map is made empty: the options were sound */
	} cases[] = {
		{{"-wmap", "map.pgm"}, "P5 2 2 255\n\1", "", {}, true},
		{{"-wmap", "map.pgm", "-x"}, plain_gray, "", {}, false},
		{{"-wmap", "map.pgm", "image.pgm", "extra"}, "", "", {}, false},
		{{"-wmap", "map.pgm", "-rmap", "bad.pgm"}, plain_gray, "", {}, true},
		{{"-wmap", "map.pgm"}, plain_gray, "/dev/full", {}, true},
		{{"-wmap", "map.pgm"}, plain_gray, "", {"EQUALIZE_THREADS=0"},
		    true},
	};
	for (const auto &c : cases) {
		for (bool fresh : {false, true}) {
			std::string dir = scratch_dir();
			write_file(dir + "/image.pgm", plain_gray);
			write_file(dir + "/bad.pgm", "P2 8 1 7 0 1 2 3 4 5 6 7\n");
			if (!fresh)
				write_file(dir + "/map.pgm", map);
			launch l;
			l.args = c.args;
			l.input = c.input;
			l.stdout_path = c.stdout_path;
			l.env = c.env;
			run_result r = run_program(l, dir);
			std::string shown;
			for (const std::string &a : c.args)
				shown += "[" + a + "] ";
			SCOPED_TRACE(shown + (fresh ? "new map" : "old map"));
			EXPECT_EQ(r.status, 1);
			EXPECT_NE(r.err, "");
			EXPECT_EQ(access((dir + "/map.pgm").c_str(), F_OK) == 0,
			    !fresh || c.made);
			if (!fresh || c.made) {
				EXPECT_EQ(read_file(dir + "/map.pgm"),
				    fresh ? "" : map);
			}
		}
	}
}

/* With -output, the map of a stream is written whole or not at all, as
 * the image is: a stream that fails at its third image leaves both files
 * as they were (or not there), and one that succeeds writes the maps that
 * a run without -output writes. */
TEST(MapFiles, ReplacedWithTheImage)
{
	const std::string good = plain_gray + "P2 2 1 7 3 5\n";
	for (bool old : {true, false}) {
		SCOPED_TRACE(old ? "old files" : "new files");
		std::string dir = scratch_dir();
		write_file(dir + "/bad.pgm", good + "P2 2 1 7 3 x\n");
		write_file(dir + "/good.pgm", good);
		if (old) {
			write_file(dir + "/map.pgm", "old map");
			write_file(dir + "/out.pgm", "old image");
		}
		run_result r = run_equalize(
		    {"-each", "-wmap", "map.pgm", "-output", "out.pgm", "bad.pgm"},
		    "", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(access((dir + "/map.pgm").c_str(), F_OK) == 0, old);
		EXPECT_EQ(access((dir + "/out.pgm").c_str(), F_OK) == 0, old);
		if (old) {
			EXPECT_EQ(read_file(dir + "/map.pgm"), "old map");
			EXPECT_EQ(read_file(dir + "/out.pgm"), "old image");
		}

		r = run_equalize({"-each", "-wmap", "map.pgm", "-output",
				     "out.pgm", "good.pgm"},
		    "", dir);
		EXPECT_EQ(r.status, 0) << r.err;
		run_result plain = run_equalize(
		    {"-each", "-wmap", "plain-map.pgm", "good.pgm"}, "", dir);
		EXPECT_EQ(read_file(dir + "/out.pgm"), plain.out);
		EXPECT_EQ(read_file(dir + "/map.pgm"),
		    read_file(dir + "/plain-map.pgm"));
	}
}

TEST(MapFiles, ValidatedAgainstTheImage)
{
	const struct {
		std::string map;
		std::string err;
	} cases[] = {
		{"P2 7 1 8 0 1 2 3 4 5 6\n",
		    "equalize: maxval in map file (8) different from input (7) in "
		    "\"map.pgm\": make the map from an image of the same maxval "
		    "(-wmap)\n"},
		{"P2 8 1 7 0 1 2 3 4 5 6 7\n",
		    "equalize: map size (8 by 1) wrong; must be (7 by 1) in "
		    "\"map.pgm\": make the map with -wmap\n"},
		{"P2 7 2 7 0 1 2 3 4 5 6 0 1 2 3 4 5 6\n",
		    "equalize: map size (7 by 2) wrong; must be (7 by 1) in "
		    "\"map.pgm\": make the map with -wmap\n"},
		{"P3 1 1 7 1 2 3\n", "equalize: \"map.pgm\": not a graymap: P3 is a pixmap\n"},
		{"P2 7 1 7 0 1 2 3 4 5\n",
		    "equalize: \"map.pgm\": image data cut short: end of input at row 1, column 7\n"},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/map.pgm", c.map);
		/* A map error comes before anything is counted or written. */
		run_result r = run_equalize({"-rmap", "map.pgm"}, plain_gray, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
	}

	/* A 16-bit map for an 8-bit image, the likeliest mix-up. */
	std::string dir = scratch_dir();
	write_file(dir + "/map16.pgm",
	    "P5 65535 1 65535\n" + std::string(2 * 65535, '\0'));
	run_result r = run_equalize({"-rmap", "map16.pgm"},
	    "P5 1 1 255\n" + std::string(1, '\x20'), dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: maxval in map file (65535) different from "
			 "input (255) in \"map16.pgm\": make the map from an "
			 "image of the same maxval (-wmap)\n");
}

TEST(MapFiles, ReadMapIsUsedAndNormalised)
{
	std::string dir = scratch_dir();
	write_file(dir + "/map.pgm", "P5 7 1 7\n" + std::string("\0\1\2\3\4\5\6", 7));
	run_result r = run_equalize({"-rmap", "map.pgm", "-wmap", "-"},
	    plain_gray, dir);
	EXPECT_EQ(r.status, 0) << r.err;
	/* The image, then the map it was remapped with. */
	EXPECT_EQ(r.out, "P2\n4 1\n7\n0 2 5 7\nP5\n7 1\n7\n" +
	    std::string("\0\2\5\7\7\7\7", 7));
}

TEST(MapFiles, WrittenMapReadBackGivesTheSameImage)
{
	std::string cat = read_file(EXAMPLES_DIR "/cat-dim.ppm");
	for (const std::vector<std::string> &opts :
	    std::vector<std::vector<std::string>>{{}, {"-gray"}}) {
		std::string dir = scratch_dir();
		std::vector<std::string> w = opts, rd = opts;
		w.insert(w.end(), {"-wmap", "map.pgm"});
		rd.insert(rd.end(), {"-rmap", "map.pgm"});
		run_result first = run_equalize(w, cat, dir);
		ASSERT_EQ(first.status, 0) << first.err;
		EXPECT_EQ(read_file(dir + "/map.pgm").substr(0, 13), "P5\n255 1\n255\n");
		run_result second = run_equalize(rd, cat, dir);
		ASSERT_EQ(second.status, 0) << second.err;
		EXPECT_TRUE(first.out == second.out);
	}
}

} // namespace
