/*
 * The colour procedure, fast.  remap_colour() in remap.cpp, with hsv.cpp,
 * is the procedure written out plainly; everything here gives the very
 * same IEEE results for every pixel, each operation performed being one of
 * the plain procedure's on the same operands (the tests compare the two
 * over whole colour cubes, for every vector set), but:
 *
 * - what depends on one sample only is looked up: its quotient by maxval,
 *   and, through the value channel, the map's new value (new_value());
 * - of the two hue quotients only the one that is not exactly 1 is
 *   computed (below), and with AVX-512 only the one of q and t that the
 *   pixel's sector takes;
 * - pixels are computed in vector lanes, each lane doing what the plain
 *   code does, with selections in place of branches, and the channels
 *   picked by the one sector table, hsv_sectors.
 *
 * There are two forms, chosen when the program runs.  compute_lanes() is
 * written once over generic vectors and compiled for four lanes (AVX2)
 * and two (any processor, and the only form off x86-64); it works on
 * batches of the non-neutral pixels of a block, whose operands plain code
 * gathers.  With AVX-512, hue8() and rgb8() do all of it in eight lanes
 * straight on the raster's samples.  They are written with intrinsics
 * because GCC 12 turns the generic form's eight-lane selections into
 * scalar code, which made the pixmap workloads three times slower.
 */
#include <algorithm>
#include <cstdlib>

#include "cpu.h"
#include "equalize.h"
#include "lanes.h"
#include "pixels.h"

colour_tables
colour_tables_new(sample maxval, const gray *map)
{
	colour_tables t;
	t.maxval = maxval;
	t.m = maxval;
	/* The three tables in one block: for 16-bit images that is one
	 * allocation of whole huge pages rather than three. */
	size_t n = (size_t)maxval + 1;
	t.quotient = static_cast<double *>(pm_alloc(2 * n + (n + 1) / 2,
	    sizeof(double)));
	t.value = t.quotient + n;
	t.neutral = reinterpret_cast<sample *>(t.value + n);
	for (sample k = 0; k <= maxval; k++)
		t.quotient[k] = k / t.m;
	for (sample k = 0; k <= maxval; k++) {
		/* A pixel whose largest sample is k has value k / maxval. */
		t.value[k] = new_value(t.quotient[k], maxval, map);
		t.neutral[k] = (sample)(t.m * t.value[k]);
	}
	return t;
}

void
colour_tables_free(colour_tables &t)
{
	free(t.quotient);
}

/*
 * Division by maxval is monotonic and, for samples, one to one: the
 * largest quotient is the quotient of the largest sample, and a channel
 * equals the maximum (or the minimum) exactly when its sample does.  So
 * the branch may be chosen on samples, and the hue is
 * ((max - a1) / d + k) - (max - a2) / d with a1, a2 and k by branch
 * (adding 0 to a quotient changes nothing).
 *
 * Besides, a1 and a2 are the two channels below the top, so one of them
 * is the minimum, and its quotient, (max - min) / d, is d / d: exactly 1.
 * Only the other one, x = (max - mid) / d, needs dividing, and the hue is
 * (1 + k) - x when a1 is the minimum and (x + k) - 1 otherwise.
 */
struct hue_operands {
	sample a1, a2;
	double k;
};

static inline hue_operands
operands(pixel px, sample hi)
{
	/* Selections rather than branches: in a photograph the channel on
	 * top changes from pixel to pixel. */
	bool red = px.r == hi;
	bool green = !red && px.g == hi;
	hue_operands o;
	o.a1 = red ? px.b : green ? px.r : px.g;
	o.a2 = red ? px.g : green ? px.b : px.r;
	o.k = red ? 0 : green ? 2 : 4;
	return o;
}

/* Pixels of a block waiting to go through the lanes together. */
struct colour_batch {
	unsigned n;
	uint16_t where[block_pixels];
	double max[block_pixels], d[block_pixels], e[block_pixels],
	    k[block_pixels], first[block_pixels], v[block_pixels];
	int32_t sector[block_pixels];
	int32_t cand[4][block_pixels];
};

