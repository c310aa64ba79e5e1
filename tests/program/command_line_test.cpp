/* The program as a user runs it: arguments, help, version and threads,
 * reports and exit status. */
#include <gtest/gtest.h>

#include <algorithm>

#include "cpu.h"
#include "program.h"

namespace {

/* A command line and how its run must end. */
struct cli_case {
	std::vector<std::string> args;
	int status;
	std::string err;
};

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
		write_file(dir + "/image.pgm", plain_gray);
		write_file(dir + "/map.pgm", "P2 7 1 7 0 1 2 3 4 5 6\n");
		run_result r = run_equalize(c.args, plain_gray, dir);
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
		write_file(dir + "/image.pgm", plain_gray);
		write_file(dir + "/map.pgm", "");
		run_result r = run_equalize(c.args, plain_gray, dir, "", c.closed);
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

/* The number of threads changes nothing that shows; a value that is no
 * whole number from 1 up is refused before anything is read. */
TEST(CommandLine, ThreadCount)
{
	std::string dir = scratch_dir();
	const std::string want = run_equalize({}, plain_gray, dir).out;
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
		l.input = plain_gray;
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


/* --version's second line names the vector set the program runs: the
 * best the processor and the build have, as the tests find it. */
TEST(VectorSet, VersionNamesTheSetInUse)
{
	vector_set best = limit_vectors(vectors_avx512);
	run_result r = run_equalize({"--version"}, "", scratch_dir());
	EXPECT_EQ(r.status, 0);
	size_t nl = r.out.find('\n');
	ASSERT_NE(nl, std::string::npos);
	EXPECT_EQ(r.out.substr(nl + 1),
	    std::string("vectors: ") + vector_set_name(best) + "\n");
}

} // namespace
