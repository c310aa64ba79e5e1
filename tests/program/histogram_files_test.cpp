/*
 * Histogram files: the counts written with -whist, added up by joining
 * files, and read back with -rhist, so that a collection counted in parts
 * gives the bytes of one run over all of it; and every kind of bad file
 * refused, with its record named, before anything is written.
 */
#include <gtest/gtest.h>

#include "program.h"

namespace {

/* Images of one maxval and format, each of its own seed, joined. */
std::string
collection(int format, sample maxval, int images, int cols, int rows)
{
	std::string all;
	for (int k = 0; k < images; k++)
		all += encode(pattern(format, (size_t)(cols * rows), maxval,
				  (unsigned)k + 1),
		    cols, rows, maxval, format);
	return all;
}

/* The program's output, which must be a success. */
std::string
ok(const run_result &r)
{
	EXPECT_EQ(r.status, 0) << r.err;
	return r.out;
}

/* A record exactly as the manual shows it, for each thing it records. */
TEST(HistogramFiles, RecordsSayWhatTheyCount)
{
	std::string dir = scratch_dir();
	const std::string pam_alpha = std::string("P7\nWIDTH 3\nHEIGHT 1\n"
						  "DEPTH 2\nMAXVAL 9\nTUPLTYPE "
						  "GRAYSCALE_ALPHA\nENDHDR\n") +
	    std::string("\x02\x01\x05\x00\x05\x09", 6);
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string image, record;
	} cases[] = {
		{"a graymap", {}, "P2 4 1 7 0 3 3 7\n",
		    "equalize-histogram 1\nmaxval 7\ngray no\nalpha no\n"
		    "counted 4\nlevels 3\n0 1\n3 2\n7 1\n"},
		/* Only the neutral pixel is counted. */
		{"-gray", {"-gray"}, "P3 2 1 255 10 10 10 200 0 0\n",
		    "equalize-histogram 1\nmaxval 255\ngray yes\nalpha no\n"
		    "counted 1\nlevels 1\n10 1\n"},
		/* The transparent pixel is not counted. */
		{"an opacity channel", {}, pam_alpha,
		    "equalize-histogram 1\nmaxval 9\ngray no\nalpha yes\n"
		    "counted 2\nlevels 2\n2 1\n5 1\n"},
		{"no pixels counted", {"-gray"}, "P3 1 1 255 1 2 3\n",
		    "equalize-histogram 1\nmaxval 255\ngray yes\nalpha no\n"
		    "counted 0\nlevels 0\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-count", "-whist", "-"});
		EXPECT_EQ(ok(run_equalize(args, c.image, dir)), c.record);
		/* A full run writes the same record beside its image. */
		args = c.args;
		args.insert(args.end(), {"-whist", "h", "-output", "out"});
		ok(run_equalize(args, c.image, dir));
		EXPECT_EQ(read_file(dir + "/h"), c.record);
	}
}

/*
 * A collection counted in parts, the records joined and every part
 * remapped through them, gives the bytes of -stack over the whole; a film
 * cut into chunks, each primed with the records of those before it, gives
 * the bytes of one -smooth run.  -each and -smooth write each image's own
 * counts, and -stack one record of them all.
 */
