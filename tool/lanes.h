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

/* Asks for the cache line at address a; never faults, wherever a points. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
prefetch(uintptr_t a)
{
	_mm_prefetch(reinterpret_cast<const char *>(a), _MM_HINT_T0);
}

/* Exchanges the two bytes of every 16-bit word: a raster's words hold
 * their most significant byte first. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline __m128i
swap_words(__m128i x)
{
	return _mm_shuffle_epi8(x, _mm_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6, 9, 8,
	    11, 10, 13, 12, 15, 14));
}

PM_TARGET_AVX512 __attribute__((always_inline)) static inline __m256i
swap_words(__m256i x)
{
	/* The exchange stays within each 128-bit half, as this shuffle
	 * does. */
	return _mm256_shuffle_epi8(x, _mm256_setr_epi8(1, 0, 3, 2, 5, 4, 7, 6,
	    9, 8, 11, 10, 13, 12, 15, 14, 1, 0, 3, 2, 5, 4, 7, 6, 9, 8, 11, 10,
	    13, 12, 15, 14));
}

/*
 * The channels of the eight pixels at p (a raster's samples: bytes, or
 * with Wide 16-bit words), widened to 32 bits, in eight lanes each.
 *
 * Eight pixels are 24 samples: channel c of pixel k is sample 3k + c.
 * Samples 0..15 are widened into lo16 and 16..23 into the low lanes of
 * hi8; a two-source permutation numbers the second source's lanes
 * 16..31, so sample w is lane w of the pair, and channel c is lanes c,
 * 3 + c, .., 21 + c.
 */
template <bool Wide>
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
load8(const unsigned char *p, __m256i &r, __m256i &g, __m256i &b)
{
	__m512i lo16, hi8;
	if constexpr (Wide) {
		lo16 = _mm512_cvtepu16_epi32(swap_words(_mm256_loadu_si256(
		    reinterpret_cast<const __m256i *>(p))));
		hi8 = _mm512_zextsi256_si512(_mm256_cvtepu16_epi32(swap_words(
		    _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 32)))));
	} else {
		lo16 = _mm512_cvtepu8_epi32(_mm_loadu_si128(
		    reinterpret_cast<const __m128i *>(p)));
		hi8 = _mm512_cvtepu8_epi32(_mm_loadl_epi64(
		    reinterpret_cast<const __m128i *>(p + 16)));
	}
	r = _mm512_castsi512_si256(_mm512_permutex2var_epi32(lo16,
	    _mm512_setr_epi32(0, 3, 6, 9, 12, 15, 18, 21, 0, 0, 0, 0, 0, 0, 0,
		0), hi8));
	g = _mm512_castsi512_si256(_mm512_permutex2var_epi32(lo16,
	    _mm512_setr_epi32(1, 4, 7, 10, 13, 16, 19, 22, 0, 0, 0, 0, 0, 0, 0,
		0), hi8));
	b = _mm512_castsi512_si256(_mm512_permutex2var_epi32(lo16,
	    _mm512_setr_epi32(2, 5, 8, 11, 14, 17, 20, 23, 0, 0, 0, 0, 0, 0, 0,
		0), hi8));
}

/* Stores the eight lanes of r, g and b (each at most the samples' top)
 * as the eight pixels at p. */
template <bool Wide>
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
store8(unsigned char *p, __m256i r, __m256i g, __m256i b)
{
	/* Sample w (w = 3k + c) is channel c of pixel k.  Red and green go
	 * first: sample w takes lane w / 3 of r (index w / 3) when w % 3 is
	 * 0, lane (w - 1) / 3 of g (index 16 + (w - 1) / 3) when it is 1,
	 * and a don't-care 0 where blue goes.  Then blue fills the gaps:
	 * index 16 + (w - 2) / 3 where w % 3 is 2, and index w (keep)
	 * elsewhere.  lo16 holds samples 0..15 and hi8 samples 16..23: its
	 * lane i is sample 16 + i, so its lane 0 is g of pixel 5, index
	 * 16 + 5 = 21, and so on. */
	__m512i r16 = _mm512_zextsi256_si512(r), g16 = _mm512_zextsi256_si512(g),
		b16 = _mm512_zextsi256_si512(b);
	__m512i lo16 = _mm512_permutex2var_epi32(
	    _mm512_permutex2var_epi32(r16, _mm512_setr_epi32(0, 16, 0, 1, 17, 0,
		2, 18, 0, 3, 19, 0, 4, 20, 0, 5), g16),
	    _mm512_setr_epi32(0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13,
		20, 15), b16);
	__m512i hi8 = _mm512_permutex2var_epi32(
	    _mm512_permutex2var_epi32(r16, _mm512_setr_epi32(21, 0, 6, 22, 0, 7,
		23, 0, 0, 0, 0, 0, 0, 0, 0, 0), g16),
	    _mm512_setr_epi32(0, 21, 2, 3, 22, 5, 6, 23, 0, 0, 0, 0, 0, 0, 0,
		0), b16);
	if constexpr (Wide) {
		_mm256_storeu_si256(reinterpret_cast<__m256i *>(p),
		    swap_words(_mm512_cvtepi32_epi16(lo16)));
		_mm_storeu_si128(reinterpret_cast<__m128i *>(p + 32),
		    swap_words(_mm256_castsi256_si128(
			_mm512_cvtepi32_epi16(hi8))));
	} else {
		_mm_storeu_si128(reinterpret_cast<__m128i *>(p),
		    _mm512_cvtepi32_epi8(lo16));
		_mm_storel_epi64(reinterpret_cast<__m128i *>(p + 16),
		    _mm512_cvtepi32_epi8(hi8));
	}
}

#endif

#endif
