/*
 * Contrast-limited adaptive equalisation, the grid and the maps: the
 * tiles cut, each tile's counts clipped and its map built by the whole
 * image's procedure, the weights that blend the maps, and the colour
 * procedure's tables and integer form for a tile's new level.  The
 * counts are made in clahe_count.cpp, and the remapping through the maps
 * in clahe_remap.cpp.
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

/* Column x lies in the run of left tile i: it takes weight 0 before the
 * first tile's centre and from the last tile's on, and otherwise its
 * place between the centres of tile i and the next, as clahe_weights()
 * gives it. */
double
clahe_weight(const clahe_maps &m, uint32_t i, uint64_t x)
{
	const uint32_t *at = m.grid.x, n = m.grid.cols;
	uint64_t t = 2 * x;
	if (n == 1 || i == n - 1 || t <= (uint64_t)at[0] + at[1] - 1)
		return 0;
	uint64_t c = (uint64_t)at[i] + at[i + 1] - 1;
	uint64_t c2 = (uint64_t)at[i + 1] + at[i + 2] - 1;
	return (double)(t - c) / (double)(c2 - c);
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
	if (m.quotient != nullptr)
		for (uint64_t a = 0; a <= maxval; a++)
			for (uint64_t n = 0; n <= maxval; n++)
				colour_narrow_entry(m.quotient +
				    2 * (a * 256 + n), colour_k(n, a, 16),
				    m.top[n]);
	return true;
}

/* Whether the maps were made ready for this grid and maxval already. */
static bool
same_maps(const clahe_maps &m, const clahe_grid &g, sample maxval)
{
	return m.entry != nullptr && m.maxval == maxval &&
	    m.grid.cols == g.cols && m.grid.rows == g.rows &&
	    m.grid.width == g.width && m.grid.height == g.height;
}

/* The maps' memory for the grid and maxval, where each tile's columns
 * begin, and the columns' weights where they are kept. */
static bool
maps_new(clahe_maps &m, const clahe_grid &g, sample maxval, size_t n)
{
	size_t levels = (size_t)maxval + 1;
	const bool kept = g.width <= clahe_kept_weights;
	clahe_maps_free(m);
	m.entry = static_cast<sample16 *>(pnm_alloc_zeroed(n, sizeof(sample16)));
	if (kept)
		m.weight = static_cast<double *>(pnm_alloc_zeroed(
		    (size_t)g.width + 1, sizeof(double)));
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
	    m.entry == nullptr || (kept && m.weight == nullptr) ||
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
		uint32_t left;
		double w;
		clahe_weights(g.x, g.cols, (uint64_t)x, &left, &w);
		if (kept)
			m.weight[x] = w;
		while (i <= left)
			m.run[i++] = (uint32_t)x;
	}
	while (i <= g.cols)
		m.run[i++] = (uint32_t)g.width;
	return true;
}

/*
 * The maps of a stream's images of one size and maxval keep their memory
 * and weights from image to image, and the colour procedure's tables are
 * made only where the maps are to remap a colour image, once: a stream of
 * small images costs no table of every level for each.
 */
bool
clahe_maps_ready(clahe_maps &m, const clahe_grid &g, sample maxval,
    bool colour, uint64_t *bytes)
{
	size_t levels = (size_t)maxval + 1, tiles = (size_t)g.cols * g.rows;
	size_t n;
	*bytes = UINT64_MAX;
	if (!pnm_mul_size(tiles, levels, &n))
		return false;
	uint64_t weights = g.width <= clahe_kept_weights ? (uint64_t)g.width : 0;
	*bytes = (uint64_t)n * sizeof(sample16) + weights * sizeof(double) +
	    (uint64_t)levels * 20 + 256 * 256 * 4;
	if (!same_maps(m, g, maxval) && !maps_new(m, g, maxval, n))
		return false;
	if (colour && m.index == nullptr &&
	    !clahe_colour_tables(m, maxval)) {
		clahe_maps_free(m);
		return false;
	}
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
	free(m.run);
	free(m.weight);
	free(m.index);
	free(m.top);
	free(m.hist.count);
	lummap_free(m.map);
	free(m.quotient);
	m = clahe_maps();
}

void
clahe_colour_plain(sample *s, sample maxval, sample n)
{
	pixel p = colour_procedure(pixel{s[0], s[1], s[2]}, maxval,
	    [&](double) { return n; });
	s[0] = p.r;
	s[1] = p.g;
	s[2] = p.b;
}

void
clahe_colour(sample *s, const clahe_maps &m, sample n)
{
	sample a = std::max(s[0], std::max(s[1], s[2]));
	if (pnm_wide(m.maxval))
		clahe_colour_integer<true>(s, m, a, n);
	else
		clahe_colour_integer<false>(s, m, a, n);
}
