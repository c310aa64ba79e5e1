/*
 * Highway's targets that this build compiles.  Each file of vector loops
 * is compiled once for each target, in the target's own namespace within
 * the project's, equalize::N_SSE4 and so on (HWY_NAMESPACE); cpu.cpp
 * chooses among them, dispatch.h calls the chosen one, and the program
 * links no library of Highway's.
 *
 * EQUALIZE_TARGETS is the one list of them, a line a vector set above
 * the scalar one (cpu.h): the set's rank, as the build's EQUALIZE_VECTORS
 * option gives it (EQUALIZE_VECTORS_CAP: 1 generic, 2 avx2, 3 avx512),
 * its name, and the Highway target that compiles it here.  X(rank, set,
 * target, ...) is given each line and whatever follows X.  The build
 * compiles the targets listed up to its choice and the scalar form, which
 * every processor runs, and no others: not SSSE3 without SSE4, nor
 * AVX-512's later extensions, nor ARM's scalable vectors.
 *
 * EQUALIZE_COMPILED(X, ...) is given the lines whose target the build
 * does compile: those up to its choice, less any that the compiler's
 * baseline makes useless (Highway compiles no target below it, and the
 * scalar form is then the baseline's own).
 *
 * Highway settles its targets once, when its first header is read: this
 * one comes before all of them, and refuses to come later.
 */
#ifndef TOOL_TARGETS_H
#define TOOL_TARGETS_H

#if defined(HIGHWAY_HWY_DETECT_TARGETS_H_) || defined(HWY_DISABLED_TARGETS)
#error "targets.h must be included before Highway's headers"
#endif

#include <hwy/detect_compiler_arch.h>

#if HWY_ARCH_X86_64
#define EQUALIZE_TARGETS(X, ...)                                          \
	X(1, generic, SSE4, __VA_ARGS__)                                  \
	X(2, avx2, AVX2, __VA_ARGS__)                                     \
	X(3, avx512, AVX3, __VA_ARGS__)
#elif HWY_ARCH_ARM_A64
#define EQUALIZE_TARGETS(X, ...) X(1, generic, NEON, __VA_ARGS__)
#else
#define EQUALIZE_TARGETS(X, ...)
#endif

#ifndef EQUALIZE_VECTORS_CAP
#define EQUALIZE_VECTORS_CAP 3
#endif

/* Every target but those listed up to the cap and the scalar ones. */
#define EQUALIZE_KEPT(rank, set, target, ...)                             \
	| ((rank) <= EQUALIZE_VECTORS_CAP ? HWY_##target : 0)
#define HWY_DISABLED_TARGETS                                              \
	(~(HWY_SCALAR | HWY_EMU128 EQUALIZE_TARGETS(EQUALIZE_KEPT, )))

#include <hwy/detect_targets.h>

/* EQUALIZE_IF_<target>(...) is what it is given where Highway compiles
 * the target, and nothing elsewhere: one for each target listed above. */
#if HWY_TARGETS & HWY_SSE4
#define EQUALIZE_IF_SSE4(...) __VA_ARGS__
#else
#define EQUALIZE_IF_SSE4(...)
#endif
#if HWY_TARGETS & HWY_AVX2
#define EQUALIZE_IF_AVX2(...) __VA_ARGS__
#else
#define EQUALIZE_IF_AVX2(...)
#endif
#if HWY_TARGETS & HWY_AVX3
#define EQUALIZE_IF_AVX3(...) __VA_ARGS__
#else
#define EQUALIZE_IF_AVX3(...)
#endif
#if HWY_TARGETS & HWY_NEON
#define EQUALIZE_IF_NEON(...) __VA_ARGS__
#else
#define EQUALIZE_IF_NEON(...)
#endif

#define EQUALIZE_IF_COMPILED(rank, set, target, X, ...)                   \
	EQUALIZE_IF_##target(X(rank, set, target, __VA_ARGS__))
#define EQUALIZE_COMPILED(X, ...)                                         \
	EQUALIZE_TARGETS(EQUALIZE_IF_COMPILED, X, __VA_ARGS__)

#endif
