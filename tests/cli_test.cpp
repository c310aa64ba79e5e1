/* The program as a user runs it: arguments, files, reports, exit status. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "support.h"

namespace {

const std::string small_gray = "P2 4 1 7 0 1 2 3\n";

struct cli_case {
	std::vector<std::string> args;
	int status;
	std::string err;
};

/* A command line that does not fit gets a line naming what did not fit,
 * then the usage line. */
std::string
because(const std::string &reason)
{
	return "equalize: " + reason + "\n" + usage_line;
}

TEST(CommandLine, FailuresAndTheirReports)
{
	auto unknown = [](const std::string &arg) {
		return because("unknown option \"" + arg +
		    "\" (see equalize --help)");
	};
	const cli_case cases[] = {
		{{"-x"}, 1, unknown("-x")},
		{{"-grayx"}, 1, unknown("-grayx")},
		{{"-grya", "image.pgm"}, 1,
		    unknown("-grya")},
		{{"--grey", "image.pgm"}, 1,
		    unknown("--grey")},
		/* No keyword starts with h, and the long ones are not
		 * shortened. */
		{{"-he"}, 1, unknown("-he")},
		{{"--he"}, 1, unknown("--he")},
		{{"--versio"}, 1, unknown("--versio")},
		{{"-\x1b[2J\n"}, 1, unknown("-?[2J?")},
		{{"--"}, 0, ""},
		{{"--", "-"}, 0, ""},
		{{"--", "-gray"}, 1,
		    "equalize: cannot open \"-gray\": No such file or directory\n"},
		{{"--", "image.pgm", "x"}, 1,
		    because("a second image file \"x\": one image a run (see the "
			    "README for batches)")},
		/* After "--" nothing is an option, even out of place. */
		{{"--", "image.pgm", "-gray"}, 1,
		    because("a second image file \"-gray\": one image a run (see "
			    "the README for batches)")},
		{{"image.pgm", "--help"}, 1,
		    because("\"--help\" after the image file: options come first")},
		{{"-wmap", "--help"}, 0, ""},
		{{"-rmap", "--version"}, 1,
		    "equalize: cannot open \"--version\": No such file or directory\n"},
		{{"-rmap"}, 1, because("-rmap needs a map file name")},
		{{"-gray", "-w"}, 1, because("-wmap needs a map file name")},
		{{"-o"}, 1, because("-output needs an image file name")},
		{{"-o", "a.pgm", "--output", "b.pgm"}, 1,
		    "equalize: already specified an output image\n"},
		{{"-output", "no/such/dir.pgm"}, 1,
		    "equalize: cannot open \"no/such/dir.pgm\" for writing: No such file or directory\n"},
		{{"-output", ""}, 1,
		    "equalize: cannot open \"\" for writing: No such file or directory\n"},
		{{"-output", "."}, 1,
		    "equalize: cannot open \".\" for writing: Is a directory\n"},
		/* Refused at once, not by the rename after the whole run. */
		{{"-output", std::string(256, 'x')}, 1,
		    "equalize: cannot open \"" + std::string(256, 'x') +
			"\" for writing: File name too long\n"},
		{{"-output", "-"}, 0, ""},
		{{"-rmap", "-"}, 1,
		    because("-rmap needs a file name other than \"-\"")},
		{{"a.pgm", "b.pgm"}, 1,
		    because("a second image file \"b.pgm\": one image a run (see "
			    "the README for batches)")},
		{{"image.pgm", "-", "c.pgm"}, 1,
		    because("a second image file \"-\": one image a run (see the "
			    "README for batches)")},
		{{"image.pgm", "-gray"}, 1,
		    because("\"-gray\" after the image file: options come first")},
		{{"-rmap", "map.pgm", "-rmap", "missing.pgm"}, 1,
		    "equalize: already specified an input map\n"},
		{{"-wmap", "out.pgm", "-w", "out2.pgm"}, 1,
		    "equalize: already specified an output map\n"},
		{{"-rmap", "missing.pgm", "-x", "a", "b"}, 1,
		    "equalize: cannot open \"missing.pgm\": No such file or directory\n"},
		{{"-rmap", "-gray"}, 1,
		    "equalize: cannot open \"-gray\": No such file or directory\n"},
		{{""}, 1, "equalize: cannot open \"\": No such file or directory\n"},
		{{"missing.pgm"}, 1,
		    "equalize: cannot open \"missing.pgm\": No such file or directory\n"},
		{{"-wmap", "no/such/dir.pgm"}, 1,
		    "equalize: cannot open \"no/such/dir.pgm\" for writing: No such file or directory\n"},
		{{"."}, 1, "equalize: error reading \".\": Is a directory\n"},
		{{"-g", "--gray", "-"}, 0, ""},
		{{}, 0, ""},
	};
	for (const cli_case &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/image.pgm", small_gray);
		write_file(dir + "/map.pgm", "P2 7 1 7 0 1 2 3 4 5 6\n");
		run_result r = run_equalize(c.args, small_gray, dir);
		std::string shown;
		for (const std::string &a : c.args)
			shown += "[" + a + "] ";
		EXPECT_EQ(r.status, c.status) << shown;
		EXPECT_EQ(r.err, c.err) << shown;
		EXPECT_EQ(r.out.substr(0, 2), c.status == 0 ? "P2" : "") << shown;
	}
}

