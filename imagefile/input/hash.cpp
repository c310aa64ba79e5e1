/*
 * The hash that proves a block read twice the same: XXH3, 64 bits, with
 * the run's seed.  XXH3 gives the same value in every vector form, so the
 * form is chosen by the processor alone: AVX-512 or AVX2 where the build
 * allows them (hash_avx2.cpp, hash_avx512.cpp, compiled for those sets
 * and called only where the processor has them), SSE2 on any other
 * x86-64, NEON on ARM.
 */
#define XXH_INLINE_ALL
#include <xxhash.h>

#include "spool.h"

uint64_t pnm_hash_avx2(const void *p, size_t len, uint64_t seed);
uint64_t pnm_hash_avx512(const void *p, size_t len, uint64_t seed);

static uint64_t
hash_base(const void *p, size_t len, uint64_t seed)
{
	return XXH3_64bits_withSeed(p, len, seed);
}

using hash_form = uint64_t (*)(const void *, size_t, uint64_t);

static hash_form
best_form()
{
#if defined(__x86_64__)
	__builtin_cpu_init();
#endif
#if defined(__x86_64__) && defined(IMAGEFILE_HASH_AVX512)
	if (__builtin_cpu_supports("avx512f"))
		return pnm_hash_avx512;
#endif
#if defined(__x86_64__) && defined(IMAGEFILE_HASH_AVX2)
	if (__builtin_cpu_supports("avx2"))
		return pnm_hash_avx2;
#endif
	return hash_base;
}

uint64_t
pnm_hash(const void *p, size_t len, uint64_t seed)
{
	static const hash_form form = best_form();
	return form(p, len, seed);
}
