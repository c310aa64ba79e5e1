/*
 * Highway's targets that this build compiles, included before any of
 * Highway's headers.  Each file of vector loops is compiled once for each
 * target, in the target's own namespace; cpu.cpp chooses among them, and
 * the program links no library of Highway's.
 *
 * On x86-64 these are AVX-512 (N_AVX3), AVX2, SSE4 and the scalar form
 * every processor runs; on ARM, NEON alone.  SSSE3 without SSE4 is left
 * to the scalar form, and ARM's scalable vectors are not used.  The
 * build's EQUALIZE_VECTORS option leaves out the sets above its choice
 * (EQUALIZE_VECTORS_CAP: 1 generic, 2 avx2, 3 avx512).
 */
#ifndef TOOL_TARGETS_H
#define TOOL_TARGETS_H

#ifndef EQUALIZE_VECTORS_CAP
#define EQUALIZE_VECTORS_CAP 3
#endif

#if EQUALIZE_VECTORS_CAP < 2
#define EQUALIZE_CAPPED_TARGETS (HWY_AVX2 | HWY_AVX3 | HWY_AVX3_DL)
#elif EQUALIZE_VECTORS_CAP < 3
#define EQUALIZE_CAPPED_TARGETS (HWY_AVX3 | HWY_AVX3_DL)
#else
#define EQUALIZE_CAPPED_TARGETS 0
#endif

#undef HWY_DISABLED_TARGETS
#define HWY_DISABLED_TARGETS                                              \
	(HWY_SSSE3 | HWY_AVX3_DL | HWY_SVE | HWY_SVE2 | HWY_SVE_256 |      \
	    HWY_SVE2_128 | EQUALIZE_CAPPED_TARGETS)

#endif
