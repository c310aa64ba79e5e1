/*
 * The luminosity histogram: how many pixels lie on each level.
 *
 * Neighbouring pixels often share a level, and a counter bumped twice in
 * a row waits for its own store; so pixels are counted into four
 * histograms in turn (when there are few levels) and the four are added
 * up at the end.
 */
#include <algorithm>
#include <cassert>
#include <cstdlib>

#include "cpu.h"
#include "equalize.h"
#include "lanes.h"

enum { ways = 4 };

count_t *
histogram_new(sample maxval)
{
	return pm_allocrow<count_t>((int)maxval + 1);
}

static inline bool
neutral(const pixel &p)
{
	return p.r == p.g && p.g == p.b;
}

/*
 * A pixmap pixel's level is (r * 0.2989 + g * 0.5866) + b * 0.1145 in
 * double, cut toward zero.  Each product depends on one sample only, so
 * the scalar code looks it up in a table holding the very same double.
 */
static const double weight_r = 0.2989, weight_g = 0.5866, weight_b = 0.1145;

/*
 * The histogram is indexed by the level without a check.  That is safe
 * because a level never exceeds maxval: each rounded product and sum only
 * grows with its operands, so no pixel's level is above that of (maxval,
 * maxval, maxval); and since the weights as doubles add up to exactly 1.0
 * in this order, that level is maxval itself (for every maxval up to
 * 65535, as a run over all of them shows).  histogram_count() asserts it
 * for the image at hand.
 */
static_assert((0.2989 + 0.5866) + 0.1145 == 1.0,
    "the luminosity weights must add up to exactly 1");

struct weights {
	double *r, *g, *b;
};

static inline sample
level(const pixel &p, const weights &w)
{
	return (sample)((w.r[p.r] + w.g[p.g]) + w.b[p.b]);
}

/* The same level without the tables, for the few pixels the vector code
 * leaves at the end of a row. */
static inline sample
level(const pixel &p)
{
	return (sample)(((double)p.r * weight_r + (double)p.g * weight_g) +
	    (double)p.b * weight_b);
}

template <typename Level>
static count_t
count_pixels(const pixel *p, int n, bool gray_only, Level level_of,
    count_t *const sub[ways])
{
	count_t counted = 0;
	for (int i = 0; i < n; i++) {
		if (gray_only && !neutral(p[i]))
			continue;
		sub[counted++ % ways][level_of(p[i])]++;
	}
	return counted;
}

#if defined(PM_X86_VECTORS)
/* GCC 12 takes the deliberately undefined upper halves inside its own
 * AVX-512 headers for uninitialised values. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/* Eight pixels at a time: taken apart into channels, the same products
 * and sums in eight lanes.  The levels of a block of pixels are made
 * first and counted afterwards, so that the two kinds of work overlap.
 * While a block is counted no record is read, and the processor stops
 * fetching ahead; so the counting loop asks for the records two blocks
 * on (past the row's end these are the next row's, which follows in
 * memory; a prefetch of an address outside the image is only a hint). */
