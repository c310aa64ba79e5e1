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

/* What a run is asked to do (the command line's options), with its files
 * opened. */
struct options {
	bool gray;
	bool verbose;
	FILE *map_in;  /* "-rmap", or null */
	FILE *map_out; /* "-wmap", or null */
	FILE *image_in;
	FILE *image_out; /* "-output", or standard output */
	/* Every image of the input rather than the first: each by the map
	 * of the summed counts of the last `window` images (1 for -each), or
	 * with `stack` all by one map of the whole stream's counts.
	 * `smooth`: the window was given (-smooth), so that a -rhist file's
	 * records begin it, even when it is of one image. */
	bool each;
	uint64_t window;
	bool smooth;
	bool stack;
	/* Counting only: no image is written (-count).  The counts are
	 * written to hist_out (-whist), and the map is built from those of
	 * hist_in (-rhist) rather than the image's. */
	bool count;
	FILE *hist_in;
	FILE *hist_out;
	/* -clahe: tiles across and down (none: the whole image's map), and
	 * -clip's limit; -strength, the blend of every map with the
	 * identity (1: the map itself). */
	uint32_t clahe_cols = 0, clahe_rows = 0;
	double clip = 3, strength = 1;
};

/* workers.cpp: how many threads work on blocks (EQUALIZE_THREADS, else
 * every processor the process may run on). */
enum { max_workers = 16 };
struct workers {
	int n;
	bool chosen; /* by EQUALIZE_THREADS, rather than by default */
	bool kept = false; /* for the images to come: a stream's second on */
};
workers workers_wanted();

/* run.cpp: the run over the input's images; a failure is reported, once
 * everything is released, and ends the process. */
void equalize_run(const options &opt, workers threads);
/* The message for a raw image written to a terminal, or null. */
const char *raw_to_terminal();


/* One block in the pipeline: where it is and its rows, whether its step
 * went well and why not, and what is handed on for it. */
struct job {
	uint64_t i = 0;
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
uint64_t run_blocks(crew &c, uint64_t n, const block_steps &step);

/* passes.cpp: the rows a block of an image with this header, for a crew
 * as wanted: a block's text, for a plain image, is what must fit. */
size_t block_rows(const pnm_header &h, workers wanted);
/* The crew made ready for an image, on as many workers as asked for and
 * as the memory at hand allows, so that whatever runs after still has
 * what it needs; false when even one cannot have what it needs (then
 * `bytes` is what it asked for).  crew_end() releases everything. */
bool crew_ready(crew &c, const pnm_rows &rows, workers wanted,
    uint64_t *bytes);
void crew_end(crew &c);
/* The two passes over the image's rows, which return what went wrong
 * reading them; writing goes to the sink and fails there. */
pnm_error count_pass(pnm_input &in, crew &c, bool gray_only,
    histogram &hist, count_t *counted);
/* The write pass's own steps, whatever the remapping: each block had
 * again, remapped in place by `remap` on any worker, and handed to the
 * sink in order, as its rows or, for a plain image, their text in
 * `digits`.  And the failure of a pass that could not have `bytes`. */
pnm_error write_blocks(const pnm_rows &rows, crew &c, const pnm_text &digits,
    pnm_sink &k, const std::function<void(job &, int)> &remap);
pnm_error no_memory(uint64_t bytes);
pnm_error write_pass(const pnm_rows &rows, crew &c, const gray *map,
    bool gray_only, pnm_sink &k);

#endif
