/*
 * The luminosity histogram: how many pixels lie on each level, counted
 * on the raster as the file stores it.
 *
 * Neighbouring pixels often share a level, and a counter bumped twice in
 * a row waits for its own store; so pixels are counted into four
 * histograms in turn (when there are few levels) and the four are added
 * up at the end.
 */
#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "equalize.h"
#include "targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "histogram.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "lanes.h"

#ifndef TOOL_HISTOGRAM_ONCE
#define TOOL_HISTOGRAM_ONCE
enum { ways = tally_ways };
#endif

HWY_BEFORE_NAMESPACE();
namespace HWY_NAMESPACE {

/*
 * The levels of a group of a block's pixels: the same products and sums
 * in every lane as pixel_level() makes; and with `gray_only`, whether each
 * pixel is neutral.
 */
template <typename T>
HWY_INLINE void
level_group(const channels<T> &c, size_t j, int32_t *lv, int32_t *pass,
    bool gray_only)
{
	const lanes_f64 d;
	const lanes_i32 di;
	auto r = load_group(c.r + j), g = load_group(c.g + j),
	     b = load_group(c.b + j);
	auto l = hn::Add(hn::Add(hn::Mul(hn::PromoteTo(d, r),
	    hn::Set(d, weight_r)), hn::Mul(hn::PromoteTo(d, g),
	    hn::Set(d, weight_g))), hn::Mul(hn::PromoteTo(d, b),
	    hn::Set(d, weight_b)));
	hn::StoreU(hn::DemoteTo(di, l), di, lv + j);
	if (gray_only)
		hn::StoreU(hn::VecFromMask(di, hn::And(hn::Eq(r, g),
		    hn::Eq(g, b))), di, pass + j);
}

/* Counts the n pixels at p, a block at a time: the levels of the block
 * are made in lanes first and counted afterwards, so that the two kinds
 * of work overlap. */
template <typename T>
HWY_INLINE count_t
count_pixels(const unsigned char *p, size_t n, bool gray_only,
    count_t *const sub[ways])
{
	alignas(64) int32_t lv[block_pixels];
	alignas(64) int32_t pass[block_pixels];
	const size_t lanes = hn::Lanes(lanes_f64());
	channels<T> c;
	count_t counted = 0;
	for (size_t i = 0; i < n; i += block_pixels) {
		size_t m = std::min(n - i, (size_t)block_pixels);
		if (m == block_pixels) {
			split(p + i * 3 * sizeof(T), c);
		} else {
			/* The short last block from a copy. */
			alignas(64) unsigned char tail[block_pixels * 3 *
			    sizeof(T)] = {};
			memcpy(tail, p + i * 3 * sizeof(T), m * 3 * sizeof(T));
			split(tail, c);
		}
		for (size_t j = 0; j < m; j += lanes)
			level_group(c, j, lv, pass, gray_only);
		if (!gray_only) {
			size_t j = 0;
			for (; j + ways <= m; j += ways)
				for (int k = 0; k < ways; k++)
					sub[k][lv[j + k]]++;
			for (; j < m; j++)
				sub[0][lv[j]]++;
			counted += m;
		} else {
			for (size_t j = 0; j < m; j++)
				if (pass[j] != 0)
					sub[counted++ % ways][lv[j]]++;
		}
	}
	return counted;
}

HWY_NOINLINE count_t
count_pixmap(const unsigned char *p, size_t n, bool wide, bool gray_only,
    count_t *const sub[ways])
{
	return wide ? count_pixels<uint16_t>(p, n, gray_only, sub)
		    : count_pixels<uint8_t>(p, n, gray_only, sub);
}

} // namespace HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "dispatch.h"

/* Graymaps: every sample is its own level. */
template <bool Wide>
static void
count_samples(const unsigned char *p, size_t n, count_t *const sub[ways])
{
	size_t i = 0;
	for (; i + ways <= n; i += ways)
		for (int k = 0; k < ways; k++)
			sub[k][pnm_sample_at<Wide>(p, i + k)]++;
	for (; i < n; i++)
		sub[0][pnm_sample_at<Wide>(p, i)]++;
}

/* Bitmaps: a set bit is a black pixel, level 0; the padding bits of the
 * raster are clear. */
static void
count_bits(const image &img, const unsigned char *p, size_t nrows,
    count_t *hist)
{
	size_t bytes = img.stride * nrows;
	count_t black = 0;
	size_t i = 0;
	for (; i + 8 <= bytes; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		black += (count_t)__builtin_popcountll(w);
	}
	for (; i < bytes; i++)
		black += (count_t)__builtin_popcount(p[i]);
	hist[0] += black;
	hist[1] += (count_t)img.cols * (count_t)nrows - black;
}

count_t *
histogram_new(sample maxval)
{
	return pm_allocrow<count_t>((int)maxval + 1);
}

tally
tally_new(const image &img)
{
	if (pnm_format_type(img.format) == 0)
		pm_error("unknown input format");
	/* The levels index the histogram unchecked (see pixel_level()). */
	assert(pixel_level(img.maxval, img.maxval, img.maxval) <= img.maxval);
	tally t = {};
	t.img = &img;
	t.hist = histogram_new(img.maxval);
	/* With many levels the same level seldom comes twice in a row, and
	 * four tables would only crowd the cache: they are then the
	 * histogram itself. */
	t.tables = img.maxval > 4095 || pnm_format_type(img.format) ==
		PBM_FORMAT ? 0 : ways;
	for (int k = 0; k < ways; k++)
		t.sub[k] = k < t.tables ? histogram_new(img.maxval) : t.hist;
	return t;
}

void
tally_rows(tally &t, const unsigned char *rows, size_t nrows, bool gray_only)
{
	const image &img = *t.img;
	switch (pnm_format_type(img.format)) {
	case PBM_FORMAT:
		count_bits(img, rows, nrows, t.hist);
		t.counted += (count_t)img.cols * (count_t)nrows;
		break;
	case PPM_FORMAT:
		/* A pixmap's rows have no padding: they are one run of pixels. */
		assert(img.stride == (size_t)img.cols * (pnm_wide(img.maxval) ? 6 : 3));
		t.counted += DISPATCH(count_pixmap)(rows, (size_t)img.cols * nrows,
		    pnm_wide(img.maxval), gray_only, t.sub);
		break;
	default: {
		size_t n = (size_t)img.cols * nrows;
		if (pnm_wide(img.maxval))
			count_samples<true>(rows, n, t.sub);
		else
			count_samples<false>(rows, n, t.sub);
		t.counted += n;
		break;
	}
	}
}

count_t
tally_add(tally &t, count_t *hist)
{
	for (int k = 0; k < t.tables; k++) {
		for (sample v = 0; v <= t.img->maxval; v++)
			t.hist[v] += t.sub[k][v];
		free(t.sub[k]);
	}
	for (sample v = 0; v <= t.img->maxval; v++)
		hist[v] += t.hist[v];
	free(t.hist);
	count_t counted = t.counted;
	t = tally();
	return counted;
}

count_t
histogram_count(const image &img, bool gray_only, count_t *hist)
{
	tally t = tally_new(img);
	tally_rows(t, img.raster, (size_t)img.rows, gray_only);
	return tally_add(t, hist);
}
#endif
