/*
 * Chooses the vector set in use: the widest the processor supports, found on the first call and
 * kept, unless pm_limit_vectors caps it lower.
 */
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

static int in_use = -1;

pm_vector_set
pm_vectors()
{
	if (in_use < 0)
		in_use = best();
	return (pm_vector_set)in_use;
}

pm_vector_set
pm_limit_vectors(pm_vector_set most)
{
	pm_vector_set b = best();
	// The result is never above what best() finds, so a caller can compare it with its request.
	in_use = most < b ? most : b;
	return (pm_vector_set)in_use;
}
