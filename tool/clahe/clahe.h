/*
 * equalize: contrast-limited adaptive equalisation, and the strength that
 * blends any map with the identity.  The image is cut into a grid of
 * tiles; each tile's pixels are counted by the rules of the whole image's
 * count, its counts clipped at a limit and the excess spread over every
 * level, and its map built by lummap_build(); a pixel's new level is then
 * interpolated between the maps of the four tiles whose centres are
 * nearest, and applied through the same colour procedure as a map entry.
 *
 * Every step in doubles is one IEEE operation, in the order written here
 * and in the manual: the bytes never depend on the processor, the vector
 * set or the number of threads.
 */
#ifndef TOOL_CLAHE_H
#define TOOL_CLAHE_H

#include <cstdint>

#include "stages.h"

/* The largest grid asked for, in each direction. */
enum { clahe_most_tiles = 4096 };

/*
 * A grid of tiles for one image size: `cols` tiles across and `rows` down
 * (those asked for, or the image's columns and rows where it has fewer),
 * tile i across taking the columns x[i] up to x[i + 1] - 1, with
 * x[i] = floor(i * width / cols), and likewise down.
 */
struct clahe_grid {
	uint32_t cols = 0, rows = 0;
	uint32_t *x = nullptr; /* cols + 1 boundaries */
	uint32_t *y = nullptr; /* rows + 1 boundaries */
	int width = 0, height = 0;
};

/* The tiles' counts, tile (i, j) (across, down) at (j * cols + i) *
 * levels, and the pixels each counted. */
struct clahe_counts {
	count_t *count = nullptr;
	count_t *counted = nullptr;
	size_t tiles = 0, levels = 0;
};

/*
 * A row is remapped a span of columns at a time, so that what a worker
 * keeps for it does not grow with the image's width.  The columns'
 * weights are made once an image where there are at most
 * clahe_kept_weights of them, and for each span of each row beyond.
 */
enum { clahe_span = 4096, clahe_kept_weights = 1 << 20 };

/*
 * The tiles' maps, in the same order, and what the interpolation needs of
 * the columns: where each tile's columns begin, and the columns' weights
 * (where kept).  And what the colour
 * procedure's integer form needs (see clahe_remap.cpp): for each largest
 * sample a, the level its value looks up; for each new level N, the new
 * largest sample; and for samples of a byte, with K = ceil(N * 2^16 / a),
 * the entry of colour_tables' narrow table for a and N at
 * 2 * (a * 256 + N): K's low 16 bits, then its high 8 bits plus 2^8 times
 * the new largest sample.
 */
struct clahe_maps {
	clahe_grid grid;
	sample maxval = 0;
	size_t levels = 0;
	sample16 *entry = nullptr;
	double *weight = nullptr; /* one a column, or null */
	/* The columns whose left tile is i: run[i] up to run[i + 1] - 1. */
	uint32_t *run = nullptr;
	uint32_t *index = nullptr;
	bool index_same = false; /* whether index[a] is a throughout */
	uint32_t *top = nullptr;
	uint16_t *quotient = nullptr; /* maxval up to 255 */
	/* For making a tile's map: every level walked, none listed. */
	histogram hist;
	lummap map;
};

/* The grid for an image of that size, keeping its memory when the size
 * is the same; false when memory ran out. */
bool clahe_grid_for(clahe_grid &g, int width, int height, uint32_t cols,
    uint32_t rows);
void clahe_grid_free(clahe_grid &g);

/* Counts for `tiles` tiles of maxval + 1 levels, all 0, keeping their
 * memory when it fits; false, with the bytes asked for, when memory ran
 * out. */
bool clahe_counts_ready(clahe_counts &c, size_t tiles, sample maxval,
    uint64_t *bytes);
void clahe_counts_free(clahe_counts &c);
void clahe_counts_clear(clahe_counts &c);
/* `from`'s counts added to `to`'s, or taken off (the same size). */
void clahe_counts_add(clahe_counts &to, const clahe_counts &from);
void clahe_counts_sub(clahe_counts &to, const clahe_counts &from);

/* A block of an image's rows, counted or remapped: `nrows` rows, the
 * first of them row `first`; with `gray_only`, a colour image's neutral
 * pixels alone (-gray). */
struct clahe_block {
	const pnm_header &img;
	const unsigned char *rows;
	uint64_t first;
	size_t nrows;
	bool gray_only;
};

/* Counts the block's rows into the tiles of the grid, by the whole
 * image's rules (pixel_level(), `gray_only`, opacity 0 not counted); the
 * counts hold the tiles from tile row `base` on. */
