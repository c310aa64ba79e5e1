/*
 * The pipeline of -clahe: the tiles' counts of an image (or of a stream's
 * images in the window, or of all of them), their maps, and the two
 * passes over an image's blocks that count into them and remap through
 * them.
 */
#ifndef TOOL_TILES_H
#define TOOL_TILES_H

#include <vector>

#include "clahe.h"
#include "pipeline.h"

/* What a run holds for -clahe, released whole by tiles_free(). */
struct tiles {
	clahe_grid grid;
	/* The counts of the images in the window, the image n in slot
	 * (n - 1) % window, and their sum; a single image, -each and
	 * -stack count straight into the sum. */
	std::vector<clahe_counts> window;
	clahe_counts sum;
	clahe_counts *into = nullptr; /* the one the pass counts into */
	/* Counted by bands, a tile row at a time (a single image, -each),
	 * and the band being counted. */
	bool banded = false;
	uint32_t band = 0;
	clahe_maps maps;
	clahe_rowtables tables[max_workers]; /* a worker's each */
	/* The count's parts, one a job, while a pass counts by them. */
	std::vector<clahe_part> parts;
};
void tiles_free(tiles &t);

/* Image n, the input's current one, counted into its tiles; a failure
 * reading it, or no memory, as a pnm_error. */
pnm_error tiles_count(tiles &t, pnm_input &in, crew &c, const options &opt,
    uint64_t n);
/* The maps of the tiles counted, for an image of this header; false,
 * with the bytes asked for, when memory ran out. */
bool tiles_maps(tiles &t, const options &opt, const pnm_header &h,
    uint64_t *bytes);
/* The write pass through the tiles' maps (write_pass()'s for -clahe). */
pnm_error tiles_write_pass(const pnm_rows &rows, crew &c, tiles &t,
    bool gray_only, pnm_sink &k);
/* The -verbose report of the tiles' maps. */
void tiles_report(FILE *f, const tiles &t, const options &opt);

#endif
