/*
 * Helpers for the AVX-512 loops: eight pixel records taken apart into
 * their channels and put together again.  Only functions compiled for
 * AVX-512 include this, and only after the processor was asked.
 */
#ifndef TOOL_LANES_H
#define TOOL_LANES_H

#include "cpu.h"
#include "equalize.h"

#if defined(PM_X86_VECTORS)
#include <immintrin.h>

/* Asks for the cache line at address a; never faults, wherever a points. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
prefetch(uintptr_t a)
{
	_mm_prefetch(reinterpret_cast<const char *>(a), _MM_HINT_T0);
}

/*
 * The channels of p[0..7], in the low eight lanes of r, g and b.
 *
 * Eight records are 24 words: channel c of record k is word 3k + c.
 * Words 0..15 are loaded into lo16 and 16..23 into hi8; a two-source
 * permutation numbers the second source's lanes 16..31, so word w is
 * lane w of the pair, and channel c is lanes c, 3 + c, .., 21 + c.  The
 * upper eight indices are don't-cares.
 */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
split8(const pixel *p, __m512i &r, __m512i &g, __m512i &b)
{
	const uint32_t *s = reinterpret_cast<const uint32_t *>(p);
	__m512i lo16 = _mm512_loadu_si512(s);
	__m512i hi8 = _mm512_zextsi256_si512(
	    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(s + 16)));
	r = _mm512_permutex2var_epi32(lo16, _mm512_setr_epi32(0, 3, 6, 9, 12,
	    15, 18, 21, 0, 0, 0, 0, 0, 0, 0, 0), hi8);
	g = _mm512_permutex2var_epi32(lo16, _mm512_setr_epi32(1, 4, 7, 10, 13,
	    16, 19, 22, 0, 0, 0, 0, 0, 0, 0, 0), hi8);
	b = _mm512_permutex2var_epi32(lo16, _mm512_setr_epi32(2, 5, 8, 11, 14,
	    17, 20, 23, 0, 0, 0, 0, 0, 0, 0, 0), hi8);
}

/* Stores the low eight lanes of r, g and b as the records p[0..7]. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
join8(pixel *p, __m512i r, __m512i g, __m512i b)
{
	/* Word w of the records (w = 3k + c) is channel c of record k.  Red
	 * and green go first: word w takes lane w / 3 of r (index w / 3)
	 * when w % 3 is 0, lane (w - 1) / 3 of g (index 16 + (w - 1) / 3)
	 * when it is 1, and a don't-care 0 where blue goes.  Then blue fills
	 * the gaps: index 16 + (w - 2) / 3 where w % 3 is 2, and index w
	 * (keep) elsewhere.  lo16 holds words 0..15, hi8 words 16..23, so
	 * its lane i is word 16 + i: 21 = 16 + 5 is g of record 5, and
	 * so on. */
	__m512i lo16 = _mm512_permutex2var_epi32(
	    _mm512_permutex2var_epi32(r, _mm512_setr_epi32(0, 16, 0, 1, 17, 0,
		2, 18, 0, 3, 19, 0, 4, 20, 0, 5), g),
	    _mm512_setr_epi32(0, 1, 16, 3, 4, 17, 6, 7, 18, 9, 10, 19, 12, 13,
		20, 15), b);
	__m512i hi8 = _mm512_permutex2var_epi32(
	    _mm512_permutex2var_epi32(r, _mm512_setr_epi32(21, 0, 6, 22, 0, 7,
		23, 0, 0, 0, 0, 0, 0, 0, 0, 0), g),
	    _mm512_setr_epi32(0, 21, 2, 3, 22, 5, 6, 23, 0, 0, 0, 0, 0, 0, 0,
		0), b);
	uint32_t *s = reinterpret_cast<uint32_t *>(p);
	_mm512_storeu_si512(s, lo16);
	_mm256_storeu_si256(reinterpret_cast<__m256i *>(s + 16),
	    _mm512_castsi512_si256(hi8));
}

#endif

#endif
