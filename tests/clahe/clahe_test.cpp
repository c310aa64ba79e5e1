/*
 * Local contrast's stages (clahe.h): the clip and the weights on small
 * cases worked by hand, the rows in vector lanes against each operation
 * written out, in every vector set, and the colour procedure's integer
 * form against the plain one.  The program's -clahe, -clip and -strength
 * are tested in tests/program/clahe_test.cpp, and their arithmetic on
 * random images by tests/clahe_model.py.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <numeric>
#include <random>

#include "clahe.h"
#include "vectors.h"

namespace {

/* The rows of -clahe in vector lanes, once for every vector set. */
class Lanes : public Vectors {};
INSTANTIATE_TEST_SUITE_P(Clahe, Lanes, every_vector_set(), vector_set_case);

TEST(Clahe, ClipWorkedByHand)
{
	/* Each level a bin: the limit is trunc(1 * 12 / 8) = 1; levels 1 and
	 * 4 give up 9 and 1, one each to every level and the rest to
	 * levels 0 * 8 / 2 and 1 * 8 / 2. */
	std::vector<count_t> c = {0, 10, 0, 0, 2, 0, 0, 0};
	clahe_clip(c.data(), 12, 7, 1);
	EXPECT_EQ(c, (std::vector<count_t>{2, 2, 1, 1, 3, 1, 1, 1}));
	/* At maxval 1023 levels 5..8 make bin 1; a limit of trunc(1000 /
	 * 256) = 3 is shared by the running sums 4 and 6: floor(4 * 3 / 6)
	 * = 2 and floor(6 * 3 / 6) - 2 = 1.  The 3 cut off go to levels 0,
	 * 341 and 682. */
	std::vector<count_t> w(1024, 0);
	w[5] = 4;
	w[7] = 2;
	clahe_clip(w.data(), 1000, 1023, 1);
	std::vector<count_t> want(1024, 0);
	want[5] = 2;
	want[7] = 1;
	want[0] = want[341] = want[682] = 1;
	EXPECT_EQ(w, want);
	/* A limit of 4 takes 1 and 2 off levels 0 and 2, one for each
	 * level; one of 8, which no count reaches, cuts nothing. */
	std::vector<count_t> d = {5, 1, 6};
	clahe_clip(d.data(), 12, 2, 1);
	EXPECT_EQ(d, (std::vector<count_t>{5, 2, 5}));
	std::vector<count_t> e = {5, 1, 6};
	clahe_clip(e.data(), 12, 2, 2);
	EXPECT_EQ(e, (std::vector<count_t>{5, 1, 6}));
}

TEST(Clahe, WeightsWorkedByHand)
{
	/* Ten columns in three tiles: 0..2, 3..5 and 6..9, doubled centres
	 * 2, 8 and 15. */
	clahe_grid g;
	ASSERT_TRUE(clahe_grid_for(g, 10, 1, 3, 8));
	EXPECT_EQ(g.rows, 1u);
	const struct {
		uint64_t x;
		uint32_t left;
		double weight;
	} cases[] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 2.0 / 6}, {4, 1, 0},
	    {5, 1, 2.0 / 7}, {7, 1, 6.0 / 7}, {8, 2, 0}, {9, 2, 0}};
	for (const auto &c : cases) {
		uint32_t left;
		double weight;
		clahe_weights(g.x, g.cols, c.x, &left, &weight);
		EXPECT_EQ(left, c.left) << c.x;
		EXPECT_EQ(weight, c.weight) << c.x;
	}
	clahe_grid_free(g);
}

/* A column's weight made on its own, as the remapping of a wide image
 * makes it span by span, is the one the grid's weights give, to the bit,
 * for every column of grids that divide the width evenly and not, with
 * one tile, two, and more tiles than columns. */
TEST(Clahe, WeightOfAColumnIsTheGridsWeight)
{
	const struct {
		int width;
		uint32_t cols;
	} grids[] = {{10, 3}, {1, 1}, {7, 1}, {7, 2}, {9, 9}, {5, 8},
	    {1000, 7}, {4099, 64}, {6000, 13}};
	for (const auto &g : grids) {
		SCOPED_TRACE(testing::Message() << g.width << " / " << g.cols);
		clahe_grid grid;
		ASSERT_TRUE(clahe_grid_for(grid, g.width, 1, g.cols, 1));
		clahe_maps m;
		m.grid = grid;
		for (uint64_t x = 0; x < (uint64_t)g.width; x++) {
			uint32_t left;
			double weight;
			clahe_weights(grid.x, grid.cols, x, &left, &weight);
			double again = clahe_weight(m, left, x);
			EXPECT_EQ(memcmp(&again, &weight, sizeof weight), 0) << x;
		}
		m.grid = clahe_grid();
		clahe_grid_free(grid);
	}
}

