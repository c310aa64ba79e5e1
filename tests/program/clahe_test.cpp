/*
 * Local contrast (-clahe, -clip) and -strength as the program runs them:
 * tied to the whole image's map where they must agree with it, their
 * options' mistakes, streams, any number of threads, and a picture at 8
 * and at 16 bits.  Their stages are tested in tests/stages/clahe_test.cpp,
 * and their arithmetic on random images by tests/clahe_model.py.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "images.h"
#include "run.h"
#include "sanitizers.h"

namespace {

/* An image of each kind, depth and odd maxval, with the PAM tuple types
 * that have an opacity, and the bundled photograph. */
std::vector<std::pair<std::string, std::string>>
images()
{
	std::vector<std::pair<std::string, std::string>> all;
	const struct {
		int format;
		sample maxval;
		int cols, rows;
	} kinds[] = {
		{PBM_FORMAT, 1, 13, 9}, {RPBM_FORMAT, 1, 70, 33},
		{PGM_FORMAT, 7, 9, 5}, {RPGM_FORMAT, 255, 97, 61},
		{RPGM_FORMAT, 1000, 40, 30}, {RPGM_FORMAT, 65535, 50, 20},
		{PPM_FORMAT, 100, 11, 7}, {RPPM_FORMAT, 255, 80, 45},
		{RPPM_FORMAT, 65535, 30, 31},
	};
	for (const auto &k : kinds) {
		size_t n = (size_t)k.cols * (size_t)k.rows;
		std::string what = "format " + std::to_string(k.format);
		what += ", maxval " + std::to_string(k.maxval);
		all.push_back({what,
		    encode(pattern(k.format, n, k.maxval, 3), k.cols, k.rows,
			k.maxval, k.format)});
	}
	/* Opacities from the pattern's samples, 0 among them. */
	std::string pam = "P7\nWIDTH 6\nHEIGHT 4\nDEPTH 4\nMAXVAL 255\n"
			  "TUPLTYPE RGB_ALPHA\nENDHDR\n";
	for (const pixel &p : pattern(RPPM_FORMAT, 24, 255, 5))
		pam += {(char)p.r, (char)p.g, (char)p.b, (char)(p.r % 3 * 127)};
	all.push_back({"PAM RGB_ALPHA", pam});
	std::string bw = "P7\nWIDTH 5\nHEIGHT 3\nDEPTH 2\nMAXVAL 1\n"
			 "TUPLTYPE BLACKANDWHITE_ALPHA\nENDHDR\n";
	for (int i = 0; i < 15; i++)
		bw += {(char)(i % 3 != 0), (char)(i % 4 != 1)};
	all.push_back({"PAM BLACKANDWHITE_ALPHA", bw});
	all.push_back({"the photograph",
	    read_file(std::string(EXAMPLES_DIR) + "/cat-dim.ppm")});
	return all;
}

/* One tile with no limit is the whole image's map, for every pixel; and a
 * strength of 1 is the map itself, with -gray too and through the map
 * file. */
TEST(Clahe, OneTileWithoutLimitAndStrengthOneAreTheWholeImagesMap)
{
	std::string dir = scratch_dir();
	for (const auto &each : images()) {
		const std::string &what = each.first, &image = each.second;
		for (bool gray : {false, true}) {
			SCOPED_TRACE(what + (gray ? " -gray" : ""));
			std::vector<std::string> g;
			if (gray)
				g.push_back("-gray");
			run_result plain = run_equalize(g, image, dir);
			ASSERT_EQ(plain.status, 0) << plain.err;
			auto with = [&](std::vector<std::string> args) {
				args.insert(args.end(), g.begin(), g.end());
				return run_equalize(args, image, dir);
			};
			run_result tile = with({"-clahe", "1x1", "-clip", "0"});
			EXPECT_EQ(tile.status, 0) << tile.err;
			EXPECT_TRUE(tile.out == plain.out);
			run_result one = with({"-strength", "1", "-wmap", "m1.pgm"});
			run_result map = with({"-wmap", "m.pgm"});
			EXPECT_EQ(one.status, 0) << one.err;
			EXPECT_TRUE(one.out == plain.out);
			EXPECT_EQ(read_file(dir + "/m1.pgm"),
			    read_file(dir + "/m.pgm"));
		}
	}
}

/* The map that -wmap writes under -strength is the one before the blend:
 * read back with the same strength it remaps as the run that wrote it,
 * and without, as the full map. */
