/*
 * The double procedure of colour.cpp in vector lanes: RGB to the hue and
 * back, each lane doing what the plain procedure does.  Included by
 * colour.cpp within Highway's per-target compilation (targets.h), so it is
 * compiled once for each target, in the target's namespace.
 */
#ifndef TOOL_COLOUR_SECTORS
#define TOOL_COLOUR_SECTORS
#include "stages.h"

namespace equalize {

/*
 * Division by maxval is monotonic and, for samples, one to one: the
 * largest quotient is the quotient of the largest sample, and a channel
 * equals the maximum (or the minimum) exactly when its sample does.  So
 * the branch may be chosen on samples, and the hue is
 * ((max - a1) / d + k) - (max - a2) / d with a1, a2 and k by branch
 * (adding 0 to a quotient changes nothing).
 *
 * Besides, a1 and a2 are the two channels below the top, so one of them
 * is the minimum, and its quotient, (max - min) / d, is d / d: exactly 1.
 * Only the other one, x = (max - mid) / d, needs dividing, and the hue is
 * (1 + k) - x when a1 is the minimum and (x + k) - 1 otherwise.
 *
 * Going back, each channel takes one of V, p, and q or t (no sector takes
 * both, and they differ only in their factor: f for q, 1 - f for t).
 * These are the sectors, as bits, in which channel c takes V, and p; a
 * neutral pixel, given sector 6, takes V on every channel.
 */
enum { neutral_sector = 6 };

constexpr unsigned
sectors_taking(unsigned c, unsigned char which)
{
	unsigned bits = which == hsv_v ? 1u << neutral_sector : 0;
	for (unsigned k = 0; k < 6; k++)
		if (hsv_sectors[k][c] == which)
			bits |= 1u << k;
	return bits;
}

/* The sectors that take q; the others take t (or neither). */
constexpr unsigned
q_sectors()
{
	return sectors_taking(0, hsv_q) | sectors_taking(1, hsv_q) |
	    sectors_taking(2, hsv_q);
}

constexpr bool
q_or_t()
{
	for (unsigned c = 0; c < 3; c++)
		if ((sectors_taking(c, hsv_t) & q_sectors()) != 0)
			return false;
	return true;
}
static_assert(q_or_t(), "a sector must take q or t, not both");
/* The q sectors are the odd ones, which the lanes test by their low bit. */
static_assert(q_sectors() == 0x2a, "q must be taken in the odd sectors");
} // namespace equalize
#endif

#if defined(TOOL_COLOUR_DOUBLE_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TOOL_COLOUR_DOUBLE_INL_H_
#undef TOOL_COLOUR_DOUBLE_INL_H_
#else
#define TOOL_COLOUR_DOUBLE_INL_H_
#endif

#include <hwy/highway.h>

