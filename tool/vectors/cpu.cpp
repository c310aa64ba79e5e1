/*
 * The program's one check of the processor: which vector set it may use.
 *
 * Highway's own run-time choice (HWY_EXPORT, HWY_DYNAMIC_DISPATCH and
 * hwy::SupportedTargets) is compiled only into its shared library, which
 * Debian ships without a static one, while this program is linked
 * statically: so the program asks the processor itself, here, and
 * dispatch.h calls the form of a loop for the answer.  The reader's hash
 * takes its form from the same answer (run.cpp), so that nothing else in
 * the program asks again.
 */
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "targets.h"

#include <hwy/highway.h>

#include "cpu.h"

#if HWY_ARCH_X86_64
#include <cpuid.h>
#endif

/* The scalar set, then those whose targets the build compiles, lowest
 * first, each with its Highway target. */
struct target_set {
	vector_set set;
	int64_t target;
};
#define TARGET_SET(rank, set, target, ...)                                \
	{vectors_##set, HWY_##target},
static constexpr target_set target_sets[] = {
	{vectors_scalar, HWY_SCALAR | HWY_EMU128},
	EQUALIZE_COMPILED(TARGET_SET, )};
static constexpr size_t nsets = sizeof target_sets / sizeof target_sets[0];

#define RANK_CHECK(rank, set, target, ...)                                \
	static_assert(vectors_##set == (rank), "a set's rank is its value");
EQUALIZE_TARGETS(RANK_CHECK, )

/* The set of the form that every processor of the build's kind runs:
 * that of the compiler's baseline. */
static constexpr vector_set
baseline()
{
	for (const target_set &t : target_sets)
		if ((t.target & HWY_STATIC_TARGET) != 0)
			return t.set;
	return vectors_scalar;
}
static constexpr vector_set lowest = baseline();

#if HWY_ARCH_X86_64
/*
 * What a target's code may use, asked of the processor itself (the
 * compilers' own checks do not all know every feature): bits of CPUID
 * leaf 1's ECX and EDX, of leaf 7's EBX, and of XCR0, the registers that
 * the system saves.
 */
enum { cpuid1_ecx, cpuid1_edx, cpuid7_ebx, xcr0, feature_words };
struct features {
	uint32_t word[feature_words] = {};
	bool known = true;
};

/* The features by the names that Highway compiles its targets for; the
 * wider registers also need the system to save them. */
struct feature {
	std::string_view name;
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
};

/* The features of a list of names with commas between, such as
 * Highway's HWY_TARGET_STR_AVX2; a name not above is not known. */
static constexpr features
features_of(std::string_view list)
{
	features f;
	while (!list.empty()) {
		size_t n = std::min(list.find(','), list.size());
		std::string_view name = list.substr(0, n);
		list.remove_prefix(n < list.size() ? n + 1 : n);
		const feature *e = std::find_if(std::begin(feature_names),
		    std::end(feature_names),
		    [&](const feature &x) { return x.name == name; });
		if (e == std::end(feature_names)) {
			f.known = false;
			continue;
		}
		f.word[e->word] |= e->bit;
		f.word[xcr0] |= e->saved;
	}
	return f;
}

/* What each set of target_sets needs: the scalar one, nothing. */
#define TARGET_NEEDS(rank, set, target, ...)                              \
	features_of(HWY_TARGET_STR_##target),
static constexpr features needs[nsets] = {
	{}, EQUALIZE_COMPILED(TARGET_NEEDS, )};
static_assert(std::all_of(std::begin(needs), std::end(needs),
    [](const features &f) { return f.known; }),
    "a target needs a feature that cpu.cpp does not know");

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
	}
	/* XCR0 may be read where the system says so (osxsave). */
	if ((f.word[cpuid1_ecx] & 1u << 27) != 0) {
		unsigned lo, hi;
		__asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
		f.word[xcr0] = lo;
	}
	return f;
}

static bool
has_all(const features &has, const features &need)
{
	for (int w = 0; w < feature_words; w++)
		if ((has.word[w] & need.word[w]) != need.word[w])
			return false;
	return true;
}

/* The best set whose features, and those of every set below it, the
 * processor has. */
static vector_set
best()
{
	features has = processor_features();
	vector_set v = vectors_scalar;
	for (size_t i = 1; i < nsets && has_all(has, needs[i]); i++)
		v = target_sets[i].set;
	return v;
}
#else
/* Elsewhere the form the build's baseline allows: NEON on 64-bit ARM. */
static vector_set
best()
{
	return lowest;
}
#endif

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
	vector_set v = std::max(std::min(most, best()), lowest);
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