TEST(Strength, MapWrittenReadsBack)
{
	std::string dir = scratch_dir();
	for (const auto &each : images()) {
		const std::string &what = each.first, &image = each.second;
		SCOPED_TRACE(what);
		run_result full = run_equalize({}, image, dir);
		run_result half = run_equalize({"-strength", "0.5", "-wmap",
		    "m.pgm"}, image, dir);
		ASSERT_EQ(half.status, 0) << half.err;
		run_result again = run_equalize({"-strength", "0.5", "-rmap",
		    "m.pgm"}, image, dir);
		run_result plain = run_equalize({"-rmap", "m.pgm"}, image, dir);
		EXPECT_TRUE(again.out == half.out);
		EXPECT_TRUE(plain.out == full.out);
	}
}

/* With strength 0 every map is the identity: a graymap comes out as it
 * went in, whether by the whole image's map, a map file's or tiles. */
TEST(Strength, ZeroLeavesAGraymap)
{
	std::string dir = scratch_dir();
	for (sample maxval : {7u, 255u, 1000u, 65535u}) {
		SCOPED_TRACE(maxval);
		std::string image = encode(pattern(RPGM_FORMAT, 600, maxval, 1),
		    30, 20, maxval, RPGM_FORMAT);
		std::vector<pixel> reversed;
		for (sample v = 0; v < maxval; v++)
			reversed.push_back({0, 0, maxval - v});
		write_file(dir + "/map.pgm", encode(reversed, (int)maxval, 1,
		    maxval, RPGM_FORMAT));
		for (const auto &args : std::vector<std::vector<std::string>>{
			 {"-strength", "0"}, {"-strength", "0", "-rmap", "map.pgm"},
			 {"-strength", "0", "-clahe", "3x2", "-clip", "1"}}) {
			run_result r = run_equalize(args, image, dir);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(decode(r.out).px == decode(image).px);
		}
	}
}

TEST(Clahe, MistakesInTheOptions)
{
	/* What is said of a value that is not one, after its option's
	 * needs. */
	auto grid = [](const std::string &v) {
		return "-clahe needs tiles across and down, each a whole number "
		       "from 1 to 4096, as in 8x8, not \"" + v + "\"";
	};
	auto clip = [](const std::string &v) {
		return "-clip needs a number from 0 to 1000000000 (0: no limit), "
		       "as in 3 or 2.5, not \"" + v + "\"";
	};
	auto strength = [](const std::string &v) {
		return "-strength needs a number from 0 to 1, as in 0.5, not \"" +
		    v + "\"";
	};
	auto no_record = [](const std::string &option) {
		return option + " cannot go with -clahe: the counts are each "
		    "tile's, and no histogram record holds them";
	};
	const struct {
		std::vector<std::string> args;
		std::string message;
	} cases[] = {
		{{"-clahe", "0x4"}, grid("0x4")},
		{{"-clahe", "8"}, grid("8")},
		{{"-clahe", "8x8x"}, grid("8x8x")},
		{{"-clahe", "4097x1"}, grid("4097x1")},
		{{"-clahe", "-clip", "-1"}, clip("-1")},
		{{"-clahe", "-clip", "1e3"}, clip("1e3")},
		{{"-clahe", "-clip"}, "-clip needs a number"},
		{{"-clahe", "-clip", "1000000001"}, clip("1000000001")},
		/* A value given twice is refused, as -rmap's is. */
		{{"-clahe", "-clahe", "2x2"}, "already specified a grid of tiles"},
		{{"-clahe", "-clip", "2", "-clip", "3"},
		    "already specified a clip limit"},
		{{"-str", "0.5", "-strength", "0.5"}, "already specified a strength"},
		{{"-smooth", "2", "-smooth", "3"},
		    "already specified a window of images"},
		{{"-strength", "1.5"}, strength("1.5")},
		{{"-strength", "x"}, strength("x")},
		{{"-strength", "."}, strength(".")},
		{{"-clip", "2"}, "-clip goes with -clahe: it limits the contrast "
				 "of the tiles' maps"},
		{{"-clahe", "-rmap", "m.pgm"}, "-rmap cannot go with -clahe: each "
					       "tile has a map of its own, built "
					       "from its pixels"},
		{{"-wmap", "m.pgm", "-clahe"}, "-wmap cannot go with -clahe: each "
					       "tile has a map of its own, and no "
					       "one map file holds them"},
		{{"-clahe", "-rhist", "m.pgm"}, no_record("-rhist")},
		{{"-clahe", "-whist", "h"}, no_record("-whist")},
		{{"-clahe", "-count"}, no_record("-count")},
	};
	std::string dir = scratch_dir();
	write_file(dir + "/m.pgm", "P2 7 1 7 0 1 2 3 4 5 6\n");
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[c.args.size() - 1]);
		run_result r = run_equalize(c.args, "P2 2 1 7 0 7\n", dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
		    "equalize: " + c.message);
	}
	/* Without a grid, 8x8; a file whose name is a number is ./NAME. */
	write_file(dir + "/8", "P2 2 1 7 0 7\n");
	EXPECT_EQ(run_equalize({"-clahe", "./8"}, "", dir).status, 0);
	EXPECT_EQ(run_equalize({"-cla", "-cli", "1", "-str", "0.5"},
		      "P2 2 1 7 0 7\n", dir).status, 0);
	/* The ceiling itself is a limit like any other; options that take
	 * no value may be repeated. */
	EXPECT_EQ(run_equalize({"-clahe", "-clip", "1000000000"},
		      "P2 2 1 7 0 7\n", dir).status, 0);
	EXPECT_EQ(run_equalize({"-gray", "-gray", "-each", "-each"},
		      "P2 2 1 7 0 7\n", dir).status, 0);
}

