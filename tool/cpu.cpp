#include <atomic>

#include "cpu.h"

static pm_vector_set
best()
{
#if defined(PM_X86_VECTORS)
	/* Every feature the target macros of cpu.h name. */
	__builtin_cpu_init();
	bool avx2 = __builtin_cpu_supports("avx") &&
	    __builtin_cpu_supports("avx2");
	if (avx2 && __builtin_cpu_supports("avx512f") &&
	    __builtin_cpu_supports("avx512bw") &&
	    __builtin_cpu_supports("avx512vl"))
		return PM_VECTORS_AVX512;
	if (avx2)
		return PM_VECTORS_AVX2;
#endif
	return PM_VECTORS_GENERIC;
}

/* Asked for by every thread of a run, and set by tests. */
static std::atomic<int> in_use{-1};

pm_vector_set
pm_vectors()
{
	int v = in_use.load(std::memory_order_relaxed);
	if (v < 0) {
		v = best();
		in_use.store(v, std::memory_order_relaxed);
	}
	return (pm_vector_set)v;
}

pm_vector_set
pm_limit_vectors(pm_vector_set most)
{
	pm_vector_set b = best();
	pm_vector_set v = most < b ? most : b;
	in_use.store(v, std::memory_order_relaxed);
	return v;
}