TEST(CommandLine, HelpAndVersion)
{
	std::string dir = scratch_dir();
	run_result help = run_equalize({"--help"}, "", dir);
	EXPECT_EQ(help.status, 0);
	EXPECT_EQ(help.err, "");
	EXPECT_EQ(help.out.substr(0, usage_line.size()), usage_line);
	/* Every option on a line of its own, then what a newcomer needs
	 * before the manual. */
	for (const char *line : {"\n  -gray ", "\n  -verbose ",
		 "\n  -rmap pgmfile ", "\n  -wmap pgmfile ", "\n  -output pnmfile\n",
		 "\n  -each ", "\n  -smooth N ", "\n  -stack ",
		 "\n  -clahe [CxR] ", "\n  -clip F ", "\n  -strength F ",
		 "\n  -help, -h ", "\n  -version ", "standard input",
		 "standard output", "\nEQUALIZE_THREADS ", "\nSee equalize(1) "})
		EXPECT_NE(help.out.find(line), std::string::npos) << line;
	/* The last line is for whoever has a PNG or JPEG in hand. */
	EXPECT_TRUE(help.out.ends_with("\nPNG, JPEG and others go through a "
				       "converter: see the README's pipelines.\n"))
	    << help.out;
	/* Each in one dash too, as every other option is. */
	for (const char *other : {"-help", "-h"}) {
		run_result r = run_equalize({other}, "", dir);
		EXPECT_EQ(r.status, 0) << other;
		EXPECT_EQ(r.out, help.out) << other;
	}
	run_result version = run_equalize({"-gray", "--version"}, "", dir);
	EXPECT_EQ(version.status, 0);
	EXPECT_EQ(version.out.rfind("equalize ", 0), 0u);
	run_result one_dash = run_equalize({"-version"}, "", dir);
	EXPECT_EQ(one_dash.status, 0);
	EXPECT_EQ(one_dash.out, version.out);
}

/* Every usage line that the README and the manual show is the program's
 * own, as its options change. */
