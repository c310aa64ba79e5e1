/*
 * equalize: the pixel stages, which see images and tables alone: the
 * count, the luminosity map, the colour procedure and the remapping.
 */
#ifndef TOOL_STAGES_H
#define TOOL_STAGES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "cpu.h"
#include "pnm.h"

/* Counters never wrap: an image may hold more than 2^32 pixels. */
typedef uint64_t count_t;

/* The luminosity map: maxval + 1 output levels, one per input level;
 * its memory, for `levels` entries, is kept from image to image. */
struct lummap {
	gray *entry = nullptr;
	bool from_file = false;
	size_t levels = 0;
};

/*
 * histogram.cpp: a histogram of maxval + 1 counters and, where there are
 * many levels, which of them are occupied while few are: an image of a
 * few pixels then costs no walk over every level, to count, add up, clear
 * or map it.  The counters are always whole; `levels` only spares walks.
 */
enum { histogram_few = 1024 };
struct histogram {
	count_t *count = nullptr;
	sample maxval = 0;
	/* With more levels than histogram_few: unless `many`, every level
	 * whose counter is not 0 is among the first nlevels, in no order. */
	uint32_t *levels = nullptr;
	uint32_t nlevels = 0;
	bool many = true;
};

/* A worker's counts, kept apart and added to a histogram at the end, in
 * memory kept from image to image. */
enum { tally_ways = 4 };
struct tally {
	const pnm_header *img = nullptr;
	histogram hist;
	count_t *sub[tally_ways] = {}; /* pixels are counted into these in turn */
	int tables = 0;               /* how many of them are not hist */
	count_t counted = 0;
};

/*
 * A pixmap pixel's level is (r * 0.2989 + g * 0.5866) + b * 0.1145 in
 * double, cut toward zero; every fast form makes the same products and
 * sums.
 *
 * The histogram is indexed by the level without a check.  That is safe
 * because a level never exceeds maxval: each rounded product and sum only
 * grows with its operands, so no pixel's level is above that of (maxval,
 * maxval, maxval), and the weights add up to 1, so that level is maxval
 * or, the products having been rounded down, maxval - 1 (white lies on
 * level 14 at maxval 15).  A test runs over every maxval.
 */
constexpr double weight_r = 0.2989, weight_g = 0.5866, weight_b = 0.1145;
static_assert((weight_r + weight_g) + weight_b == 1.0,
    "the luminosity weights must add up to exactly 1");

/*
 * The level's products and sums in their order, for doubles and for
 * Highway's vectors of doubles alike (whose * and + are its Mul and Add),
 * `weight` making a value of their type of each weight: a double, or a
 * vector of it in every lane.  It is a macro because a function of ours,
 * outside Highway's code for each target, could not inline Highway's
 * operations.
 */
#define LUMINOSITY(r, g, b, weight)                                       \
	(((r) * weight(weight_r) + (g) * weight(weight_g)) +             \
	    (b) * weight(weight_b))

static inline sample
pixel_level(sample r, sample g, sample b)
{
	return (sample)LUMINOSITY((double)r, (double)g, (double)b, double);
}

/* A pixel with no hue. */
static inline bool
neutral(sample r, sample g, sample b)
{
	return r == g && g == b;
}

/*
 * Which pixels count, and at what level, the one rule of every count: a
 * pixel whose opacity is 0 does not count, nor, with `gray_only`, a
 * colour pixel that is not neutral; a colour pixel counts at its level
 * (pixel_level()), any other at its sample; a bitmap's pixel, a bit set
 * for black, at level 0 when it is set and 1 when not.  `s` holds the
 * pixel's samples.  Loops that count many pixels at once, in lanes or by
 * the bits of a word, keep to the same rule.
 */
static inline bool
pixel_counts(const pnm_header &img, const sample *s, bool gray_only)
{
	if (img.alpha && s[img.depth - 1] == 0)
		return false;
	return !(gray_only && img.type == PPM_FORMAT &&
	    !neutral(s[0], s[1], s[2]));
}

static inline sample
counted_level(const pnm_header &img, const sample *s)
{
	return img.type == PPM_FORMAT ? pixel_level(s[0], s[1], s[2]) : s[0];
}

static inline sample
bit_level(const unsigned char *row, size_t x)
{
	return 1 - (row[x >> 3] >> (7 - (x & 7)) & 1);
}

/* histogram.cpp: a histogram, empty; its count is null when memory ran
 * out. */
