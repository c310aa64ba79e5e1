/*
 * The pipeline: an image's blocks counted and then remapped and written by
 * a crew of threads, in order, whatever their number.
 */
#ifndef TOOL_PIPELINE_H
#define TOOL_PIPELINE_H

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "input.h"
#include "stages.h"

/* Which images a run reads, and by which map each goes: the first image
 * alone; every image, each by its own map (-each), by the map of the last
 * `window` images' counts (-smooth), or all by one map of the whole
 * stream's counts (-stack). */
enum run_mode { mode_single, mode_each, mode_smooth, mode_stack };

/* What a run is asked to do (the command line's options), with its files
 * opened. */
struct options {
	bool gray = false;
	bool verbose = false;
	run_mode mode = mode_single;
	/* -smooth's window of images (1 otherwise).  With -smooth a -rhist
	 * file's records are the images before the first, in the window (with
	 * -smooth 1 the first image takes their place at once); otherwise
	 * they are summed into the map of every image. */
	uint64_t window = 1;
	/* Whether the images are written: not with -count, which only
	 * counts (for the report, -wmap and -whist). */
	bool write_images = true;
	FILE *image_in = stdin;
	FILE *image_out = stdout; /* "-output", or standard output */
	FILE *map_in = nullptr;   /* "-rmap" */
	FILE *map_out = nullptr;  /* "-wmap" */
	/* The map is built from hist_in's counts (-rhist) rather than the
	 * image's; the counts are written to hist_out (-whist). */
	FILE *hist_in = nullptr;
	FILE *hist_out = nullptr;
	/* -clahe: tiles across and down (none: the whole image's map), and
	 * -clip's limit; -strength, the blend of every map with the
	 * identity (1: the map itself). */
	uint32_t clahe_cols = 0, clahe_rows = 0;
	double clip = 3, strength = 1;
	/* Why a raw image may not go to standard output (a terminal), or
	 * null. */
	const char *raw_refused = nullptr;

	/* Every image of the input, rather than the first. */
	bool stream() const { return mode != mode_single; }
	/* Counts summed over more than one image, which must then share a
	 * maxval (and with -clahe, a size). */
	bool summing() const { return mode == mode_stack || window > 1; }
	const char *mode_name() const
	{
		return mode == mode_stack ? "-stack" : mode == mode_smooth
		    ? "-smooth" : mode == mode_each ? "-each" : "";
	}
};

/* How many threads work on blocks: EQUALIZE_THREADS, else every
 * processor the process may run on (the command's to choose). */
enum { max_workers = 16 };
struct workers {
	int n;
	bool chosen; /* by EQUALIZE_THREADS, rather than by default */
	bool kept = false; /* for the images to come: a stream's second on */
};


/* One block in the pipeline: where it is and its rows, whether its step
 * went well and why not, and what is handed on for it. */
struct job {
	uint64_t i = 0;
	size_t slot = 0;    /* its place among the crew's jobs */
	pnm_block blk;      /* its buffer is one of the crew's */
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
 * job's err when it is the input's fault.
 */
struct block_steps {
	std::function<bool(job &)> read;
	std::function<bool(job &, int worker)> work;
	std::function<bool(job &)> hand_on;
};

/*
 * The workers of a run: their threads, started once and kept from image
 * to image, and what each needs for an image, taken on the calling thread
 * before its first block (crew_ready()): its jobs, with the buffers of
 * their blocks, and its tally.  The buffers stay for the next image, which
 * takes them over when it needs as many of the same size.
 */
struct crew_threads;
struct crew {
	int workers = 1; /* 1: the calling thread alone */
	std::vector<job> jobs;      /* one, or two a worker */
	std::vector<tally> tallies; /* one a worker */
	crew_threads *threads = nullptr;
	unsigned char *buffers = nullptr;
	size_t buffer_bytes = 0;
};
/* Has n threads run, or as many as the system gives; returns how many
 * run.  Those already running are kept. */
int crew_start(crew &c, int n);
/* Ends the threads. */
void crew_stop(crew &c);
/* The steps over n blocks, in order.  Every block before the first whose
 * step failed was handed on, none after it; returns that block's error
 * (none when every block went, or when only its hand-on failed, which
 * says why itself). */
pnm_error run_blocks(crew &c, uint64_t n, const block_steps &step);

/* passes.cpp: the rows a block of an image with this header, for a crew
 * as wanted: a block's text, for a plain image, is what must fit. */
size_t block_rows(const pnm_header &h, workers wanted);
/* The crew made ready for an image, on as many workers as asked for and
 * as the memory at hand allows, so that whatever runs after still has
 * what it needs; PNM_NO_MEMORY, with what it asked for, when even one
 * cannot have what it needs.  crew_end() releases everything. */
pnm_error crew_ready(crew &c, const pnm_rows &rows, workers wanted);
void crew_end(crew &c);
/* The count pass's steps, whatever is counted into: each block read on
 * the calling thread in order, kept for the second pass and counted by
 * `count` on any worker, and handed on by `hand_on` (which may be empty)
 * in order.  Returns what went wrong reading. */
pnm_error count_blocks(pnm_input &in, crew &c,
    const std::function<void(job &, int worker)> &count,
    const std::function<void(job &)> &hand_on);
/* The count pass into a histogram, through the workers' tallies. */
pnm_error count_pass(pnm_input &in, crew &c, bool gray_only,
    histogram &hist, count_t *counted);
/* How the write pass remaps a block, whatever the map: what it needs
 * taken before the first block (after the plain encoding's digits),
 * each block remapped in place on any worker, and what it took given
 * back at the end. */
struct block_remap {
	virtual pnm_error begin(crew &c) = 0;
	virtual void block(job &j, int worker) = 0;
	virtual void end(crew &c) = 0;

protected:
	~block_remap() = default;
};
/* The write pass's own steps, whatever the remapping: each block had
 * again, remapped by `remap`, and handed to the sink in order, as its
 * rows or, for a plain image, their text.  Returns what went wrong
 * reading, or the memory it could not have; writing fails in the sink. */
pnm_error write_blocks(const pnm_rows &rows, crew &c, pnm_sink &sink,
    block_remap &remap);
/* The write pass through the whole image's map. */
pnm_error write_pass(const pnm_rows &rows, crew &c, const gray *map,
    bool gray_only, pnm_sink &sink);

#endif
