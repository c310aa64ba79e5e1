/*
 * XXH3 in AVX2, compiled with -mavx2 and called only where the processor
 * has it (hash.cpp).  The file includes nothing else, so that no inline
 * function shared with other files is compiled here for AVX2.
 */
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX2
#include <xxhash.h>

uint64_t pnm_hash_avx2(const void *p, size_t len, uint64_t seed);

uint64_t
pnm_hash_avx2(const void *p, size_t len, uint64_t seed)
{
	return XXH3_64bits_withSeed(p, len, seed);
}