/* Takes pixel j of the block; a neutral one is done at once. */
static void
batch_add(colour_batch &b, pixel_block &blk, unsigned j,
    const colour_tables &t)
{
	pixel px{(sample)blk.r[j], (sample)blk.g[j], (sample)blk.b[j]};
	sample hi = std::max({px.r, px.g, px.b});
	sample lo = std::min({px.r, px.g, px.b});
	if (hi == lo) {
		int32_t w = (int32_t)t.neutral[hi];
		blk.r[j] = blk.g[j] = blk.b[j] = w;
		return;
	}
	const double *q = t.quotient;
	hue_operands o = operands(px, hi);
	unsigned n = b.n++;
	b.where[n] = (uint16_t)j;
	bool first = o.a1 == lo;
	b.max[n] = q[hi];
	b.d[n] = q[hi] - q[lo];
	b.e[n] = q[hi] - q[first ? o.a2 : o.a1];
	b.k[n] = o.k;
	b.first[n] = first;
	b.v[n] = t.value[hi];
}

/*
 * The lanes' arithmetic: hsv_to_rgb() for every lane at once.  Each lane
 * ends with its sector and the four candidates v, p, q and t already
 * scaled and cut to samples; which candidate each channel takes is picked
 * per pixel afterwards, as hsv_to_rgb() picks it.
 */
template <int W>
__attribute__((always_inline)) static inline void
compute_lanes(colour_batch &b, unsigned n, double m)
{
	typedef typename lanes<W>::vd vd;
	typedef typename lanes<W>::vi vi;
	for (unsigned j = 0; j < n; j += W) {
		vd max, d, e, k, first, v;
		__builtin_memcpy(&max, b.max + j, sizeof max);
		__builtin_memcpy(&d, b.d + j, sizeof d);
		__builtin_memcpy(&e, b.e + j, sizeof e);
		__builtin_memcpy(&k, b.k + j, sizeof k);
		__builtin_memcpy(&first, b.first + j, sizeof first);
		__builtin_memcpy(&v, b.v + j, sizeof v);

		vd s = d / max;
		vd x = e / d;
		vd h = first != 0 ? (1 + k) - x : (x + k) - 1;
		h = h * 60;
		h = h < 0 ? h + 360 : h;

		h = h == 360 ? 0 : h;
		h = h / 60;
		vi sector = __builtin_convertvector(h, vi);
		vd f = h - __builtin_convertvector(sector, vd);
		vd p = v * (1 - s);
		vd q = v * (1 - s * f);
		vd t = v * (1 - s * (1 - f));

		vi vo = __builtin_convertvector(m * v, vi);
		vi po = __builtin_convertvector(m * p, vi);
		vi qo = __builtin_convertvector(m * q, vi);
		vi to = __builtin_convertvector(m * t, vi);
		__builtin_memcpy(b.sector + j, &sector, sizeof sector);
		__builtin_memcpy(b.cand[0] + j, &vo, sizeof vo);
		__builtin_memcpy(b.cand[1] + j, &po, sizeof po);
		__builtin_memcpy(b.cand[2] + j, &qo, sizeof qo);
		__builtin_memcpy(b.cand[3] + j, &to, sizeof to);
	}
}

#if defined(PM_X86_VECTORS)
PM_TARGET_AVX2 static void
compute_avx2(colour_batch &b, unsigned n, double m)
{
	compute_lanes<4>(b, n, m);
}
#endif

static void
compute_sse2(colour_batch &b, unsigned n, double m)
{
	compute_lanes<2>(b, n, m);
}

typedef void (*compute_fn)(colour_batch &, unsigned, double);