histogram histogram_new(sample maxval);
void histogram_free(histogram &h);
/* Every counter made 0; and `from`'s counts added to `to`'s or taken off
 * (the same maxval; what is taken off must have been added). */
void histogram_clear(histogram &h);
void histogram_add(histogram &to, const histogram &from);
void histogram_sub(histogram &to, const histogram &from);

/* Adds n pixels at level l. */
void histogram_put(histogram &h, sample l, count_t n);
/* Calls f(level) for each occupied level in turn, from the lowest. */
template <class F>
static inline void
each_occupied(const histogram &hist, F f)
{
	if (hist.levels == nullptr || hist.many) {
		for (sample i = 0; i <= hist.maxval; i++)
			if (hist.count[i] > 0)
				f(i);
		return;
	}
	uint32_t sorted[histogram_few];
	std::copy(hist.levels, hist.levels + hist.nlevels, sorted);
	std::sort(sorted, sorted + hist.nlevels);
	for (uint32_t k = 0; k < hist.nlevels; k++)
		if (hist.count[sorted[k]] > 0)
			f(sorted[k]);
}

/* The tally made ready for an image's pixels, keeping its memory when it
 * fits; false when memory ran out. */
bool tally_ready(tally &t, const pnm_header &img);
void tally_free(tally &t);
void tally_rows(tally &t, const unsigned char *rows, size_t nrows,
    bool gray_only);
/* Adds the counts to `hist` and leaves the tally empty, ready for the
 * next image; returns how many pixels it counted. */
count_t tally_add(tally &t, histogram &hist);
/* histogram_lanes.cpp: the n colour pixels at p, with an opacity after
 * each when `alpha`, counted into the tables `sub` in turn, in vector
 * lanes: with `gray_only` only the neutral ones, and with `alpha` only
 * those not wholly transparent.  Returns how many it counted. */
count_t tally_pixmap(const unsigned char *p, size_t n, sample maxval,
    bool gray_only, bool alpha, count_t *const sub[tally_ways]);

/* lummap.cpp: what went wrong making the map ready: no memory (`bytes`
 * were asked for), or a map file of another maxval or of the wrong size
 * (the file's maxval, columns and rows). */
enum lummap_fault_kind { lummap_no_memory, lummap_maxval, lummap_size };
struct lummap_fault {
	lummap_fault_kind kind;
	uint64_t bytes;
	int maxval, cols, rows;
};
/* The map made ready for an image, in the memory it has if that fits;
 * with `file`, taken from a map file's raster.  False, and why, when it
 * fails. */
bool lummap_setup(lummap &map, const pnm_header &img, const pnm_header *file,
    const unsigned char *raster, lummap_fault *why);
/* The entries of levels 0..maxval copied, into memory of `to`'s own. */
bool lummap_copy(lummap &to, const lummap &from, sample maxval,
    lummap_fault *why);
void lummap_free(lummap &map);
void lummap_build(lummap &map, const histogram &hist, count_t counted,
    sample maxval);
void lummap_report(FILE *f, const lummap &map, const histogram &hist,
    sample maxval);
/* A map blended with the identity: entry v becomes
 * trunc((v + strength * (N - v)) + 0.5), at most maxval. */
void lummap_strength(gray *entry, sample maxval, double strength);

/* The map file's bytes: a graymap of maxval x 1, levels 0..maxval - 1. */
pnm_error lummap_write(FILE *f, const lummap &map, sample maxval);

pixel remap_colour(pixel p, sample maxval, const gray *map);

/* colour.cpp: what the colour procedure needs that depends on one sample
 * only: for the double procedure, and for the integer form, which takes
 * most pixels (see colour.cpp), one entry for each largest sample a,
 * holding K = ceil(N * 2^s / a), N being the map entry that a takes, in
 * limbs of 16 bits, and the new sample of the pixel's largest channel. */
struct colour_tables {
	sample maxval;
	double m;
	double *quotient; /* k / maxval */
	double *value;    /* the new value of a pixel whose largest sample is k */
	uint16_t *narrow; /* maxval up to 255: s = 16, two limbs an entry */
	uint16_t *wide;   /* above 255: s = 32, four limbs an entry */
	/* The vector set the remapping runs in: vectors() when the tables
	 * are made, kept so that one remapping runs in one set throughout
	 * (and a test may choose another).  And whether a block with many
	 * exact multiples goes through the double procedure whole: a test
	 * turns that off, so that the integer form meets every pixel. */
	vector_set vectors;
	bool whole_blocks;
};
/* The tables; their quotient is null when memory ran out. */
colour_tables colour_tables_new(sample maxval, const gray *map);

