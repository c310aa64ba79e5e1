#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "targets.h"

#include <hwy/base.h>
#include <hwy/detect_targets.h>

#include "cpu.h"

#if HWY_ARCH_X86_64
#include <cpuid.h>
#endif

/* The best set the build has. */
static constexpr vector_set compiled =
#if HWY_TARGETS & HWY_AVX3
    vectors_avx512;
#elif HWY_TARGETS & HWY_AVX2
    vectors_avx2;
#elif HWY_TARGETS & (HWY_SSE4 | HWY_NEON)
    vectors_generic;
#else
    vectors_scalar;
#endif

/* The set of the form every processor of the build's kind runs. */
static constexpr vector_set lowest =
#if HWY_STATIC_TARGET & (HWY_SSE4 | HWY_NEON)
    vectors_generic;
#else
    vectors_scalar;
#endif

#if HWY_ARCH_X86_64
static bool
bits(unsigned word, unsigned want)
{
	return (word & want) == want;
}

/*
 * Every feature that Highway's x86 targets compile their code for (its
 * HWY_TARGET_STR_* lists), and the system's saving of the wider
 * registers, asked of the processor itself: the compilers' own checks do
 * not all know every one of these features.
 */
static vector_set
processor()
{
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d))
		return vectors_scalar;
	unsigned ecx1 = c;
	unsigned ebx7 = 0;
	if (__get_cpuid_max(0, nullptr) >= 7) {
		__cpuid_count(7, 0, a, b, c, d);
		ebx7 = b;
	}
	/* ssse3, sse4.1, sse4.2, pclmul, aes */
	if (!bits(ecx1, 1u << 9 | 1u << 19 | 1u << 20 | 1u << 1 | 1u << 25))
		return vectors_scalar;
	/* The system saves the AVX registers (osxsave, then XCR0). */
	unsigned xcr0 = 0;
	if (bits(ecx1, 1u << 27)) {
		unsigned lo, hi;
		__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		xcr0 = lo;
	}
	/* avx, fma, f16c; avx2, bmi, bmi2 */
	if (!bits(xcr0, 0x6) || !bits(ecx1, 1u << 28 | 1u << 12 | 1u << 29) ||
	    !bits(ebx7, 1u << 5 | 1u << 3 | 1u << 8))
		return vectors_generic;
	/* The mask and upper registers; avx512f, dq, bw, vl */
	if (!bits(xcr0, 0xe0) ||
	    !bits(ebx7, 1u << 16 | 1u << 17 | 1u << 30 | 1u << 31))
		return vectors_avx2;
	return vectors_avx512;
}
#else
/* Elsewhere the form the build's baseline allows: NEON on 64-bit ARM. */
static vector_set
processor()
{
	return lowest;
}
#endif

static vector_set
best()
{
	vector_set p = processor();
	return p < compiled ? p : compiled;
}

/* Asked for by every thread of a run, and set by tests. */
static std::atomic<int> in_use{-1};

vector_set
vectors()
{
	int v = in_use.load(std::memory_order_relaxed);
	if (v < 0) {
		v = best();
		in_use.store(v, std::memory_order_relaxed);
	}
	return (vector_set)v;
}

vector_set
limit_vectors(vector_set most)
{
	vector_set b = best();
	vector_set v = most < b ? most : b;
	v = v < lowest ? lowest : v;
	in_use.store(v, std::memory_order_relaxed);
	return v;
}

const char *
vector_set_name(vector_set v)
{
	switch (v) {
	case vectors_avx512:
		return "avx512";
	case vectors_avx2:
		return "avx2";
	case vectors_generic:
		return "generic";
	default:
		return "scalar";
	}
}

/*
 * Highway's checks of its own preconditions, compiled in where its
 * debugging checks are on (the sanitizer builds), call this; the program
 * links no library of Highway's, which would otherwise define it.  None
 * is expected to fail: one that does is a fault of the program.
 */
namespace hwy {
void
Abort(const char *file, int line, const char *format, ...)
{
	fprintf(stderr, "equalize: internal error at %s:%d: ", file, line);
	va_list ap;
	va_start(ap, format);
	vfprintf(stderr, format, ap);
	va_end(ap);
	fputc('\n', stderr);
	abort();
}
} // namespace hwy
