/*
 * XXH3 in AVX-512, compiled with -mavx512f and called only where the
 * processor has it (hash.cpp).  The file includes nothing else, so that
 * no inline function shared with other files is compiled here for it.
 */
#define XXH_INLINE_ALL
#define XXH_VECTOR XXH_AVX512
#include <xxhash.h>

uint64_t pnm_hash_avx512(const void *p, size_t len, uint64_t seed);

uint64_t
pnm_hash_avx512(const void *p, size_t len, uint64_t seed)
{
	return XXH3_64bits_withSeed(p, len, seed);
}
