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
 *   samples (lanes-inl.h), each lane doing what the plain code does, with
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

#include "lanes-inl.h"
#include "colour_double-inl.h"
#include "colour_quotient-inl.h"

HWY_BEFORE_NAMESPACE();
namespace equalize {
namespace HWY_NAMESPACE {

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
colour_lanes(const unsigned char *in, unsigned char *out, size_t n,
    const colour_tables &t, bool gray_only, bool alpha)
{
	if (alpha)
		colour_depth<4>(in, out, n, t, gray_only);
	else
		colour_depth<3>(in, out, n, t, gray_only);
}

} // namespace HWY_NAMESPACE
} // namespace equalize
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
			uint64_t K = colour_k(entry, k, 32);
			uint16_t *e = t.wide + 4 * (size_t)k;
			e[0] = (uint16_t)K;
			e[1] = (uint16_t)(K >> 16);
			e[2] = (uint16_t)(K >> 32);
			e[3] = top;
		} else {
			colour_narrow_entry(t.narrow + 2 * (size_t)k,
			    colour_k(entry, k, 16), top);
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
	auto run = DISPATCH_SET(colour_lanes, t.vectors);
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
