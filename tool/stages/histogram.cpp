/*
 * The luminosity histogram: how many pixels lie on each level, counted
 * on the raster as the file stores it.
 *
 * Neighbouring pixels often share a level, and a counter bumped twice in
 * a row waits for its own store; so pixels are counted into four
 * histograms in turn (when there are few levels) and the four are added
 * up at the end.
 */
#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>

#include "stages.h"

enum { ways = tally_ways };

/* Graymaps of 16-bit samples: every sample is its own level. */
static void
count_words(const unsigned char *p, size_t n, count_t *const sub[ways])
{
	size_t i = 0;
	for (; i + ways <= n; i += ways)
		for (int k = 0; k < ways; k++)
			sub[k][pnm_sample_at<true>(p, i + k)]++;
	for (; i < n; i++)
		sub[0][pnm_sample_at<true>(p, i)]++;
}

/*
 * Graymaps of bytes: eight samples a load, each taken out by a shift and
 * counted into a table of its own, of 32-bit counters (eight take the
 * cache that two of the tally's would), on the stack, added to the
 * histogram at the end and often enough that none wraps.
 */
static void
count_bytes(const unsigned char *p, size_t n, sample maxval, count_t *hist)
{
	uint32_t c[8][256];
	while (n > 0) {
		size_t m = std::min(n, (size_t)1 << 30);
		memset(c, 0, sizeof c);
		size_t i = 0;
		for (; i + 8 <= m; i += 8) {
			uint64_t w;
			memcpy(&w, p + i, 8);
			for (int k = 0; k < 8; k++)
				c[k][w >> 8 * k & 0xff]++;
		}
		for (; i < m; i++)
			c[0][p[i]]++;
		for (sample v = 0; v <= maxval; v++)
			for (int k = 0; k < 8; k++)
				hist[v] += c[k][v];
		p += m;
		n -= m;
	}
}

/*
 * Gray pixels with an opacity after each: a pixel is counted, without a
 * branch, by adding whether its opacity is not 0.
 */
template <bool Wide>
static count_t
count_visible(const unsigned char *p, size_t n, count_t *const sub[ways])
{
	count_t counted = 0;
	size_t i = 0;
	for (; i + ways <= n; i += ways) {
		for (int k = 0; k < ways; k++) {
			count_t seen = pnm_sample_at<Wide>(p, 2 * (i + k) + 1) != 0;
			sub[k][pnm_sample_at<Wide>(p, 2 * (i + k))] += seen;
			counted += seen;
		}
	}
	for (; i < n; i++) {
		count_t seen = pnm_sample_at<Wide>(p, 2 * i + 1) != 0;
		sub[0][pnm_sample_at<Wide>(p, 2 * i)] += seen;
		counted += seen;
	}
	return counted;
}

/* Bitmaps: a set bit is a black pixel, level 0; the padding bits of the
 * raster are clear. */
