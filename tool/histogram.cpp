/*
 * The luminosity histogram: how many pixels lie on each level, counted
 * on the raster as the file stores it.
 *
 * Neighbouring pixels often share a level, and a counter bumped twice in
 * a row waits for its own store; so pixels are counted into four
 * histograms in turn (when there are few levels) and the four are added
 * up at the end.
 */
#include <cassert>
#include <cstdlib>

#include "cpu.h"
#include "equalize.h"
#include "lanes.h"
#include "pixels.h"

enum { ways = tally_ways };

count_t *
histogram_new(sample maxval)
{
	return pm_allocrow<count_t>((int)maxval + 1);
}

/* Counts n levels, or with `pass` only those whose bit is set, into the
 * four tables in turn; returns how many were counted. */
static inline count_t
count_levels(const int32_t *lv, unsigned n, const uint8_t *pass,
    count_t *const sub[ways], count_t counted)
{
	if (pass == nullptr) {
		unsigned j = 0;
		for (; j + ways <= n; j += ways)
			for (int k = 0; k < ways; k++)
				sub[k][lv[j + k]]++;
		for (; j < n; j++)
			sub[0][lv[j]]++;
		return counted + n;
	}
	for (unsigned j = 0; j < n; j++)
		if (pass[j / 8] >> (j % 8) & 1)
			sub[counted++ % ways][lv[j]]++;
	return counted;
}

/*
 * The levels of a block's pixels, W at a time: the same products and
 * sums in every lane.  Samples are at most 65535, so converting them as
 * signed integers is exact.
 */
template <int W>
__attribute__((always_inline)) static inline void
block_levels(const pixel_block &blk, unsigned n, int32_t *lv)
{
	typedef typename lanes<W>::vd vd;
	typedef typename lanes<W>::vi vi;
	for (unsigned j = 0; j < n; j += W) {
		vi r, g, b;
		memcpy(&r, blk.r + j, sizeof r);
		memcpy(&g, blk.g + j, sizeof g);
		memcpy(&b, blk.b + j, sizeof b);
		vd l;
		luminosity(__builtin_convertvector(r, vd),
		    __builtin_convertvector(g, vd),
		    __builtin_convertvector(b, vd), &l);
		vi out = __builtin_convertvector(l, vi);
		memcpy(lv + j, &out, sizeof out);
	}
}

/* Counts a pixmap's pixels block by block: taken apart, levels made in
 * lanes, then counted. */
template <int W, bool Wide>
__attribute__((always_inline)) static inline count_t
count_pixmap_rows(const image &img, const unsigned char *rows, size_t nrows,
    bool gray_only, count_t *const sub[ways])
{
	pixel_block blk = {};
	alignas(64) int32_t lv[block_pixels];
	uint8_t pass[block_pixels / 8];
	count_t counted = 0;
	for (size_t row = 0; row < nrows; row++) {
		const unsigned char *p = rows + row * img.stride;
		for (int col = 0; col < img.cols;) {
			unsigned n = (unsigned)std::min(img.cols - col,
			    (int)block_pixels);
			load_block<Wide>(p + (size_t)col * pixmap_pixel_bytes<Wide>,
			    blk, n);
			/* The lanes past n work on what the block held. */
			block_levels<W>(blk, (n + W - 1) / W * W, lv);
			if (gray_only) {
				memset(pass, 0, sizeof pass);
				for (unsigned j = 0; j < n; j++)
					if (neutral((sample)blk.r[j],
						(sample)blk.g[j], (sample)blk.b[j]))
						pass[j / 8] |= (uint8_t)(1 << (j % 8));
			}
			counted = count_levels(lv, n, gray_only ? pass : nullptr,
			    sub, counted);
			col += (int)n;
		}
	}
	return counted;
}

