/*
 * The colour procedure's integer form (colour.cpp) against the plain
 * procedure: every pixel with every map entry at maxval 255 and at every
 * maxval up to 64, and samples aimed at the exact multiples beyond.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <sstream>
#include <thread>

#include "cpu.h"
#include "images.h"
#include "sanitizers.h"
#include "whole_image.h"

namespace {

/* The vector sets that the processor and the build both have. */
std::vector<vector_set>
sets_at_hand()
{
	std::vector<vector_set> v;
	for (vector_set s : {vectors_scalar, vectors_generic, vectors_avx2,
		 vectors_avx512})
		if (limit_vectors(s) == s)
			v.push_back(s);
	limit_vectors(vectors_avx512);
	return v;
}

/*
 * The plain procedure for one colour and every map, with what does not
 * depend on the map worked out once.  remap_colour() is rgb_to_hsv(), then
 * the new value V2, then hsv_to_rgb() and a truncation of maxval times
 * each channel.  rgb_to_hsv() does not see the map.  In hsv_to_rgb() the
 * hue's sector and its fraction f, and the factors 1 - S, 1 - S * f and
 * 1 - S * (1 - f) of p, q and t, do not see V2 either; each channel is then
 * V2 times one of them, or V2 itself, which is V2 times 1 exactly.  And V2
 * is new_value() of the largest channel's quotient, a / maxval, for the
 * pixel's largest sample a.  So with the factor of each channel kept,
 * maxval * (V2 * factor), cut toward zero, is every operation of the plain
 * procedure on the same operands, in the same order: the same result.
 */
struct hoisted {
	sample a;          /* the largest sample */
	double factor[3];  /* of each channel */

	hoisted(pixel px, sample maxval)
	{
		double m = maxval;
		hsv c = rgb_to_hsv(px.r / m, px.g / m, px.b / m);
		a = std::max(px.r, std::max(px.g, px.b));
		if (c.s == 0) {
			factor[0] = factor[1] = factor[2] = 1;
			return;
		}
		double h = c.h == 360 ? 0 : c.h;
		h = h / 60;
		int i = (int)h;
		double f = h - i;
		const double cand[4] = {1, 1 - c.s, 1 - c.s * f,
		    1 - c.s * (1 - f)};
		const unsigned char *k = hsv_sector_row((unsigned)i);
		for (int ch = 0; ch < 3; ch++)
			factor[ch] = cand[k[ch]];
	}
};

/*
 * The step between the red samples of a sweep: 1, every one, except under
 * a sanitizer, which looks for faults of memory and threads rather than
 * of arithmetic, and makes the sweeps a hundred times slower: there, the
 * step given.  The whole sweeps run in the builds without one.
 */
sample
sanitized_step(sample step)
{
#ifdef EQUALIZE_ASAN
	return step;
#else
	(void)step;
	return 1;
#endif
}

/* The maps of a sweep: map s sends level a to (a + s) mod (maxval + 1),
 * so that over maxval + 1 of them every level takes every entry once. */
std::vector<gray>
shifted_map(sample maxval, sample s)
{
	std::vector<gray> map(maxval + 1);
	for (sample a = 0; a <= maxval; a++)
		map[a] = (a + s) % (maxval + 1);
	return map;
}

std::string difference(const std::vector<pixel> &px,
    const std::vector<unsigned char> &out,
    const std::vector<unsigned char> &want, const std::vector<hoisted> &ref,
    const std::vector<gray> &map, sample maxval, vector_set v);

/*
 * Every colour of maxval (at most 255) whose red sample is a multiple of
 * red_step, through each shifted map, in the program's colour procedure
 * with each of the vector sets, against the plain procedure (hoisted,
 * above), on two threads.  Returns the first pixel that differs, or "".
 */
