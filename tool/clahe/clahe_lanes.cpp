/*
 * Contrast-limited adaptive equalisation in vector lanes: for levels of a
 * byte, the row's blend of each column of tiles, and a row's levels
 * through it; 16-bit levels through their four tiles' maps.  Each lane
 * does what clahe_level() does for one level or one pixel, by the same
 * IEEE operations in the same order (Highway's Mul and Add are one
 * rounded operation each, and the build fuses none): the bytes are those
 * of the plain code on every vector set, as the tests check for each.
 * And colour pixels of bytes, each with its new level, through the colour
 * procedure's integer form in lanes (colour_quotient-inl.h), its
 * exceptions through clahe_colour().
 */
#include <algorithm>
#include <cstring>

#include "clahe.h"
#include "targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "clahe_lanes.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "lanes-inl.h"
#include "colour_quotient-inl.h"

HWY_BEFORE_NAMESPACE();
namespace equalize {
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

/* For each of n levels, the left column's blend and the right one's less
 * it, side by side. */
HWY_NOINLINE void
pair_levels(const double *left, const double *right, size_t n, double *out)
{
	const hn::ScalableTag<double> dd;
	const size_t lanes = hn::Lanes(dd);
	size_t v = 0;
	for (; v + lanes <= n; v += lanes) {
		auto l = hn::LoadU(dd, left + v);
		hn::StoreInterleaved2(l, hn::Sub(hn::LoadU(dd, right + v), l), dd,
		    out + 2 * v);
	}
	for (; v < n; v++) {
		out[2 * v] = left[v];
		out[2 * v + 1] = right[v] - left[v];
	}
}

/*
 * n pixels of a row of levels of a byte, each of level v at a column of
 * weight w: trunc((left + w * spread) + 0.5), with left and spread the
 * pair at 2v: the left column of tiles' blend and the right one's less
 * it.  The sum lies within 0..255, so its conversion to 32 bits
 * truncates it as the plain code does, and narrows without a limit hit.
 * The pairs of a group are looked up first, 16 bytes a pixel, and the
 * arithmetic then done in lanes.
 */
HWY_NOINLINE void
pixels_span(const unsigned char *in, unsigned char *out, size_t n,
    const double *pairs, const double *weight)
{
	const hn::ScalableTag<double> dd;
	const hn::Rebind<int32_t, decltype(dd)> d32;
	const hn::Rebind<uint8_t, decltype(dd)> d8;
	const size_t lanes = hn::Lanes(dd);
	const auto half = hn::Set(dd, 0.5);
	alignas(64) double got[2 * group];
	size_t x = 0;
	for (; x + group <= n; x += group) {
		for (size_t j = 0; j < group; j++)
			memcpy(got + 2 * j, pairs + 2 * (size_t)in[x + j],
			    2 * sizeof(double));
		for (size_t j = 0; j < group; j += lanes) {
			hn::Vec<decltype(dd)> l, s;
			hn::LoadInterleaved2(dd, got + 2 * j, l, s);
			auto sum = hn::Add(hn::Add(l, hn::Mul(hn::LoadU(dd,
			    weight + x + j), s)), half);
			hn::StoreU(hn::DemoteTo(d8, hn::DemoteTo(d32, sum)), d8,
			    out + x + j);
		}
	}
	for (; x < n; x++) {
		const double *p = pairs + 2 * (size_t)in[x];
		out[x] = (unsigned char)(sample)((p[0] + weight[x] * p[1]) + 0.5);
	}
}

/*
 * clahe_level() for n pixels of 16-bit levels at `in`, the left column
 * of tiles' maps above and below being a and b, the right one's c and d:
 * the four entries of a group looked up first, then the arithmetic in
 * lanes, each operation as clahe_level() does it.  The new level lies
 * within 0..maxval, so its conversion truncates as the plain code does.
 */
HWY_NOINLINE void
words_span(const uint16_t *in, uint16_t *out, size_t n, const sample16 *a,
    const sample16 *b, const sample16 *c, const sample16 *d, double wy,
    const double *weight)
{
	const hn::ScalableTag<double> dd;
	const hn::Rebind<int32_t, decltype(dd)> d32;
	const hn::Rebind<uint16_t, decltype(dd)> d16;
	const size_t lanes = hn::Lanes(dd);
	const auto half = hn::Set(dd, 0.5), w = hn::Set(dd, wy);
	alignas(64) uint16_t ga[group], gb[group], gc[group], gd[group];
	auto wide = [&](const uint16_t *at) HWY_ATTR {
		return hn::PromoteTo(dd, hn::PromoteTo(d32, hn::Load(d16, at)));
	};
	size_t x = 0;
	for (; x + group <= n; x += group) {
		for (size_t j = 0; j < group; j++) {
			size_t v = in[x + j];
			ga[j] = a[v];
			gb[j] = b[v];
			gc[j] = c[v];
			gd[j] = d[v];
		}
		for (size_t j = 0; j < group; j += lanes) {
			auto va = wide(ga + j), vb = wide(gb + j);
			auto vc = wide(gc + j), vd = wide(gd + j);
			auto left = hn::Add(va, hn::Mul(w, hn::Sub(vb, va)));
			auto right = hn::Add(vc, hn::Mul(w, hn::Sub(vd, vc)));
			auto sum = hn::Add(hn::Add(left, hn::Mul(hn::LoadU(dd,
			    weight + x + j), hn::Sub(right, left))), half);
			hn::StoreU(hn::DemoteTo(d16, hn::DemoteTo(d32, sum)), d16,
			    out + x + j);
		}
	}
	for (; x < n; x++) {
		size_t v = in[x];
		double va = a[v], vb = b[v], vc = c[v], vd = d[v];
		double left = va + wy * (vb - va);
		double right = vc + wy * (vd - vc);
		out[x] = (uint16_t)(sample)((left + weight[x] * (right - left)) +
		    0.5);
	}
}

/* The red, green and blue samples of a vector's worth of colour pixels
 * of bytes, of Depth samples, at p. */
template <int Depth, class D>
HWY_INLINE void
load_colour(D d8, const unsigned char *p, hn::Vec<D> &r, hn::Vec<D> &g,
    hn::Vec<D> &b)
{
	if constexpr (Depth == 4) {
		hn::Vec<D> a;
		hn::LoadInterleaved4(d8, p, r, g, b, a);
	} else {
		hn::LoadInterleaved3(d8, p, r, g, b);
	}
}

/* The largest sample of each of n colour pixels of bytes, of Depth
 * samples. */
template <int Depth>
HWY_INLINE void
largest_of(const unsigned char *in, size_t n, unsigned char *out)
{
	const hn::ScalableTag<uint8_t> d8;
	const size_t lanes = hn::Lanes(d8);
	size_t x = 0;
	for (; x + lanes <= n; x += lanes) {
		hn::Vec<decltype(d8)> r, g, b;
		load_colour<Depth>(d8, in + Depth * x, r, g, b);
		hn::StoreU(hn::Max(r, hn::Max(g, b)), d8, out + x);
	}
	for (; x < n; x++) {
		const unsigned char *p = in + Depth * x;
		out[x] = std::max(p[0], std::max(p[1], p[2]));
	}
}

HWY_NOINLINE void
largest_span(const unsigned char *in, size_t n, int depth,
    unsigned char *out)
{
	if (depth == 4)
		largest_of<4>(in, n, out);
	else
		largest_of<3>(in, n, out);
}

/* The luminosity level of each of n colour pixels of bytes, of Depth
 * samples, by pixel_level()'s products and sums in every lane. */
template <int Depth>
HWY_INLINE void
levels_of(const unsigned char *in, size_t n, unsigned char *out)
{
	const hn::ScalableTag<double> dd;
	const hn::Rebind<int32_t, decltype(dd)> d32;
	const hn::Rebind<uint8_t, decltype(dd)> d8;
	const size_t lanes = hn::Lanes(dd);
	auto weight = [&](double w) HWY_ATTR { return hn::Set(dd, w); };
	size_t x = 0;
	for (; x + lanes <= n; x += lanes) {
		hn::Vec<decltype(d8)> r, g, b;
		load_colour<Depth>(d8, in + Depth * x, r, g, b);
		auto wide = [&](hn::Vec<decltype(d8)> v) HWY_ATTR {
			return hn::PromoteTo(dd, hn::PromoteTo(d32, v));
		};
		auto level = LUMINOSITY(wide(r), wide(g), wide(b), weight);
		hn::StoreU(hn::DemoteTo(d8, hn::DemoteTo(d32, level)), d8,
		    out + x);
	}
	for (; x < n; x++) {
		const unsigned char *p = in + Depth * x;
		out[x] = (unsigned char)pixel_level(p[0], p[1], p[2]);
	}
}

HWY_NOINLINE void
levels_span(const unsigned char *in, size_t n, int depth, unsigned char *out)
{
	if (depth == 4)
		levels_of<4>(in, n, out);
	else
		levels_of<3>(in, n, out);
}

/* The entries of a block's first m pixels, whose new levels are at
 * `news`, and of those after them up to whole_groups(m), with new level
 * 0: each at 256 times the pixel's largest sample plus its new level, as
 * entries_at() looks them up. */
HWY_INLINE void
entries_with(const channels<uint8_t> &c, size_t m, const unsigned char *news,
    const uint16_t *table, entry_block<uint8_t> &eb)
{
	const size_t all = whole_groups(m);
	alignas(64) uint8_t level[block_pixels] = {};
	memcpy(level, news, m);
	const hn::ScalableTag<uint8_t> d8;
	for (size_t j = 0; j < all; j += hn::Lanes(d8))
		hn::Store(hn::Max(hn::Load(d8, c.r + j), hn::Max(hn::Load(d8,
		    c.g + j), hn::Load(d8, c.b + j))), d8, eb.top + j);
#if HWY_TARGET == HWY_AVX3
	/* With AVX-512 the entries are gathered, as the whole words they
	 * are, as entries_at() does. */
	const uint32_t *words = reinterpret_cast<const uint32_t *>(table);
	uint32_t *e = reinterpret_cast<uint32_t *>(eb.e);
	const hn::ScalableTag<uint32_t> dg;
	const hn::RebindToSigned<decltype(dg)> dgi;
	const hn::Rebind<uint8_t, decltype(dg)> dg8;
	for (size_t j = 0; j < all; j += hn::Lanes(dg)) {
		auto at = hn::Or(hn::ShiftLeft<8>(hn::PromoteTo(dg,
		    hn::LoadU(dg8, eb.top + j))), hn::PromoteTo(dg,
		    hn::LoadU(dg8, level + j)));
		hn::Store(hn::GatherIndex(dg, words, hn::BitCast(dgi, at)), dg,
		    e + j);
	}
#else
	/* Word by word, copied as bytes: the table holds 16-bit limbs. */
	for (size_t j = 0; j < all; j++)
		memcpy(eb.e + 2 * j, table + 2 * ((size_t)eb.top[j] << 8 |
		    level[j]), 2 * sizeof(uint16_t));
#endif
}

template <bool GrayOnly, int Depth>
HWY_INLINE void
colour_with_news(const clahe_maps &m, const unsigned char *in,
    unsigned char *out, size_t n, const unsigned char *news)
{
	channels<uint8_t> o;
	entry_block<uint8_t> eb;
	size_t first = 0;
	over_blocks<uint8_t, Depth>(in, out, n,
	    [&](channels<uint8_t> &c, size_t k) HWY_ATTR {
		    entries_with(c, k, news + first, m.quotient, eb);
		    uint64_t flags = quotient_entries<GrayOnly>(c, o, k, eb);
		    for (; flags != 0; flags &= flags - 1) {
			    size_t j = (size_t)__builtin_ctzll(flags);
			    sample s[3] = {c.r[j], c.g[j], c.b[j]};
			    clahe_colour(s, m, news[first + j]);
			    o.r[j] = (uint8_t)s[0];
			    o.g[j] = (uint8_t)s[1];
			    o.b[j] = (uint8_t)s[2];
		    }
		    if constexpr (Depth == 4)
			    memcpy(o.a, c.a, sizeof o.a);
		    first += k;
		    return &o;
	    });
}

/* n colour pixels of bytes, of Depth samples, from `in` to `out` (which
 * may be `in`), pixel x's value taking the new level news[x]. */
HWY_NOINLINE void
colour_span(const clahe_maps &m, const unsigned char *in, unsigned char *out,
    size_t n, const unsigned char *news, int depth, bool gray_only)
{
	if (depth == 4)
		gray_only ? colour_with_news<true, 4>(m, in, out, n, news)
			  : colour_with_news<false, 4>(m, in, out, n, news);
	else
		gray_only ? colour_with_news<true, 3>(m, in, out, n, news)
			  : colour_with_news<false, 3>(m, in, out, n, news);
}

} // namespace HWY_NAMESPACE
} // namespace equalize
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
clahe_pair(const double *left, const double *right, size_t n, double *out)
{
	DISPATCH(pair_levels)(left, right, n, out);
}

void
clahe_pixels(const unsigned char *in, unsigned char *out, size_t n,
    const double *pairs, const double *weight)
{
	DISPATCH(pixels_span)(in, out, n, pairs, weight);
}

void
clahe_words(const uint16_t *in, uint16_t *out, size_t n, const sample16 *a,
    const sample16 *b, const sample16 *c, const sample16 *d, double wy,
    const double *weight)
{
	DISPATCH(words_span)(in, out, n, a, b, c, d, wy, weight);
}

void
clahe_largest(const unsigned char *in, size_t n, int depth,
    unsigned char *out)
{
	DISPATCH(largest_span)(in, n, depth, out);
}

void
clahe_levels(const unsigned char *in, size_t n, int depth,
    unsigned char *out)
{
	DISPATCH(levels_span)(in, n, depth, out);
}

void
clahe_colour_pixels(const clahe_maps &m, const unsigned char *in,
    unsigned char *out, size_t n, const unsigned char *news, int depth,
    bool gray_only)
{
	DISPATCH(colour_span)(m, in, out, n, news, depth, gray_only);
}
#endif
