/*
 * equalize: the run options, the image and the stages of a run.
 */
#ifndef TOOL_EQUALIZE_H
#define TOOL_EQUALIZE_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "cpu.h"
#include "pm.h"

struct options {
	bool gray;
	bool verbose;
	FILE *map_in;  /* "-rmap", or null */
	FILE *map_out; /* "-wmap", or null */
	FILE *image_in;
	FILE *image_out; /* "-output", or standard output */
	/* Every image of the input rather than the first: each by the map
	 * of the summed counts of the last `window` images (1 for -each), or
	 * with `stack` all by one map of the whole stream's counts. */
	bool each;
	uint64_t window;
	bool stack;
};

/* The luminosity map: maxval + 1 output levels, one per input level. */
struct lummap {
	gray *entry;
	bool from_file;
};

int equalize_main(int argc, char **argv);

/* workers.cpp: how many threads work on blocks (EQUALIZE_THREADS, else
 * every processor the process may run on). */
enum { max_workers = 16 };
struct workers {
	int n;
	bool chosen; /* by EQUALIZE_THREADS, rather than by default */
	bool kept = false; /* for the images to come: a stream's second on */
};
workers workers_wanted();

/* Counters never wrap: an image may hold more than 2^32 pixels. */
typedef uint64_t count_t;

/* histogram.cpp: a worker's counts, kept apart and added to a histogram
 * at the end. */
enum { tally_ways = 4 };
struct tally {
	const pnm_header *img;
	count_t *hist;
	count_t *sub[tally_ways]; /* pixels are counted into these in turn */
	int tables;               /* how many of them are not hist */
	count_t counted;
};

/* One block in the pipeline: where it is and its rows, whether its step
 * went well and why not, and what is handed on for it. */
struct job {
	uint64_t i = 0;
	pnm_block blk;      /* its buffer is the job's for the run */
	int state = 0;      /* the crew's */
	bool ok = false;    /* whether the worker's step went well */
	pnm_error err;      /* why a step failed */
	std::string text;   /* the write pass: a plain block's text */
	const unsigned char *out = nullptr; /* what is handed on */
	size_t len = 0;
};

/*
 * A run over n blocks: read and hand_on (either may be empty) run on the
 * calling thread in order of the block, work on any of the workers,
 * `worker` telling them apart.  A step that fails says so, and sets the
 * job's err when it is the input's fault.  Returns the first block whose
 * step failed, or n: every block before it was handed on, none after.
 */
struct block_steps {
	std::function<bool(job &)> read;
	std::function<bool(job &, int worker)> work;
	std::function<bool(job &)> hand_on;
};

/*
 * The workers of a run: their threads, started once and kept from image
 * to image, and what each needs for an image, taken on the calling thread
 * before its first block (crew_ready()).
 */
struct crew_threads;
struct crew {
	int workers = 1; /* 1: the calling thread alone */
	std::vector<job> jobs;      /* one, or two a worker; their blocks'
				     * buffers are the input context's */
	std::vector<tally> tallies; /* one a worker */
	crew_threads *threads = nullptr;
};
/* Has n threads run, or as many as the system gives; returns how many
 * run.  Those already running are kept. */
int crew_start(crew &c, int n);
/* Ends the threads. */
void crew_stop(crew &c);
uint64_t run_blocks(crew &c, uint64_t n, const block_steps &step);

/* passes.cpp: the crew made ready for an image, on as many workers as
 * asked for and as the memory at hand allows, so that whatever runs after
 * still has what it needs; false when even one cannot have what it
 * needs (then `bytes` is what it asked for).  Then the two passes over the
 * image's rows, which return what went wrong reading them; writing goes
 * to the sink and fails there.  crew_end() releases everything. */
bool crew_ready(crew &c, pnm_input &in, const pnm_header &img,
    workers wanted, uint64_t *bytes);
/* The size of the blocks that images are cut into from now on. */
size_t block_bytes(workers wanted);
/* A block's rows handed on, in order, once the first pass has kept them
 * (-stack keeps them for later); and the rows of block i had again from
 * elsewhere than the context's current image. */
typedef std::function<pnm_error(const pnm_block &)> block_hook;
typedef std::function<pnm_error(pnm_block &, uint64_t)> block_reread;
pnm_error count_pass(pnm_input &in, crew &c, bool gray_only,
    count_t *hist, count_t *counted, const block_hook &kept = {});
pnm_error write_pass(const pnm_input &in, crew &c, const pnm_header &img,
    const gray *map, bool gray_only, pnm_sink &k,
    const block_reread &reread = {});
void crew_end(crew &c, pnm_input &in);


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

template <typename D>
__attribute__((always_inline)) static inline void
luminosity(const D &r, const D &g, const D &b, D *l)
{
	*l = (r * weight_r + g * weight_g) + b * weight_b;
}

static inline sample
pixel_level(sample r, sample g, sample b)
{
	double l;
	luminosity<double>(r, g, b, &l);
	return (sample)l;
}

/* A pixel with no hue. */
static inline bool
neutral(sample r, sample g, sample b)
{
	return r == g && g == b;
}

/* histogram.cpp: a histogram of maxval + 1 counters; and a worker's
 * counts, kept apart and added to a histogram at the end. */
count_t *histogram_new(sample maxval);
/* A tally for an image's pixels; its hist is null when memory ran out. */
tally tally_new(const pnm_header &img);
void tally_rows(tally &t, const unsigned char *rows, size_t nrows,
    bool gray_only);
/* Adds the counts to `hist` and frees the tally; returns how many pixels
 * it counted. */
count_t tally_add(tally &t, count_t *hist);

/* lummap.cpp */
lummap lummap_setup(const pnm_header &img, FILE *map_in);
void lummap_build(lummap &map, const count_t *hist, count_t counted,
    sample maxval);
void lummap_report(FILE *f, const lummap &map, const count_t *hist,
    sample maxval);
void lummap_write(FILE *f, const lummap &map, sample maxval);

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
colour_tables colour_tables_new(sample maxval, const gray *map);
void colour_tables_free(colour_tables &t);

/* Remaps the colour pixels of an image (all, or with `gray_only` the
 * neutral ones) through the fast forms of the colour procedure. */
void colour_remap(const pnm_header &img, const unsigned char *in,
    unsigned char *out, size_t nrows, const colour_tables &t, bool gray_only);

/* remap.cpp: with what the remapping needs made once, `nrows` rows of
 * the image's layout from `in` to `out` (which may be `in`). */
struct remapping {
	const pnm_header *img;
	const gray *map;
	bool gray_only;
	colour_tables colour; /* pixmaps */
	void *samples;        /* graymaps: the map in the raster's samples */
};
remapping remap_begin(const pnm_header &img, const gray *map, bool gray_only);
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

#endif