/* -smooth and -stack add up the counts of tiles of one image size; -each
 * takes any. */
TEST(Clahe, StreamsOfImagesOfTwoSizes)
{
	std::string dir = scratch_dir();
	std::string two = "P2 3 1 7 0 3 7\nP2 2 2 7 0 3 7 1\n";
	for (const char *mode : {"-smooth", "-stack"}) {
		std::vector<std::string> args = {mode};
		if (mode[2] == 'm')
			args.push_back("2");
		args.push_back("-clahe");
		run_result r = run_equalize(args, two, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("equalize: standard input: image 2 "
					     "is 2 by 2, the images before it 3 "
					     "by 1 (") + mode +
			" with -clahe adds up the counts of tiles of one "
			"size: use -each, or scale the images to one size "
			"first)\n");
	}
	EXPECT_EQ(run_equalize({"-each", "-clahe"}, two, dir).status, 0);
}

/* With -stack every image goes through the one set of maps, whatever the
 * kinds of image before it: a colour image after a graymap, raw or plain,
 * comes out as it does first, at a byte and at more. */
TEST(Clahe, StackOfGraysAndColours)
{
	std::string dir = scratch_dir();
	for (sample maxval : {255u, 1000u}) {
		for (int first : {RPGM_FORMAT, PGM_FORMAT}) {
			SCOPED_TRACE(testing::Message() << maxval << " " << first);
			std::string other = encode(pattern(first, 30, maxval, 2), 6,
			    5, maxval, first);
			std::string colour = encode(pattern(RPPM_FORMAT, 30, maxval,
			    4), 6, 5, maxval, RPPM_FORMAT);
			std::vector<std::string> args = {"-stack", "-clahe", "2x2"};
			run_result after = run_equalize(args, other + colour, dir);
			run_result before = run_equalize(args, colour + other, dir);
			ASSERT_EQ(after.status, 0) << after.err;
			ASSERT_EQ(before.status, 0) << before.err;
			/* The colour image's bytes as the program writes
			 * them: as many as it writes of it alone. */
			size_t cut = run_equalize(args, colour, dir).out.size();
			ASSERT_LE(cut, after.out.size());
			EXPECT_TRUE(after.out.substr(after.out.size() - cut) ==
			    before.out.substr(0, cut));
		}
	}
}

/* A picture made 16 bits by samples x 257 comes out as at 8 bits, within
 * a level on average and two at most, the 16-bit samples taken to the
 * nearest 8-bit level; a colour picture, and its luminosity as a
 * graymap. */
TEST(Clahe, EightBitsAgainstSixteen)
{
	std::string dir = scratch_dir();
	decoded photo = decode(read_file(std::string(EXAMPLES_DIR) +
	    "/cat-dim.ppm"));
	ASSERT_FALSE(photo.err);
	const int cols = photo.h.cols, rows = photo.h.rows;
	/* Its luminosity as the program counts it, cut toward zero. */
	std::vector<pixel> gray;
	for (const pixel &p : photo.px)
		gray.push_back({0, 0,
		    (sample)((p.r * 0.2989 + p.g * 0.5866) + p.b * 0.1145)});
	for (const auto &[format, px] : {std::pair{RPPM_FORMAT, photo.px},
		 std::pair{RPGM_FORMAT, gray}}) {
		std::vector<pixel> deep;
		for (const pixel &p : px)
			deep.push_back({p.r * 257, p.g * 257, p.b * 257});
		for (const auto &args : std::vector<std::vector<std::string>>{
			 {"-clahe"}, {"-clahe", "2x2", "-clip", "2"},
			 {"-clahe", "5x3", "-clip", "1", "-strength", "0.3"}}) {
			SCOPED_TRACE(format);
			SCOPED_TRACE(args.size());
			run_result r8 = run_equalize(args,
			    encode(px, cols, rows, 255, format), dir);
			run_result r16 = run_equalize(args,
			    encode(deep, cols, rows, 65535, format), dir);
			ASSERT_EQ(r8.status, 0) << r8.err;
			ASSERT_EQ(r16.status, 0) << r16.err;
			decoded a = decode(r8.out), b = decode(r16.out);
			ASSERT_EQ(a.px.size(), b.px.size());
			double sum = 0;
			long most = 0;
			for (size_t i = 0; i < a.px.size(); i++) {
				for (auto s : {&pixel::r, &pixel::g, &pixel::b}) {
					long d = std::labs((long)((b.px[i].*s +
					    128) / 257) - (long)(a.px[i].*s));
					sum += (double)d;
					most = std::max(most, d);
				}
			}
			EXPECT_LE(sum / (3.0 * (double)a.px.size()), 1.0);
			EXPECT_LE(most, 2);
		}
	}
}

