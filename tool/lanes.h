/*
 * What the x86 vector loops share.  Only functions compiled for the
 * instruction set they use call these, and only after the processor was
 * asked.
 */
#ifndef TOOL_LANES_H
#define TOOL_LANES_H

#include "cpu.h"
#include "equalize.h"

#include <cstdint>

#if defined(PM_X86_VECTORS)
#include <immintrin.h>

/*
 * Eight pixels in lanes, one pixel a lane, its samples side by side:
 * bytes [r, g, b, 0] in a 32-bit lane for 8-bit samples (a __m256i), and
 * 16-bit words [r, g, b, 0], least significant byte first, in a 64-bit
 * lane for 16-bit ones (a __m512i).  The raster's eight pixels are 24 or
 * 48 bytes; a byte shuffle moves only within 128-bit halves, so each
 * half is loaded from where its pixels start.
 */
template <bool Wide> struct pixels8;
template <> struct pixels8<false> {
	typedef __m256i type;
};
template <> struct pixels8<true> {
	typedef __m512i type;
};

/* The 24 bytes at p as bytes 0..15 in the low half and bytes 8..23 in
 * the high half. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline __m256i
load_halves(const unsigned char *p)
{
	return _mm256_inserti128_si256(_mm256_castsi128_si256(
	    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p))),
	    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 8)), 1);
}

/* Four 16-bit pixels (24 bytes) at p, as four 64-bit lanes: pixels 0 and
 * 1 from the low half, 2 and 3 from the high half (at 4..15), each word's
 * two bytes exchanged on the way. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline __m256i
expand4_words(const unsigned char *p)
{
	return _mm256_shuffle_epi8(load_halves(p), _mm256_setr_epi8(1, 0, 3, 2, 5, 4, -1,
	    -1, 7, 6, 9, 8, 11, 10, -1, -1, 5, 4, 7, 6, 9, 8, -1, -1, 11, 10,
	    13, 12, 15, 14, -1, -1));
}

template <bool Wide>
PM_TARGET_AVX512 __attribute__((always_inline)) static inline
    typename pixels8<Wide>::type
    expand8(const unsigned char *p)
{
	if constexpr (Wide) {
		return _mm512_inserti64x4(_mm512_castsi256_si512(
		    expand4_words(p)), expand4_words(p + 24), 1);
	} else {
		/* Pixels 0..3 from the low half (at 0..11), 4..7 from the
		 * high half (at 4..15). */
		return _mm256_shuffle_epi8(load_halves(p), _mm256_setr_epi8(0, 1, 2, -1, 3, 4,
		    5, -1, 6, 7, 8, -1, 9, 10, 11, -1, 4, 5, 6, -1, 7, 8, 9, -1, 10,
		    11, 12, -1, 13, 14, 15, -1));
	}
}

/* The channels of pixels in lanes, as eight 32-bit lanes each. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
channels8(__m256i x, __m256i &r, __m256i &g, __m256i &b)
{
	const __m256i byte = _mm256_set1_epi32(0xff);
	r = _mm256_and_si256(x, byte);
	g = _mm256_and_si256(_mm256_srli_epi32(x, 8), byte);
	b = _mm256_srli_epi32(x, 16);
}

PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
channels8(__m512i x, __m256i &r, __m256i &g, __m256i &b)
{
	const __m512i word = _mm512_set1_epi64(0xffff);
	r = _mm512_cvtepi64_epi32(_mm512_and_si512(x, word));
	g = _mm512_cvtepi64_epi32(_mm512_and_si512(_mm512_srli_epi64(x, 16),
	    word));
	b = _mm512_cvtepi64_epi32(_mm512_srli_epi64(x, 32));
}

/* Pixels in lanes stored as the eight pixels at p: the samples of each
 * half packed together, then the halves' pieces joined. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
store8(unsigned char *p, __m256i x)
{
	__m256i y = _mm256_shuffle_epi8(x, _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8,
	    9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5, 6, 8, 9, 10, 12,
	    13, 14, -1, -1, -1, -1));
	y = _mm256_permutevar8x32_epi32(y, _mm256_setr_epi32(0, 1, 2, 4, 5, 6,
	    7, 7));
	_mm256_mask_storeu_epi8(p, 0xffffff, y);
}

PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
store8(unsigned char *p, __m512i x)
{
	/* Each word's bytes go back to most significant first. */
	__m512i y = _mm512_shuffle_epi8(x, _mm512_broadcast_i32x4(_mm_setr_epi8(
	    1, 0, 3, 2, 5, 4, 9, 8, 11, 10, 13, 12, -1, -1, -1, -1)));
	y = _mm512_permutexvar_epi32(_mm512_setr_epi32(0, 1, 2, 4, 5, 6, 8, 9,
	    10, 12, 13, 14, 15, 15, 15, 15), y);
	_mm512_mask_storeu_epi8(p, (1ull << 48) - 1, y);
}

/* The channels of the eight pixels at p. */
template <bool Wide>
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
load8(const unsigned char *p, __m256i &r, __m256i &g, __m256i &b)
{
	channels8(expand8<Wide>(p), r, g, b);
}

#endif

#endif
