/*
 * equalize: the run options, the image and the stages of a run.
 */
#ifndef TOOL_EQUALIZE_H
#define TOOL_EQUALIZE_H

#include <cstdint>
#include <cstdio>

#include "pnm.h"

struct options {
	bool gray;
	bool verbose;
	FILE *map_in;  /* "-rmap", or null */
	FILE *map_out; /* "-wmap", or null */
	FILE *image_in;
};

/* The image as its raster (pnm.h): rows at a fixed stride, samples as
 * narrow as the file's.  No raster when there are no pixels, or when it
 * was left in the input file (in_file) to be read from there a block of
 * rows at a time. */
struct image {
	int cols;
	int rows;
	sample maxval;
	int format;
	size_t stride;         /* bytes a row */
	unsigned char *raster; /* rows x stride bytes, or null */
	bool in_file;
};

/* The luminosity map: maxval + 1 output levels, one per input level. */
struct lummap {
	gray *entry;
	bool from_file;
};

/* Counters never wrap: an image may hold more than 2^32 pixels. */
typedef uint64_t count_t;

int equalize_main(int argc, char **argv);

/* histogram.cpp */
count_t *histogram_new(sample maxval);
count_t histogram_count(const image &img, bool gray_only, count_t *hist);

/* lummap.cpp */
lummap lummap_setup(const image &img, FILE *map_in);
void lummap_build(lummap &map, const count_t *hist, count_t counted,
    sample maxval);
void lummap_report(FILE *f, const lummap &map, const count_t *hist,
    sample maxval);
void lummap_write(FILE *f, const lummap &map, sample maxval);

pixel remap_colour(pixel p, sample maxval, const gray *map);

/* colour.cpp: what the colour procedure needs that depends on one sample
 * only. */
struct colour_tables {
	sample maxval;
	double m;
	double *quotient; /* k / maxval */
	double *value;    /* the new value of a pixel whose largest sample is k */
	sample *neutral;  /* what a neutral pixel (k, k, k) becomes */
};
colour_tables colour_tables_new(sample maxval, const gray *map);
void colour_tables_free(colour_tables &t);

/* Remaps the colour pixels of an image (all, or with `gray_only` the
 * neutral ones) through the fast forms of the colour procedure. */
void colour_remap(const image &img, const unsigned char *in,
    unsigned char *out, int nrows, const colour_tables &t, bool gray_only);

/* remap.cpp: the whole raster in place; or, with what the remapping
 * needs made once, `nrows` rows of the image's layout from `in` to `out`
 * (which may be `in`). */
void remap_image(image &img, const gray *map, bool gray_only);
struct remapping {
	const image *img;
	const gray *map;
	bool gray_only;
	colour_tables colour; /* pixmaps */
	void *samples;        /* graymaps: the map in the raster's samples */
};
remapping remap_begin(const image &img, const gray *map, bool gray_only);
void remap_rows(const remapping &r, const unsigned char *in,
    unsigned char *out, int nrows);
void remap_end(remapping &r);

/* hsv.cpp */
struct hsv {
	double h, s, v;
};

/* Going back to RGB, each channel takes one of V, p, q and t by the hue's
 * sector (0..5): the one table of that choice, for the plain conversion
 * and every fast form alike.  Any sector but 0..4 takes the last row. */
enum { hsv_v, hsv_p, hsv_q, hsv_t };
constexpr unsigned char hsv_sectors[6][3] = {
	{hsv_v, hsv_t, hsv_p}, {hsv_q, hsv_v, hsv_p}, {hsv_p, hsv_v, hsv_t},
	{hsv_p, hsv_q, hsv_v}, {hsv_t, hsv_p, hsv_v}, {hsv_v, hsv_p, hsv_q}};

/* The new value of a pixel whose value is v: the map entry at the
 * nearest level, as a fraction of maxval, at most 1. */
static inline double
new_value(double v, sample maxval, const gray *map)
{
	double m = maxval;
	uint64_t index = (uint64_t)(m * v + 0.5);
	if (index > maxval)
		index = maxval;
	double v2 = map[index] / m;
	return v2 > 1 ? 1 : v2;
}
hsv rgb_to_hsv(double r, double g, double b);
void hsv_to_rgb(hsv c, double *r, double *g, double *b);

#endif
