/* The fast colour paths against the plain procedure, bit for bit. */
#include <gtest/gtest.h>

#include <random>

#include "images.h"
#include "vectors.h"
#include "whole_image.h"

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

/* The tests of Vectors (vectors.h) run once for every vector set. */
INSTANTIATE_TEST_SUITE_P(Colour, Vectors, every_vector_set(), vector_set_case);

/* labels: single-thread */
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
				remap_image(t.h, t.raster.data(), map.data(), gray_only);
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
		for (bool gray_only : {false, true}) {
			std::vector<count_t> want(maxval + 1), got(maxval + 1);
			count_t n = 0;
			for (const pixel &p : px) {
				if (gray_only && !(p.r == p.g && p.g == p.b))
					continue;
				want[(sample)((p.r * 0.2989 + p.g * 0.5866) + p.b * 0.1145)]++;
				n++;
			}
			EXPECT_EQ(histogram_count(t.h, t.raster.data(), gray_only,
			    got.data()), n);
			EXPECT_EQ(got, want) << "maxval " << maxval;
		}
	}
}

/*
 * Colour and gray images with an opacity, four and two samples a pixel:
 * every vector set counts only the pixels not wholly transparent, remaps
 * the others' samples as the plain procedure does, and leaves the
 * opacity as it was.  Rows of 13 and 70 leave tails after whole vectors.
 */
TEST_P(Vectors, OpacityImagesMatchThePlainProcedure)
{
	std::mt19937 rng(23);
	for (int type : {PPM_FORMAT, PGM_FORMAT})
	for (sample maxval : {255u, 1000u, 65535u})
	for (int cols : {13, 70}) {
		pnm_header h;
		h.format = PAM_FORMAT;
		h.type = type;
		h.alpha = true;
		h.cols = cols;
		h.rows = 6000 / cols;
		h.maxval = maxval;
		pnm_layout(h);
		const size_t depth = (size_t)h.depth, n = (size_t)cols * h.rows;
		std::uniform_int_distribution<sample> any(0, maxval);
		std::vector<sample> s(n * depth);
		for (size_t i = 0; i < n; i++) {
			for (size_t k = 0; k + 1 < depth; k++)
				s[i * depth + k] = i % 5 == 0 ? s[i * depth] : any(rng);
			/* Half of them invisible, some partly so. */
			s[i * depth + depth - 1] = i % 2 ? 0 : i % 3 ? maxval : any(rng);
		}
		std::vector<unsigned char> raster(n * depth * h.sample_bytes + 1);
		for (size_t i = 0; i < s.size(); i++) {
			if (h.sample_bytes == 2) {
				raster[2 * i] = (unsigned char)(s[i] >> 8);
				raster[2 * i + 1] = (unsigned char)s[i];
			} else {
				raster[i] = (unsigned char)s[i];
			}
		}
		auto at = [&](size_t i) {
			return h.sample_bytes == 2 ? (sample)(raster[2 * i] << 8 |
			    raster[2 * i + 1]) : (sample)raster[i];
		};
		const std::string what = "type " + std::to_string(type) +
		    " maxval " + std::to_string(maxval) + " cols " +
		    std::to_string(cols);

		for (bool gray_only : {false, true}) {
			std::vector<count_t> want(maxval + 1), got(maxval + 1);
			count_t counted = 0;
			for (size_t i = 0; i < n; i++) {
				const sample *p = &s[i * depth];
				if (p[depth - 1] == 0)
					continue;
				if (type == PGM_FORMAT) {
					want[p[0]]++;
				} else {
					if (gray_only && !(p[0] == p[1] && p[1] == p[2]))
						continue;
					want[(sample)((p[0] * 0.2989 + p[1] * 0.5866) +
					    p[2] * 0.1145)]++;
				}
				counted++;
			}
			EXPECT_EQ(histogram_count(h, raster.data(), gray_only, got.data()),
			    counted) << what;
			EXPECT_EQ(got, want) << what;
		}

		const std::vector<unsigned char> before = raster;
		std::vector<gray> map = some_map(maxval, 2);
		for (bool gray_only : {false, true}) {
			raster = before;
			remap_image(h, raster.data(), map.data(), gray_only);
			for (size_t i = 0; i < n; i++) {
				const sample *p = &s[i * depth];
				pixel w = type == PGM_FORMAT ? pixel{0, 0, map[p[0]]}
				    : gray_only && !(p[0] == p[1] && p[1] == p[2])
				    ? pixel{p[0], p[1], p[2]}
				    : remap_colour({p[0], p[1], p[2]}, maxval,
					  map.data());
				pixel g = type == PGM_FORMAT
				    ? pixel{0, 0, at(i * depth)}
				    : pixel{at(i * depth), at(i * depth + 1),
					  at(i * depth + 2)};
				ASSERT_EQ(g, w) << what << " pixel " << i
						 << (gray_only ? " gray" : "");
				ASSERT_EQ(at(i * depth + depth - 1), p[depth - 1])
				    << what << " opacity of pixel " << i;
			}
		}
	}
}

} // namespace
