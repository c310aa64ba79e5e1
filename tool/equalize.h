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

#include "pm.h"
#include "stages.h"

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
    histogram &hist, count_t *counted, const block_hook &kept = {});
pnm_error write_pass(const pnm_input &in, crew &c, const pnm_header &img,
    const gray *map, bool gray_only, pnm_sink &k,
    const block_reread &reread = {});
void crew_end(crew &c, pnm_input &in);


#endif