/* Computes the waiting pixels and writes them back into the block. */
static void
batch_run(colour_batch &b, pixel_block &blk, const colour_tables &t,
    compute_fn compute)
{
	/* Fill the last vector with a harmless colour; its lanes are not
	 * written back. */
	unsigned n = b.n;
	for (unsigned j = n; j % 4 != 0; j++) {
		b.max[j] = 1;
		b.d[j] = 0.5;
		b.e[j] = 0.25;
		b.k[j] = 0;
		b.first[j] = 0;
		b.v[j] = 1;
	}
	compute(b, (n + 3) & ~3u, t.m);

	/* The candidates are V, p, q and t in the order of hsv_sectors. */
	for (unsigned j = 0; j < n; j++) {
		unsigned sector = (unsigned)b.sector[j];
		const unsigned char *c = hsv_sector_row(sector);
		unsigned w = b.where[j];
		blk.r[w] = b.cand[c[0]][j];
		blk.g[w] = b.cand[c[1]][j];
		blk.b[w] = b.cand[c[2]][j];
	}
	b.n = 0;
}

/* The n pixels of a block through the batches: all, or with `gray_only`
 * the neutral ones. */
static void
block_batches(pixel_block &blk, unsigned n, colour_batch &b,
    const colour_tables &t, bool gray_only, compute_fn compute)
{
	for (unsigned j = 0; j < n; j++) {
		if (gray_only && (blk.r[j] != blk.g[j] || blk.g[j] != blk.b[j]))
			continue;
		batch_add(b, blk, j, t);
	}
	batch_run(b, blk, t, compute);
}

#if defined(PM_X86_VECTORS)
/*
 * Blocks with AVX-512: the channels of eight pixels at a time are
 * computed in eight lanes and stored, with no per-pixel scalar work.  The branch, the sector and the gray
 * filter become masks, and a neutral lane takes its new value on all
 * channels, as hsv_to_rgb() gives it.
 */

/* GCC 12 takes the deliberately undefined upper halves inside its own
 * AVX-512 headers for uninitialised values. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/* Eight table entries by index.  Plain loads outrun the gather
 * instruction on the processors at hand. */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline __m512d
lookup(__m256i index, const double *table)
{
	alignas(32) uint32_t i[8];
	_mm256_store_si256(reinterpret_cast<__m256i *>(i), index);
	__m128d a = _mm_loadh_pd(_mm_load_sd(table + i[0]), table + i[1]);
	__m128d b = _mm_loadh_pd(_mm_load_sd(table + i[2]), table + i[3]);
	__m128d c = _mm_loadh_pd(_mm_load_sd(table + i[4]), table + i[5]);
	__m128d d = _mm_loadh_pd(_mm_load_sd(table + i[6]), table + i[7]);
	__m256d lo = _mm256_insertf128_pd(_mm256_castpd128_pd256(a), b, 1);
	__m256d hi = _mm256_insertf128_pd(_mm256_castpd128_pd256(c), d, 1);
	return _mm512_insertf64x4(_mm512_castpd256_pd512(lo), hi, 1);
}

/* What the first half of the procedure leaves for the second, for a
 * block of pixels.  The sector is 0..5 as hsv_to_rgb() takes it (any
 * other one as 5), or 6 for a neutral pixel. */
enum { block_groups = 8, neutral_sector = 6 };
struct hue_block {
	__m512d v[block_groups], sat[block_groups], f[block_groups];
	__m256i sector[block_groups];
};