TEST(HistogramFiles, PartsGiveTheBytesOfOneRun)
{
	std::string dir = scratch_dir();
	const struct {
		const char *what;
		int format;
		sample maxval;
		std::vector<std::string> args;
	} kinds[] = {
		{"8-bit pixmaps", RPPM_FORMAT, 255, {}},
		{"16-bit graymaps", RPGM_FORMAT, 65535, {}},
		{"plain pixmaps of an odd maxval, -gray", PPM_FORMAT, 1000,
		    {"-gray"}},
		{"bitmaps", RPBM_FORMAT, 1, {}},
	};
	for (const auto &k : kinds) {
		SCOPED_TRACE(k.what);
		std::vector<std::string> parts;
		std::string whole, each_records;
		for (int p = 0; p < 4; p++) {
			parts.push_back(collection(k.format, k.maxval, 3, 23,
			    7 + p));
			whole += parts.back();
		}
		auto with = [&](std::vector<std::string> more) {
			std::vector<std::string> a = k.args;
			a.insert(a.end(), more.begin(), more.end());
			return a;
		};
		/* -stack: the parts' records joined, each part remapped. */
		std::string joined, remapped;
		for (const std::string &part : parts)
			joined += ok(run_equalize(with({"-stack", "-count",
							  "-whist", "-"}),
			    part, dir));
		write_file(dir + "/all.hist", joined);
		for (const std::string &part : parts)
			remapped += ok(run_equalize(with({"-each", "-rhist",
							    "all.hist"}),
			    part, dir));
		EXPECT_EQ(remapped,
		    ok(run_equalize(with({"-stack"}), whole, dir)));
		/* -stack -rhist remaps the whole stream by the file, and
		 * records the stream's own counts. */
		EXPECT_EQ(remapped,
		    ok(run_equalize(with({"-stack", "-rhist", "all.hist",
					"-whist", "own.hist"}),
			whole, dir)));
		EXPECT_EQ(read_file(dir + "/own.hist"),
		    ok(run_equalize(with({"-stack", "-count", "-whist", "-"}),
			whole, dir)));

		/* -smooth 5: chunks of three images, primed by every
		 * record before them; -smooth 1, whose window holds none of
		 * them. */
		std::string primed;
		for (const char *n : {"5", "1"}) {
			std::string smoothed;
			primed.clear();
			for (size_t p = 0; p < parts.size(); p++) {
				std::vector<std::string> a = with({"-smooth", n});
				if (p > 0) {
					write_file(dir + "/before.hist", primed);
					a.insert(a.end(), {"-rhist", "before.hist"});
				}
				smoothed += ok(run_equalize(a, parts[p], dir));
				primed += ok(run_equalize(with({"-each", "-count",
								 "-whist", "-"}),
				    parts[p], dir));
			}
			EXPECT_EQ(smoothed,
			    ok(run_equalize(with({"-smooth", n}), whole, dir)))
			    << "-smooth " << n;
		}
		/* Each image's own counts, whatever the window. */
		ok(run_equalize(with({"-smooth", "5", "-whist", "s.hist",
				    "-output", "out"}),
		    whole, dir));
		EXPECT_EQ(read_file(dir + "/s.hist"), primed);
	}
}

/* The bad file's name, record and line, and what to do; nothing written,
 * and every file there was before kept as it was. */