std::string
sweep(sample maxval, const std::vector<vector_set> &sets, sample red_step = 1)
{
	const size_t side = (size_t)maxval + 1;
	const int threads = 2;
	std::vector<std::string> failed(threads);
	auto work = [&](int part) {
		std::vector<pixel> px(side * side);
		std::vector<hoisted> ref;
		std::vector<unsigned char> out(px.size() * 3), want(out.size());
		std::vector<double> v2(side);
		for (sample r = (sample)part * red_step; r <= maxval;
		     r += threads * red_step) {
			ref.clear();
			for (sample g = 0; g <= maxval; g++)
				for (sample b = 0; b <= maxval; b++) {
					px[g * side + b] = {r, g, b};
					ref.emplace_back(px[g * side + b], maxval);
				}
			test_image t(px, (int)side, (int)side, maxval, RPPM_FORMAT);
			for (sample s = 0; s <= maxval; s++) {
				std::vector<gray> map = shifted_map(maxval, s);
				for (sample a = 0; a <= maxval; a++)
					v2[a] = new_value(a / (double)maxval, maxval,
					    map.data());
				for (size_t i = 0; i < px.size(); i++) {
					const hoisted &h = ref[i];
					for (int ch = 0; ch < 3; ch++)
						want[3 * i + ch] = (unsigned char)(sample)(
						    maxval * (v2[h.a] * h.factor[ch]));
				}
				remapping rm = remapping_for(t.h, map.data(), false);
				/* Every pixel through the integer form, none
				 * of its blocks handed to the double procedure
				 * whole. */
				rm.colour.whole_blocks = false;
				for (vector_set v : sets) {
					/* The scalar form, a lane at a time and
					 * eight times slower, on every sixteenth
					 * red sample. */
					if (v == vectors_scalar && r % 16 != 0)
						continue;
					rm.colour.vectors = v;
					remap_rows(rm, t.raster.data(), out.data(), side);
					if (out != want)
						failed[part] = difference(px, out, want,
						    ref, map, maxval, v);
					if (!failed[part].empty())
						break;
				}
				remap_end(rm);
				if (!failed[part].empty())
					return;
			}
		}
	};
	std::vector<std::thread> crew;
	for (int i = 0; i < threads; i++)
		crew.emplace_back(work, i);
	for (std::thread &th : crew)
		th.join();
	for (const std::string &f : failed)
		if (!f.empty())
			return f;
	return "";
}

/* The first pixel of `out` that is not as `want`, described. */
std::string
difference(const std::vector<pixel> &px, const std::vector<unsigned char> &out,
    const std::vector<unsigned char> &want, const std::vector<hoisted> &ref,
    const std::vector<gray> &map, sample maxval, vector_set v)
{
	for (size_t i = 0; i < px.size(); i++) {
		const hoisted &h = ref[i];
		for (int ch = 0; ch < 3; ch++) {
			if (out[3 * i + ch] == want[3 * i + ch])
				continue;
			std::ostringstream o;
			o << "maxval " << maxval << " pixel " << px[i].r << " "
			  << px[i].g << " " << px[i].b << " entry " << map[h.a]
			  << " channel " << ch << ": " << (int)out[3 * i + ch]
			  << ", not " << (int)want[3 * i + ch] << " ("
			  << vector_set_name(v) << ")";
			return o.str();
		}
	}
	return "";
}

/*
 * At maxval 255, all 2^32 pairs of a colour and the entry its largest
 * sample takes, in every vector set's lanes.
 */
/* labels: heavy slow */
TEST(IntegerForm, EveryPixelAndEntryAtMaxval255)
{
	EXPECT_EQ(sweep(255, sets_at_hand(), sanitized_step(32)), "");
}

/* The hoisted reference gives what remap_colour() gives, on random pixels
 * with random entries. */