/*
 * The blends, their differences and a graymap row's pixels in lanes,
 * against each operation written out.  The weights are those the grid
 * makes, quotients of small whole numbers (inexact in binary: thirds,
 * sevenths), and 0; with entries of whole levels they put many sums
 * within a rounding of a half, where an operation fused or taken in
 * another order would give another level.  The lengths go round every
 * number of lanes.
 */
TEST_P(Lanes, BlendsAndPixelsAreThePlainArithmetic)
{
	std::mt19937 rng(33);
	std::uniform_int_distribution<int> level(0, 255), small(1, 24);
	auto quotient = [&]() {
		int m = small(rng);
		return std::uniform_int_distribution<int>(0, m - 1)(rng) /
		    (double)m;
	};
	std::vector<sample16> a(256), b(256), c(256), d(256);
	std::vector<double> left(256), right(256), pairs(512);
	for (int trial = 0; trial < 400; trial++) {
		SCOPED_TRACE(trial);
		for (int v = 0; v < 256; v++) {
			a[v] = (sample16)(trial % 4 == 0 ? 255 * (v & 1) : level(rng));
			b[v] = (sample16)(trial % 4 == 1 ? 255 - a[v] : level(rng));
			c[v] = (sample16)level(rng);
			d[v] = (sample16)level(rng);
		}
		double wy = quotient();
		size_t n = trial < 40 ? (size_t)trial % 20 : 256;
		clahe_blend(a.data(), b.data(), n, wy, left.data());
		clahe_blend(c.data(), d.data(), n, wy, right.data());
		for (size_t v = 0; v < n; v++) {
			ASSERT_EQ(left[v], a[v] + wy * ((double)b[v] - a[v])) << v;
			ASSERT_EQ(right[v], c[v] + wy * ((double)d[v] - c[v])) << v;
		}
		clahe_pair(left.data(), right.data(), n, pairs.data());
		for (size_t v = 0; v < n; v++) {
			ASSERT_EQ(pairs[2 * v], left[v]) << v;
			ASSERT_EQ(pairs[2 * v + 1], right[v] - left[v]) << v;
		}
		if (n < 256)
			continue;
		size_t cols = 1 + (size_t)trial % 70 + (trial % 5 == 0 ? 1000 : 0);
		std::vector<unsigned char> in(cols), out(cols);
		std::vector<double> weight(cols);
		for (size_t x = 0; x < cols; x++) {
			in[x] = (unsigned char)level(rng);
			weight[x] = x % 5 == 0 ? 0 : quotient();
		}
		clahe_pixels(in.data(), out.data(), cols, pairs.data(),
		    weight.data());
		for (size_t x = 0; x < cols; x++) {
			double l = left[in[x]], r = right[in[x]];
			ASSERT_EQ(out[x], (sample)((l + weight[x] * (r - l)) + 0.5))
			    << x;
		}
	}
}

/* 16-bit levels in lanes against clahe_level()'s operations written
 * out, with the grid's kind of weights, at maxval 65535 and an odd one. */
TEST_P(Lanes, WordsAreThePlainArithmetic)
{
	std::mt19937 rng(35);
	std::uniform_int_distribution<int> small(1, 24);
	auto quotient = [&]() {
		int m = small(rng);
		return std::uniform_int_distribution<int>(0, m - 1)(rng) /
		    (double)m;
	};
	for (sample maxval : {65535u, 1001u}) {
		std::uniform_int_distribution<sample> level(0, maxval);
		std::vector<sample16> map[4];
		for (auto &e : map) {
			e.resize(maxval + 1);
			for (auto &v : e)
				v = (sample16)level(rng);
		}
		for (int trial = 0; trial < 100; trial++) {
			SCOPED_TRACE(trial);
			size_t n = 1 + (size_t)trial * 7;
			double wy = quotient();
			std::vector<uint16_t> in(n), out(n);
			std::vector<double> weight(n);
			for (size_t x = 0; x < n; x++) {
				in[x] = (uint16_t)level(rng);
				weight[x] = x % 5 == 0 ? 0 : quotient();
			}
			clahe_words(in.data(), out.data(), n, map[0].data(),
			    map[1].data(), map[2].data(), map[3].data(), wy,
			    weight.data());
			for (size_t x = 0; x < n; x++) {
				double a = map[0][in[x]], b = map[1][in[x]];
				double c = map[2][in[x]], d = map[3][in[x]];
				double left = a + wy * (b - a), right = c + wy * (d - c);
				ASSERT_EQ(out[x], (sample)((left + weight[x] *
				    (right - left)) + 0.5)) << x;
			}
		}
	}
}

/*
 * Colour rows of bytes in lanes against the plain code, pixel by pixel:
 * their levels against pixel_level(), their largest samples, and the
 * pixels through the integer form against clahe_colour(), with and
 * without an opacity and -gray.  The samples are drawn from a few values
 * with many common divisors, so that many pixels are exceptions that the
 * double procedure takes, and the rows' lengths go round every number of
 * lanes and block.
 */
