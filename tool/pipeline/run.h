/*
 * The run's own parts, shared by its files: what the run holds; and the
 * counts that maps are built from, of the images and of histogram files
 * (counts.cpp).
 */
#ifndef TOOL_RUN_H
#define TOOL_RUN_H

#include <string>
#include <vector>

#include "failure.h"
#include "pipeline.h"
#include "tiles.h"

/* What a run holds; released whole, whether it ends well or not. */
struct held {
	const options &opt;
	const char *name; /* the input's, as messages give it */
	workers threads;
	pnm_input in;
	crew c;
	/* The counts of the images in the window, one histogram each (the
	 * image n in slot (n - 1) % window), and their sum, for the maxval
	 * they share. */
	std::vector<histogram> window;
	std::vector<count_t> counted;
	histogram sum;
	count_t sum_counted = 0;
	sample maxval = 0;
	/* -rhist: the file's records' maxval; and their summed counts, or
	 * with -smooth how many of them went into the window before the
	 * first image.  -stack: whether any image had an opacity channel. */
	sample file_maxval = 0;
	histogram given;
	count_t given_counted = 0;
	bool given_mapped = false; /* the map is given's, made already */
	uint64_t primed = 0;
	bool alpha = false;
	pnm_header first; /* the first image's */
	lummap map;
	/* -wmap with -strength: the map before the blend, which is what the
	 * file holds, so that read back with the same -strength it remaps
	 * as this run did. */
	lummap unblended;
	/* -rmap: the file's raster, as read. */
	pnm_header map_file;
	pnm_store map_raster;
	pnm_stack st; /* -stack: every image, kept for the second pass */
	tiles tiled;  /* -clahe */

	held(const options &o, workers t)
	    : opt(o), name(pm_filename(o.image_in)), threads(t)
	{
	}
};

/* Image n, as a message names it: in a stream, its number too. */
static inline std::string
image_named(const held &r, uint64_t n, const pnm_error &e)
{
	return image_named(r.name, r.opt.stream(), n, e);
}

/* counts.cpp: the counts of the window forgotten; image n counted into
 * the window; the -rhist file read; the counts a map is built from; and a
 * record of counts written with -whist. */
void forget_counts(held &r);
failure count_image(held &r, uint64_t n);
failure read_hist_file(held &r);
const histogram &map_counts(const held &r, count_t *counted);
failure write_hist(held &r, uint64_t n, const histogram &h, count_t counted,
    bool alpha);

#endif
