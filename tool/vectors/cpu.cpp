#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "targets.h"

#include <hwy/highway.h>

#include "cpu.h"

#if HWY_ARCH_X86_64
#include <cpuid.h>
#endif

/* The sets of targets.h, lowest first, after the scalar one, each with
 * its Highway target. */
struct target_set {
	vector_set set;
	int64_t target;
};
#define TARGET_SET(rank, set, target, ...)                                \
	{vectors_##set, HWY_##target},
static constexpr target_set target_sets[] = {
	{vectors_scalar, HWY_SCALAR | HWY_EMU128},
	EQUALIZE_TARGETS(TARGET_SET, )};
#define RANK_CHECK(rank, set, target, ...)                                \
	static_assert(vectors_##set == (rank), "a set's rank is its place");
EQUALIZE_TARGETS(RANK_CHECK, )

/* The best set of the targets in `targets`. */
static constexpr vector_set
best_of(int64_t targets)
{
	vector_set v = vectors_scalar;
	for (const target_set &t : target_sets)
		if ((t.target & targets) != 0)
			v = t.set;
	return v;
}

/* The best set the build has, and the set of the form every processor of
 * the build's kind runs. */
static constexpr vector_set compiled = best_of(HWY_TARGETS);
static constexpr vector_set lowest = best_of(HWY_STATIC_TARGET);

#if HWY_ARCH_X86_64
/*
 * What a target's code may use, asked of the processor itself (the
 * compilers' own checks do not all know every feature): bits of CPUID
 * leaf 1's ECX and EDX, of leaf 7's EBX and ECX, and of XCR0, the
 * registers that the system saves.
 */
enum { cpuid1_ecx, cpuid1_edx, cpuid7_ebx, cpuid7_ecx, xcr0, feature_words };
struct features {
	uint32_t word[feature_words] = {};
	bool known = true;
};

/* The features by the names that Highway compiles its targets for; the
 * wider registers also need the system to save them. */
struct feature {
	const char *name;
	int word;
	uint32_t bit;
	uint32_t saved; /* XCR0 */
};
static constexpr feature feature_names[] = {
	{"sse2", cpuid1_edx, 1u << 26, 0},
	{"ssse3", cpuid1_ecx, 1u << 9, 0},
	{"sse4.1", cpuid1_ecx, 1u << 19, 0},
	{"sse4.2", cpuid1_ecx, 1u << 20, 0},
	{"pclmul", cpuid1_ecx, 1u << 1, 0},
	{"aes", cpuid1_ecx, 1u << 25, 0},
	{"avx", cpuid1_ecx, 1u << 28, 0x6},
	{"fma", cpuid1_ecx, 1u << 12, 0},
	{"f16c", cpuid1_ecx, 1u << 29, 0},
	{"avx2", cpuid7_ebx, 1u << 5, 0},
	{"bmi", cpuid7_ebx, 1u << 3, 0},
	{"bmi2", cpuid7_ebx, 1u << 8, 0},
	{"avx512f", cpuid7_ebx, 1u << 16, 0xe6},
	{"avx512dq", cpuid7_ebx, 1u << 17, 0},
	{"avx512bw", cpuid7_ebx, 1u << 30, 0},
	{"avx512vl", cpuid7_ebx, 1u << 31, 0},
	{"avx512vbmi", cpuid7_ecx, 1u << 1, 0},
	{"avx512vbmi2", cpuid7_ecx, 1u << 6, 0},
	{"vaes", cpuid7_ecx, 1u << 9, 0},
	{"vpclmulqdq", cpuid7_ecx, 1u << 10, 0},
	{"avx512vnni", cpuid7_ecx, 1u << 11, 0},
	{"avx512bitalg", cpuid7_ecx, 1u << 12, 0},
	{"avx512vpopcntdq", cpuid7_ecx, 1u << 14, 0},
};

/* The features of a list of names with commas between, such as
 * Highway's HWY_TARGET_STR_AVX2; a name not above is not known. */
static constexpr features
features_of(const char *list)
{
	features f;
	while (*list != '\0') {
		size_t n = 0;
		while (list[n] != '\0' && list[n] != ',')
			n++;
		bool found = false;
		for (const feature &e : feature_names) {
			size_t k = 0;
			while (k < n && e.name[k] == list[k])
				k++;
			if (k == n && e.name[n] == '\0') {
				f.word[e.word] |= e.bit;
				f.word[xcr0] |= e.saved;
				found = true;
			}
		}
		f.known = f.known && found;
		list += list[n] == ',' ? n + 1 : n;
	}
	return f;
}

/* What each set above the scalar one needs, in the order of
 * target_sets. */
#define TARGET_NEEDS(rank, set, target, ...)                              \
	features_of(HWY_TARGET_STR_##target),
static constexpr features needs[] = {EQUALIZE_TARGETS(TARGET_NEEDS, )};

static constexpr bool
all_known()
{
	for (const features &f : needs)
		if (!f.known)
			return false;
	return true;
}
static_assert(all_known(), "a target needs a feature that cpu.cpp "
    "does not know");

static features
processor_features()
{
	features f;
	unsigned a, b, c, d;
	if (!__get_cpuid(1, &a, &b, &c, &d))
		return f;
	f.word[cpuid1_ecx] = c;
	f.word[cpuid1_edx] = d;
	if (__get_cpuid_max(0, nullptr) >= 7) {
		__cpuid_count(7, 0, a, b, c, d);
		f.word[cpuid7_ebx] = b;
		f.word[cpuid7_ecx] = c;
	}
	/* XCR0 may be read where the system says so (osxsave). */
	if ((f.word[cpuid1_ecx] & 1u << 27) != 0) {
		unsigned lo, hi;
		__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		f.word[xcr0] = lo;
	}
	return f;
}

/* The best set whose features, and those of every set below it, the
 * processor has. */
static vector_set
processor()
{
	features has = processor_features();
	vector_set v = vectors_scalar;
	for (size_t i = 0; i < sizeof needs / sizeof needs[0]; i++) {
		for (int w = 0; w < feature_words; w++)
			if ((has.word[w] & needs[i].word[w]) != needs[i].word[w])
				return v;
		v = target_sets[i + 1].set;
	}
	return v;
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