TEST(CommandLine, DocumentsShowTheUsageLine)
{
	std::string dir = scratch_dir();
	run_result help = run_equalize({"--help"}, "", dir);
	std::string usage = help.out.substr(0, help.out.find('\n'));
	ASSERT_EQ(usage + "\n", usage_line);
	for (const char *doc : {"/README.md", "/doc/equalize.1"}) {
		SCOPED_TRACE(doc);
		std::string text = read_file(std::string(SOURCE_DIR) + doc);
		int seen = 0;
		for (size_t at = text.find("usage: equalize");
		     at != std::string::npos;
		     at = text.find("usage: equalize", at + 1)) {
			/* To the line's end, or the end of the README's
			 * code span in a table, where "|" is written "\|";
			 * the manual writes each "-" as "\-". */
			std::string line = text.substr(at,
			    text.find_first_of("\n`", at) - at);
			for (size_t k; (k = line.find('\\')) != std::string::npos;)
				line.erase(k, 1);
			EXPECT_EQ(line, usage);
			seen++;
		}
		EXPECT_GT(seen, 0);
	}
}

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
		write_file(dir + "/image.pgm", small_gray);
		write_file(dir + "/map.pgm", map);
		write_file(dir + "/out.pgm", "kept");
		ASSERT_EQ(link((dir + "/image.pgm").c_str(), (dir + "/hard.pgm").c_str()), 0);
		ASSERT_EQ(link((dir + "/map.pgm").c_str(), (dir + "/hard-map.pgm").c_str()), 0);
		ASSERT_EQ(symlink("image.pgm", (dir + "/symbolic.pgm").c_str()), 0);
		std::string out = *c.stdout_name ? dir + "/" + c.stdout_name : "";
		run_result r = run_equalize(c.args, small_gray, dir, out);
		SCOPED_TRACE(c.err);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "equalize: " + c.err + "\n");
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(read_file(dir + "/image.pgm"), small_gray);
		EXPECT_EQ(read_file(dir + "/.stdin"), small_gray);
		EXPECT_EQ(read_file(dir + "/map.pgm"), map);
		if (out.empty()) {
			EXPECT_EQ(read_file(dir + "/out.pgm"), "kept");
		}
	}

	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", small_gray);
	run_result r = run_equalize({"-wmap", "/dev/null", "image.pgm"}, "", dir,
	    "/dev/null");
	EXPECT_EQ(r.status, 0) << r.err;
}

/* A program started without standard input, output or error must not hand
 * their numbers to the files it opens. */
TEST(CommandLine, ClosedStandardDescriptors)
{
	const std::string map = "P5\n7 1\n7\n" + std::string("\0\3\6\7\7\7\7", 7);
	const struct {
		int closed;
		std::vector<std::string> args;
		int status;
		std::string err;
		std::string map; /* what map.pgm holds afterwards */
	} cases[] = {
		{2, {"-wmap", "map.pgm", "image.pgm"}, 0, "", map},
		/* The report asked for is lost: a failure, with nowhere to
		 * say so. */
		{2, {"-verbose", "-wmap", "map.pgm", "image.pgm"}, 1, "", ""},
		{1, {"-wmap", "map.pgm", "image.pgm"}, 1,
		    "equalize: error writing standard output: Bad file descriptor\n", ""},
		{1, {"--version"}, 1,
		    "equalize: error writing standard output: Bad file descriptor\n", ""},
		/* Standard output is not needed for an -output file. */
		{1, {"-output", "map.pgm", "image.pgm"}, 0, "",
		    "P2\n4 1\n7\n0 3 6 7\n"},
		{0, {"-rmap", "map.pgm"}, 1,
		    "equalize: error reading standard input: Bad file descriptor\n", ""},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		write_file(dir + "/image.pgm", small_gray);
		write_file(dir + "/map.pgm", "");
		run_result r = run_equalize(c.args, small_gray, dir, "", c.closed);
		SCOPED_TRACE("descriptor " + std::to_string(c.closed) + " closed");
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
		EXPECT_TRUE(read_file(dir + "/map.pgm") == c.map);
	}
}

/* Names are shown so that they cannot steer a terminal or break the
 * line: control bytes, C1 controls and broken UTF-8 become '?'. */
