/*
 * The colour procedure, fast.  remap_colour() in remap.cpp, with hsv.cpp,
 * is the procedure written out plainly; everything here gives the very
 * same results for every pixel (the tests compare the two over every
 * pixel and map entry at maxval 255 and up to 64, over whole colour cubes
 * beyond, and by samples aimed at the hard cases, for every vector set).
 *
 * Most pixels take the integer form (below): each new sample is an
 * integer quotient of the old one, floor(N * x / a), made by 16-bit
 * multiplications in vector lanes, with the new sample of the largest
 * channel from a table.  The rest, a few in a hundred on photographs,
 * whose quotients are whole numbers, are gathered from block after block
 * and go through the double procedure, which does what the plain one does
 * in lanes of doubles:
 *
 * - what depends on one sample only is looked up: its quotient by maxval,
 *   and, through the value channel, the map's new value (new_value());
 * - of the two hue quotients only the one that is not exactly 1 is
 *   computed (below), and only the one of q and t that the pixel's sector
 *   takes;
 * - pixels are computed in vector lanes straight from the raster's
 *   samples (lanes.h), each lane doing what the plain code does, with
 *   selections in place of branches, and the channels picked by the one
 *   sector table, hsv_sectors; without AVX-512 what needs no doubles is
 *   done a block at a time in lanes of 16 bits (pick_wide, below).
 *
 * The lanes are written once with Highway and compiled for every vector
 * set the build has (targets.h): 32 lanes of 16 bits and eight of doubles
 * with AVX-512, 16 and four with AVX2, eight and two with SSE4 and NEON;
 * the scalar form works on one lane (or emulated ones) alike.
 */
#include <algorithm>
#include <cstdlib>

#include "stages.h"
#include "targets.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "colour.cpp"
#include <hwy/foreach_target.h>

#include <hwy/highway.h>

#include "lanes.h"

#ifndef TOOL_COLOUR_ONCE
#define TOOL_COLOUR_ONCE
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
#endif

HWY_BEFORE_NAMESPACE();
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

