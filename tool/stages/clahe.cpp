/*
 * Contrast-limited adaptive equalisation, the counts and the maps: the
 * grid of tiles, each tile's pixels counted, its counts clipped, and its
 * map built by the whole image's procedure; and the strength, which
 * blends a map with the identity.  The remapping through the maps is in
 * clahe_remap.cpp.
 */
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "clahe.h"

/* Tile i of n over a length: the boundaries floor(i * length / n). */
static void
cut(uint32_t *at, uint32_t n, int length)
{
	for (uint32_t i = 0; i <= n; i++)
		at[i] = (uint32_t)((uint64_t)i * (uint64_t)length / n);
}

bool
clahe_grid_for(clahe_grid &g, int width, int height, uint32_t cols,
    uint32_t rows)
{
	/* An image of fewer columns (or rows) than tiles asked for takes a
	 * tile for each column (or row). */
	if ((uint32_t)width < cols)
		cols = width > 0 ? (uint32_t)width : 1;
	if ((uint32_t)height < rows)
		rows = height > 0 ? (uint32_t)height : 1;
	if (g.x != nullptr && g.cols == cols && g.rows == rows &&
	    g.width == width && g.height == height)
		return true;
	clahe_grid_free(g);
	g.x = static_cast<uint32_t *>(malloc((cols + 1) * sizeof(uint32_t)));
	g.y = static_cast<uint32_t *>(malloc((rows + 1) * sizeof(uint32_t)));
	if (g.x == nullptr || g.y == nullptr) {
		clahe_grid_free(g);
		return false;
	}
	g.cols = cols;
	g.rows = rows;
	g.width = width;
	g.height = height;
	cut(g.x, cols, width);
	cut(g.y, rows, height);
	return true;
}