/*
 * RGB to HSV and the hue's sector, for eight pixels.  The chain of
 * dependent divisions runs here; the groups of a block do not depend on
 * each other, so the processor overlaps them.
 */
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
hue8(__m256i r, __m256i g, __m256i b, const colour_tables &t, hue_block &hb,
    int j)
{
	const __m512d one = _mm512_set1_pd(1), zero = _mm512_setzero_pd();
	__m256i top = _mm256_max_epu32(r, _mm256_max_epu32(g, b));
	__m256i bot = _mm256_min_epu32(r, _mm256_min_epu32(g, b));
	hb.v[j] = lookup(top, t.value);

	__mmask8 neutral = _mm256_cmpeq_epi32_mask(top, bot);
	__mmask8 red = _mm256_cmpeq_epi32_mask(r, top);
	__mmask8 green = (__mmask8)(~red & _mm256_cmpeq_epi32_mask(g, top));
	__mmask8 blue = (__mmask8)~(red | green);
	__m256i a1 = _mm256_mask_blend_epi32(blue,
	    _mm256_mask_blend_epi32(green, b, r), g);
	__m256i a2 = _mm256_mask_blend_epi32(blue,
	    _mm256_mask_blend_epi32(green, g, b), r);
	__mmask8 first = _mm256_cmpeq_epi32_mask(a1, bot);
	__m256i mid = _mm256_mask_blend_epi32(first, a1, a2);
	__m512d k = _mm512_maskz_mov_pd(green, _mm512_set1_pd(2));
	k = _mm512_mask_blend_pd(blue, k, _mm512_set1_pd(4));

	/* Dividing gives the very doubles the quotient table holds, and
	 * sooner than eight loads would.  Neutral lanes compute on harmless
	 * stand-ins. */
	const __m512d m = _mm512_set1_pd(t.m);
	__m512d max = _mm512_div_pd(_mm512_cvtepu32_pd(top), m);
	__m512d min = _mm512_div_pd(_mm512_cvtepu32_pd(bot), m);
	__m512d qmid = _mm512_div_pd(_mm512_cvtepu32_pd(mid), m);
	max = _mm512_mask_blend_pd(neutral, max, one);
	min = _mm512_mask_blend_pd(neutral, min, _mm512_set1_pd(0.5));
	__m512d d = _mm512_sub_pd(max, min);
	hb.sat[j] = _mm512_div_pd(d, max);
	__m512d x = _mm512_div_pd(_mm512_sub_pd(max, qmid), d);
	__m512d h = _mm512_mask_blend_pd(first,
	    _mm512_sub_pd(_mm512_add_pd(x, k), one),
	    _mm512_sub_pd(_mm512_add_pd(one, k), x));
	h = _mm512_mul_pd(h, _mm512_set1_pd(60));
	h = _mm512_mask_add_pd(h, _mm512_cmp_pd_mask(h, zero, _CMP_LT_OQ), h,
	    _mm512_set1_pd(360));

	h = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(h, _mm512_set1_pd(360),
	    _CMP_EQ_OQ), h, zero);
	h = _mm512_div_pd(h, _mm512_set1_pd(60));
	__m256i sector = _mm512_cvttpd_epi32(h);
	hb.f[j] = _mm512_sub_pd(h, _mm512_cvtepi32_pd(sector));
	/* As unsigned, a negative sector is above 5 too. */
	sector = _mm256_min_epu32(sector, _mm256_set1_epi32(5));
	hb.sector[j] = _mm256_mask_mov_epi32(sector, neutral,
	    _mm256_set1_epi32(neutral_sector));
}

/*
 * Going back, each channel takes one of three candidates, packed side by
 * side in its pixel's lane: V, p, and q or t (no sector takes both, and
 * they differ only in their factor: f for q, 1 - f for t).  These are the
 * byte shuffles that pick them: for each sector, and for neutral pixels
 * (V, V, V), where the lane's samples come from, lane 0 of a 128-bit half.
 */
constexpr unsigned
q_sectors()
{
	unsigned bits = 0;
	for (unsigned k = 0; k < 6; k++)
		for (unsigned c = 0; c < 3; c++)
			if (hsv_sectors[k][c] == hsv_q)
				bits |= 1u << k;
	return bits;
}

constexpr bool
q_or_t()
{
	for (unsigned k = 0; k < 6; k++) {
		bool q = false, t = false;
		for (unsigned c = 0; c < 3; c++) {
			q = q || hsv_sectors[k][c] == hsv_q;
			t = t || hsv_sectors[k][c] == hsv_t;
		}
		if (q && t)
			return false;
	}
	return true;
}
static_assert(q_or_t(), "a sector must take q or t, not both");

/* The candidate channel c of sector k takes: 0 for V, 1 for p, 2 for q or
 * t. */
constexpr unsigned
slot(unsigned k, unsigned c)
{
	if (k == neutral_sector)
		return 0;
	unsigned char x = hsv_sectors[k][c];
	return x == hsv_v ? 0 : x == hsv_p ? 1 : 2;
}

