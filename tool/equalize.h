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

struct image {
	int cols;
	int rows;
	sample maxval;
	int format;
	pixel **pixels;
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

/* remap.cpp */
void remap_image(image &img, const gray *map, bool gray_only);
pixel remap_colour(pixel p, sample maxval, const gray *map);

/* What the colour procedure needs that depends on one sample only. */
struct colour_tables {
	sample maxval;
	double m;
	double *quotient; /* k / maxval */
	double *value;    /* the new value of a pixel whose largest sample is k */
	sample *neutral;  /* what a neutral pixel (k, k, k) becomes */
};
colour_tables colour_tables_new(sample maxval, const gray *map);
void colour_tables_free(colour_tables &t);
pixel colour_fast(pixel p, const colour_tables &t);

/* Pixels waiting to go through the colour procedure together. */
enum { colour_batch_size = 256 };
struct colour_batch {
	unsigned n;
	pixel *where[colour_batch_size];
	uint32_t key[colour_batch_size]; /* free for the caller's use */
	double max[colour_batch_size];
	double min[colour_batch_size];
	double a1[colour_batch_size];
	double a2[colour_batch_size];
	double k[colour_batch_size];
	double v[colour_batch_size];
	int32_t sector[colour_batch_size];
	int32_t cand[4][colour_batch_size];
};
/* Takes the pixel at `where` (a neutral one is done at once); the batch
 * must be run when full. */
void colour_batch_add(colour_batch &b, pixel *where, const colour_tables &t);
/* Computes the waiting pixels and writes them back; returns how many
 * there were (where[] and key[] still name them). */
unsigned colour_batch_run(colour_batch &b, const colour_tables &t);
/* Uses vectors of at most `lanes` doubles (the widest the processor has by
 * default); returns the width chosen. */
int colour_set_lanes(int lanes);
int vector_lanes();
/* Remaps whole rows in vector lanes where the processor allows it;
 * false (and nothing done) where it does not. */
bool colour_rows_vector(image &img, const colour_tables &t, bool gray_only);

/* hsv.cpp */
struct hsv {
	double h, s, v;
};
hsv rgb_to_hsv(double r, double g, double b);
void hsv_to_rgb(hsv c, double *r, double *g, double *b);

#endif