PM_TARGET_AVX512 static count_t
count_row_avx512(const pixel *row, int cols, bool gray_only,
    count_t *const sub[ways])
{
	enum { block = 256 };
	const __m512d wr = _mm512_set1_pd(weight_r),
		      wg = _mm512_set1_pd(weight_g),
		      wb = _mm512_set1_pd(weight_b);
	alignas(64) uint32_t lv[block];
	alignas(64) uint8_t pass[block / 8];
	count_t *s0 = sub[0], *s1 = sub[1], *s2 = sub[2], *s3 = sub[3];
	count_t counted = 0;
	int col = 0;
	while (col + 8 <= cols) {
		int n = std::min((cols - col) & ~7, (int)block);
		for (int j = 0; j < n; j += 8) {
			__m512i r, g, b;
			split8(row + col + j, r, g, b);
			__m512d l = _mm512_add_pd(
			    _mm512_add_pd(
				_mm512_mul_pd(_mm512_cvtepu32_pd(
				    _mm512_castsi512_si256(r)), wr),
				_mm512_mul_pd(_mm512_cvtepu32_pd(
				    _mm512_castsi512_si256(g)), wg)),
			    _mm512_mul_pd(_mm512_cvtepu32_pd(
				_mm512_castsi512_si256(b)), wb));
			_mm256_store_si256(reinterpret_cast<__m256i *>(lv + j),
			    _mm512_cvttpd_epi32(l));
			pass[j / 8] = gray_only
			    ? (uint8_t)(_mm512_cmpeq_epi32_mask(r, g) &
				  _mm512_cmpeq_epi32_mask(g, b))
			    : 0xff;
		}
		uintptr_t ahead = reinterpret_cast<uintptr_t>(row + col) +
		    2 * block * sizeof(pixel);
		if (!gray_only) {
			for (int j = 0; j < n; j += 4) {
				prefetch(ahead + j * sizeof(pixel));
				s0[lv[j]]++;
				s1[lv[j + 1]]++;
				s2[lv[j + 2]]++;
				s3[lv[j + 3]]++;
			}
			counted += (count_t)n;
		} else {
			for (int j = 0; j < n; j++) {
				if (j % 4 == 0)
					prefetch(ahead + j * sizeof(pixel));
				if (pass[j / 8] >> (j % 8) & 1)
					sub[counted++ % ways][lv[j]]++;
			}
		}
		col += n;
	}
	return counted + count_pixels(row + col, cols - col, gray_only,
	    [](const pixel &p) { return level(p); }, sub);
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

static count_t
count_pixmap(const image &img, bool gray_only, count_t *const sub[ways])
{
	count_t counted = 0;
#if defined(PM_X86_VECTORS)
	if (pm_vectors() == PM_VECTORS_AVX512) {
		/* The vector code makes its products itself; only the few
		 * pixels at the end of a row need the scalar ones. */
		for (int row = 0; row < img.rows; row++)
			counted += count_row_avx512(img.pixels[row], img.cols,
			    gray_only, sub);
		return counted;
	}
#endif

	int n = (int)img.maxval + 1;
	weights w = {pm_allocrow<double>(n), pm_allocrow<double>(n),
	    pm_allocrow<double>(n)};
	for (sample v = 0; v <= img.maxval; v++) {
		w.r[v] = (double)v * weight_r;
		w.g[v] = (double)v * weight_g;
		w.b[v] = (double)v * weight_b;
	}
	for (int row = 0; row < img.rows; row++)
		counted += count_pixels(img.pixels[row], img.cols, gray_only,
		    [&w](const pixel &p) { return level(p, w); }, sub);
	free(w.r);
	free(w.g);
	free(w.b);
	return counted;
}

count_t
histogram_count(const image &img, bool gray_only, count_t *hist)
{
	int type = pnm_format_type(img.format);
	if (type == 0)
		pm_error("unknown input format");

	/* With many levels the same level seldom comes twice in a row, and
	 * four tables would only crowd the cache: they are then the
	 * histogram itself. */
	count_t *sub[ways];
	int tables = img.maxval > 4095 ? 0 : ways;
	for (int k = 0; k < ways; k++)
		sub[k] = k < tables ? histogram_new(img.maxval) : hist;

	count_t counted;
	if (type == PPM_FORMAT) {
		assert(level(pixel{img.maxval, img.maxval, img.maxval}) ==
		    img.maxval);
		counted = count_pixmap(img, gray_only, sub);
	} else {
		/* Bitmaps and graymaps: every pixel, by its own value. */
		for (int row = 0; row < img.rows; row++) {
			const pixel *p = img.pixels[row];
			int col = 0;
			for (; col + ways <= img.cols; col += ways)
				for (int k = 0; k < ways; k++)
					sub[k][p[col + k].b]++;
			for (; col < img.cols; col++)
				sub[0][p[col].b]++;
		}
		counted = (count_t)img.rows * (count_t)img.cols;
	}

	for (int k = 0; k < tables; k++) {
		for (sample v = 0; v <= img.maxval; v++)
			hist[v] += sub[k][v];
		free(sub[k]);
	}
	return counted;
}
