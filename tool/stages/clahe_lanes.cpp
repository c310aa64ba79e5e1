/*
 * Contrast-limited adaptive equalisation in vector lanes, for samples of
 * a byte: the row's blend of each column of tiles, and a graymap row's
 * pixels through it.  Each lane does what clahe_level() does for one
 * level or one pixel, by the same IEEE operations in the same order
 * (Highway's Mul and Add are one rounded operation each, and the build
 * fuses none): the bytes are those of the plain code on every vector set,
 * as the tests check for each.
 */
#include <algorithm>

#include "clahe.h"
#include "targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "clahe_lanes.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/* Pixels looked up before their arithmetic in lanes. */
enum { group = 64 };

/* For each of n levels of a column of tiles, with a and b its top and
 * bottom tiles' entries: the blend a + wy * (b - a). */
HWY_NOINLINE void
blend_levels(const sample16 *top, const sample16 *bottom, size_t n,
    double wy, double *out)
{
	const hn::ScalableTag<double> dd;
	const hn::Rebind<int32_t, decltype(dd)> d32;
	const hn::Rebind<uint16_t, decltype(dd)> d16;
	const size_t lanes = hn::Lanes(dd);
	const auto w = hn::Set(dd, wy);
	size_t v = 0;
	for (; v + lanes <= n; v += lanes) {
		auto a = hn::PromoteTo(dd, hn::PromoteTo(d32,
		    hn::LoadU(d16, top + v)));
		auto b = hn::PromoteTo(dd, hn::PromoteTo(d32,
		    hn::LoadU(d16, bottom + v)));
		hn::StoreU(hn::Add(a, hn::Mul(w, hn::Sub(b, a))), dd, out + v);
	}
	for (; v < n; v++) {
		double a = top[v], b = bottom[v];
		out[v] = a + wy * (b - a);
	}
}

/* For each of n levels, the right column's blend less the left's. */
HWY_NOINLINE void
spread_levels(const double *left, const double *right, size_t n,
    double *out)
{
	const hn::ScalableTag<double> dd;
	const size_t lanes = hn::Lanes(dd);
	size_t v = 0;
	for (; v + lanes <= n; v += lanes)
		hn::StoreU(hn::Sub(hn::LoadU(dd, right + v),
		    hn::LoadU(dd, left + v)), dd, out + v);
	for (; v < n; v++)
		out[v] = right[v] - left[v];
}

/*
 * n pixels of a graymap's row of bytes, each of level v at a column of
 * weight w: trunc((left[v] + w * spread[v]) + 0.5), the left and right
 * sums being the two columns of tiles' blends and `spread` their
 * difference.  The sum lies within 0..255, so its conversion to 32 bits
 * truncates it as the plain code does, and narrows without a limit hit.
 */
HWY_NOINLINE void
pixels_span(const unsigned char *in, unsigned char *out, size_t n,
    const double *left, const double *spread, const double *weight)
{
	const hn::ScalableTag<double> dd;
	const hn::Rebind<int32_t, decltype(dd)> d32;
	const hn::Rebind<uint8_t, decltype(dd)> d8;
	const size_t lanes = hn::Lanes(dd);
	const auto half = hn::Set(dd, 0.5);
	alignas(64) double l[group], s[group];
	size_t x = 0;
	for (; x + group <= n; x += group) {
		for (size_t j = 0; j < group; j++) {
			l[j] = left[in[x + j]];
			s[j] = spread[in[x + j]];
		}
		for (size_t j = 0; j < group; j += lanes) {
			auto sum = hn::Add(hn::Add(hn::Load(dd, l + j),
			    hn::Mul(hn::LoadU(dd, weight + x + j),
				hn::Load(dd, s + j))), half);
			hn::StoreU(hn::DemoteTo(d8, hn::DemoteTo(d32, sum)), d8,
			    out + x + j);
		}
	}
	for (; x < n; x++) {
		unsigned v = in[x];
		out[x] = (unsigned char)(sample)((left[v] + weight[x] *
		    spread[v]) + 0.5);
	}
}

} // namespace HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "dispatch.h"

void
clahe_blend(const sample16 *top, const sample16 *bottom, size_t n,
    double wy, double *out)
{
	DISPATCH(blend_levels)(top, bottom, n, wy, out);
}

void
clahe_spread(const double *left, const double *right, size_t n,
    double *out)
{
	DISPATCH(spread_levels)(left, right, n, out);
}

void
clahe_pixels(const unsigned char *in, unsigned char *out, size_t n,
    const double *left, const double *spread, const double *weight)
{
	DISPATCH(pixels_span)(in, out, n, left, spread, weight);
}
#endif
