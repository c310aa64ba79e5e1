/*
 * The luminosity histogram of colour pixels in vector lanes: each pixel's
 * level made by the products and sums of pixel_level(), in every lane,
 * and counted into the tally's tables in turn (histogram.cpp).
 */
#include <algorithm>
#include <cstring>

#include "stages.h"
#include "targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "histogram_lanes.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "lanes-inl.h"

#ifndef TOOL_HISTOGRAM_LANES_ONCE
#define TOOL_HISTOGRAM_LANES_ONCE
enum { ways = tally_ways };
#endif

HWY_BEFORE_NAMESPACE();
namespace equalize {
namespace HWY_NAMESPACE {

/*
 * The levels of a group of a block's pixels, by the products and sums
 * of pixel_level() in every lane; and with `gray_only` or `alpha`,
 * whether each pixel is counted: neutral, and not wholly transparent.
 * With 128-bit vectors (two lanes of doubles) the samples are taken as a
 * whole vector of 32-bit integers, and the arithmetic done on its halves,
 * which measured faster; wider vectors gained nothing by it, and take as
 * many integers as doubles.
 */
#undef LEVELS_BY_HALVES
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_NEON
#define LEVELS_BY_HALVES 1
typedef hn::ScalableTag<int32_t> level_tag;
#else
#define LEVELS_BY_HALVES 0
typedef lanes_i32 level_tag;
#endif

template <typename T>
HWY_INLINE void
level_group(const channels<T> &c, size_t j, int32_t *lv, int32_t *pass,
    bool gray_only, bool alpha)
{
	const level_tag di;
	const hn::Rebind<T, level_tag> dt;
	auto r = hn::PromoteTo(di, hn::LoadU(dt, c.r + j)),
	     g = hn::PromoteTo(di, hn::LoadU(dt, c.g + j)),
	     b = hn::PromoteTo(di, hn::LoadU(dt, c.b + j));
	auto level = [](auto rh, auto gh, auto bh) HWY_ATTR {
		const hn::Rebind<double, hn::DFromV<decltype(rh)>> d;
		auto lanes = [&](double w) HWY_ATTR { return hn::Set(d, w); };
		auto l = LUMINOSITY(hn::PromoteTo(d, rh), hn::PromoteTo(d, gh),
		    hn::PromoteTo(d, bh), lanes);
		return hn::DemoteTo(hn::DFromV<decltype(rh)>(), l);
	};
#if !LEVELS_BY_HALVES
	hn::StoreU(level(r, g, b), di, lv + j);
#else
	const hn::Half<level_tag> dh;
	auto lo = level(hn::LowerHalf(dh, r), hn::LowerHalf(dh, g),
	    hn::LowerHalf(dh, b));
	auto hi = level(hn::UpperHalf(dh, r), hn::UpperHalf(dh, g),
	    hn::UpperHalf(dh, b));
	hn::StoreU(hn::Combine(di, hi, lo), di, lv + j);
#endif
	if (gray_only || alpha) {
		auto counted = gray_only ? hn::And(hn::Eq(r, g), hn::Eq(g, b))
		    : hn::MaskFromVec(hn::Set(di, -1));
		if (alpha)
			counted = hn::AndNot(hn::Eq(hn::PromoteTo(di,
			    hn::LoadU(dt, c.a + j)), hn::Zero(di)), counted);
		hn::StoreU(hn::VecFromMask(di, counted), di, pass + j);
	}
}

/* Counts the levels of a block's m pixels (when `filtered`, of those
 * that pass) into the tables in turn. */
template <typename C>
HWY_INLINE count_t
count_levels(const int32_t *lv, const int32_t *pass, size_t m,
    bool filtered, C *const sub[ways], count_t counted)
{
	if (!filtered) {
		size_t j = 0;
		for (; j + ways <= m; j += ways)
			for (int k = 0; k < ways; k++)
				sub[k][lv[j + k]]++;
		for (; j < m; j++)
			sub[0][lv[j]]++;
		return counted + m;
	}
	for (size_t j = 0; j < m; j++)
		if (pass[j] != 0)
			sub[counted++ % ways][lv[j]]++;
	return counted;
}

/*
 * Counts the n pixels at p, a block at a time: the levels of the block
 * are made in lanes first and counted afterwards, so that the two kinds
 * of work overlap.  Pixels of bytes are counted into tables of 32-bit
 * counters on the stack, as graymaps are (count_bytes()), added to the
 * histogram often enough that none wraps.
 */
template <typename T, int Depth>
HWY_INLINE count_t
count_pixels(const unsigned char *p, size_t n, sample maxval, bool gray_only,
    count_t *const sub[ways])
{
	const bool alpha = Depth == 4, filtered = gray_only || alpha;
	alignas(64) int32_t lv[block_pixels];
	alignas(64) int32_t pass[block_pixels];
	const size_t lanes = hn::Lanes(level_tag());
	uint32_t c[ways][256];
	uint32_t *const csub[ways] = {c[0], c[1], c[2], c[3]};
	const size_t chunk = (size_t)1 << 30;
	count_t counted = 0;
	for (size_t i = 0; i < n; i += chunk) {
		size_t nc = std::min(n - i, chunk);
		if (sizeof(T) == 1)
			memset(c, 0, sizeof c);
		over_blocks<T, Depth>(p + i * Depth * sizeof(T), nullptr, nc,
		    [&](channels<T> &blk, size_t m) __attribute__((always_inline)) {
			    for (size_t j = 0; j < m; j += lanes)
				    level_group(blk, j, lv, pass, gray_only, alpha);
			    counted = sizeof(T) == 1
				? count_levels(lv, pass, m, filtered, csub, counted)
				: count_levels(lv, pass, m, filtered, sub, counted);
		    });
		if (sizeof(T) == 1)
			for (int k = 0; k < ways; k++)
				for (sample v = 0; v <= maxval; v++)
					sub[0][v] += c[k][v];
	}
	return counted;
}

/* Colour pixels, with an opacity after each when `alpha`. */
HWY_NOINLINE count_t
count_pixmap(const unsigned char *p, size_t n, sample maxval, bool gray_only,
    bool alpha, count_t *const sub[ways])
{
	if (alpha)
		return pnm_wide(maxval)
		    ? count_pixels<uint16_t, 4>(p, n, maxval, gray_only, sub)
		    : count_pixels<uint8_t, 4>(p, n, maxval, gray_only, sub);
	return pnm_wide(maxval)
	    ? count_pixels<uint16_t, 3>(p, n, maxval, gray_only, sub)
	    : count_pixels<uint8_t, 3>(p, n, maxval, gray_only, sub);
}

} // namespace HWY_NAMESPACE
} // namespace equalize
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "dispatch.h"

count_t
tally_pixmap(const unsigned char *p, size_t n, sample maxval, bool gray_only,
    bool alpha, count_t *const sub[tally_ways])
{
	return DISPATCH(count_pixmap)(p, n, maxval, gray_only, alpha, sub);
}
#endif