TEST(CommandLine, NamesInMessagesAreSafeToShow)
{
	const struct {
		std::string name, shown;
	} cases[] = {
		{"a\x1b[31mb\nc", "a?[31mb?c"},
		{"\x7f\x9b""2J", "??2J"},
		{"\xc2\x9b""2J", "?2J"},
		{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x88", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\x88"},
		{"caf\xe9", "caf?"},
		{"\xe2\x82", "??"},
		{"\xed\xa0\x80", "???"},
		{"\xc0\xaf", "??"},
	};
	for (const auto &c : cases) {
		std::string dir = scratch_dir();
		run_result r = run_equalize({c.name}, "", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "equalize: cannot open \"" + c.shown +
		    "\": No such file or directory\n");
	}
}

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
		write_file(dir + "/image.pgm", small_gray);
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
	write_file(dir + "/image.pgm", small_gray);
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
		{{"-wmap", "map.pgm", "-x"}, small_gray, "", {}, false},
		{{"-wmap", "map.pgm", "image.pgm", "extra"}, "", "", {}, false},
		{{"-wmap", "map.pgm", "-rmap", "bad.pgm"}, small_gray, "", {}, true},
		{{"-wmap", "map.pgm"}, small_gray, "/dev/full", {}, true},
		{{"-wmap", "map.pgm"}, small_gray, "", {"EQUALIZE_THREADS=0"},
		    true},
	};
	for (const auto &c : cases) {
		for (bool fresh : {false, true}) {
			std::string dir = scratch_dir();
			write_file(dir + "/image.pgm", small_gray);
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
	const std::string good = small_gray + "P2 2 1 7 3 5\n";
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
	run_result out = run_equalize({}, small_gray, dir, "/dev/full");
	EXPECT_EQ(out.status, 1);
	EXPECT_EQ(out.err,
	    "equalize: error writing standard output: No space left on device\n");

	/* The image goes out first; a map that cannot be written afterwards
	 * fails the run but leaves the image whole. */
	run_result map = run_equalize({"-wmap", "/dev/full"}, small_gray, dir);
	EXPECT_EQ(map.status, 1);
	EXPECT_EQ(map.err,
	    "equalize: error writing \"/dev/full\": No space left on device\n");
	EXPECT_EQ(map.out, run_equalize({}, small_gray, dir).out);

	/* So does a report that cannot be written, though there is nowhere
	 * left to say so. */
	launch report;
	report.args = {"-verbose"};
	report.input = small_gray;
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

/* The number of threads changes nothing that shows; a value that is no
 * whole number from 1 up is refused before anything is read. */
TEST(CommandLine, ThreadCount)
{
	std::string dir = scratch_dir();
	const std::string want = run_equalize({}, small_gray, dir).out;
	const struct {
		const char *value;
		int status;
	} cases[] = {
		{"1", 0}, {"3", 0}, {"16", 0}, {"99999999999999999999", 0},
		/* Set to nothing, as good as unset. */
		{"", 0},
		{"0", 1}, {" ", 1}, {"-2", 1}, {"2x", 1}, {" 2", 1}, {"1.5", 1},
		{"+2", 1}, {"02", 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(std::string("EQUALIZE_THREADS=") + c.value);
		launch l;
		l.input = small_gray;
		l.env = {std::string("EQUALIZE_THREADS=") + c.value};
		run_result r = run_program(l, dir);
		EXPECT_EQ(r.status, c.status);
		if (c.status == 0) {
			EXPECT_EQ(r.out, want);
			EXPECT_EQ(r.err, "");
		} else {
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err, std::string("equalize: EQUALIZE_THREADS must be "
						     "a whole number from 1 up, not \"") +
				c.value + "\"\n");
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
		run_result r = run_equalize({"-rmap", "map.pgm"}, small_gray, dir);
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
	    small_gray, dir);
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

TEST(Report, VerboseEvenWithNothingOccupied)
{
	std::string dir = scratch_dir();
	run_result r = run_equalize({"-gray", "-verbose"}, "P3 1 1 9 1 2 3\n", dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "  Luminosity map    Number of\n"
			 " Original    New     Pixels\n");
	EXPECT_EQ(r.out, "P3\n1 1\n9\n1 2 3\n");
}

TEST(Example, CatIsStretchedOverTheWholeRange)
{
	std::string dir = scratch_dir();
	run_result r = run_equalize({EXAMPLES_DIR "/cat-dim.ppm"}, "", dir);
	ASSERT_EQ(r.status, 0) << r.err;
	decoded d = decode(r.out);
	ASSERT_FALSE(d.err);
	EXPECT_EQ(d.h.format, RPPM_FORMAT);
	EXPECT_EQ(d.px.size(), 451u * 300u);
	sample lo = 255, hi = 0;
	for (const pixel &p : d.px) {
		lo = std::min({lo, p.r, p.g, p.b});
		hi = std::max({hi, p.r, p.g, p.b});
	}
	EXPECT_EQ(lo, 0u);
	EXPECT_EQ(hi, 255u);
}

} // namespace
