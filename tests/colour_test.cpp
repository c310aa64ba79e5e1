/* The fast colour paths against the plain procedure, bit for bit. */
#include <gtest/gtest.h>

#include <random>

#include "cpu.h"
#include "support.h"

namespace {

/* Colours to try: whole cubes for small maxvals, a lattice and random
 * triples (with ties and extremes) for large ones. */
std::vector<pixel>
colours(sample maxval)
{
	std::vector<pixel> px;
	sample step = maxval <= 100 ? 1 : maxval <= 255 ? 5 : maxval / 40;
	for (sample r = 0; r <= maxval; r += step)
		for (sample g = 0; g <= maxval; g += step)
			for (sample b = 0; b <= maxval; b += step)
				px.push_back({r, g, b});
	std::mt19937 rng(maxval);
	std::uniform_int_distribution<sample> any(0, maxval);
	for (int i = 0; i < 100000; i++) {
		sample a = any(rng), b = any(rng), c = any(rng);
		px.push_back({a, b, c});
		px.push_back({a, a, c});
		px.push_back({c, a, a});
		px.push_back({maxval, a, 0});
	}
	return px;
}

std::vector<gray>
some_map(sample maxval, int kind)
{
	std::vector<gray> map(maxval + 1);
	std::mt19937 rng(kind);
	for (sample i = 0; i <= maxval; i++)
		map[i] = kind == 0 ? i : kind == 1 ? maxval - i
		    : std::uniform_int_distribution<sample>(0, maxval)(rng);
	return map;
}

/* Each test runs once for every vector set, capping the program's
 * choice: a set that the processor or the build lacks is reported as
 * skipped. */
class Vectors : public testing::TestWithParam<vector_set> {
protected:
	void SetUp() override
	{
		if (limit_vectors(GetParam()) != GetParam())
			GTEST_SKIP() << "the processor or the build lacks this vector set";
	}
	void TearDown() override { limit_vectors(vectors_avx512); }
};

INSTANTIATE_TEST_SUITE_P(Colour, Vectors,
    testing::Values(vectors_scalar, vectors_generic, vectors_avx2,
	vectors_avx512),
    [](const testing::TestParamInfo<vector_set> &i) {
	    return std::string(vector_set_name(i.param));
    });

TEST_P(Vectors, FastPathsMatchThePlainProcedure)
{
	for (sample maxval : {1u, 7u, 31u, 100u, 255u, 256u, 1000u, 65535u}) {
		std::vector<pixel> in = colours(maxval);
		for (int kind = 0; kind < 3; kind++) {
			std::vector<gray> map = some_map(maxval, kind);
			std::vector<pixel> want;
			for (const pixel &p : in)
				want.push_back(remap_colour(p, maxval, map.data()));

			for (bool gray_only : {false, true}) {
				/* Rows of 13 leave a tail after every whole vector, and
				 * rows run across blocks. */
				int rows = (int)(in.size() / 13);
				test_image t(in, 13, rows, maxval, RPPM_FORMAT);
				remap_image(t.img, map.data(), gray_only);
				std::vector<pixel> got = t.pixels();
				for (size_t i = 0; i < (size_t)rows * 13; i++) {
					const pixel &p = in[i];
					bool neutral = p.r == p.g && p.g == p.b;
					ASSERT_EQ(got[i], gray_only && !neutral ? p
						: want[i])
					    << "maxval " << maxval << " pixel " << p.r
					    << " " << p.g << " " << p.b
					    << (gray_only ? " gray" : "");
				}
			}
		}
	}
}

/* The histogram's vector and scalar paths count alike. */
TEST_P(Vectors, HistogramPathsAgree)
{
	std::mt19937 rng(7);
	for (sample maxval : {1u, 255u, 1000u, 65535u}) {
		std::uniform_int_distribution<sample> any(0, maxval);
		std::vector<pixel> px;
		for (int i = 0; i < 13 * 500; i++) {
			sample a = any(rng);
			px.push_back(i % 3 ? pixel{a, any(rng), any(rng)} : pixel{a, a, a});
		}
		test_image t(px, 13, (int)(px.size() / 13), maxval, RPPM_FORMAT);
		const image &img = t.img;
		for (bool gray_only : {false, true}) {
			std::vector<count_t> want(maxval + 1), got(maxval + 1);
			count_t n = 0;
			for (const pixel &p : px) {
				if (gray_only && !(p.r == p.g && p.g == p.b))
					continue;
				want[(sample)((p.r * 0.2989 + p.g * 0.5866) + p.b * 0.1145)]++;
				n++;
			}
			EXPECT_EQ(histogram_count(img, gray_only, got.data()), n);
			EXPECT_EQ(got, want) << "maxval " << maxval;
		}
	}
}

} // namespace

namespace {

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
