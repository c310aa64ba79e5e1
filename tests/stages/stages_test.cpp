/* The stages on known answers: histogram, map, report, remapping. */
#include <gtest/gtest.h>

#include <algorithm>

#include "images.h"
#include "whole_image.h"

namespace {

struct built {
	std::vector<count_t> hist;
	count_t counted;
	std::vector<gray> map;
};

/* Counts and builds as a run does, without a map file. */
built
build(const test_image &t, bool gray_only)
{
	built b;
	b.hist.assign(t.h.maxval + 1, 0);
	b.counted = histogram_count(t.h, t.raster.data(), gray_only, b.hist.data());
	b.map.assign(t.h.maxval + 1, 0);
	lummap m{b.map.data(), false};
	lummap_build(m, histogram_over(b.hist), b.counted, t.h.maxval);
	return b;
}

TEST(Histogram, NeutralPixelsLandBelowTheirValue)
{
	/* The weights' products and sums in double put these one lower. */
	const sample v[][2] = {{15, 14}, {30, 29}, {127, 126}, {254, 253},
	    {255, 255}, {0, 0}};
	for (auto [value, level] : v) {
		test_image t({{value, value, value}}, 1, 1, 255, RPPM_FORMAT);
		built b = build(t, false);
		EXPECT_EQ(b.hist[level], 1u) << "value " << value;
	}
}

/* White's level is the top index of the histogram, or one below it where
 * the rounded products fall short of maxval: never above, at any maxval. */
TEST(Histogram, WhiteNeverLiesAboveMaxval)
{
	int below = 0;
	for (sample m = 1; m <= PNM_OVERALLMAXVAL; m++) {
		sample l = pixel_level(m, m, m);
		ASSERT_LE(l, m) << "maxval " << m;
		ASSERT_GE(l + 1, m) << "maxval " << m;
		below += l < m;
	}
	EXPECT_EQ(below, 2649);
	EXPECT_EQ(pixel_level(15, 15, 15), 14u);
	EXPECT_EQ(pixel_level(65535, 65535, 65535), 65534u);

	/* The counting loops agree, at a maxval where white falls short. */
	for (int format : {PPM_FORMAT, RPPM_FORMAT}) {
		test_image t({{15, 15, 15}, {15, 15, 15}}, 2, 1, 15, format);
		EXPECT_EQ(build(t, false).hist[14], 2u);
	}
}

TEST(Histogram, GrayFlagCountsNeutralPixmapPixelsOnly)
{
	test_image colour({{9, 9, 9}, {1, 2, 3}, {200, 100, 50}}, 3, 1, 255,
	    PPM_FORMAT);
	EXPECT_EQ(build(colour, true).counted, 1u);
	EXPECT_EQ(build(colour, false).counted, 3u);

	/* A graymap is counted in full whatever the flag says. */
	test_image grayimg(grays({1, 2, 3, 4}), 2, 2, 255, RPGM_FORMAT);
	EXPECT_EQ(build(grayimg, true).counted, 4u);
}

/*
 * A histogram of 65,536 levels listing its occupied ones: a window of
 * images, each of a few levels, some of many more than the list holds, is
 * added up and taken off again as -smooth does, and after each step the
 * counts match those added up plainly, every occupied level is listed
 * while the list is kept, and the map built from the list is the map
 * built from the plain counts.
 */
TEST(Histogram, ListedLevelsGiveThePlainCountsAndMap)
{
	const sample maxval = 65535;
	const size_t window = 3;
	std::vector<histogram> images;
	std::vector<std::vector<count_t>> plain;
	histogram sum = histogram_new(maxval);
	ASSERT_NE(sum.count, nullptr);
	std::vector<count_t> want(maxval + 1, 0);
	uint32_t seed = 7;
	for (unsigned n = 0; n < 24; n++) {
		/* Every fifth image has too many levels to list. */
		unsigned levels = n % 5 == 4 ? histogram_few + 100 : 1 + n % 4;
		histogram h = histogram_new(maxval);
		ASSERT_NE(h.count, nullptr);
		std::vector<count_t> p(maxval + 1, 0);
		std::vector<sample> v(levels);
		for (unsigned i = 0; i < levels; i++) {
			seed = seed * 1103515245u + 12345u;
			v[i] = n % 3 == 0 ? seed >> 16 & 7 : seed >> 16;
			p[v[i]]++;
		}
		/* Counted as a run counts a 16-bit graymap. */
		test_image img(grays(v), (int)levels, 1, maxval, RPGM_FORMAT);
		tally t;
		ASSERT_TRUE(tally_ready(t, img.h));
		tally_rows(t, img.raster.data(), 1, false);
		EXPECT_EQ(tally_add(t, h), levels);
		tally_free(t);
		if (images.size() == window) {
			histogram_sub(sum, images.front());
			for (sample v = 0; v <= maxval; v++)
				want[v] -= plain.front()[v];
			histogram_free(images.front());
			images.erase(images.begin());
			plain.erase(plain.begin());
		}
		histogram_add(sum, h);
		for (sample v = 0; v <= maxval; v++)
			want[v] += p[v];
		images.push_back(h);
		plain.push_back(p);

		ASSERT_TRUE(std::equal(want.begin(), want.end(), sum.count))
		    << "image " << n;
		if (!sum.many) {
			std::vector<bool> listed(maxval + 1);
			for (uint32_t i = 0; i < sum.nlevels; i++)
				listed[sum.levels[i]] = true;
			for (sample v = 0; v <= maxval; v++)
				ASSERT_TRUE(want[v] == 0 || listed[v])
				    << "image " << n << " level " << v;
		}
		count_t counted = 0;
		for (count_t c : want)
			counted += c;
		std::vector<gray> from_list(maxval + 1), from_plain(maxval + 1);
		lummap a{from_list.data(), false}, b{from_plain.data(), false};
		lummap_build(a, sum, counted, maxval);
		lummap_build(b, histogram_over(want), counted, maxval);
		ASSERT_EQ(from_list, from_plain) << "image " << n;
	}
	for (histogram &h : images)
		histogram_free(h);
	histogram_free(sum);
}

TEST(Map, EightPixelGraymap)
{
	test_image t(grays({10, 10, 20, 20, 30, 30, 200, 255}), 8, 1, 255,
	    RPGM_FORMAT);
	built b = build(t, false);
	for (sample i = 0; i <= 255; i++) {
		gray want = i <= 10 ? 0 : i <= 20 ? 73 : i <= 30 ? 146
		    : i <= 200 ? 218 : 255;
		EXPECT_EQ(b.map[i], want) << "level " << i;
	}

	char *text = nullptr;
	size_t len = 0;
	FILE *f = open_memstream(&text, &len);
	lummap m{b.map.data(), false};
	lummap_report(f, m, histogram_over(b.hist), 255);
	fclose(f);
	EXPECT_STREQ(text,
	    "  Luminosity map    Number of\n"
	    " Original    New     Pixels\n"
	    "    10 ->      0         2\n"
	    "    20 ->     73         2\n"
	    "    30 ->    146         2\n"
	    "   200 ->    218         1\n"
	    "   255 ->    255         1\n");
	free(text);
}

TEST(Map, BitmapWithEvenCountsKeepsItsMap)
{
	test_image t(grays({0, 1, 0, 1}), 4, 1, 1, RPBM_FORMAT);
	EXPECT_EQ(build(t, false).map, std::vector<gray>({0, 1}));
}

TEST(Map, LargeMaxvalStretchesWithoutOverflow)
{
	const sample m = 65535;
	std::vector<sample> v(m, 100);
	v[0] = 0;
	test_image t(grays(v), (int)m, 1, m, RPGM_FORMAT);
	built b = build(t, false);
	EXPECT_EQ(b.map[0], 0u);
	for (sample i = 1; i <= m; i++)
		ASSERT_EQ(b.map[i], m) << "level " << i;
}

/* When the top level's entry comes to 0 there is no stretch to make. */
TEST(Map, FlatTopLevel)
{
	/* A uniform image comes back as it was. */
	test_image uniform(grays({100, 100, 100}), 3, 1, 255, RPGM_FORMAT);
	built u = build(uniform, false);
	for (sample i = 0; i <= 255; i++)
		ASSERT_EQ(u.map[i], i);

	/* One dark pixel among many bright ones: the stretch's limit. */
	std::vector<sample> v(1000, 100);
	v[0] = 0;
	test_image lopsided(grays(v), 1000, 1, 255, RPGM_FORMAT);
	built l = build(lopsided, false);
	EXPECT_EQ(l.map[0], 0u);
	EXPECT_EQ(l.map[100], 255u);

	/* More white than black in a bitmap keeps 0, 1. */
	test_image bits(grays({0, 1, 1, 1}), 4, 1, 1, RPBM_FORMAT);
	EXPECT_EQ(build(bits, false).map, std::vector<gray>({0, 1}));
}

TEST(Map, NothingCountedGivesZeros)
{
	test_image t({{1, 2, 3}, {4, 5, 6}}, 2, 1, 255, RPPM_FORMAT);
	built b = build(t, true);
	EXPECT_EQ(b.counted, 0u);
	EXPECT_EQ(b.map, std::vector<gray>(256, 0));
}

TEST(Map, ReadMapIsNormalised)
{
	std::vector<gray> entries = {0, 1, 2, 3, 4, 5, 6, 7};
	std::vector<count_t> hist = {1, 1, 1, 1, 0, 0, 0, 0};
	lummap m{entries.data(), true};
	lummap_build(m, histogram_over(hist), 4, 7);
	EXPECT_EQ(entries, std::vector<gray>({0, 2, 5, 7, 7, 7, 7, 7}));
}

/* The blend with the identity, in 32-bit lanes, against the blend as
 * the manual writes it in 64 bits with its bound: over every level and
 * every entry at maxval 255, and on entries aimed at the ends at 65535,
 * for strengths that are and are not sums of powers of two. */
TEST(Map, StrengthIsTheBlendAsWritten)
{
	auto written = [](sample v, sample n, sample maxval, double strength) {
		double d = (double)n - (double)v;
		double s = (double)v + strength * d;
		uint64_t k = (uint64_t)(s + 0.5);
		return k > maxval ? maxval : (gray)k;
	};
	const double strengths[] = {0, 0.5, 0.25, 0.3, 0.9, 1.0 / 3, 0.999999,
	    1e-9};
	for (sample maxval : {255u, 65535u}) {
		std::vector<sample> entries;
		for (sample n = 0; n <= 255; n++)
			entries.push_back(maxval == 255 ? n : n * 257);
		if (maxval == 65535)
			entries.insert(entries.end(), {1, 2, 32767, 32768, 65534});
		for (double strength : strengths) {
			for (sample n : entries) {
				std::vector<gray> map(maxval + 1, n);
				lummap_strength(map.data(), maxval, strength);
				for (sample v = 0; v <= maxval; v++)
					ASSERT_EQ(map[v], written(v, n, maxval,
							     strength))
					    << v << " " << n << " " << strength;
			}
		}
	}
}

TEST(Remap, ColourPixelsKeepHueAndSaturation)
{
	std::vector<gray> map(256);
	for (sample i = 0; i < 256; i++)
		map[i] = i;
	map[200] = 150;
	EXPECT_EQ(remap_colour({200, 100, 50}, 255, map.data()),
	    (pixel{150, 75, 37}));
	map[200] = 255;
	EXPECT_EQ(remap_colour({200, 100, 50}, 255, map.data()),
	    (pixel{255, 127, 63}));
	map[200] = 0;
	EXPECT_EQ(remap_colour({200, 100, 50}, 255, map.data()),
	    (pixel{0, 0, 0}));
}

TEST(Remap, NeutralPixelsAtMaxval100)
{
	std::vector<gray> map(101);
	for (sample i = 0; i <= 100; i++)
		map[i] = i;
	for (sample v = 0; v <= 100; v++) {
		pixel got = remap_colour({v, v, v}, 100, map.data());
		sample want = v == 29 ? 28 : v == 57 ? 56 : v == 58 ? 57 : v;
		EXPECT_EQ(got, (pixel{want, want, want})) << "entry " << v;
	}
}

TEST(Remap, ByFormatAndGrayFlag)
{
	/* Bitmaps go through HSV: black is neutral, white (0, 0, 1) is not;
	 * the raster keeps whether the third sample is 0. */
	std::vector<gray> inverse = {1, 0};
	test_image bits(grays({0, 1, 1, 0, 1, 0, 0, 0, 1}), 9, 1, 1, RPBM_FORMAT);
	remap_image(bits.h, bits.raster.data(), inverse.data(), false);
	EXPECT_EQ(bits.pixels(), grays({1, 0, 0, 1, 0, 1, 1, 1, 0}));

	test_image flagged(grays({0, 1}), 2, 1, 1, PBM_FORMAT);
	remap_image(flagged.h, flagged.raster.data(), inverse.data(), true);
	EXPECT_EQ(flagged.pixels(), grays({1, 1}));

	std::vector<gray> gmap = {3, 2, 1, 0};
	test_image g(grays({1, 3}), 2, 1, 3, PGM_FORMAT);
	remap_image(g.h, g.raster.data(), gmap.data(), true);
	EXPECT_EQ(g.pixels(), grays({2, 0}));

	test_image colour({{3, 1, 0}, {2, 2, 2}}, 2, 1, 3, RPPM_FORMAT);
	remap_image(colour.h, colour.raster.data(), gmap.data(), true);
	EXPECT_EQ(colour.pixels(), std::vector<pixel>({{3, 1, 0}, {1, 1, 1}}));
}

/* A bitmap pixel through the colour procedure always comes out with the
 * map entry of its own level as its third sample, whatever the map: so
 * the raster, which keeps only whether that sample is 0, may be remapped
 * bit by bit.  Every map a bitmap can have, with and without the gray
 * flag, on rows that end inside a byte. */
TEST(Remap, BitmapsFollowTheColourProcedureForEveryMap)
{
	for (gray e0 : {0u, 1u})
		for (gray e1 : {0u, 1u}) {
			std::vector<gray> map = {e0, e1};
			for (sample v : {0u, 1u})
				EXPECT_EQ(remap_colour({0, 0, v}, 1, map.data()).b,
				    map[v]);
			std::vector<pixel> px = grays({0, 1, 1, 0, 0, 1, 0, 1, 1, 0,
			    1, 1, 0, 0, 0, 1, 0, 1, 1, 1, 0, 0});
			for (bool gray_only : {false, true}) {
				test_image t(px, 11, 2, 1, RPBM_FORMAT);
				remap_image(t.h, t.raster.data(), map.data(), gray_only);
				std::vector<pixel> want;
				for (const pixel &p : px) {
					bool neutral = p.b == 0;
					sample third = gray_only && !neutral ? p.b
					    : remap_colour(p, 1, map.data()).b;
					want.push_back({0, 0, third == 0 ? 0u : 1u});
				}
				EXPECT_EQ(t.pixels(), want)
				    << "map " << e0 << " " << e1
				    << (gray_only ? " gray" : "");
				/* The padding bits stay clear. */
				EXPECT_EQ(t.raster[1] & 0x1f, 0) << e0 << e1;
				EXPECT_EQ(t.raster[3] & 0x1f, 0) << e0 << e1;
			}
		}
}

} // namespace