/* The integer form's K = ceil(N * 2^s / a) for a largest sample a (0 for
 * a = 0, where every sample is the largest and K is not used); and its
 * entry for samples of a byte: K's low 16 bits, then its high 8 bits plus
 * 2^8 times the new largest sample, `top`. */
static inline uint64_t
colour_k(uint64_t n, uint64_t a, int s)
{
	return a == 0 ? 0 : ((n << s) + a - 1) / a;
}

static inline void
colour_narrow_entry(uint16_t *e, uint64_t k, sample top)
{
	e[0] = (uint16_t)k;
	e[1] = (uint16_t)(k >> 16 | (uint64_t)top << 8);
}
void colour_tables_free(colour_tables &t);

/* Remaps the colour pixels of an image (all, or with `gray_only` the
 * neutral ones) through the fast forms of the colour procedure. */
void colour_remap(const pnm_header &img, const unsigned char *in,
    unsigned char *out, size_t nrows, const colour_tables &t, bool gray_only);

/* remap.cpp: with what the remapping needs made once, `nrows` rows of
 * the image's layout from `in` to `out` (which may be `in`).  An image of
 * few pixels against its levels is remapped through the plain procedure
 * and the map itself, which costs less than making the tables. */
struct remapping {
	const pnm_header *img;
	const gray *map;
	bool gray_only;
	bool plain;
	colour_tables colour; /* pixmaps */
	void *samples;        /* graymaps: the map in the raster's samples */
};
/* False, with the bytes asked for, when memory ran out. */
bool remap_begin(remapping &r, const pnm_header &img, const gray *map,
    bool gray_only, uint64_t *bytes);
void remap_rows(const remapping &r, const unsigned char *in,
    unsigned char *out, size_t nrows);
void remap_end(remapping &r);

/* hsv.cpp */
struct hsv {
	double h, s, v;
};

/* Going back to RGB, each channel takes one of V, p, q and t by the hue's
 * sector (0..5): the one table of that choice, for the plain conversion
 * and every fast form alike.  Any sector but 0..4 takes the last row (see
 * hsv_sector_row()). */
enum { hsv_v, hsv_p, hsv_q, hsv_t };
constexpr unsigned char hsv_sectors[6][3] = {
	{hsv_v, hsv_t, hsv_p}, {hsv_q, hsv_v, hsv_p}, {hsv_p, hsv_v, hsv_t},
	{hsv_p, hsv_q, hsv_v}, {hsv_t, hsv_p, hsv_v}, {hsv_v, hsv_p, hsv_q}};

/* The map entry that a pixel whose value is v takes: the entry at the
 * nearest level, at most maxval. */
static inline sample
value_entry(double v, sample maxval, const gray *map)
{
	double m = maxval;
	uint64_t index = (uint64_t)(m * v + 0.5);
	if (index > maxval)
		index = maxval;
	return map[index] < maxval ? map[index] : maxval;
}

/* The new value of a pixel whose value is v: that entry as a fraction of
 * maxval, at most 1.  (An entry above maxval would give a quotient above
 * 1, made 1, which is maxval / maxval: so the entry is taken at most
 * maxval instead.) */
static inline double
new_value(double v, sample maxval, const gray *map)
{
	return value_entry(v, maxval, map) / (double)maxval;
}
/* The row of hsv_sectors that a sector takes: taken as unsigned, a
 * negative sector is above 4 too.  (The AVX-512 lanes clamp alike, by an
 * unsigned minimum.) */
static inline const unsigned char *
hsv_sector_row(unsigned sector)
{
	return hsv_sectors[sector < 5 ? sector : 5];
}

hsv rgb_to_hsv(double r, double g, double b);
void hsv_to_rgb(hsv c, double *r, double *g, double *b);

/*
 * The colour procedure written out plainly, the one statement of it that
 * every fast form is held to: the pixel to HSV, its value replaced by
 * new_level(value) / maxval, and back, each channel cut toward zero.
 * remap_colour() takes the new level from the map; local contrast gives
 * it.
 */
template <class F>
static inline pixel
colour_procedure(pixel px, sample maxval, F new_level)
{
	double m = maxval;
	hsv c = rgb_to_hsv(px.r / m, px.g / m, px.b / m);
	c.v = new_level(c.v) / m;
	double r, g, b;
	hsv_to_rgb(c, &r, &g, &b);
	return pixel{(sample)(m * r), (sample)(m * g), (sample)(m * b)};
}

#endif