/* 8-bit samples: candidate i is byte i of the lane. */
constexpr uint32_t
shuffle_bytes(unsigned k)
{
	return slot(k, 0) | slot(k, 1) << 8 | slot(k, 2) << 16 | 0x80u << 24;
}

/* 16-bit samples: candidate i is word i of the lane. */
constexpr uint64_t
shuffle_words(unsigned k)
{
	uint64_t s = 0x8080ull << 48;
	for (unsigned c = 0; c < 3; c++)
		s |= (uint64_t)(2 * slot(k, c) | (2 * slot(k, c) + 1) << 8)
		    << 16 * c;
	return s;
}

/* HSV back to RGB for the eight pixels at `in`, written at `out` (which
 * may be `in`). */
template <bool Wide>
PM_TARGET_AVX512 __attribute__((always_inline)) static inline void
rgb8(const unsigned char *in, unsigned char *out, const colour_tables &t,
    bool gray_only, const hue_block &hb, int j)
{
	const __m512d one = _mm512_set1_pd(1);
	const __m512d m = _mm512_set1_pd(t.m);
	__m512d v = hb.v[j], sat = hb.sat[j], f = hb.f[j];
	__m256i sector = hb.sector[j];

	__mmask8 q = _mm256_test_epi32_mask(_mm256_srlv_epi32(
	    _mm256_set1_epi32(q_sectors()), sector), _mm256_set1_epi32(1));
	__m512d p = _mm512_mul_pd(v, _mm512_sub_pd(one, sat));
	__m512d qt = _mm512_mul_pd(v, _mm512_sub_pd(one, _mm512_mul_pd(sat,
	    _mm512_mask_blend_pd(q, _mm512_sub_pd(one, f), f))));
	__m256i vo = _mm512_cvttpd_epi32(_mm512_mul_pd(m, v));
	__m256i po = _mm512_cvttpd_epi32(_mm512_mul_pd(m, p));
	__m256i qto = _mm512_cvttpd_epi32(_mm512_mul_pd(m, qt));

	/* Lanes that are not neutral keep their samples. */
	__mmask8 keep = gray_only ? (__mmask8)~_mm256_cmpeq_epi32_mask(sector,
	    _mm256_set1_epi32(neutral_sector)) : 0;
	if constexpr (Wide) {
		__m512i cand = _mm512_or_si512(_mm512_cvtepu32_epi64(vo),
		    _mm512_or_si512(_mm512_slli_epi64(_mm512_cvtepu32_epi64(po),
			16), _mm512_slli_epi64(_mm512_cvtepu32_epi64(qto), 32)));
		__m512i shuffle = _mm512_permutexvar_epi64(
		    _mm512_cvtepu32_epi64(sector),
		    _mm512_setr_epi64(shuffle_words(0), shuffle_words(1),
			shuffle_words(2), shuffle_words(3), shuffle_words(4),
			shuffle_words(5), shuffle_words(6), shuffle_words(6)));
		shuffle = _mm512_add_epi64(shuffle, _mm512_setr_epi64(0,
		    0x0808080808080808, 0, 0x0808080808080808, 0,
		    0x0808080808080808, 0, 0x0808080808080808));
		__m512i rgb = _mm512_shuffle_epi8(cand, shuffle);
		if (gray_only)
			rgb = _mm512_mask_blend_epi64(keep, rgb, expand8<true>(in));
		store8(out, rgb);
	} else {
		__m256i cand = _mm256_or_si256(vo, _mm256_or_si256(
		    _mm256_slli_epi32(po, 8), _mm256_slli_epi32(qto, 16)));
		__m256i shuffle = _mm256_permutevar8x32_epi32(_mm256_setr_epi32(
		    (int)shuffle_bytes(0), (int)shuffle_bytes(1),
		    (int)shuffle_bytes(2), (int)shuffle_bytes(3),
		    (int)shuffle_bytes(4), (int)shuffle_bytes(5),
		    (int)shuffle_bytes(6), (int)shuffle_bytes(6)), sector);
		shuffle = _mm256_add_epi32(shuffle, _mm256_setr_epi32(0, 0x04040404,
		    0x08080808, 0x0c0c0c0c, 0, 0x04040404, 0x08080808,
		    0x0c0c0c0c));
		__m256i rgb = _mm256_shuffle_epi8(cand, shuffle);
		if (gray_only)
			rgb = _mm256_mask_blend_epi32(keep, rgb, expand8<false>(in));
		store8(out, rgb);
	}
}

