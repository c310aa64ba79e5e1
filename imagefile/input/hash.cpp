/*
 * The hash that proves a block read twice the same: XXH3, 64 bits, with
 * the run's seed.  XXH3 gives the same value in every vector form, so
 * the form only sets the speed: the base one (SSE2 on x86-64, NEON on
 * ARM) until the program, which alone asks the processor what it has,
 * names a wider one (pnm_hash_use()); AVX-512 or AVX2 where the build
 * allows them (hash_avx2.cpp, hash_avx512.cpp, compiled for those sets).
 */
#include <atomic>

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

using hash_fn = uint64_t (*)(const void *, size_t, uint64_t);

/* Read by every thread of a run. */
static std::atomic<hash_fn> in_use{hash_base};

/* A build without the wider forms has no use for `form`. */
void
pnm_hash_use([[maybe_unused]] pnm_hash_form form)
{
	hash_fn f = hash_base;
#if defined(IMAGEFILE_HASH_AVX2)
	if (form >= PNM_HASH_AVX2)
		f = pnm_hash_avx2;
#endif
#if defined(IMAGEFILE_HASH_AVX512)
	if (form >= PNM_HASH_AVX512)
		f = pnm_hash_avx512;
#endif
	in_use.store(f, std::memory_order_relaxed);
}

uint64_t
pnm_hash(const void *p, size_t len, uint64_t seed)
{
	return in_use.load(std::memory_order_relaxed)(p, len, seed);
}