#include "lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace equalize {
namespace HWY_NAMESPACE {

/*
 * The entries of a table at the lanes' samples, with AVX-512, by its
 * gather instruction, which outruns loads one at a time.
 */
template <typename E, class D>
HWY_INLINE hn::Vec<D>
lookup(D d, const E *table, hn::Vec<lanes_i32> index)
{
	const hn::Rebind<int64_t, lanes_f64> di64;
	return hn::GatherIndex(d, table, hn::PromoteTo(di64, index));
}

/* A mask of the integer lanes as a mask of the lanes of doubles: each
 * lane's ones or zeros, widened with their sign. */
HWY_INLINE hn::Mask<lanes_f64>
widen(hn::Mask<lanes_i32> m)
{
	const lanes_f64 d;
	const hn::Rebind<int64_t, lanes_f64> di64;
	return hn::MaskFromVec(hn::BitCast(d,
	    hn::PromoteTo(di64, hn::VecFromMask(lanes_i32(), m))));
}

/*
 * A block's pixels through the colour procedure, a group of lanes at a
 * time, in two passes: RGB to the hue, and from the hue back.  Each pass
 * is a chain of dependent divisions and conversions; split in two, the
 * processor has more groups in flight at once than it would with one
 * long chain per group.
 */
struct hue_block {
	alignas(64) double h[block_pixels];     /* H / 60 */
	alignas(64) double s[block_pixels];     /* S */
	alignas(64) double v[block_pixels];     /* the new value */
	alignas(64) int32_t neutral[block_pixels]; /* with AVX-512 */
	/* Without AVX-512: each pixel's sector, and the samples of V, p and
	 * q or t, for the picking of channels (pick_block()). */
	alignas(64) uint16_t sector[block_pixels];
	alignas(64) uint16_t out[3][block_pixels];
	/* Without AVX-512, made at full width (sort_block()): each pixel's
	 * top, bottom and middle samples; whether the top's branch has the
	 * bottom channel first, its k, and whether the pixel is neutral, as
	 * masks and numbers of 16 bits. */
	alignas(64) uint16_t top[block_pixels];
	alignas(64) uint16_t bot[block_pixels];
	alignas(64) uint16_t mid[block_pixels];
	alignas(64) int16_t first[block_pixels];
	alignas(64) int16_t k[block_pixels];
	alignas(64) int16_t neutral16[block_pixels];
};

/*
 * Without AVX-512 the integer work, the sorting of samples before the
 * arithmetic and the picking of channels after it, is done apart, for a
 * whole block, in lanes of 16 bits, four times as many as of doubles:
 * with few lanes, one mask and selection after another, it cost as much
 * as all the arithmetic, and the lookups' indices had to be taken out of
 * the vectors one by one.  With AVX-512 the masks are a register's bits
 * and the lookups gather, and everything is done in the lanes of doubles
 * (which measured faster there).
 */
constexpr bool pick_wide = HWY_TARGET != HWY_AVX3;

/*
 * A pixel's samples in order, in lanes of any type: the top, the bottom,
 * and the channel that is neither (whose sums may wrap, and wrap back).
 */
template <class V>
struct ordered {
	V top, bot, mid;
};

template <class V>
HWY_INLINE ordered<V>
order(V r, V g, V b)
{
	auto top = hn::Max(r, hn::Max(g, b)), bot = hn::Min(r, hn::Min(g, b));
	return {top, bot, hn::Sub(hn::Sub(hn::Add(r, hn::Add(g, b)), top), bot)};
}

/*
 * The branch of the top channel, by samples: whether it has the bottom
 * channel first (the red top's is blue, the green's red and the blue's
 * green), and its k, 0, 2 or 4.
 */
template <class V>
struct branch {
	hn::Mask<hn::DFromV<V>> first;
	V k;
};

template <class V>
HWY_INLINE branch<V>
branch_of(V r, V g, V b, V top, V bot)
{
	const hn::DFromV<V> d;
	typedef hn::TFromV<V> L;
	auto red = hn::Eq(r, top);
	auto green = hn::AndNot(red, hn::Eq(g, top));
	auto blue = hn::Not(hn::Or(red, green));
	auto a1 = hn::IfThenElse(red, b, hn::IfThenElse(green, r, g));
	return {hn::Eq(a1, bot), hn::IfThenElse(blue, hn::Set(d, (L)4),
	    hn::IfThenElseZero(green, hn::Set(d, (L)2)))};
}

/*
 * The saturation and the hue's sixth of group j, from the quotients by
 * maxval of each pixel's top, bottom and middle samples, its branch
 * (`first`, k) and whether it is neutral.  A neutral pixel's quotients,
 * equal, are replaced by harmless stand-ins.
 */
template <class V, class M>
HWY_INLINE void
hue_from(V max, V min, V qmid, M neutral, M first, V k, size_t j,
    hue_block &hb)
{
	const lanes_f64 d;
	const auto one = hn::Set(d, 1.0), zero = hn::Zero(d);
	max = hn::IfThenElse(neutral, one, max);
	min = hn::IfThenElse(neutral, hn::Set(d, 0.5), min);
	auto dd = hn::Sub(max, min);
	hn::Store(hn::Div(dd, max), d, hb.s + j);
	auto x = hn::Div(hn::Sub(max, qmid), dd);
	auto h = hn::IfThenElse(first, hn::Sub(hn::Add(one, k), x),
	    hn::Sub(hn::Add(x, k), one));
	h = hn::Mul(h, hn::Set(d, 60.0));
	h = hn::IfThenElse(hn::Lt(h, zero), hn::Add(h, hn::Set(d, 360.0)), h);

	h = hn::IfThenElseZero(hn::Ne(h, hn::Set(d, 360.0)), h);
	hn::Store(hn::Div(h, hn::Set(d, 60.0)), d, hb.h + j);
}

/* RGB to HSV for group j, as rgb_to_hsv() goes and up to the first steps
 * of hsv_to_rgb(), with AVX-512. */
template <typename T>
HWY_INLINE void
hue_group(const channels<T> &c, size_t j, const colour_tables &t,
    hue_block &hb)
{
	const lanes_f64 d;
	const lanes_i32 di;

	auto r = load_group(c.r + j), g = load_group(c.g + j),
	     b = load_group(c.b + j);
	auto o = order(r, g, b);
	hn::Store(hn::VecFromMask(di, hn::Eq(o.top, o.bot)), di, hb.neutral + j);
	hn::Store(lookup(d, t.value, o.top), d, hb.v + j);

	/* The branch by samples, converted exactly (which costs less than
	 * making the integers' masks into the doubles'). */
	auto topd = hn::PromoteTo(d, o.top), botd = hn::PromoteTo(d, o.bot);
	auto br = branch_of(hn::PromoteTo(d, r), hn::PromoteTo(d, g),
	    hn::PromoteTo(d, b), topd, botd);

	/* The quotients by maxval, looked up. */
	hue_from(lookup(d, t.quotient, o.top), lookup(d, t.quotient, o.bot),
	    lookup(d, t.quotient, o.mid), hn::Eq(topd, botd), br.first, br.k,
	    j, hb);
}

/*
 * Without AVX-512, the entries of a table at the indices at `at`, one for
 * each lane of doubles: each entry is loaded into all lanes of its own
 * vector, and the vectors are blended, which leaves the shuffle unit to
 * the conversions.  (With AVX2 the gather instruction was no faster on a
 * Xeon, it is slower on AMD's processors before Zen 4, and qemu's
 * emulation of it gave wrong lanes.)
 */
template <typename E, class D>
HWY_INLINE hn::Vec<D>
lookup_at(D d, const E *table, const uint16_t *at)
{
	constexpr size_t n = hn::MaxLanes(D());
	static_assert(n <= 4, "more lanes than lookup_at() puts together");
#if HWY_TARGET == HWY_SCALAR
	return hn::Set(d, table[at[0]]);
#else
	if constexpr (n == 2) {
		return hn::OddEven(hn::Set(d, table[at[1]]),
		    hn::Set(d, table[at[0]]));
	} else {
		auto lo = hn::OddEven(hn::Set(d, table[at[1]]),
		    hn::Set(d, table[at[0]]));
		auto hi = hn::OddEven(hn::Set(d, table[at[3]]),
		    hn::Set(d, table[at[2]]));
		return hn::ConcatUpperLower(d, hi, lo);
	}
#endif
}

/*
 * Without AVX-512: the integer work of hue_group() for the block's first
 * m pixels, in lanes of 16 bits, four times as many as of doubles.
 */
template <typename T>
HWY_INLINE void
sort_block(const channels<T> &c, hue_block &hb, size_t m)
{
	const hn::ScalableTag<uint16_t> dw;
	const hn::Rebind<T, decltype(dw)> dt;
	const hn::RebindToSigned<decltype(dw)> dws;
	auto load = [&](const T *at) HWY_ATTR {
		if constexpr (sizeof(T) == 2)
			return hn::Load(dw, at);
		else
			return hn::PromoteTo(dw, hn::Load(dt, at));
	};
	for (size_t j = 0; j < m; j += hn::Lanes(dw)) {
		auto r = load(c.r + j), g = load(c.g + j), b = load(c.b + j);
		auto o = order(r, g, b);
		hn::Store(o.top, dw, hb.top + j);
		hn::Store(o.bot, dw, hb.bot + j);
		hn::Store(o.mid, dw, hb.mid + j);
		auto br = branch_of(r, g, b, o.top, o.bot);
		hn::Store(hn::BitCast(dws, hn::VecFromMask(dw, br.first)), dws,
		    hb.first + j);
		hn::Store(hn::BitCast(dws, br.k), dws, hb.k + j);
		hn::Store(hn::BitCast(dws, hn::VecFromMask(dw, hn::Eq(o.top,
		    o.bot))), dws, hb.neutral16 + j);
	}
}

/* hue_group() after sort_block(). */
template <int = 0>
HWY_INLINE void
hue_group_sorted(size_t j, const colour_tables &t, hue_block &hb)
{
	const lanes_f64 d;
	const lanes_i32 di;
	const hn::Rebind<int16_t, lanes_f64> dws;
	const hn::Rebind<int64_t, lanes_f64> di64;

	hn::Store(lookup_at(d, t.value, hb.top + j), d, hb.v + j);
	auto first = hn::MaskFromVec(hn::BitCast(d, hn::PromoteTo(di64,
	    hn::PromoteTo(di, hn::Load(dws, hb.first + j)))));
	auto k = hn::PromoteTo(d, hn::PromoteTo(di, hn::Load(dws, hb.k + j)));

	auto max = lookup_at(d, t.quotient, hb.top + j);
	auto min = lookup_at(d, t.quotient, hb.bot + j);
	hue_from(max, min, lookup_at(d, t.quotient, hb.mid + j),
	    hn::Eq(max, min), first, k, j, hb);
}

/*
 * Channel Ch of pixels picked from V, p, and q or t by their sectors'
 * bits, 1 << sector, in lanes of the same number and width.
 */
template <unsigned Ch, class DB, class V>
HWY_INLINE V
pick(DB db, hn::Vec<DB> bit, V vo, V po, V qto)
{
	typedef hn::TFromD<DB> B;
	const hn::DFromV<V> d;
	auto takes_v = hn::RebindMask(d, hn::TestBit(hn::Set(db,
	    (B)sectors_taking(Ch, hsv_v)), bit));
	auto takes_p = hn::RebindMask(d, hn::TestBit(hn::Set(db,
	    (B)sectors_taking(Ch, hsv_p)), bit));
	return hn::IfThenElse(takes_v, vo, hn::IfThenElse(takes_p, po, qto));
}

/* HSV back to RGB for group j, into the channels; with `gray_only`,
 * lanes that are not neutral keep their samples. */
template <bool gray_only, typename T>
HWY_INLINE void
rgb_group(channels<T> &c, size_t j, const colour_tables &t,
    hue_block &hb)
{
	const lanes_f64 d;
	const lanes_i32 di;
	const lanes_u32 du;
	const auto one = hn::Set(d, 1.0);
	const auto m = hn::Set(d, t.m);

	auto h = hn::Load(d, hb.h + j), s = hn::Load(d, hb.s + j),
	     v = hn::Load(d, hb.v + j);
	auto neutral = pick_wide ? hn::MaskFromVec(hn::PromoteTo(di,
	    hn::Load(hn::Rebind<int16_t, lanes_f64>(), hb.neutral16 + j)))
	    : hn::MaskFromVec(hn::Load(di, hb.neutral + j));
	auto i = hn::DemoteTo(di, h);
	auto f = hn::Sub(h, hn::PromoteTo(d, i));
	/* As unsigned, a negative sector is above 5 too (hsv_sector_row()). */
	auto sector = hn::Min(hn::BitCast(du, i), hn::Set(du, 5u));
	auto odd = widen(hn::RebindMask(di, hn::TestBit(sector,
	    hn::Set(du, 1u))));
	sector = hn::IfThenElse(hn::RebindMask(du, neutral),
	    hn::Set(du, (uint32_t)neutral_sector), sector);
	auto p = hn::Mul(v, hn::Sub(one, s));
	auto qt = hn::Mul(v, hn::Sub(one, hn::Mul(s,
	    hn::IfThenElse(odd, f, hn::Sub(one, f)))));
	auto vo = hn::DemoteTo(di, hn::Mul(m, v));
	auto po = hn::DemoteTo(di, hn::Mul(m, p));
	auto qto = hn::DemoteTo(di, hn::Mul(m, qt));

	if constexpr (pick_wide) {
		const hn::Rebind<uint16_t, lanes_f64> dw;
		hn::Store(hn::DemoteTo(dw, hn::BitCast(di, sector)), dw,
		    hb.sector + j);
		hn::Store(hn::DemoteTo(dw, vo), dw, hb.out[hsv_v] + j);
		hn::Store(hn::DemoteTo(dw, po), dw, hb.out[hsv_p] + j);
		hn::Store(hn::DemoteTo(dw, qto), dw, hb.out[hsv_q] + j);
		return;
	}
	auto bit = hn::Shl(hn::Set(du, 1u), sector);
	auto put = [&](hn::Vec<lanes_i32> now, T *at) HWY_ATTR {
		if constexpr (gray_only)
			now = hn::IfThenElse(neutral, now, load_group(at));
		store_group(now, at);
	};
	put(pick<0>(du, bit, vo, po, qto), c.r + j);
	put(pick<1>(du, bit, vo, po, qto), c.g + j);
	put(pick<2>(du, bit, vo, po, qto), c.b + j);
}

/* The sectors' bits, 1 << sector, in lanes of 16 bits: on x86 from a
 * byte table (there is no shift by lanes of 16 bits below AVX-512). */
template <class D>
HWY_INLINE hn::Vec<D>
sector_bits16(D dw, hn::Vec<D> sector)
{
#if HWY_TARGET == HWY_SSE4 || HWY_TARGET == HWY_AVX2
	const hn::Repartition<uint8_t, D> d8;
	alignas(16) static constexpr uint8_t pow2[16] = {1, 2, 4, 8, 16, 32,
	    64};
	return hn::TableLookupBytesOr0(hn::BitCast(dw, hn::LoadDup128(d8,
	    pow2)), hn::Or(sector, hn::Set(dw, 0x8000)));
#else
	return hn::Shl(hn::Set(dw, 1), sector);
#endif
}

/* The channels of the block's first m pixels picked from V, p, and q or
 * t by their sectors; with `gray_only`, pixels that are not neutral keep
 * their samples. */
template <bool gray_only, typename T>
HWY_INLINE void
pick_block(channels<T> &c, const hue_block &hb, size_t m)
{
	const hn::ScalableTag<uint16_t> dw;
	const hn::Rebind<T, decltype(dw)> dt;
	const hn::RebindToSigned<decltype(dw)> dws;
	for (size_t j = 0; j < m; j += hn::Lanes(dw)) {
		auto sector = hn::Load(dw, hb.sector + j);
		auto bit = sector_bits16(dw, sector);
		auto neutral = hn::Eq(sector, hn::Set(dw, neutral_sector));
		auto vo = hn::Load(dw, hb.out[hsv_v] + j),
		     po = hn::Load(dw, hb.out[hsv_p] + j),
		     qto = hn::Load(dw, hb.out[hsv_q] + j);
		auto put = [&](hn::Vec<decltype(dw)> now, T *at) HWY_ATTR {
			if constexpr (sizeof(T) == 2) {
				if constexpr (gray_only)
					now = hn::IfThenElse(neutral, now,
					    hn::Load(dw, at));
				hn::Store(now, dw, at);
			} else {
				if constexpr (gray_only)
					now = hn::IfThenElse(neutral, now,
					    hn::PromoteTo(dw, hn::Load(dt, at)));
				hn::Store(hn::DemoteTo(dt, hn::BitCast(dws, now)),
				    dt, at);
			}
		};
		put(pick<0>(dw, bit, vo, po, qto), c.r + j);
		put(pick<1>(dw, bit, vo, po, qto), c.g + j);
		put(pick<2>(dw, bit, vo, po, qto), c.b + j);
	}
}

/* The block's first m pixels through the double procedure, in place. */
template <bool gray_only, typename T>
HWY_INLINE void
double_block(channels<T> &c, size_t m, const colour_tables &t, hue_block &hb)
{
	const size_t lanes = hn::Lanes(lanes_f64());
	if constexpr (pick_wide) {
		/* The lanes of 16 bits take the pixels after the first m as
		 * they find them: samples, which come to no harm. */
		const size_t w = hn::Lanes(hn::ScalableTag<uint16_t>());
		m = std::min((m + w - 1) / w * w, (size_t)block_pixels);
		sort_block(c, hb, m);
		for (size_t j = 0; j < m; j += lanes)
			hue_group_sorted(j, t, hb);
	} else {
		for (size_t j = 0; j < m; j += lanes)
			hue_group(c, j, t, hb);
	}
	for (size_t j = 0; j < m; j += lanes)
		rgb_group<gray_only>(c, j, t, hb);
	if constexpr (pick_wide)
		pick_block<gray_only>(c, hb, m);
}

} // namespace HWY_NAMESPACE
} // namespace equalize
HWY_AFTER_NAMESPACE();

#endif