TEST_P(Lanes, ColourRowsAreThePlainProcedure)
{
	std::mt19937 rng(34);
	const unsigned char some[] = {0, 1, 2, 3, 4, 6, 8, 12, 15, 16, 24, 30,
	    48, 60, 64, 96, 120, 128, 180, 192, 240, 252, 255};
	std::uniform_int_distribution<int> byte(0, 255), pick(0, sizeof some - 1);
	for (sample maxval : {255u, 100u}) {
		clahe_maps m;
		ASSERT_TRUE(clahe_colour_tables(m, maxval));
		for (int trial = 0; trial < 300; trial++) {
			SCOPED_TRACE(trial);
			const int depth = trial % 2 ? 4 : 3;
			const bool gray_only = trial % 3 == 0;
			size_t n = 1 + (size_t)trial % 150;
			std::vector<unsigned char> in(depth * n), news(n);
			for (size_t k = 0; k < in.size(); k++) {
				int v = trial % 4 ? some[pick(rng)] : byte(rng);
				in[k] = (unsigned char)(v % (maxval + 1));
			}
			for (size_t x = 0; x < n; x++) {
				if (x % 5 == 0)
					in[depth * x + 1] = in[depth * x + 2] = in[depth * x];
				news[x] = (unsigned char)(some[pick(rng)] % (maxval + 1));
			}
			std::vector<unsigned char> levels(n), largest(n), out(in.size());
			clahe_levels(in.data(), n, depth, levels.data());
			clahe_largest(in.data(), n, depth, largest.data());
			clahe_colour_pixels(m, in.data(), out.data(), n, news.data(),
			    depth, gray_only);
			for (size_t x = 0; x < n; x++) {
				const unsigned char *p = &in[depth * x];
				ASSERT_EQ(levels[x], pixel_level(p[0], p[1], p[2])) << x;
				ASSERT_EQ(largest[x], std::max({p[0], p[1], p[2]})) << x;
				sample s[3] = {p[0], p[1], p[2]};
				if (!gray_only || neutral(s[0], s[1], s[2]))
					clahe_colour(s, m, news[x]);
				for (int k = 0; k < 3; k++)
					ASSERT_EQ(out[depth * x + k], s[k]) << x << " " << k;
				if (depth == 4) {
					ASSERT_EQ(out[depth * x + 3], p[3]) << x;
				}
			}
			/* In place, as the pipeline runs it. */
			clahe_colour_pixels(m, in.data(), in.data(), n, news.data(),
			    depth, gray_only);
			ASSERT_EQ(in, out);
		}
		clahe_maps_free(m);
	}
}

/*
 * The colour procedure by the integer form against the plain procedure
 * (remap_colour(), through a map that gives the pixel's value the level
 * n): every pixel with every level at small maxvals; at larger ones,
 * every largest sample with every level, the other samples aimed at the
 * quotients that are whole numbers, and at random.
 */
TEST(Clahe, ColourIntegerFormIsThePlainProcedure)
{
	std::mt19937 rng(32);
	for (sample maxval : {1u, 2u, 3u, 7u, 15u, 100u, 255u, 1000u, 65535u}) {
		SCOPED_TRACE(maxval);
		clahe_maps m;
		ASSERT_TRUE(clahe_colour_tables(m, maxval));
		std::vector<gray> map(maxval + 1);
		auto check = [&](sample r, sample g, sample b, sample n) {
			/* The one entry the pixel's value looks up. */
			double mm = maxval;
			sample a = std::max(r, std::max(g, b));
			map[std::min((sample)(mm * (a / mm) + 0.5), maxval)] = n;
			pixel want = remap_colour({r, g, b}, maxval, map.data());
			sample s[3] = {r, g, b};
			clahe_colour(s, m, n);
			return s[0] == want.r && s[1] == want.g && s[2] == want.b;
		};
		bool small = maxval <= 15;
		std::uniform_int_distribution<sample> any(0, maxval);
		size_t failed = 0;
		for (sample a = 0; a <= maxval; a += small ? 1 : 1 + maxval / 150) {
			for (sample n = 0; n <= maxval;
			     n += small ? 1 : 1 + maxval / 150) {
				std::vector<sample> xs;
				if (small) {
					for (sample x = 0; x <= a; x++)
						xs.push_back(x);
				} else if (a > 0) {
					/* a divides n * x: x a multiple of
					 * a / gcd(a, n). */
					sample step = a / std::gcd(a, n == 0 ? a : n);
					for (sample x = step; x < a && xs.size() < 4;
					     x += step)
						xs.push_back(x);
					for (int k = 0; k < 4; k++)
						xs.push_back(any(rng) % (a + 1));
				}
				for (sample x : xs)
					for (sample y : xs)
						failed += !check(a, x, y, n) +
						    !check(y, a, x, n) +
						    !check(x, y, a, n);
			}
		}
		EXPECT_EQ(failed, 0u);
		clahe_maps_free(m);
	}
}

} // namespace
