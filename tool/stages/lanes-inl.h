/*
 * A colour image's samples in vector lanes, for the colour procedure and
 * the colour count: included by their files within Highway's per-target
 * compilation (targets.h), so it is compiled once for each target, in
 * the target's namespace.
 *
 * The raster's pixels are taken a block at a time: the interleaved
 * samples (bytes, or 16-bit words with the most significant byte first)
 * are split into one array a channel with whole vectors, and put back the
 * same way; the arithmetic then loads a group of pixels, as many as there
 * are lanes of doubles, from each array.
 */
#if defined(TOOL_LANES_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TOOL_LANES_INL_H_
#undef TOOL_LANES_INL_H_
#else
#define TOOL_LANES_INL_H_
#endif

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace equalize {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

/* Pixels a block: a whole number of vectors of bytes on every target. */
enum { block_pixels = 64 };

/* The samples of a block, T being uint8_t or uint16_t as the raster's;
 * `a` holds the opacities of pixels that have them, as the raster does
 * (they are only passed on, or tested against 0). */
template <typename T> struct channels {
	alignas(64) T r[block_pixels];
	alignas(64) T g[block_pixels];
	alignas(64) T b[block_pixels];
	alignas(64) T a[block_pixels];
};

/* A word as the file stores it, the other way round. */
template <class D, class V>
HWY_INLINE V
swap_bytes(D, V v)
{
	if constexpr (sizeof(hn::TFromD<D>) == 2)
		return hn::Or(hn::ShiftLeft<8>(v), hn::ShiftRight<8>(v));
	else
		return v;
}

/* The block_pixels pixels at p, of Depth samples each (3, or 4 with an
 * opacity last), into channels. */
template <typename T, int Depth>
HWY_INLINE void
split(const unsigned char *p, channels<T> &c)
{
	static_assert(Depth == 3 || Depth == 4);
	const hn::ScalableTag<T> d;
	const size_t n = hn::Lanes(d);
	const T *s = reinterpret_cast<const T *>(p);
	for (size_t i = 0; i < block_pixels; i += n) {
		hn::Vec<decltype(d)> r, g, b, a;
		if constexpr (Depth == 4) {
			hn::LoadInterleaved4(d, s + 4 * i, r, g, b, a);
			hn::Store(a, d, c.a + i);
		} else {
			hn::LoadInterleaved3(d, s + 3 * i, r, g, b);
		}
		hn::Store(swap_bytes(d, r), d, c.r + i);
		hn::Store(swap_bytes(d, g), d, c.g + i);
		hn::Store(swap_bytes(d, b), d, c.b + i);
	}
}

/* Channels back into the raster at p. */
template <typename T, int Depth>
HWY_INLINE void
join(const channels<T> &c, unsigned char *p)
{
	const hn::ScalableTag<T> d;
	const size_t n = hn::Lanes(d);
	T *s = reinterpret_cast<T *>(p);
	for (size_t i = 0; i < block_pixels; i += n) {
		auto r = swap_bytes(d, hn::Load(d, c.r + i)),
		     g = swap_bytes(d, hn::Load(d, c.g + i)),
		     b = swap_bytes(d, hn::Load(d, c.b + i));
		if constexpr (Depth == 4)
			hn::StoreInterleaved4(r, g, b, hn::Load(d, c.a + i), d,
			    s + 4 * i);
		else
			hn::StoreInterleaved3(r, g, b, d, s + 3 * i);
	}
}

/* The lanes' tags: doubles, and 32-bit integers and samples in as many
 * lanes. */
typedef hn::ScalableTag<double> lanes_f64;
typedef hn::Rebind<int32_t, lanes_f64> lanes_i32;
typedef hn::Rebind<uint32_t, lanes_f64> lanes_u32;

/* A group of samples from a channel, as 32-bit integers. */
template <typename T>
HWY_INLINE hn::Vec<lanes_i32>
load_group(const T *at)
{
	const lanes_i32 di;
	const hn::Rebind<T, lanes_f64> dt;
	return hn::PromoteTo(di, hn::LoadU(dt, at));
}

template <typename T>
HWY_INLINE void
store_group(hn::Vec<lanes_i32> v, T *at)
{
	const hn::Rebind<T, lanes_f64> dt;
	hn::StoreU(hn::DemoteTo(dt, v), dt, at);
}

/*
 * Runs `work` over n pixels of Depth samples from `in`, a block at a time
 * (work(c, m) for the m pixels in channels c), and with `out` each block
 * is written back there (which may be `in`): c, or the channels whose
 * address work() returns, if it returns one.  The last, short block is
 * worked on in a copy filled up with black pixels, so that its last group
 * may be worked on whole; they are not written back.
 */
template <typename T, int Depth, class F>
HWY_INLINE void
over_blocks(const unsigned char *in, unsigned char *out, size_t n, F work)
{
	const size_t psize = Depth * sizeof(T);
	constexpr bool in_place = std::is_void_v<decltype(work(
	    std::declval<channels<T> &>(), (size_t)0))>;
	channels<T> c;
	const channels<T> *done = &c;
	size_t i = 0;
	for (; i + block_pixels <= n; i += block_pixels) {
		split<T, Depth>(in + i * psize, c);
		if constexpr (in_place)
			work(c, (size_t)block_pixels);
		else
			done = work(c, (size_t)block_pixels);
		if (out != nullptr)
			join<T, Depth>(*done, out + i * psize);
	}
	if (i < n) {
		alignas(64) unsigned char tail[block_pixels * Depth * sizeof(T)] =
		    {};
		size_t bytes = (n - i) * psize;
		memcpy(tail, in + i * psize, bytes);
		split<T, Depth>(tail, c);
		if constexpr (in_place)
			work(c, n - i);
		else
			done = work(c, n - i);
		if (out != nullptr) {
			join<T, Depth>(*done, tail);
			memcpy(out + i * psize, tail, bytes);
		}
	}
}

} // namespace HWY_NAMESPACE
} // namespace equalize
HWY_AFTER_NAMESPACE();

#endif