void clahe_count_rows(const clahe_grid &g, const clahe_block &b,
    clahe_counts &c, uint32_t base);

/*
 * A block's counts, made by a worker apart from the tiles' own and added
 * to them in the order of the blocks (clahe_part_add()), for levels of a
 * byte: for each tile of the tile rows that the block spans, `ways`
 * tables of 32-bit counters that its pixels are counted into in turn, so
 * that a counter bumped twice in a row seldom waits for its own store.
 * None wraps: a block holds fewer than 2^32 pixels (a megabyte of rows,
 * or one row).
 */
enum { clahe_ways = 4 };
struct clahe_part {
	uint32_t *count = nullptr; /* tile rows x cols x ways x 256 */
	count_t *counted = nullptr;
	unsigned char *levels = nullptr; /* a colour row's */
	uint32_t cols = 0, rows = 0; /* the room: tiles across, tile rows */
	uint32_t first = 0, last = 0; /* the tile rows counted into */
};
/* Room for the counts of a block of `block_rows` rows over the grid,
 * levels being of a byte, all 0; false when the room would be more than
 * `most` bytes, or when memory ran out. */
bool clahe_part_ready(clahe_part &p, const clahe_grid &g, size_t block_rows,
    size_t most);
void clahe_part_free(clahe_part &p);
/* clahe_count_rows() into the part, which must be empty. */
void clahe_part_count(clahe_part &p, const clahe_grid &g,
    const clahe_block &b);
/* Tile row j of the part added to the counts, which hold the tile rows
 * from `base` on, and taken off the part. */
void clahe_part_add(clahe_counts &c, uint32_t base, clahe_part &p,
    uint32_t j);

/*
 * A tile's counts clipped, with `clip` above 0.  The levels are taken in
 * bins as levels of at most 8 bits: with top = min(maxval, 255), level l
 * in bin floor(l * top / maxval), so that up to maxval 255 each level is
 * a bin of its own, and a picture's bins are the same at every depth.
 * The limit is trunc((clip * counted) / (top + 1)): clip times the mean
 * count of a bin.  A bin whose total T is above the limit L keeps L,
 * shared by its running sum: with S and S' the bin's counts summed up to
 * a level and up to and including it, the level keeps floor(S' * L / T)
 * - floor(S * L / T).  What is cut off is spread over every level: each takes the quotient of the excess by
 * maxval + 1, and the remainder r goes one each to the levels
 * floor(k * (maxval + 1) / r), k = 0 .. r - 1.
 */
void clahe_clip(count_t *count, count_t counted, sample maxval, double clip);

/*
 * The maps made ready for images of that maxval over the grid: all their
 * memory, the columns' weights, and with `colour` (when they are to remap
 * a colour image) the colour procedure's tables (false, with the bytes
 * asked for, when memory ran out); and the maps of the tiles from `first`
 * on, one for each tile that
 * `c` counts: each tile's counts clipped into the maps' own histogram,
 * the map built from them, blended by `strength`.
 */
bool clahe_maps_ready(clahe_maps &m, const clahe_grid &g, sample maxval,
    bool colour, uint64_t *bytes);
void clahe_maps_tiles(clahe_maps &m, const clahe_counts &c, size_t first,
    double clip, double strength);
void clahe_maps_free(clahe_maps &m);
/* A column's (or row's) left (or top) tile and the weight of the next,
 * over the n tiles cut at `at`. */
void clahe_weights(const uint32_t *at, uint32_t n, uint64_t pos,
    uint32_t *left, double *weight);

/* The weight of column x, whose left tile is i (clahe_weights()). */
double clahe_weight(const clahe_maps &m, uint32_t i, uint64_t x);

/*
 * What a worker keeps to remap rows: for images of bytes, the left and
 * right columns of tiles blended for the row at hand, a table of doubles
 * for each column of tiles; and for a span of columns their weights
 * where the maps keep none, and the pixels' levels and new levels.  Made
 * on the calling thread, before the pass.
 */
struct clahe_rowtables {
	double *blend = nullptr;  /* tiles across x 256 */
	double *pairs = nullptr;  /* tiles across x 256 x 2, after them */
	int64_t row = -1;         /* the row they were blended for */
	double *weights = nullptr; /* clahe_span, or null */
	/* A colour span's levels and new levels; for 16-bit samples, every
	 * span's. */
	unsigned char *levels = nullptr, *news = nullptr;
	uint16_t *words = nullptr, *new_words = nullptr;
};
bool clahe_rowtables_ready(clahe_rowtables &t, const clahe_maps &m,
    uint64_t *bytes);
void clahe_rowtables_free(clahe_rowtables &t);

