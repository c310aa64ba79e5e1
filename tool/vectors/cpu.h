/*
 * Which vector instructions the program's fast loops use: one answer for
 * the whole program, found once from the processor.
 *
 * The loops are written once with Highway and compiled for each of the
 * instruction sets below that the build has (targets.h); vectors() asks
 * the processor for every feature the compiled form of a set may use, and
 * the loops' dispatchers (dispatch.h) run the form it names.  Every form
 * gives the same bytes.  Highway's own run-time choice lives only in its
 * shared library, and the program is linked statically: this is the one
 * check of the processor in the program, and the reader's hash takes its
 * form from its answer too.
 */
#ifndef TOOL_CPU_H
#define TOOL_CPU_H

/* The sets, lowest first; each but the scalar one is given its Highway
 * target on each architecture in targets.h, in the same order. */
enum vector_set {
	vectors_scalar,  /* no vector instructions: one lane, or two emulated */
	vectors_generic, /* 128 bits: SSE4 on x86-64, NEON on ARM */
	vectors_avx2,    /* x86-64: AVX2, four lanes of doubles */
	vectors_avx512,  /* x86-64: AVX-512 F, VL, DQ and BW, eight lanes */
};

/* The set in use: the best the processor has of those the build has,
 * unless limited below. */
vector_set vectors();

/* For tests and benchmarks: use at most `most`; returns the set now in
 * use, which differs from `most` when the processor or the build lacks
 * it (on ARM, the least is the generic set). */
vector_set limit_vectors(vector_set most);

/* The name of a set, as the -DEQUALIZE_VECTORS option and --version
 * give it. */
const char *vector_set_name(vector_set v);

#endif