/* The same bytes whatever the number of threads, and from a file or a
 * pipe, on images of several blocks. */
TEST(Clahe, SameBytesOnAnyNumberOfThreads)
{
	std::string dir = scratch_dir();
	for (const auto &[format, maxval] : {std::pair{RPGM_FORMAT, 255u},
		 std::pair{RPPM_FORMAT, 65535u}}) {
		const int cols = 1200, rows = 700;
		std::string image = encode(pattern(format, (size_t)cols * rows,
		    maxval, 9), cols, rows, maxval, format);
		write_file(dir + "/big.pnm", image);
		std::string first;
		for (const char *threads : {"1", "2", "3"}) {
			for (bool piped : {false, true}) {
				SCOPED_TRACE(threads);
				launch l;
				l.args = {"-clahe", "7x5", "-clip", "2.5",
				    "-strength", "0.8"};
				l.env = {std::string("EQUALIZE_THREADS=") + threads};
				if (piped) {
					l.input = image;
					l.piped = true;
				} else {
					l.args.push_back("big.pnm");
				}
				run_result r = run_program(l, dir);
				ASSERT_EQ(r.status, 0) << r.err;
				if (first.empty())
					first = r.out;
				EXPECT_TRUE(r.out == first);
			}
		}
	}
}

/*
 * Under a limit on memory a run ends as it would on one thread: a grid
 * too wide for the rows' tables to pay (more tiles' levels than columns)
 * takes none for each worker, where a worker's would have been tens of
 * megabytes; and where they pay but only the first worker can have them,
 * the calling thread remaps every block.
 */
/* labels: memory */
TEST(Clahe, EndsAlikeOnAnyNumberOfThreadsUnderALimit)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	struct {
		int cols, rows;
		const char *grid;
		std::vector<rlim_t> mib;
		std::vector<const char *> threads;
	} cases[] = {
		{4096, 1024, "4096x2", {56, 72, 88, 104, 120}, {"1", "2", "7"}},
		{1 << 20, 4, "4096x1", {80, 88, 96, 104}, {"1", "2"}},
	};
	std::string dir = scratch_dir();
	for (const auto &c : cases) {
		SCOPED_TRACE(c.grid);
		write_file(dir + "/in.pgm", encode(pattern(RPGM_FORMAT,
		    (size_t)c.cols * c.rows, 255, 5), c.cols, c.rows, 255,
		    RPGM_FORMAT));
		for (rlim_t mib : c.mib) {
			SCOPED_TRACE(mib);
			run_result first{};
			for (const char *threads : c.threads) {
				SCOPED_TRACE(threads);
				run_result r = run_program({.args = {"-clahe", c.grid,
								"in.pgm"},
				    .env = {std::string("EQUALIZE_THREADS=") +
					threads},
				    .address_space = mib << 20}, dir);
				if (threads[0] == '1') {
					first = r;
					continue;
				}
				EXPECT_EQ(r.status, first.status) << r.err;
				EXPECT_EQ(r.err, first.err);
				EXPECT_TRUE(r.out == first.out);
			}
		}
	}
}

TEST(Clahe, VerboseReportsTheTiles)
{
	std::string dir = scratch_dir();
	std::string image = encode(pattern(RPGM_FORMAT, 600, 255), 30, 20, 255,
	    RPGM_FORMAT);
	run_result r = run_equalize({"-verbose", "-clahe", "4x3", "-clip",
				       "2.5", "-strength", "0.5"},
	    image, dir);
	EXPECT_EQ(r.status, 0);
	EXPECT_EQ(r.err, "  4 x 3 tiles of about 7 x 6 pixels, clip limit 2.5, "
			 "strength 0.5\n");
}

} // namespace