/* A mask of the integer lanes as a mask of the lanes of doubles. */
HWY_INLINE hn::Mask<lanes_f64>
widen(hn::Mask<lanes_i32> m)
{
#if HWY_TARGET == HWY_AVX3
	/* Both are eight bits of a mask register. */
	return hn::Mask<lanes_f64>{m.raw};
#else
	const lanes_f64 d;
	const hn::Rebind<int64_t, lanes_f64> di64;
	return hn::MaskFromVec(hn::BitCast(d,
	    hn::PromoteTo(di64, hn::VecFromMask(lanes_i32(), m))));
#endif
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
	auto top = hn::Max(r, hn::Max(g, b)), bot = hn::Min(r, hn::Min(g, b));
	/* The channel that is neither the top nor the bottom one. */
	auto mid = hn::Sub(hn::Sub(hn::Add(r, hn::Add(g, b)), top), bot);
	hn::Store(hn::VecFromMask(di, hn::Eq(top, bot)), di, hb.neutral + j);
	hn::Store(lookup(d, t.value, top), d, hb.v + j);

	/* The branch by samples, converted exactly (which costs less than
	 * making the integers' masks into the doubles'). */
	auto rd = hn::PromoteTo(d, r), gd = hn::PromoteTo(d, g),
	     bd = hn::PromoteTo(d, b);
	auto topd = hn::PromoteTo(d, top), botd = hn::PromoteTo(d, bot);
	auto red = hn::Eq(rd, topd);
	auto green = hn::AndNot(red, hn::Eq(gd, topd));
	auto blue = hn::Not(hn::Or(red, green));
	auto a1 = hn::IfThenElse(red, bd, hn::IfThenElse(green, rd, gd));
	auto first = hn::Eq(a1, botd);
	auto k = hn::IfThenElse(blue, hn::Set(d, 4.0),
	    hn::IfThenElseZero(green, hn::Set(d, 2.0)));

	/* The quotients by maxval, looked up. */
	hue_from(lookup(d, t.quotient, top), lookup(d, t.quotient, bot),
	    lookup(d, t.quotient, mid), hn::Eq(topd, botd), first, k, j, hb);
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
 * m pixels, in lanes of 16 bits, four times as many as of doubles (the
 * middle sample's sums may wrap, and wrap back).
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
		auto top = hn::Max(r, hn::Max(g, b));
		auto bot = hn::Min(r, hn::Min(g, b));
		hn::Store(top, dw, hb.top + j);
		hn::Store(bot, dw, hb.bot + j);
		hn::Store(hn::Sub(hn::Sub(hn::Add(r, hn::Add(g, b)), top), bot),
		    dw, hb.mid + j);
		auto red = hn::Eq(r, top);
		auto green = hn::AndNot(red, hn::Eq(g, top));
		auto blue = hn::Not(hn::Or(red, green));
		auto a1 = hn::IfThenElse(red, b, hn::IfThenElse(green, r, g));
		hn::Store(hn::BitCast(dws, hn::VecFromMask(dw, hn::Eq(a1, bot))),
		    dws, hb.first + j);
		hn::Store(hn::BitCast(dws, hn::IfThenElse(blue, hn::Set(dw, 4),
		    hn::IfThenElseZero(green, hn::Set(dw, 2)))), dws, hb.k + j);
		hn::Store(hn::BitCast(dws, hn::VecFromMask(dw, hn::Eq(top, bot))),
		    dws, hb.neutral16 + j);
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
	auto pick = [&](unsigned ch, T *at) HWY_ATTR {
		auto takes_v = hn::RebindMask(di, hn::TestBit(hn::Set(du,
		    sectors_taking(ch, hsv_v)), bit));
		auto takes_p = hn::RebindMask(di, hn::TestBit(hn::Set(du,
		    sectors_taking(ch, hsv_p)), bit));
		auto now = hn::IfThenElse(takes_v, vo,
		    hn::IfThenElse(takes_p, po, qto));
		if constexpr (gray_only)
			now = hn::IfThenElse(neutral, now, load_group(at));
		store_group(now, at);
	};
	pick(0, c.r + j);
	pick(1, c.g + j);
	pick(2, c.b + j);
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
		auto pick = [&](unsigned ch, T *at) HWY_ATTR {
			auto takes_v = hn::TestBit(hn::Set(dw,
			    (uint16_t)sectors_taking(ch, hsv_v)), bit);
			auto takes_p = hn::TestBit(hn::Set(dw,
			    (uint16_t)sectors_taking(ch, hsv_p)), bit);
			auto now = hn::IfThenElse(takes_v, vo,
			    hn::IfThenElse(takes_p, po, qto));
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
		pick(0, c.r + j);
		pick(1, c.g + j);
		pick(2, c.b + j);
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

/*
 * The integer form.  A pixel's new channels are, exactly, integer
 * quotients of its samples, save where a quotient is a whole number.
 *
 * Let a be the pixel's largest sample, x any of its samples and N the map
 * entry that a takes (value_entry(), at most maxval M), so that the new
 * value is V2 = N / M.  In exact arithmetic the procedure scales the
 * colour by N / a: every channel comes back as V2 * x / a, and out as
 * M * V2 * x / a = N * x / a.  The doubles stray from that by very little.
 * Every quantity on the way (the samples' quotients, S, H / 60 and its
 * fraction f, p, q, t) is at most 6, and most operations add an error of
 * half a unit in the last place.  The differences max - min and max - mid
 * cancel, so that d and the hue's fraction f may be off by much more, up
 * to about M * 2^-52 (f by 1.6e-12 in the worst case found); but f enters
 * a channel only as S * f, and S = d / max is small exactly where the
 * cancellation is large, so that the channel's own error stays near that
 * of its other operands: M times a channel has not been found off by more
 * than 3e-11, over millions of pixels of every kind.  (Where H / 60 is a
 * whole number that its double misses, the sector is the neighbouring
 * one; but the two sectors' formulas agree there, the conversion being
 * continuous, and the bound stands.)  Whereas a quotient N * x / a that is
 * not whole is at least 1 / a >= 1 / 65535 > 1.5e-5 from every integer,
 * half a million times as far.  So:
 *
 *   every new sample is floor(N * x / a), except where a divides N * x
 *   and 0 < x < a, where the double procedure may give one less.
 *
 * The largest channel (x = a) gets exactly V2, and is trunc(M * V2): not
 * always N (at M = 100, the entries 29, 57 and 58 come out one less), so
 * it is the table's.  A channel of 0 comes out 0, and with N = 0 every
 * channel does.  The exceptions, a | N * x with 0 < x < a and N > 0, are
 * left to the double procedure: the middle channel's result there depends
 * on which of red, green and blue holds it.  The tests check all of this
 * against the plain procedure for every pixel and every entry at M = 255
 * and at every M up to 64, and by samples aimed at the exceptions beyond.
 *
 * The quotient by multiplication: with K = ceil(N * 2^s / a) and
 * N * x = q * a + r (0 <= r < a),
 *
 *   x * K = 2^s * q + (2^s * r / a + x * e),  0 <= e < 1,
 *
 * and the part in brackets, an integer, is below 2^s - 2^s / a + x, which
 * is at most 2^s while x < 2^s / a: so (x * K) >> s is q, and the low s
 * bits are below x where r = 0 and at least 2^s / a where r > 0.  With
 * s = 16 for maxval up to 255, x < 256 < 2^16 / a, K < 2^24 and x * K <
 * 2^32: the low 16 bits are below 256 exactly where a | N * x.  With
 * s = 32 above, x < 2^16 < 2^32 / a, K < 2^48 and x * K < 2^64: the low 32
 * bits are below 65536 exactly where a | N * x.
 */

/*
 * In lanes of 16 bits, K is taken in limbs of 16 bits: k0 + 2^16 * k1
 * for maxval up to 255 (k1 < 2^8), k0 + 2^16 * k1 + 2^32 * k2 above (k2 <
 * 2^16), so that the products are 16-bit multiplications, low halves and
 * high, which every vector set has.  With s = 16:
 *
 *   q = x * k1 + high(x * k0), and the low 16 bits are low(x * k0);
 *
 * with s = 32, where bits 16 to 31 of x * K are s1 = low(x * k1) +
 * high(x * k0), carrying c out:
 *
 *   q = low(x * k2) + high(x * k1) + c, and the low 32 bits are below
 *   2^16 exactly where s1 is 0 (mod 2^16).
 *
 * No sum overflows: q <= N.  And the exceptions are where the low bits say
 * a | N * x and q is not 0 (N * x, a multiple of a above 0, is at least a)
 * and x is not a.
 */

/* A block's largest samples, and their entries looked up one at a time
 * (as lookup_at() finds best), as the table holds them: for maxval up to
 * 255, k0 and k1 + 2^8 * the new top; above, k0, k1, k2 and the new top. */
template <typename T> struct entry_block {
	static constexpr size_t limbs = sizeof(T) == 1 ? 2 : 4;
	alignas(64) T top[block_pixels];
	alignas(64) uint16_t e[block_pixels * limbs];
};

template <typename T>
HWY_INLINE void
entries_at(const channels<T> &c, size_t m, const uint16_t *table,
    entry_block<T> &eb)
{
	constexpr size_t limbs = entry_block<T>::limbs;
	const hn::ScalableTag<T> dw;
	for (size_t j = 0; j < m; j += hn::Lanes(dw))
		hn::Store(hn::Max(hn::Load(dw, c.r + j), hn::Max(hn::Load(dw,
		    c.g + j), hn::Load(dw, c.b + j))), dw, eb.top + j);
#if HWY_TARGET == HWY_AVX3
	/* With AVX-512 the entries are gathered, as the whole words they
	 * are. */
	typedef std::conditional_t<limbs == 2, uint32_t, uint64_t> W;
	const hn::ScalableTag<W> dg;
	const hn::RebindToSigned<decltype(dg)> dgi;
	const hn::Rebind<T, decltype(dg)> dgt;
	const hn::Rebind<uint32_t, decltype(dg)> dg32;
	W *e = reinterpret_cast<W *>(eb.e);
	for (size_t j = 0; j < m; j += hn::Lanes(dg)) {
		hn::Vec<decltype(dg)> top;
		if constexpr (limbs == 2)
			top = hn::PromoteTo(dg, hn::Load(dgt, eb.top + j));
		else
			top = hn::PromoteTo(dg, hn::PromoteTo(dg32, hn::Load(dgt,
			    eb.top + j)));
		hn::Store(hn::GatherIndex(dg, reinterpret_cast<const W *>(table),
		    hn::BitCast(dgi, top)), dg, e + j);
	}
#else
	/* Word by word: the compiler would otherwise make vectors of the
	 * loop, inserting each word into a lane, which costs twice as
	 * much. */
	typedef std::conditional_t<limbs == 2, uint32_t, uint64_t> W;
	auto one = [&](size_t j) __attribute__((always_inline)) {
		size_t at = eb.top[j];
		__asm__("" : "+r"(at));
		W w;
		memcpy(&w, table + limbs * at, sizeof w);
		memcpy(eb.e + limbs * j, &w, sizeof w);
	};
	/* Four at a time, which halves the loop's own instructions; past
	 * the m-th, up to three more, of largest samples left from an earlier
	 * block, or 0. */
	for (size_t j = 0; j < block_pixels && j < m; j += 4) {
		one(j);
		one(j + 1);
		one(j + 2);
		one(j + 3);
	}
#endif
}

/* The bits of a group's mask, as the low bits of a word. */
template <class D>
HWY_INLINE uint64_t
mask_bits(D d, hn::Mask<D> m)
{
	uint8_t bytes[8] = {};
	hn::StoreMaskBits(d, m, bytes);
	uint64_t bits = 0;
	memcpy(&bits, bytes, sizeof bits);
	return bits;
}

/*
 * The block's first m pixels through the integer form, from c to o;
 * returns the pixels (bit j for pixel j) whose new samples the double
 * procedure must give.  With `gray_only` only neutral pixels change, all
 * three channels to the largest one's new sample, and none is returned.
 */
template <bool gray_only, typename T>
HWY_INLINE uint64_t
quotient_block(const channels<T> &c, channels<T> &o, size_t m,
    const colour_tables &t, entry_block<T> &eb)
{
	const hn::ScalableTag<uint16_t> d;
	const hn::Rebind<T, decltype(d)> dt;
	const size_t n = hn::Lanes(d);
	constexpr bool narrow = sizeof(T) == 1;
	m = std::min((m + n - 1) / n * n, (size_t)block_pixels);
	entries_at(c, m, narrow ? t.narrow : t.wide, eb);

	auto load = [&](const T *at) HWY_ATTR {
		if constexpr (narrow)
			return hn::PromoteTo(d, hn::Load(dt, at));
		else
			return hn::Load(d, at);
	};
	auto store = [&](hn::Vec<decltype(d)> v, T *at) HWY_ATTR {
		if constexpr (narrow)
			hn::Store(hn::TruncateTo(dt, v), dt, at);
		else
			hn::Store(v, d, at);
	};
	const auto zero = hn::Zero(d);
	uint64_t flags = 0;
	for (size_t j = 0; j < m; j += n) {
		auto r = load(c.r + j), g = load(c.g + j), b = load(c.b + j);
		auto a = hn::Max(r, hn::Max(g, b));
		hn::Vec<decltype(d)> k0, k1, k2, top;
		if constexpr (narrow) {
			hn::LoadInterleaved2(d, eb.e + 2 * j, k0, k1);
			top = hn::ShiftRight<8>(k1);
			k1 = hn::And(k1, hn::Set(d, 0xff));
		} else {
			hn::LoadInterleaved4(d, eb.e + 4 * j, k0, k1, k2, top);
		}
		if constexpr (gray_only) {
			auto neutral = hn::Eq(hn::Min(r, hn::Min(g, b)), a);
			store(hn::IfThenElse(neutral, top, r), o.r + j);
			store(hn::IfThenElse(neutral, top, g), o.g + j);
			store(hn::IfThenElse(neutral, top, b), o.b + j);
			continue;
		}
		auto flag = hn::FirstN(d, 0);
		auto channel = [&](hn::Vec<decltype(d)> x, T *at) HWY_ATTR {
			hn::Vec<decltype(d)> q;
			hn::Mask<decltype(d)> whole;
			if constexpr (narrow) {
				q = hn::Add(hn::Mul(x, k1), hn::MulHigh(x, k0));
				whole = hn::Eq(hn::ShiftRight<8>(hn::Mul(x, k0)), zero);
			} else {
				auto low1 = hn::Mul(x, k1), high0 = hn::MulHigh(x, k0);
				auto s1 = hn::Add(low1, high0);
				auto carry = hn::VecFromMask(d, hn::Ne(hn::SaturatedAdd(
				    low1, high0), s1));
				q = hn::Sub(hn::Add(hn::Mul(x, k2), hn::MulHigh(x, k1)),
				    carry);
				whole = hn::Eq(s1, zero);
			}
			auto is_top = hn::Eq(x, a);
			flag = hn::Or(flag, hn::AndNot(hn::Or(is_top, hn::Eq(q, zero)),
			    whole));
			store(hn::IfThenElse(is_top, top, q), at);
		};
		channel(r, o.r + j);
		channel(g, o.g + j);
		channel(b, o.b + j);
		flags |= mask_bits(d, flag) << j;
	}
	return flags;
}

/*
 * Pixels left to the double procedure, gathered from block after block,
 * with the samples they were read with and where they are in the run, so
 * that the double procedure's lanes are filled with them alone.
 */
template <typename T> struct leftovers {
	channels<T> c = {}; /* a sample, never garbage, after the last */
	size_t at[block_pixels];
	size_t n = 0;
};

/*
 * A block with more of its pixels for the double procedure than this (an
 * identity map, for one, makes nearly every sample an exact multiple)
 * goes through it whole, and so do the blocks after it, a few, and twice
 * as many each time the integer form is tried again and fails alike, up
 * to a limit: then such a run costs little more than the double procedure
 * alone.  Either way the bytes are the same.
 */
enum {
	whole_block_share = 24,
	whole_blocks_after = 4,
	whole_blocks_most = 256,
};

/* The leftovers through the double procedure, and into the raster at
 * `out`, whose pixels are Depth samples of T. */
template <typename T, int Depth>
HWY_INLINE void
flush(leftovers<T> &l, unsigned char *out, const colour_tables &t,
    hue_block &hb)
{
	if (l.n == 0)
		return;
	double_block<false>(l.c, l.n, t, hb);
	for (size_t i = 0; i < l.n; i++) {
		unsigned char *p = out + l.at[i] * Depth * sizeof(T);
		const T s[3] = {l.c.r[i], l.c.g[i], l.c.b[i]};
		for (int k = 0; k < 3; k++) {
			if constexpr (sizeof(T) == 2) {
				p[2 * k] = (unsigned char)(s[k] >> 8);
				p[2 * k + 1] = (unsigned char)s[k];
			} else {
				p[k] = s[k];
			}
		}
	}
	l.n = 0;
}

template <bool gray_only, typename T, int Depth>
HWY_INLINE void
colour_pixels(const unsigned char *in, unsigned char *out, size_t n,
    const colour_tables &t)
{
	hue_block hb;
	entry_block<T> eb = {};
	channels<T> o;
	leftovers<T> left;
	size_t at = 0;     /* the block's first pixel in the run */
	unsigned whole = 0; /* blocks still to go through it whole */
	unsigned after = whole_blocks_after; /* and after the next such */
	over_blocks<T, Depth>(in, out, n,
	    [&](channels<T> &c, size_t m) __attribute__((always_inline)) {
		    size_t first = at;
		    at += m;
		    if (whole > 0) {
			    whole--;
			    double_block<gray_only>(c, m, t, hb);
			    return &c;
		    }
		    uint64_t flags = quotient_block<gray_only>(c, o, m, t, eb);
		    if (flags != 0) {
			    size_t k = (size_t)__builtin_popcountll(flags);
			    if (t.whole_blocks && k > whole_block_share) {
				    whole = after;
				    after = std::min(2 * after,
					(unsigned)whole_blocks_most);
				    double_block<gray_only>(c, m, t, hb);
				    return &c;
			    }
			    if (left.n + k > block_pixels)
				    flush<T, Depth>(left, out, t, hb);
			    for (; flags != 0; flags &= flags - 1) {
				    size_t j = (size_t)__builtin_ctzll(flags);
				    left.c.r[left.n] = c.r[j];
				    left.c.g[left.n] = c.g[j];
				    left.c.b[left.n] = c.b[j];
				    left.at[left.n++] = first + j;
			    }
		    }
		    after = whole_blocks_after;
		    if constexpr (Depth == 4)
			    memcpy(o.a, c.a, sizeof o.a);
		    return &o;
	    });
	flush<T, Depth>(left, out, t, hb);
}

template <int Depth>
HWY_INLINE void
colour_depth(const unsigned char *in, unsigned char *out, size_t n,
    const colour_tables &t, bool gray_only)
{
	if (pnm_wide(t.maxval)) {
		if (gray_only)
			colour_pixels<true, uint16_t, Depth>(in, out, n, t);
		else
			colour_pixels<false, uint16_t, Depth>(in, out, n, t);
	} else {
		if (gray_only)
			colour_pixels<true, uint8_t, Depth>(in, out, n, t);
		else
			colour_pixels<false, uint8_t, Depth>(in, out, n, t);
	}
}

/* The n pixels at `in`, bytes or words, remapped to `out`; with `alpha`
 * an opacity follows each pixel's samples and is passed on as it is. */
HWY_NOINLINE void
colour_run(const unsigned char *in, unsigned char *out, size_t n,
    const colour_tables &t, bool gray_only, bool alpha)
{
	if (alpha)
		colour_depth<4>(in, out, n, t, gray_only);
	else
		colour_depth<3>(in, out, n, t, gray_only);
}

} // namespace HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
#include "dispatch.h"

colour_tables
colour_tables_new(sample maxval, const gray *map)
{
	colour_tables t;
	t.maxval = maxval;
	t.m = maxval;
	size_t n = (size_t)maxval + 1;
	/* The tables in one block: two of doubles, and the integer form's
	 * entries, of four limbs of 16 bits or, for at most 256 levels, of
	 * two. */
	t.quotient = static_cast<double *>(pnm_alloc_zeroed(3 * n,
	    sizeof(double)));
	if (t.quotient == nullptr)
		return t;
	t.value = t.quotient + n;
	t.narrow = nullptr;
	t.wide = nullptr;
	t.vectors = vectors();
	t.whole_blocks = true;
	if (pnm_wide(maxval))
		t.wide = reinterpret_cast<uint16_t *>(t.value + n);
	else
		t.narrow = reinterpret_cast<uint16_t *>(t.value + n);
	for (sample k = 0; k <= maxval; k++) {
		t.quotient[k] = k / t.m;
		/* A pixel whose largest sample is k has value k / maxval. */
		t.value[k] = new_value(t.quotient[k], maxval, map);
		/* The integer form's entry: K = ceil(N * 2^s / k), and the
		 * largest channel's new sample, trunc(maxval * V2). */
		uint64_t entry = value_entry(t.quotient[k], maxval, map);
		uint16_t top = (uint16_t)(sample)(t.m * t.value[k]);
		if (t.wide != nullptr) {
			uint64_t K = k == 0 ? 0 : ((entry << 32) + k - 1) / k;
			uint16_t *e = t.wide + 4 * (size_t)k;
			e[0] = (uint16_t)K;
			e[1] = (uint16_t)(K >> 16);
			e[2] = (uint16_t)(K >> 32);
			e[3] = top;
		} else {
			uint64_t K = k == 0 ? 0 : ((entry << 16) + k - 1) / k;
			uint16_t *e = t.narrow + 2 * (size_t)k;
			e[0] = (uint16_t)K;
			e[1] = (uint16_t)(K >> 16 | (uint64_t)top << 8);
		}
	}
	return t;
}

void
colour_tables_free(colour_tables &t)
{
	free(t.quotient);
	t.quotient = t.value = nullptr;
	t.narrow = nullptr;
	t.wide = nullptr;
}

void
colour_remap(const pnm_header &img, const unsigned char *in, unsigned char *out,
    size_t nrows, const colour_tables &t, bool gray_only)
{
	auto run = DISPATCH_SET(colour_run, t.vectors);
	size_t psize = (size_t)img.depth * pnm_sample_bytes(img.maxval);
	size_t bytes = (size_t)img.cols * psize;
	/* A colour image's rows have no padding: they are one run of
	 * pixels. */
	if (img.stride == bytes) {
		run(in, out, (size_t)img.cols * nrows, t, gray_only, img.alpha);
		return;
	}
	for (size_t row = 0; row < nrows; row++)
		run(in + row * img.stride, out + row * img.stride,
		    (size_t)img.cols, t, gray_only, img.alpha);
}
#endif