template <int W>
__attribute__((always_inline)) static inline count_t
count_pixmap_w(const image &img, const unsigned char *rows, size_t nrows,
    bool gray_only, count_t *const sub[ways])
{
	return pnm_wide(img.maxval)
	    ? count_pixmap_rows<W, true>(img, rows, nrows, gray_only, sub)
	    : count_pixmap_rows<W, false>(img, rows, nrows, gray_only, sub);
}

#if defined(PM_X86_VECTORS)
/* GCC 12 takes the deliberately undefined upper halves inside its own
 * AVX-512 headers for uninitialised values. */
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

/* With AVX-512, eight pixels at a time straight from the raster: the same
 * products and sums in eight lanes.  The levels of a run of pixels are
 * made first and counted afterwards, so that the two kinds of work
 * overlap. */
template <bool Wide>
PM_TARGET_AVX512 static count_t
count_rows_avx512(const image &img, const unsigned char *rows, size_t nrows,
    bool gray_only, count_t *const sub[ways])
{
	const size_t psize = pixmap_pixel_bytes<Wide>;
	alignas(64) int32_t lv[block_pixels];
	alignas(64) uint8_t pass[block_pixels / 8];
	count_t counted = 0;
	for (size_t row = 0; row < nrows; row++) {
		const unsigned char *p = rows + row * img.stride;
		int col = 0;
		while (col + 8 <= img.cols) {
			int n = std::min((img.cols - col) & ~7, (int)block_pixels);
			for (int j = 0; j < n; j += 8) {
				const unsigned char *q = p + (size_t)(col + j) * psize;
				__m256i r, g, b;
				load8<Wide>(q, r, g, b);
				__m512d l;
				luminosity(_mm512_cvtepi32_pd(r),
				    _mm512_cvtepi32_pd(g), _mm512_cvtepi32_pd(b), &l);
				_mm256_store_si256(reinterpret_cast<__m256i *>(lv + j),
				    _mm512_cvttpd_epi32(l));
				if (gray_only)
					pass[j / 8] = (uint8_t)(_mm512_cmpeq_epi32_mask(
					    _mm512_zextsi256_si512(r),
					    _mm512_zextsi256_si512(g)) &
					    _mm512_cmpeq_epi32_mask(
						_mm512_zextsi256_si512(g),
						_mm512_zextsi256_si512(b)));
			}
			counted = count_levels(lv, (unsigned)n,
			    gray_only ? pass : nullptr, sub, counted);
			col += n;
		}
		for (; col < img.cols; col++) {
			const unsigned char *q = p + (size_t)col * psize;
			sample r, g, b;
			if constexpr (Wide) {
				r = pnm_get16(q), g = pnm_get16(q + 2), b = pnm_get16(q + 4);
			} else {
				r = q[0], g = q[1], b = q[2];
			}
			if (gray_only && !neutral(r, g, b))
				continue;
			sub[counted++ % ways][pixel_level(r, g, b)]++;
		}
	}
	return counted;
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

PM_TARGET_AVX512 static count_t
count_pixmap_avx512(const image &img, const unsigned char *rows,
    size_t nrows, bool gray_only, count_t *const sub[ways])
{
	return pnm_wide(img.maxval)
	    ? count_rows_avx512<true>(img, rows, nrows, gray_only, sub)
	    : count_rows_avx512<false>(img, rows, nrows, gray_only, sub);
}

PM_TARGET_AVX2 static count_t
count_pixmap_avx2(const image &img, const unsigned char *rows, size_t nrows,
    bool gray_only, count_t *const sub[ways])
{
	return count_pixmap_w<4>(img, rows, nrows, gray_only, sub);
}
#endif

static count_t
count_pixmap(const image &img, const unsigned char *rows, size_t nrows,
    bool gray_only, count_t *const sub[ways])
{
	switch (pm_vectors()) {
#if defined(PM_X86_VECTORS)
	case PM_VECTORS_AVX512:
		return count_pixmap_avx512(img, rows, nrows, gray_only, sub);
	case PM_VECTORS_AVX2:
		return count_pixmap_avx2(img, rows, nrows, gray_only, sub);
#endif
	default:
		return count_pixmap_w<2>(img, rows, nrows, gray_only, sub);
	}
}

/* Graymaps: every sample is its own level. */
template <bool Wide>
static void
count_samples(const unsigned char *p, size_t n, count_t *const sub[ways])
{
	size_t i = 0;
	for (; i + ways <= n; i += ways)
		for (int k = 0; k < ways; k++)
			sub[k][pnm_sample_at<Wide>(p, i + k)]++;
	for (; i < n; i++)
		sub[0][pnm_sample_at<Wide>(p, i)]++;
}

/* Bitmaps: a set bit is a black pixel, level 0; the padding bits of the
 * raster are clear. */
static void
count_bits(const image &img, const unsigned char *p, size_t nrows,
    count_t *hist)
{
	size_t bytes = img.stride * nrows;
	count_t black = 0;
	size_t i = 0;
	for (; i + 8 <= bytes; i += 8) {
		uint64_t w;
		memcpy(&w, p + i, 8);
		black += (count_t)__builtin_popcountll(w);
	}
	for (; i < bytes; i++)
		black += (count_t)__builtin_popcount(p[i]);
	hist[0] += black;
	hist[1] += (count_t)img.cols * (count_t)nrows - black;
}

tally
tally_new(const image &img)
{
	/* The levels index the histogram unchecked (see pixel_level()). */
	assert(pixel_level(img.maxval, img.maxval, img.maxval) <= img.maxval);
	tally t = {};
	t.img = &img;
	/* With many levels the same level seldom comes twice in a row, and
	 * four tables would only crowd the cache: they are then the
	 * histogram itself. */
	t.tables = img.maxval > 4095 || pnm_format_type(img.format) ==
		PBM_FORMAT ? 0 : ways;
	/* Taken before the first block, and given up when there is not
	 * enough: a worker must never end the run. */
	count_t *tables[1 + ways] = {};
	for (int k = 0; k <= t.tables; k++) {
		tables[k] = static_cast<count_t *>(
		    pnm_alloc_zeroed((size_t)img.maxval + 1, sizeof(count_t)));
		if (tables[k] == nullptr) {
			for (int m = 0; m < k; m++)
				free(tables[m]);
			return tally();
		}
	}
	t.hist = tables[0];
	for (int k = 0; k < ways; k++)
		t.sub[k] = k < t.tables ? tables[k + 1] : t.hist;
	return t;
}

void
tally_rows(tally &t, const unsigned char *rows, size_t nrows, bool gray_only)
{
	const image &img = *t.img;
	switch (pnm_format_type(img.format)) {
	case PBM_FORMAT:
		count_bits(img, rows, nrows, t.hist);
		t.counted += (count_t)img.cols * (count_t)nrows;
		break;
	case PPM_FORMAT:
		t.counted += count_pixmap(img, rows, nrows, gray_only, t.sub);
		break;
	default: {
		size_t n = (size_t)img.cols * nrows;
		if (pnm_wide(img.maxval))
			count_samples<true>(rows, n, t.sub);
		else
			count_samples<false>(rows, n, t.sub);
		t.counted += n;
		break;
	}
	}
}

count_t
tally_add(tally &t, count_t *hist)
{
	for (int k = 0; k < t.tables; k++) {
		for (sample v = 0; v <= t.img->maxval; v++)
			t.hist[v] += t.sub[k][v];
		free(t.sub[k]);
	}
	for (sample v = 0; v <= t.img->maxval; v++)
		hist[v] += t.hist[v];
	free(t.hist);
	count_t counted = t.counted;
	t = tally();
	return counted;
}

count_t
histogram_count(const image &img, bool gray_only, count_t *hist)
{
	tally t = tally_new(img);
	if (t.hist == nullptr)
		pm_out_of_memory(((uint64_t)img.maxval + 1) * sizeof(count_t));
	tally_rows(t, img.raster, (size_t)img.rows, gray_only);
	return tally_add(t, hist);
}