/* A row of a pixmap, eight pixels at a time, straight from the raster
 * (`in`) to `out`; the last few go through the lanes from a copy. */
template <bool Wide>
PM_TARGET_AVX512 static void
colour_row_avx512(const unsigned char *in, unsigned char *out, int cols,
    const colour_tables &t, bool gray_only)
{
	const size_t psize = pixmap_pixel_bytes<Wide>;
	hue_block hb;
	int col = 0;
	while (col + 8 <= cols) {
		int groups = std::min((cols - col) / 8, (int)block_groups);
		const unsigned char *p = in + (size_t)col * psize;
		unsigned char *o = out + (size_t)col * psize;
		for (int j = 0; j < groups; j++) {
			__m256i r, g, b;
			load8<Wide>(p + 8 * psize * (size_t)j, r, g, b);
			hue8(r, g, b, t, hb, j);
		}
		for (int j = 0; j < groups; j++)
			rgb8<Wide>(p + 8 * psize * (size_t)j,
			    o + 8 * psize * (size_t)j, t, gray_only, hb, j);
		col += 8 * groups;
	}
	if (col < cols) {
		/* The lanes past the row's end work on black. */
		unsigned char tail[8 * 6] = {};
		size_t n = (size_t)(cols - col) * psize;
		memcpy(tail, in + (size_t)col * psize, n);
		__m256i r, g, b;
		load8<Wide>(tail, r, g, b);
		hue8(r, g, b, t, hb, 0);
		rgb8<Wide>(tail, tail, t, gray_only, hb, 0);
		memcpy(out + (size_t)col * psize, tail, n);
	}
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif

/* A pixmap's rows: with AVX-512 straight from the raster, otherwise a
 * block at a time, taken apart into channels, through the batches and
 * put together again. */
template <bool Wide>
static void
colour_rows(const image &img, const unsigned char *in, unsigned char *out,
    size_t nrows, const colour_tables &t, bool gray_only)
{
#if defined(PM_X86_VECTORS)
	if (pm_vectors() == PM_VECTORS_AVX512) {
		for (size_t row = 0; row < nrows; row++)
			colour_row_avx512<Wide>(in + row * img.stride,
			    out + row * img.stride, img.cols, t, gray_only);
		return;
	}
	compute_fn compute = pm_vectors() == PM_VECTORS_AVX2 ? compute_avx2
							 : compute_sse2;
#else
	compute_fn compute = compute_sse2;
#endif
	pixel_block *blk = pm_allocrow<pixel_block>(1);
	colour_batch *b = pm_allocrow<colour_batch>(1);
	const size_t psize = pixmap_pixel_bytes<Wide>;
	for (size_t row = 0; row < nrows; row++) {
		for (int col = 0; col < img.cols;) {
			unsigned n = (unsigned)std::min(img.cols - col,
			    (int)block_pixels);
			size_t at = row * img.stride + (size_t)col * psize;
			load_block<Wide>(in + at, *blk, n);
			block_batches(*blk, n, *b, t, gray_only, compute);
			store_block<Wide>(out + at, *blk, n);
			col += (int)n;
		}
	}
	free(b);
	free(blk);
}

void
colour_remap(const image &img, const unsigned char *in, unsigned char *out,
    size_t nrows, const colour_tables &t, bool gray_only)
{
	if (pnm_wide(img.maxval))
		colour_rows<true>(img, in, out, nrows, t, gray_only);
	else
		colour_rows<false>(img, in, out, nrows, t, gray_only);
}