static void
count_bits(const pnm_header &img, const unsigned char *p, size_t nrows,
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

/*
 * The levels of a histogram with many of them are listed while few are
 * occupied.  A histogram of few levels lists none: walking them all costs
 * no more.
 */
static bool
listed(const histogram &h)
{
	return h.levels != nullptr && !h.many;
}

/* Level l, whose counter is about to leave 0, among the occupied ones. */
static inline void
occupy(histogram &h, uint32_t l)
{
	if (!listed(h))
		return;
	if (h.nlevels == histogram_few)
		h.many = true;
	else
		h.levels[h.nlevels++] = l;
}

histogram
histogram_new(sample maxval)
{
	histogram h;
	h.maxval = maxval;
	h.count = static_cast<count_t *>(
	    pnm_alloc_zeroed((size_t)maxval + 1, sizeof(count_t)));
	if (h.count == nullptr || (size_t)maxval + 1 <= histogram_few)
		return h;
	h.levels = static_cast<uint32_t *>(malloc(histogram_few *
	    sizeof(uint32_t)));
	if (h.levels == nullptr) {
		histogram_free(h);
		return h;
	}
	h.many = false;
	return h;
}

void
histogram_free(histogram &h)
{
	free(h.count);
	free(h.levels);
	h = histogram();
}

void
histogram_clear(histogram &h)
{
	if (listed(h)) {
		for (uint32_t i = 0; i < h.nlevels; i++)
			h.count[h.levels[i]] = 0;
	} else {
		memset(h.count, 0, ((size_t)h.maxval + 1) * sizeof(count_t));
	}
	h.nlevels = 0;
	h.many = h.levels == nullptr;
}

void
histogram_add(histogram &to, const histogram &from)
{
	if (!listed(from)) {
		for (sample v = 0; v <= from.maxval; v++)
			to.count[v] += from.count[v];
		to.many = true;
		return;
	}
	for (uint32_t i = 0; i < from.nlevels; i++) {
		uint32_t l = from.levels[i];
		if (to.count[l] == 0 && from.count[l] != 0)
			occupy(to, l);
		to.count[l] += from.count[l];
	}
}

void
histogram_put(histogram &h, sample l, count_t n)
{
	if (h.count[l] == 0 && n != 0)
		occupy(h, l);
	h.count[l] += n;
}

/*
 * Taking off a histogram of occupied levels listed leaves those whose
 * counters came to 0 listed: they are dropped.  Taking off one of many
 * walks every level, and lists the occupied ones that are left when they
 * are few, so that a stream's images of few pixels that follow one of many
 * are spared the walks again once it has left the sum.
 */
void
histogram_sub(histogram &to, const histogram &from)
{
	if (listed(from)) {
		for (uint32_t i = 0; i < from.nlevels; i++)
			to.count[from.levels[i]] -= from.count[from.levels[i]];
	} else {
		uint32_t n = 0;
		bool few = to.levels != nullptr;
		for (sample v = 0; v <= to.maxval; v++) {
			to.count[v] -= from.count[v];
			if (few && to.count[v] != 0) {
				if (n == histogram_few)
					few = false;
				else
					to.levels[n++] = v;
			}
		}
		to.many = !few;
		to.nlevels = few ? n : 0;
		return;
	}
	if (!listed(to))
		return;
	uint32_t n = 0;
	for (uint32_t i = 0; i < to.nlevels; i++)
		if (to.count[to.levels[i]] != 0)
			to.levels[n++] = to.levels[i];
	to.nlevels = n;
}

/*
 * Counts the n pixels at p one at a time, listing the levels they occupy:
 * a few pixels of many levels.  Each pixel's level and whether it is
 * counted are those of the other counts.
 */
static count_t
count_listed(const pnm_header &img, const unsigned char *p, size_t n,
    bool gray_only, histogram &h)
{
	const size_t depth = (size_t)img.depth;
	count_t counted = 0;
	for (size_t i = 0; i < n; i++) {
		sample s[4];
		for (size_t k = 0; k < depth; k++)
			s[k] = pnm_sample_at<true>(p, depth * i + k);
		if (!pixel_counts(img, s, gray_only))
			continue;
		sample level = counted_level(img, s);
		if (h.count[level]++ == 0)
			occupy(h, level);
		counted++;
	}
	return counted;
}

bool
tally_ready(tally &t, const pnm_header &img)
{
	/* The levels index the histogram unchecked (see pixel_level()). */
	assert(pixel_level(img.maxval, img.maxval, img.maxval) <= img.maxval);
	/* With many levels the same level seldom comes twice in a row, and
	 * four tables would only crowd the cache: they are then the
	 * histogram itself.  Bitmaps have no use for them, nor have images of
	 * bytes, which keep their own. */
	int tables = img.maxval > 4095 || !pnm_wide(img.maxval) ||
		img.type == PBM_FORMAT ? 0 : ways;
	t.img = &img;
	t.counted = 0;
	/* The memory of the last image, all 0 again, serves one of as many
	 * levels. */
	if (t.hist.count != nullptr && t.hist.maxval == img.maxval &&
	    t.tables == tables)
		return true;
	tally_free(t);
	t.img = &img;
	/* Taken before the first block, and given up when there is not
	 * enough: a worker must never end the run. */
	t.hist = histogram_new(img.maxval);
	if (t.hist.count == nullptr)
		return false;
	for (int k = 0; k < ways; k++) {
		t.sub[k] = t.hist.count;
		if (k < tables) {
			t.sub[k] = static_cast<count_t *>(pnm_alloc_zeroed(
			    (size_t)img.maxval + 1, sizeof(count_t)));
			t.tables = k + 1;
			if (t.sub[k] == nullptr) {
				tally_free(t);
				return false;
			}
		}
	}
	return true;
}

void
tally_free(tally &t)
{
	for (int k = 0; k < t.tables; k++)
		free(t.sub[k]);
	histogram_free(t.hist);
	t = tally();
}

void
tally_rows(tally &t, const unsigned char *rows, size_t nrows, bool gray_only)
{
	const pnm_header &img = *t.img;
	size_t n = (size_t)img.cols * nrows;
	/* Rows of samples have no padding: they are one run of pixels. */
	assert(img.packed || img.stride ==
	    (size_t)img.cols * (size_t)img.depth * pnm_sample_bytes(img.maxval));
	/* A few pixels are counted with their levels listed, while the
	 * list has room for every one of them. */
	if (listed(t.hist)) {
		if (t.hist.nlevels + n <= histogram_few) {
			t.counted += count_listed(img, rows, n, gray_only, t.hist);
			return;
		}
		t.hist.many = true;
	}
	if (img.packed) {
		count_bits(img, rows, nrows, t.hist.count);
		t.counted += n;
	} else if (img.type == PPM_FORMAT) {
		t.counted += tally_pixmap(rows, n, img.maxval, gray_only,
		    img.alpha, t.sub);
	} else if (img.alpha) {
		t.counted += pnm_wide(img.maxval)
		    ? count_visible<true>(rows, n, t.sub)
		    : count_visible<false>(rows, n, t.sub);
	} else {
		if (pnm_wide(img.maxval))
			count_words(rows, n, t.sub);
		else
			count_bytes(rows, n, img.maxval, t.hist.count);
		t.counted += n;
	}
}

count_t
tally_add(tally &t, histogram &hist)
{
	/* Tables of their own are used only with levels not listed. */
	if (!listed(t.hist)) {
		for (int k = 0; k < t.tables; k++) {
			for (sample v = 0; v <= t.hist.maxval; v++)
				t.hist.count[v] += t.sub[k][v];
			memset(t.sub[k], 0, ((size_t)t.hist.maxval + 1) *
			    sizeof(count_t));
		}
	}
	histogram_add(hist, t.hist);
	histogram_clear(t.hist);
	count_t counted = t.counted;
	t.counted = 0;
	return counted;
}