TEST(IntegerForm, HoistedReferenceIsThePlainProcedure)
{
	std::mt19937 rng(64);
	for (sample maxval : {255u, 100u, 64u, 7u}) {
		std::uniform_int_distribution<sample> any(0, maxval);
		for (int i = 0; i < 100000; i++) {
			pixel px = {any(rng), any(rng), any(rng)};
			if (i % 3 == 0)
				px.g = px.r;
			std::vector<gray> map = shifted_map(maxval, any(rng));
			hoisted h(px, maxval);
			double v2 = new_value(h.a / (double)maxval, maxval,
			    map.data());
			pixel want = remap_colour(px, maxval, map.data());
			pixel got = {(sample)(maxval * (v2 * h.factor[0])),
			    (sample)(maxval * (v2 * h.factor[1])),
			    (sample)(maxval * (v2 * h.factor[2]))};
			ASSERT_EQ(got, want) << "maxval " << maxval << " pixel "
			    << px.r << " " << px.g << " " << px.b;
		}
	}
}

/* Every maxval from 1 to 64, each pixel with each entry, every set (the
 * scalar one on every sixteenth red sample). */
TEST(IntegerForm, EveryPixelAndEntryUpToMaxval64)
{
	const std::vector<vector_set> sets = sets_at_hand();
	for (sample maxval = 1; maxval <= 64; maxval++)
		ASSERT_EQ(sweep(maxval, sets, sanitized_step(8)), "");
}

/*
 * Beyond, samples: for each maxval and kind of map, pixels with a sample
 * x, below the largest a, that makes N * x a multiple of a (the exact
 * multiples, where only the double procedure is right), in every order
 * and with ties, among uniform ones; remapped by every set, 8- and 16-bit
 * alike, against remap_colour().
 */
TEST(IntegerForm, ExactMultiplesSampledAtLargeMaxvals)
{
	std::mt19937_64 rng(29);
	std::vector<sample> maxvals = {65535, 4095, 1023, 1000, 256, 257, 100,
	    49};
	for (int i = 0; i < 4; i++)
		maxvals.push_back(std::uniform_int_distribution<sample>(65, 65535)(
		    rng));
	const std::vector<vector_set> sets = sets_at_hand();
	for (sample maxval : maxvals)
	for (int kind = 0; kind < 4; kind++) {
		auto any = [&](sample lo, sample hi) {
			return std::uniform_int_distribution<sample>(lo, hi)(rng);
		};
		/* Identity (every sample an exact multiple), half, a random map
		 * and one of entries with many divisors. */
		std::vector<gray> map(maxval + 1);
		for (sample a = 0; a <= maxval; a++)
			map[a] = kind == 0 ? a : kind == 1 ? a / 2
			    : kind == 2 ? any(0, maxval) : any(0, maxval) & ~63u;
		std::vector<pixel> px;
		while (px.size() < 60000) {
			sample a = any(1, maxval);
			sample n = std::min(map[a], maxval);
			sample g = std::gcd(a, n);
			sample x = g > 1 && px.size() % 5 != 0
			    ? any(1, g - 1) * (a / g) : any(0, a);
			sample y = any(0, a);
			sample s[3] = {a, x, px.size() % 7 == 0 ? x : y};
			std::shuffle(s, s + 3, rng);
			px.push_back({s[0], s[1], s[2]});
		}
		std::vector<pixel> want;
		for (const pixel &p : px)
			want.push_back(remap_colour(p, maxval, map.data()));
		/* Each set, with blocks of many exact multiples handed to the
		 * double procedure whole, as the program does, and without,
		 * so that the integer form meets them all. */
		for (vector_set v : sets)
		for (bool whole : {true, false}) {
			test_image t(px, 100, (int)px.size() / 100, maxval,
			    RPPM_FORMAT);
			remapping rm = remapping_for(t.h, map.data(), false);
			rm.colour.vectors = v;
			rm.colour.whole_blocks = whole;
			remap_rows(rm, t.raster.data(), t.raster.data(),
			    (size_t)t.h.rows);
			remap_end(rm);
			std::vector<pixel> got = t.pixels();
			for (size_t i = 0; i < px.size(); i++)
				ASSERT_EQ(got[i], want[i])
				    << "maxval " << maxval << " map " << kind
				    << " set " << vector_set_name(v)
				    << (whole ? "" : ", no whole blocks") << " pixel "
				    << px[i].r << " " << px[i].g << " " << px[i].b;
		}
	}
}

} // namespace