/* The new level of a pixel on level v of a row with tile rows `top` and
 * `bottom` and weight `wy`, at a column of left tile i and weight wx
 * (see clahe_remap.cpp). */
struct clahe_row {
	uint32_t top, bottom;
	double wy;
};
clahe_row clahe_row_at(const clahe_maps &m, uint64_t y);
sample clahe_level(const clahe_maps &m, const clahe_row &r, uint32_t i,
    double wx, sample v);

/* The colour procedure's tables of the maps, for maxval (false when
 * memory ran out); and a colour pixel's samples through the procedure, n
 * being the new level its value takes. */
bool clahe_colour_tables(clahe_maps &m, sample maxval);
void clahe_colour(sample *s, const clahe_maps &m, sample n);

/* A colour pixel through the colour procedure itself (remap_colour()),
 * the new level of its value being n. */
void clahe_colour_plain(sample *s, sample maxval, sample n);
/*
 * A colour pixel by the integer form, which colour_quotient-inl.h proves
 * to give what the colour procedure gives, whatever the new level N of the
 * pixel's largest sample a: a channel x becomes trunc(maxval * (N /
 * maxval)) where x = a, 0 where x = 0 (or N = 0), and floor(N * x / a)
 * otherwise, except where a divides N * x, which is left to the procedure
 * itself.  For samples of a byte the quotient is (x * K) >> 16 with K =
 * ceil(N * 2^16 / a), and a divides N * x exactly where the low 16 bits
 * are below 256.  The tests compare it with clahe_colour_plain() over every
 * pixel at small maxvals and on samples aimed at the exceptions.
 */
template <bool Wide>
[[gnu::always_inline]] inline void
clahe_colour_integer(sample *s, const clahe_maps &m, sample a, sample n)
{
	sample out[3];
	for (int k = 0; k < 3; k++) {
		sample c = s[k];
		if (c == a) {
			out[k] = m.top[n];
		} else if (c == 0 || n == 0) {
			out[k] = 0;
		} else if constexpr (Wide) {
			uint32_t nx = n * c;
			if (nx % a == 0)
				return clahe_colour_plain(s, m.maxval, n);
			out[k] = nx / a;
		} else {
			const uint16_t *e = m.quotient + 2 * (a * 256 + n);
			uint32_t p = c * (e[0] | (e[1] & 0xffu) << 16);
			if ((p & 0xffff) < 256)
				return clahe_colour_plain(s, m.maxval, n);
			out[k] = p >> 16;
		}
	}
	s[0] = out[0];
	s[1] = out[1];
	s[2] = out[2];
}

/* clahe_lanes.cpp, in vector lanes: the blend of n levels of a column of
 * tiles, a + wy * (b - a) with a and b its top and bottom entries; for
 * each level, the blend of a column and the difference right - left of
 * the next column's blend and its, side by side; and n pixels of a row of
 * levels of a byte, trunc((left + weight[x] * spread) + 0.5) with left
 * and spread the pair of the pixel's level. */
void clahe_blend(const sample16 *top, const sample16 *bottom, size_t n,
    double wy, double *out);
void clahe_pair(const double *left, const double *right, size_t n,
    double *out);
void clahe_pixels(const unsigned char *in, unsigned char *out, size_t n,
    const double *pairs, const double *weight);
/* The level of each of n colour pixels of bytes, of `depth` samples, as
 * pixel_level() gives it. */
void clahe_levels(const unsigned char *in, size_t n, int depth,
    unsigned char *out);
/* The largest sample of each of n colour pixels of bytes, of `depth`
 * samples. */
void clahe_largest(const unsigned char *in, size_t n, int depth,
    unsigned char *out);
/* n pixels of a row of 16-bit levels, each of level v at column x, the
 * left tile's maps above and below being a and b, the right one's c and
 * d: clahe_level(). */
void clahe_words(const uint16_t *in, uint16_t *out, size_t n,
    const sample16 *a, const sample16 *b, const sample16 *c,
    const sample16 *d, double wy, const double *weight);
/* n colour pixels of bytes, of `depth` samples (an opacity last, passed
 * on, when there are four), from `in` to `out` (which may be `in`),
 * pixel x's value taking the new level news[x]: clahe_colour() for each,
 * in lanes; with `gray_only` a pixel that is not neutral stays. */
void clahe_colour_pixels(const clahe_maps &m, const unsigned char *in,
    unsigned char *out, size_t n, const unsigned char *news, int depth,
    bool gray_only);

/* The block's rows through the tiles' maps, to `out` (which may be the
 * block's own). */
void clahe_remap_rows(const clahe_maps &m, clahe_rowtables &t,
    const clahe_block &b, unsigned char *out);

#endif
