/*
 * Within a file of vector loops, after Highway's headers and outside the
 * targets' namespaces: DISPATCH(f) is the form of f, compiled in each
 * target's namespace, for the vector set in use (cpu.h).  A set that the
 * build does not have is never in use; its name stands for the scalar
 * form only to keep the expression whole.
 */
#ifndef TOOL_DISPATCH_H
#define TOOL_DISPATCH_H

#include "cpu.h"

#if HWY_TARGETS & HWY_AVX3
#define DISPATCH_AVX512(f) N_AVX3::f
#else
#define DISPATCH_AVX512(f) HWY_STATIC_DISPATCH(f)
#endif
#if HWY_TARGETS & HWY_AVX2
#define DISPATCH_AVX2(f) N_AVX2::f
#else
#define DISPATCH_AVX2(f) HWY_STATIC_DISPATCH(f)
#endif
/* On ARM the generic set, NEON, is the static one. */
#if HWY_TARGETS & HWY_SSE4
#define DISPATCH_GENERIC(f) N_SSE4::f
#else
#define DISPATCH_GENERIC(f) HWY_STATIC_DISPATCH(f)
#endif

/* The form of f for the set `v`, which the processor must have. */
#define DISPATCH_SET(f, v)                                            \
	((v) == vectors_avx512	     ? DISPATCH_AVX512(f)              \
		: (v) == vectors_avx2	     ? DISPATCH_AVX2(f)        \
		: (v) == vectors_generic ? DISPATCH_GENERIC(f)         \
					 : HWY_STATIC_DISPATCH(f))

#define DISPATCH(f) DISPATCH_SET(f, vectors())

#endif
