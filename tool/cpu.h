/*
 * Which vector instructions the program's fast loops may use: one answer
 * for the whole program, found once from the processor.
 *
 * Code compiled for an instruction set is marked with the target macro of
 * its set below, and runs only when pm_vectors() says the set is there;
 * pm_vectors() asks the processor for every feature that macro names.  A
 * build for any other processor than x86-64 has the generic set only, and
 * compiles no x86 code at all.
 */
#ifndef IMAGEFILE_CPU_H
#define IMAGEFILE_CPU_H

enum pm_vector_set {
	PM_VECTORS_GENERIC, /* what every processor of the build's kind has */
	PM_VECTORS_AVX2,    /* x86-64: PM_TARGET_AVX2 */
	PM_VECTORS_AVX512,  /* x86-64: PM_TARGET_AVX512 */
};

#if defined(__x86_64__)
#define PM_X86_VECTORS 1
/* Keep these lists and the checks in cpu.cpp alike. */
#define PM_TARGET_AVX2 __attribute__((target("avx,avx2")))
#define PM_TARGET_AVX512 \
	__attribute__((target("avx,avx2,avx512f,avx512bw,avx512vl")))
#endif

/* The set in use: the best the processor has, unless limited below. */
pm_vector_set pm_vectors();

/* For tests and benchmarks: use at most `most`; returns the set now in
 * use, which is lower than `most` when the processor lacks it. */
pm_vector_set pm_limit_vectors(pm_vector_set most);

#endif
