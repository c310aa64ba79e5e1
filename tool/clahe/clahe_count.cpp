/*
 * Contrast-limited adaptive equalisation, the counts: each tile's pixels
 * counted by the whole image's rules, by the calling thread into the
 * tiles' own counts, or by a worker into a part of its block's that is
 * added to them in the order of the blocks.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clahe.h"

bool
clahe_counts_ready(clahe_counts &c, size_t tiles, sample maxval,
    uint64_t *bytes)
{
	size_t levels = (size_t)maxval + 1;
	if (c.count != nullptr && c.tiles == tiles && c.levels == levels) {
		clahe_counts_clear(c);
		return true;
	}
	clahe_counts_free(c);
	size_t n;
	*bytes = UINT64_MAX;
	if (!pnm_mul_size(tiles, levels, &n))
		return false;
	*bytes = (uint64_t)n * sizeof(count_t);
	c.count = static_cast<count_t *>(pnm_alloc_zeroed(n, sizeof(count_t)));
	c.counted = static_cast<count_t *>(pnm_alloc_zeroed(tiles,
	    sizeof(count_t)));
	if (c.count == nullptr || c.counted == nullptr) {
		clahe_counts_free(c);
		return false;
	}
	c.tiles = tiles;
	c.levels = levels;
	return true;
}

void
clahe_counts_free(clahe_counts &c)
{
	free(c.count);
	free(c.counted);
	c = clahe_counts();
}

void
clahe_counts_clear(clahe_counts &c)
{
	memset(c.count, 0, c.tiles * c.levels * sizeof(count_t));
	memset(c.counted, 0, c.tiles * sizeof(count_t));
}

void
clahe_counts_add(clahe_counts &to, const clahe_counts &from)
{
	for (size_t i = 0; i < to.tiles * to.levels; i++)
		to.count[i] += from.count[i];
	for (size_t t = 0; t < to.tiles; t++)
		to.counted[t] += from.counted[t];
}

void
clahe_counts_sub(clahe_counts &to, const clahe_counts &from)
{
	for (size_t i = 0; i < to.tiles * to.levels; i++)
		to.count[i] -= from.count[i];
	for (size_t t = 0; t < to.tiles; t++)
		to.counted[t] -= from.counted[t];
}

/*
 * The pixels of one row from column `from` up to `to` (not included)
 * into one tile's counts, by the rules of tally_rows(): a bitmap's bit
 * (set for black, level 0), a colour pixel's luminosity level (with
 * `gray_only` neutral pixels only), a sample otherwise; a pixel whose
 * opacity is 0 is not counted.
 */
template <bool Wide>
static count_t
count_segment(const pnm_header &img, const unsigned char *p, uint32_t from,
    uint32_t to, bool gray_only, count_t *hist)
{
	const size_t depth = (size_t)img.depth;
	count_t counted = 0;
	if (!img.alpha && img.type != PPM_FORMAT && !img.packed) {
		/* Samples alone, every one counted. */
		for (uint32_t x = from; x < to; x++)
			hist[pnm_sample_at<Wide>(p, x)]++;
		return to - from;
	}
	if (img.packed) {
		for (uint32_t x = from; x < to; x++)
			hist[bit_level(p, x)]++;
		return to - from;
	}
	for (uint32_t x = from; x < to; x++) {
		sample s[4];
		for (size_t k = 0; k < depth; k++)
			s[k] = pnm_sample_at<Wide>(p, depth * x + k);
		if (!pixel_counts(img, s, gray_only))
			continue;
		hist[counted_level(img, s)]++;
		counted++;
	}
	return counted;
}

/* The tile row that row y lies in, from tile row j on. */
static uint32_t
tile_of(const uint32_t *at, uint32_t n, uint64_t y, uint32_t j)
{
	while (j + 1 < n && y >= at[j + 1])
		j++;
	return j;
}

void
clahe_count_rows(const clahe_grid &g, const clahe_block &b, clahe_counts &c,
    uint32_t base)
{
	const pnm_header &img = b.img;
	const bool wide = pnm_wide(img.maxval), gray_only = b.gray_only;
	uint32_t j = tile_of(g.y, g.rows, b.first, 0);
	for (size_t r = 0; r < b.nrows; r++) {
		j = tile_of(g.y, g.rows, b.first + r, j);
		const unsigned char *p = b.rows + r * img.stride;
		for (uint32_t i = 0; i < g.cols; i++) {
			size_t t = (size_t)(j - base) * g.cols + i;
			count_t *hist = c.count + t * c.levels;
			c.counted[t] += wide
			    ? count_segment<true>(img, p, g.x[i], g.x[i + 1],
				  gray_only, hist)
			    : count_segment<false>(img, p, g.x[i], g.x[i + 1],
				  gray_only, hist);
		}
	}
}

/* The tile that position y lies in, of the n cut at `at`: from the
 * estimate for tiles of even size. */
