/*
 * The integer form of colour.cpp in vector lanes: most pixels' new
 * samples as integer quotients of their old ones.  Included by colour.cpp
 * within Highway's per-target compilation, as colour_double-inl.h is.
 */
#if defined(TOOL_COLOUR_QUOTIENT_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TOOL_COLOUR_QUOTIENT_INL_H_
#undef TOOL_COLOUR_QUOTIENT_INL_H_
#else
#define TOOL_COLOUR_QUOTIENT_INL_H_
#endif

#include <hwy/highway.h>

#include "lanes-inl.h"

HWY_BEFORE_NAMESPACE();
namespace equalize {
namespace HWY_NAMESPACE {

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

/* The groups of 16-bit lanes that hold a block's first m pixels: m
 * rounded up to whole groups. */
HWY_INLINE size_t
whole_groups(size_t m)
{
	const size_t n = hn::Lanes(hn::ScalableTag<uint16_t>());
	return std::min((m + n - 1) / n * n, (size_t)block_pixels);
}

/* A group of samples of T in 16-bit lanes, and back. */
template <typename T, class D>
HWY_INLINE hn::Vec<D>
load_u16(D d, const T *at)
{
	if constexpr (sizeof(T) == 1)
		return hn::PromoteTo(d, hn::Load(hn::Rebind<T, D>(), at));
	else
		return hn::Load(d, at);
}

template <typename T, class D>
HWY_INLINE void
store_u16(D d, hn::Vec<D> v, T *at)
{
	if constexpr (sizeof(T) == 1) {
		const hn::Rebind<T, D> dt;
		hn::Store(hn::TruncateTo(dt, v), dt, at);
	} else {
		hn::Store(v, d, at);
	}
}

/*
 * The block's first m pixels through the integer form, from c to o, each
 * with its entry in eb (for at least whole_groups(m) pixels); returns the
 * pixels (bit j for pixel j) whose new samples the double procedure must
 * give.  With `gray_only` only neutral pixels change, all three channels
 * to the largest one's new sample, and none is returned.
 */
template <bool gray_only, typename T>
HWY_INLINE uint64_t
quotient_entries(const channels<T> &c, channels<T> &o, size_t m,
    const entry_block<T> &eb)
{
	const hn::ScalableTag<uint16_t> d;
	const size_t n = hn::Lanes(d);
	constexpr bool narrow = sizeof(T) == 1;
	m = whole_groups(m);

	const auto zero = hn::Zero(d);
	uint64_t flags = 0;
	for (size_t j = 0; j < m; j += n) {
		auto r = load_u16(d, c.r + j), g = load_u16(d, c.g + j),
		     b = load_u16(d, c.b + j);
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
			store_u16(d, hn::IfThenElse(neutral, top, r), o.r + j);
			store_u16(d, hn::IfThenElse(neutral, top, g), o.g + j);
			store_u16(d, hn::IfThenElse(neutral, top, b), o.b + j);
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
			store_u16(d, hn::IfThenElse(is_top, top, q), at);
		};
		channel(r, o.r + j);
		channel(g, o.g + j);
		channel(b, o.b + j);
		flags |= mask_bits(d, flag) << j;
	}
	return flags;
}

/* quotient_entries() with the entries of the map's tables. */
template <bool gray_only, typename T>
HWY_INLINE uint64_t
quotient_block(const channels<T> &c, channels<T> &o, size_t m,
    const colour_tables &t, entry_block<T> &eb)
{
	entries_at(c, whole_groups(m), sizeof(T) == 1 ? t.narrow : t.wide, eb);
	return quotient_entries<gray_only>(c, o, m, eb);
}

} // namespace HWY_NAMESPACE
} // namespace equalize
HWY_AFTER_NAMESPACE();

#endif
