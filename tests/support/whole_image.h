/*
 * A whole image held in memory, counted and remapped by the program's
 * stages as the passes do it a block at a time: for the tests and the
 * benchmarks, which hold their images whole.
 */
#ifndef TESTS_WHOLE_IMAGE_H
#define TESTS_WHOLE_IMAGE_H

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stages.h"

/* Memory that a whole image's stage could not have: the end of the
 * process, as the program's own report would end it, without the
 * reporting layer, which the stages' tests do not link. */
[[noreturn]] inline void
whole_image_out_of_memory(uint64_t bytes)
{
	fprintf(stderr, "out of memory: %llu bytes wanted\n",
	    (unsigned long long)bytes);
	abort();
}

/* A histogram over counters held elsewhere, with no levels listed. */
inline histogram
histogram_over(std::vector<count_t> &counters)
{
	histogram h;
	h.count = counters.data();
	h.maxval = (sample)counters.size() - 1;
	return h;
}

/* The image's counts added to `hist`; returns how many pixels it
 * counted. */
inline count_t
histogram_count(const pnm_header &h, const unsigned char *raster,
    bool gray_only, count_t *hist)
{
	tally t;
	if (!tally_ready(t, h))
		whole_image_out_of_memory(((uint64_t)h.maxval + 1) * sizeof(count_t));
	tally_rows(t, raster, (size_t)h.rows, gray_only);
	histogram to;
	to.count = hist;
	to.maxval = h.maxval;
	count_t counted = tally_add(t, to);
	tally_free(t);
	return counted;
}

/* A remapping begun, or the end of the run. */
inline remapping
remapping_for(const pnm_header &h, const gray *map, bool gray_only)
{
	remapping r;
	uint64_t bytes;
	if (!remap_begin(r, h, map, gray_only, &bytes))
		whole_image_out_of_memory(bytes);
	return r;
}

/* The raster remapped in place. */
inline void
remap_image(const pnm_header &h, unsigned char *raster, const gray *map,
    bool gray_only)
{
	remapping r = remapping_for(h, map, gray_only);
	remap_rows(r, raster, raster, (size_t)h.rows);
	remap_end(r);
}

#endif