static uint32_t
tile_at(const uint32_t *at, uint32_t n, uint64_t y)
{
	uint32_t j = at[n] == 0 ? 0 : (uint32_t)(y * n / at[n]);
	j = j >= n ? n - 1 : j;
	while (j > 0 && y < at[j])
		j--;
	return tile_of(at, n, y, j);
}

bool
clahe_part_ready(clahe_part &p, const clahe_grid &g, size_t block_rows,
    size_t most)
{
	/* A block spans at most this many tile rows: the shortest tile
	 * row is floor(height / rows) rows. */
	uint64_t shortest = (uint64_t)g.height / g.rows;
	uint64_t span = shortest == 0 ? g.rows
	    : std::min<uint64_t>(g.rows, (block_rows + shortest - 1) /
		  shortest + 1);
	uint64_t tiles = span * g.cols;
	if (tiles > most / (clahe_ways * 256 * sizeof(uint32_t)))
		return false;
	clahe_part_free(p);
	p.count = static_cast<uint32_t *>(pnm_alloc_zeroed((size_t)tiles *
	    clahe_ways * 256, sizeof(uint32_t)));
	p.counted = static_cast<count_t *>(pnm_alloc_zeroed((size_t)tiles,
	    sizeof(count_t)));
	p.levels = static_cast<unsigned char *>(pnm_alloc_zeroed(
	    (size_t)g.width + 1, 1));
	if (p.count == nullptr || p.counted == nullptr || p.levels == nullptr) {
		clahe_part_free(p);
		return false;
	}
	p.cols = g.cols;
	p.rows = (uint32_t)span;
	return true;
}

void
clahe_part_free(clahe_part &p)
{
	free(p.count);
	free(p.counted);
	free(p.levels);
	p = clahe_part();
}

/*
 * count_segment()'s work for levels of a byte, the pixels counted into
 * the `ways` tables of c in turn; a colour pixel's level is levels[x].
 * Levels alone are counted four at a time, one into each.
 */
static count_t
count_ways(const clahe_block &b, const unsigned char *p,
    const unsigned char *levels, uint32_t from, uint32_t to, uint32_t *c)
{
	const pnm_header &img = b.img;
	const bool gray_only = b.gray_only;
	static_assert(clahe_ways == 4, "levels are counted four at a time");
	const size_t depth = (size_t)img.depth;
	const bool colour = img.type == PPM_FORMAT;
	if (!img.alpha && !img.packed && !(colour && gray_only)) {
		const unsigned char *l = colour ? levels : p;
		uint32_t x = from;
		for (; x + 4 <= to; x += 4) {
			c[l[x]]++;
			c[256 + l[x + 1]]++;
			c[512 + l[x + 2]]++;
			c[768 + l[x + 3]]++;
		}
		for (; x < to; x++)
			c[l[x]]++;
		return to - from;
	}
	if (img.packed) {
		for (uint32_t x = from; x < to; x++)
			c[bit_level(p, x)]++;
		return to - from;
	}
	/* A colour pixel's level was made in lanes, as counted_level()
	 * makes it. */
	count_t counted = 0;
	for (uint32_t x = from; x < to; x++) {
		sample s[4];
		for (size_t k = 0; k < depth; k++)
			s[k] = p[depth * x + k];
		if (!pixel_counts(img, s, gray_only))
			continue;
		sample level = colour ? levels[x] : s[0];
		c[(counted++ % clahe_ways) * 256 + level]++;
	}
	return counted;
}

void
clahe_part_count(clahe_part &p, const clahe_grid &g, const clahe_block &b)
{
	const pnm_header &img = b.img;
	p.first = tile_at(g.y, g.rows, b.first);
	uint32_t j = p.first;
	for (size_t r = 0; r < b.nrows; r++) {
		j = tile_of(g.y, g.rows, b.first + r, j);
		const unsigned char *row = b.rows + r * img.stride;
		if (img.type == PPM_FORMAT)
			clahe_levels(row, (size_t)img.cols, img.depth, p.levels);
		for (uint32_t i = 0; i < g.cols; i++) {
			size_t t = (size_t)(j - p.first) * g.cols + i;
			p.counted[t] += count_ways(b, row, p.levels, g.x[i],
			    g.x[i + 1], p.count + t * clahe_ways * 256);
		}
	}
	p.last = j;
}

void
clahe_part_add(clahe_counts &c, uint32_t base, clahe_part &p, uint32_t j)
{
	for (uint32_t i = 0; i < p.cols; i++) {
		size_t t = (size_t)(j - p.first) * p.cols + i;
		uint32_t *from = p.count + t * clahe_ways * 256;
		count_t *to = c.count + ((size_t)(j - base) * p.cols + i) *
		    c.levels;
		for (size_t v = 0; v < c.levels; v++)
			for (int k = 0; k < clahe_ways; k++)
				to[v] += from[k * 256 + v];
		memset(from, 0, clahe_ways * 256 * sizeof(uint32_t));
		c.counted[(size_t)(j - base) * p.cols + i] += p.counted[t];
		p.counted[t] = 0;
	}
}
