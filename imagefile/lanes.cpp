/*
 * Vector loops for graymaps held in pixel records, where a plain loop
 * would touch each record's samples one by one: the reader spreads
 * samples into records (0, 0, v), the writer takes the third sample of
 * each back out.  Both work sixteen records at a time with AVX-512 when
 * the processor has it, and say how many records they did; the callers'
 * plain loops do the rest, and all of it elsewhere.
 */
#include "cpu.h"
#include "pnm.h"

#if defined(PM_X86_VECTORS)
#include <immintrin.h>

/* GCC 12 takes the deliberately undefined upper halves inside its own
 * AVX-512 headers for uninitialised values. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/* One or two bytes a sample, most significant first, widened to 32 bits
 * and spread over three vectors. */
PM_TARGET_AVX512 static size_t
spread_avx512(const unsigned char *p, pixel *out, size_t n, bool wide)
{
	/* Sixteen records are 48 words, three vectors; sample k goes to
	 * word 3k + 2, the third of record k.  So vector j (words 16j to
	 * 16j + 15) takes sample k at lane 3k + 2 - 16j, for the k that land
	 * there: lanes 2, 5, .., 14 of the first (k = 0..4), lanes 1, 4, ..,
	 * 13 of the second (k = 5..9), lanes 0, 3, .., 15 of the third
	 * (k = 10..15).  idx holds k at those lanes, and the masks set their
	 * bits (0x4924 = bits 2, 5, 8, 11, 14, and so on); every other lane
	 * is zeroed. */
	const __m512i idx0 = _mm512_setr_epi32(0, 0, 0, 0, 0, 1, 0, 0, 2, 0,
	    0, 3, 0, 0, 4, 0);
	const __m512i idx1 = _mm512_setr_epi32(0, 5, 0, 0, 6, 0, 0, 7, 0, 0,
	    8, 0, 0, 9, 0, 0);
	const __m512i idx2 = _mm512_setr_epi32(10, 0, 0, 11, 0, 0, 12, 0, 0,
	    13, 0, 0, 14, 0, 0, 15);
	const __mmask16 m0 = 0x4924, m1 = 0x2492, m2 = 0x9249;
	uint32_t *o = reinterpret_cast<uint32_t *>(out);
	size_t i = 0;
	for (; i + 16 <= n; i += 16, o += 48) {
		__m512i x;
		if (wide) {
			x = _mm512_cvtepu16_epi32(_mm256_loadu_si256(
			    reinterpret_cast<const __m256i *>(p + 2 * i)));
			x = _mm512_or_si512(_mm512_srli_epi32(x, 8),
			    _mm512_slli_epi32(_mm512_and_si512(x,
				_mm512_set1_epi32(0xff)), 8));
		} else {
			x = _mm512_cvtepu8_epi32(_mm_loadu_si128(
			    reinterpret_cast<const __m128i *>(p + i)));
		}
		_mm512_storeu_si512(o, _mm512_maskz_permutexvar_epi32(m0, idx0,
		    x));
		_mm512_storeu_si512(o + 16,
		    _mm512_maskz_permutexvar_epi32(m1, idx1, x));
		_mm512_storeu_si512(o + 32,
		    _mm512_maskz_permutexvar_epi32(m2, idx2, x));
	}
	return i;
}

/* The third samples gathered from three vectors into one, then cut to
 * bytes, or swapped into big-endian pairs. */
PM_TARGET_AVX512 static size_t
third_avx512(const sample *v, unsigned char *p, size_t n, size_t ssize)
{
	/* The third sample of record k is word 3k + 2.  A two-source
	 * permutation takes lanes 0..15 from its first vector and 16..31
	 * from its second: `first` gathers k = 0..9 (words 2..29) from the
	 * first two vectors, and `last` keeps those and adds k = 10..15,
	 * words 32..47, which are lanes 16 + 0, 16 + 3, .., 16 + 15 when
	 * the third vector is the second source. */
	const __m512i first = _mm512_setr_epi32(2, 5, 8, 11, 14, 17, 20, 23,
	    26, 29, 0, 0, 0, 0, 0, 0);
	const __m512i last = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
	    16, 19, 22, 25, 28, 31);
	size_t i = 0;
	for (; i + 16 <= n; i += 16, v += 48) {
		__m512i x = _mm512_permutex2var_epi32(
		    _mm512_permutex2var_epi32(_mm512_loadu_si512(v), first,
			_mm512_loadu_si512(v + 16)),
		    last, _mm512_loadu_si512(v + 32));
		if (ssize == 1) {
			_mm_storeu_si128(reinterpret_cast<__m128i *>(p + i),
			    _mm512_cvtepi32_epi8(x));
		} else {
			x = _mm512_or_si512(_mm512_srli_epi32(x, 8),
			    _mm512_slli_epi32(_mm512_and_si512(x,
				_mm512_set1_epi32(0xff)), 8));
			_mm256_storeu_si256(reinterpret_cast<__m256i *>(p + 2 * i),
			    _mm512_cvtepi32_epi16(x));
		}
	}
	return i;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

size_t
pnm_spread_grays(const unsigned char *p, pixel *out, size_t n, bool wide)
{
	return pm_vectors() == PM_VECTORS_AVX512 ? spread_avx512(p, out, n, wide) : 0;
}

size_t
pnm_third_samples(const sample *v, unsigned char *p, size_t n, size_t ssize)
{
	return pm_vectors() == PM_VECTORS_AVX512 ? third_avx512(v, p, n, ssize) : 0;
}

#else

size_t
pnm_spread_grays(const unsigned char *, pixel *, size_t, bool)
{
	return 0;
}

size_t
pnm_third_samples(const sample *, unsigned char *, size_t, size_t)
{
	return 0;
}

#endif