TEST(HistogramFiles, BadFilesAreRefusedBeforeAnythingIsWritten)
{
	std::string dir = scratch_dir();
	const std::string image = "P2 3 1 9 0 4 9\n";
	const std::string head = "equalize-histogram 1\nmaxval 9\ngray no\n"
				 "alpha no\n";
	const std::string good = head + "counted 3\nlevels 2\n1 1\n4 2\n";
	const std::string full = head + "counted 18446744073709551615\n"
					"levels 1\n2 18446744073709551615\n";
	const std::string again = ": write it again with -whist\n";
	const struct {
		const char *what;
		std::string file;
		std::vector<std::string> args;
		std::string err;
		/* A stream's images before the one at fault go out. */
		bool first_written = false;
	} cases[] = {
		{"empty", "", {},
		    "\"h\" is empty: a histogram file holds one record or more, "
		    "written with -whist\n"},
		{"not a record", "P2 3 1 9\n", {},
		    "\"h\": record 1, line 1: \"P2 3 1 9\" is not the start of a "
		    "histogram record (\"equalize-histogram 1\")" + again},
		{"another version", "equalize-histogram 2\n", {},
		    "\"h\": record 1, line 1: a record of version 2 of the "
		    "histogram format, which this equalize does not read (it "
		    "reads version 1): count again with this equalize\n"},
		{"a line of another kind", good + head + "counted x\n", {},
		    "\"h\": record 2, line 13: \"counted x\" is not a line of a "
		    "histogram record" + again},
		{"carriage returns", "equalize-histogram 1\r\n", {},
		    "\"h\": record 1, line 1: \"equalize-histogram 1?\" is not the "
		    "start of a histogram record (\"equalize-histogram 1\")" +
			again},
		{"a level above maxval", head + "counted 1\nlevels 1\n10 1\n", {},
		    "\"h\": record 1, line 7: level 10 is above the record's "
		    "maxval 9" + again},
		{"levels out of order", head + "counted 2\nlevels 2\n4 1\n1 1\n",
		    {},
		    "\"h\": record 1, line 8: level 1 comes after level 4 (levels "
		    "go up, each once)" + again},
		{"cut within a record", good + head + "counted 3\nlevels 2\n1 1\n",
		    {},
		    "\"h\": record 2: the file ends within the record (cut "
		    "short?)" + again},
		{"cut within a line", good.substr(0, good.size() - 1), {},
		    "\"h\": record 1: the file ends within the record (cut "
		    "short?)" + again},
		{"counts that do not add up", head + "counted 4\nlevels 1\n1 3\n",
		    {},
		    "\"h\": record 1: its levels count 3 pixels, and its header 4" +
			again},
		{"a number past 64 bits",
		    head + "counted 18446744073709551616\n", {},
		    "\"h\": record 1, line 5: the counts add up past 2^64 - 1 "
		    "pixels: split the collection, and build a map for each "
		    "part\n"},
		/* Past 64 bits, a number that is no count is only a bad
		 * line. */
		{"a maxval past 64 bits",
		    "equalize-histogram 1\nmaxval 18446744073709551616\n", {},
		    "\"h\": record 1, line 2: \"maxval 18446744073709551616\" is "
		    "not a line of a histogram record" + again},
		{"a level past 64 bits",
		    head + "counted 1\nlevels 1\n18446744073709551616 1\n", {},
		    "\"h\": record 1, line 7: \"18446744073709551616 1\" is not a "
		    "line of a histogram record" + again},
		{"a sum past 64 bits", full + good, {},
		    "\"h\": record 2, line 12: the counts add up past 2^64 - 1 "
		    "pixels: split the collection, and build a map for each "
		    "part\n"},
		{"records of two maxvals",
		    good + "equalize-histogram 1\nmaxval 7\n", {},
		    "\"h\": record 2, line 10: maxval 7, and the records before "
		    "it 9 (counts add up only at one maxval: bring the images "
		    "to one depth first)\n"},
		{"records counted two ways",
		    good + "equalize-histogram 1\nmaxval 9\ngray yes\n"
			   "alpha no\ncounted 0\nlevels 0\n",
		    {},
		    "\"h\": record 2, line 11: counted with -gray, and the "
		    "records before it without (count every part of the "
		    "collection alike)\n"},
		{"counted without -gray, remapped with it", good, {"-gray"},
		    "\"h\" was counted without -gray, and this run is with it: "
		    "count and remap alike\n"},
		{"another maxval than the image's",
		    "equalize-histogram 1\nmaxval 255\ngray no\nalpha no\n"
		    "counted 0\nlevels 0\n",
		    {},
		    "\"in.pgm\" has maxval 9, and the histogram file \"h\" 255: "
		    "count images of the maxval they are remapped at\n"},
		{"another maxval than a later image's", good,
		    {"-each"},
		    "\"in.pgm\": image 2 has maxval 7, and the histogram file "
		    "\"h\" 9: count images of the maxval they are remapped at\n",
		    true},
		/* Its window would pass 2^64 - 1 pixels. */
		{"a window past 64 bits", full, {"-smooth", "2"},
		    "\"in.pgm\": the counts of the histogram file and the "
		    "images add up past 2^64 - 1 pixels\n"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		write_file(dir + "/h", c.file);
		write_file(dir + "/in.pgm", image + "P2 1 1 7 3\n");
		auto old = [&] {
			for (const char *f : {"out", "map", "counts"})
				write_file(dir + "/" + f, "old");
		};
		old();
		std::vector<std::string> args = c.args;
		args.insert(args.end(), {"-rhist", "h", "-wmap", "map", "-whist",
					    "counts", "in.pgm"});
		run_result r = run_equalize(args, "", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out.empty(), !c.first_written);
		EXPECT_EQ(r.err, "equalize: " + c.err);
		/* And with -output, which is replaced only by a run that
		 * succeeds. */
		args.insert(args.end() - 1, {"-output", "out"});
		old();
		r = run_equalize(args, "", dir);
		EXPECT_EQ(r.err, "equalize: " + c.err);
		for (const char *f : {"out", "map", "counts"})
			EXPECT_EQ(read_file(dir + "/" + f), "old") << f;
	}
}

/* Options that cannot go together are named before anything is read. */
TEST(HistogramFiles, MistakesOnTheCommandLine)
{
	std::string dir = scratch_dir();
	write_file(dir + "/h", "");
	write_file(dir + "/map.pgm", "P2 7 1 7 0 1 2 3 4 5 6\n");
	const struct {
		std::vector<std::string> args;
		std::string err;
	} cases[] = {
		{{"-rhist", "h", "-rmap", "map.pgm"},
		    because("-rhist cannot go with -rmap: the map is built from "
			    "the counts or read, not both")},
		{{"-count", "-output", "out"},
		    because("-count cannot go with -output: it writes no image")},
		{{"-count", "-rmap", "map.pgm"},
		    because("-count cannot go with -rmap: it writes no image")},
		{{"-count", "-rhist", "h"},
		    because("-count cannot go with -rhist: it writes no image")},
		{{"-whist", "-"},
		    because("-whist - would put the counts into the image on "
			    "standard output: use -count, or write the image "
			    "with -output")},
		/* An -output that is standard output is no way out. */
		{{"-whist", "-", "-output", "-"},
		    because("-whist - would put the counts into the image on "
			    "standard output: use -count, or write the image "
			    "with -output")},
		{{"-each", "-whist", "-", "-output", "/dev/stdout"},
		    because("-whist - would put the counts into the image on "
			    "standard output: use -count, or write the image "
			    "with -output")},
		{{"-count", "-whist", "-", "-wmap", "-"},
		    because("-whist - cannot go with -wmap -: one of them can "
			    "have standard output")},
		{{"-rhist", "-"},
		    because("-rhist - cannot go with an image from standard "
			    "input: name the image file")},
		{{"-rhist"}, because("-rhist needs a histogram file name")},
		{{"-whist"}, because("-whist needs a histogram file name")},
		{{"-rh", "h", "-rhist", "h"},
		    "equalize: already specified an input histogram\n"},
		{{"-wh", "a", "-whist", "b"},
		    "equalize: already specified an output histogram\n"},
		{{"-whist", "h", "-rhist", "h", "in"},
		    "equalize: histogram file \"h\" is the same file as the input "
		    "histogram \"h\"\n"},
		{{"-whist", "map.pgm", "-wmap", "map.pgm", "in"},
		    "equalize: histogram file \"map.pgm\" is the same file as the "
		    "output map \"map.pgm\"\n"},
	};
	write_file(dir + "/in", "P2 1 1 7 3\n");
	for (const auto &c : cases) {
		std::string line;
		for (const std::string &a : c.args)
			line += " " + a;
		SCOPED_TRACE(line);
		run_result r = run_equalize(c.args, "P2 1 1 7 3\n", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, c.err);
	}
}

/*
 * -count reads and counts, and writes no image: its report and map are
 * those of the full run, from a file or a pipe, for a stream as for one
 * image; and it reads a stream to its end as the full run does.
 */
TEST(HistogramFiles, CountingAloneReportsAsTheFullRun)
{
	std::string dir = scratch_dir();
	const std::string frames = collection(RPPM_FORMAT, 255, 4, 300, 200),
			  film = frames + collection(PGM_FORMAT, 300, 2, 5, 5);
	for (const char *mode : {"-each", "-smooth", "-stack"}) {
		SCOPED_TRACE(mode);
		std::vector<std::string> a = {mode};
		if (std::string(mode) == "-smooth")
			a.push_back("2");
		/* Images of two maxvals go only with -each. */
		std::string input = std::string(mode) == "-each" ? film : frames;
		std::vector<std::string> full = a, count = a;
		full.insert(full.end(), {"-verbose", "-wmap", "map", "-whist",
					   "h", "-output", "out"});
		run_result whole = run_equalize(full, input, dir);
		ASSERT_EQ(whole.status, 0) << whole.err;
		std::string map = read_file(dir + "/map"),
			    hist = read_file(dir + "/h");
		count.insert(count.end(), {"-count", "-verbose", "-wmap", "map2",
					     "-whist", "-"});
		for (bool piped : {false, true}) {
			run_result r = piped ? run_equalize_piped(count, input, dir)
					     : run_equalize(count, input, dir);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_EQ(r.out, hist);
			EXPECT_EQ(r.err, whole.err);
			EXPECT_EQ(read_file(dir + "/map2"), map);
		}
	}
	/* A bad image is found as the full run finds it. */
	run_result r = run_equalize({"-each", "-count"},
	    film + "P5 4 4 255\nabc", dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err,
	    run_equalize({"-each"}, film + "P5 4 4 255\nabc", dir).err);
}

} // namespace