void
clahe_grid_free(clahe_grid &g)
{
	free(g.x);
	free(g.y);
	g = clahe_grid();
}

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
			hist[1 - (p[x >> 3] >> (7 - (x & 7)) & 1)]++;
		return to - from;
	}
	for (uint32_t x = from; x < to; x++) {
		size_t i = depth * x;
		if (img.alpha && pnm_sample_at<Wide>(p, i + depth - 1) == 0)
			continue;
		sample level = pnm_sample_at<Wide>(p, i);
		if (img.type == PPM_FORMAT) {
			sample g = pnm_sample_at<Wide>(p, i + 1),
			       b = pnm_sample_at<Wide>(p, i + 2);
			if (gray_only && !neutral(level, g, b))
				continue;
			level = pixel_level(level, g, b);
		}
		hist[level]++;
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
clahe_count_rows(const clahe_grid &g, const pnm_header &img,
    const unsigned char *rows, uint64_t first, size_t nrows, bool gray_only,
    clahe_counts &c, uint32_t base)
{
	const bool wide = pnm_wide(img.maxval);
	uint32_t j = tile_of(g.y, g.rows, first, 0);
	for (size_t r = 0; r < nrows; r++) {
		j = tile_of(g.y, g.rows, first + r, j);
		const unsigned char *p = rows + r * img.stride;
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
count_ways(const pnm_header &img, const unsigned char *p,
    const unsigned char *levels, uint32_t from, uint32_t to, bool gray_only,
    uint32_t *c)
{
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
			c[1 - (p[x >> 3] >> (7 - (x & 7)) & 1)]++;
		return to - from;
	}
	count_t counted = 0;
	for (uint32_t x = from; x < to; x++) {
		const unsigned char *s = p + depth * x;
		if (img.alpha && s[depth - 1] == 0)
			continue;
		sample level = s[0];
		if (colour) {
			if (gray_only && !neutral(s[0], s[1], s[2]))
				continue;
			level = levels[x];
		}
		c[(counted++ % clahe_ways) * 256 + level]++;
	}
	return counted;
}

void
clahe_part_count(clahe_part &p, const clahe_grid &g, const pnm_header &img,
    const unsigned char *rows, uint64_t first, size_t nrows, bool gray_only)
{
	p.first = tile_at(g.y, g.rows, first);
	uint32_t j = p.first;
	for (size_t r = 0; r < nrows; r++) {
		j = tile_of(g.y, g.rows, first + r, j);
		const unsigned char *row = rows + r * img.stride;
		if (img.type == PPM_FORMAT)
			clahe_levels(row, (size_t)img.cols, img.depth, p.levels);
		for (uint32_t i = 0; i < g.cols; i++) {
			size_t t = (size_t)(j - p.first) * g.cols + i;
			p.counted[t] += count_ways(img, row, p.levels, g.x[i],
			    g.x[i + 1], gray_only, p.count + t * clahe_ways * 256);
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

/* The products of counts below need 128 bits. */
__extension__ typedef unsigned __int128 wide_count;

void
clahe_clip(count_t *count, count_t counted, sample maxval, double clip)
{
	if (clip <= 0)
		return;
	/* Bins 0..top: the level as one of at most 8 bits. */
	const sample top = maxval < 255 ? maxval : 255;
	const double limit = clip * (double)counted / (double)(top + 1);
	count_t excess = 0;
	sample l = 0;
	for (sample bin = 0; bin <= top; bin++) {
		sample from = l;
		count_t total = 0;
		for (; l <= maxval && (uint64_t)l * top / maxval == bin; l++)
			total += count[l];
		/* The limit is compared as a double: it may exceed what a
		 * counter holds, and then nothing is cut. */
		if (limit >= (double)total)
			continue;
		/* The bin keeps the limit whole, shared out by its running
		 * sum: a level keeps the share of the sum after it less
		 * that of the sum before it. */
		count_t keep = (count_t)limit, before = 0, sum = 0;
		for (sample v = from; v < l; v++) {
			sum += count[v];
			count_t after = (count_t)((wide_count)sum * keep / total);
			excess += count[v] - (after - before);
			count[v] = after - before;
			before = after;
		}
	}
	uint64_t n = (uint64_t)maxval + 1;
	count_t each = excess / n, rest = excess % n;
	if (each != 0)
		for (sample v = 0; v <= maxval; v++)
			count[v] += each;
	for (uint64_t k = 0; k < rest; k++)
		count[k * n / rest]++;
}

/*
 * With strength 1 the blend is the map itself: N - v and v + (N - v) are
 * whole numbers well within a double's, so exact, and trunc(N + 0.5) is
 * N.  The sum lies between v and N, both within 0..maxval.
 */
void
lummap_strength(gray *entry, sample maxval, double strength)
{
	if (strength == 1)
		return;
	for (sample v = 0; v <= maxval; v++) {
		double d = (double)entry[v] - (double)v;
		double s = (double)v + strength * d;
		uint64_t n = (uint64_t)(s + 0.5);
		entry[v] = n > maxval ? maxval : (gray)n;
	}
}

/*
 * Across, a pixel lies between the centres of two tiles, or beyond the
 * first or the last; the centres are taken doubled, as whole numbers: a
 * tile of columns a..b - 1 has its centre at (a + b - 1) / 2.  Column x
 * takes the tile whose doubled centre c is the last at most 2x, with the
 * weight (2x - c) / (c' - c) of the next, whose doubled centre is c'; a
 * column before the first centre or from the last on takes that tile
 * alone, with weight 0.  The same holds down (clahe_row_at()).
 */
void
clahe_weights(const uint32_t *at, uint32_t n, uint64_t pos, uint32_t *left,
    double *weight)
{
	uint64_t t = 2 * pos;
	uint64_t first = (uint64_t)at[0] + at[1] - 1;
	uint64_t last = (uint64_t)at[n - 1] + at[n] - 1;
	if (n == 1 || t <= first || t >= last) {
		*left = n == 1 || t <= first ? 0 : n - 1;
		*weight = 0;
		return;
	}
	/* The tiles are of nearly even size: start from the estimate. */
	uint32_t j = (uint32_t)(pos * n / at[n]);
	j = j > n - 2 ? n - 2 : j;
	while (j > 0 && (uint64_t)at[j] + at[j + 1] - 1 > t)
		j--;
	while ((uint64_t)at[j + 1] + at[j + 2] - 1 <= t)
		j++;
	uint64_t c = (uint64_t)at[j] + at[j + 1] - 1;
	uint64_t c2 = (uint64_t)at[j + 1] + at[j + 2] - 1;
	*left = j;
	*weight = (double)(t - c) / (double)(c2 - c);
}

/*
 * The colour procedure's tables, as colour_tables_new() makes them: a
 * pixel whose largest sample is a has value a / maxval, which looks up
 * the level trunc(maxval * (a / maxval) + 0.5); a new level N gives the
 * largest channel trunc(maxval * (N / maxval)).
 */
bool
clahe_colour_tables(clahe_maps &m, sample maxval)
{
	size_t levels = (size_t)maxval + 1;
	m.maxval = maxval;
	m.index = static_cast<uint32_t *>(pnm_alloc_zeroed(levels,
	    sizeof(uint32_t)));
	m.top = static_cast<uint32_t *>(pnm_alloc_zeroed(levels,
	    sizeof(uint32_t)));
	if (!pnm_wide(maxval))
		m.quotient = static_cast<uint16_t *>(pnm_alloc_zeroed(2 * 256 *
		    256, sizeof(uint16_t)));
	if (m.index == nullptr || m.top == nullptr ||
	    (!pnm_wide(maxval) && m.quotient == nullptr))
		return false;
	double mm = maxval;
	m.index_same = true;
	for (sample k = 0; k <= maxval; k++) {
		uint64_t index = (uint64_t)(mm * (k / mm) + 0.5);
		m.index[k] = index > maxval ? maxval : (uint32_t)index;
		m.index_same = m.index_same && m.index[k] == k;
		m.top[k] = (uint32_t)(mm * (k / mm));
	}
	/* With a = 0 every sample is the largest, and K is not used. */
	if (m.quotient != nullptr)
		for (uint64_t a = 0; a <= maxval; a++)
			for (uint64_t n = 0; n <= maxval; n++) {
				uint32_t k = a == 0 ? 0
				    : (uint32_t)(((n << 16) + a - 1) / a);
				uint16_t *e = m.quotient + 2 * (a * 256 + n);
				e[0] = (uint16_t)(k & 0xffff);
				e[1] = (uint16_t)((k >> 16) | m.top[n] << 8);
			}
	return true;
}

bool
clahe_maps_ready(clahe_maps &m, const clahe_grid &g, sample maxval,
    uint64_t *bytes)
{
	size_t levels = (size_t)maxval + 1, tiles = (size_t)g.cols * g.rows;
	size_t n;
	*bytes = UINT64_MAX;
	if (!pnm_mul_size(tiles, levels, &n))
		return false;
	*bytes = (uint64_t)n * sizeof(sample16) + (uint64_t)g.width * 12 +
	    (uint64_t)levels * 20 + 256 * 256 * 4;
	clahe_maps_free(m);
	if (!clahe_colour_tables(m, maxval))
		return false;
	m.entry = static_cast<sample16 *>(pnm_alloc_zeroed(n, sizeof(sample16)));
	m.left = static_cast<uint32_t *>(pnm_alloc_zeroed((size_t)g.width + 1,
	    sizeof(uint32_t)));
	m.weight = static_cast<double *>(pnm_alloc_zeroed((size_t)g.width + 1,
	    sizeof(double)));
	m.run = static_cast<uint32_t *>(pnm_alloc_zeroed((size_t)g.cols + 1,
	    sizeof(uint32_t)));
	/* A histogram and a map of the maps' own, for one tile at a time,
	 * taken now: the maps of a tile row are made during the count. */
	m.hist.maxval = maxval;
	m.hist.count = static_cast<count_t *>(pnm_alloc_zeroed(levels,
	    sizeof(count_t)));
	m.map.entry = static_cast<gray *>(pnm_alloc_zeroed(levels,
	    sizeof(gray)));
	m.map.levels = levels;
	if (!clahe_grid_for(m.grid, g.width, g.height, g.cols, g.rows) ||
	    m.entry == nullptr || m.left == nullptr || m.weight == nullptr ||
	    m.run == nullptr ||
	    m.hist.count == nullptr || m.map.entry == nullptr) {
		clahe_maps_free(m);
		return false;
	}
	m.maxval = maxval;
	m.levels = levels;
	/* A column's left tile never decreases across the row. */
	uint32_t i = 0;
	for (int x = 0; x < g.width; x++) {
		clahe_weights(g.x, g.cols, (uint64_t)x, &m.left[x],
		    &m.weight[x]);
		while (i <= m.left[x])
			m.run[i++] = (uint32_t)x;
	}
	while (i <= g.cols)
		m.run[i++] = (uint32_t)g.width;
	return true;
}

void
clahe_maps_tiles(clahe_maps &m, const clahe_counts &c, size_t first,
    double clip, double strength)
{
	const sample maxval = m.maxval;
	histogram &h = m.hist;
	lummap &map = m.map;
	for (size_t t = 0; t < c.tiles; t++) {
		memcpy(h.count, c.count + t * c.levels,
		    m.levels * sizeof(count_t));
		clahe_clip(h.count, c.counted[t], maxval, clip);
		lummap_build(map, h, c.counted[t], maxval);
		lummap_strength(map.entry, maxval, strength);
		sample16 *e = m.entry + (first + t) * m.levels;
		for (size_t v = 0; v < m.levels; v++)
			e[v] = (sample16)map.entry[v];
	}
}

void
clahe_maps_free(clahe_maps &m)
{
	clahe_grid_free(m.grid);
	free(m.entry);
	free(m.left);
	free(m.run);
	free(m.weight);
	free(m.index);
	free(m.top);
	free(m.hist.count);
	lummap_free(m.map);
	free(m.quotient);
	m = clahe_maps();
}
