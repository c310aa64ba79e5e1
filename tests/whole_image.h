/*
 * A whole image held in memory, counted and remapped by the program's
 * stages as the passes do it a block at a time: for the tests and the
 * benchmarks, which hold their images whole.
 */
#ifndef TESTS_WHOLE_IMAGE_H
#define TESTS_WHOLE_IMAGE_H

#include "pm.h"
#include "stages.h"

/* The image's counts added to `hist`; returns how many pixels it
 * counted. */
inline count_t
histogram_count(const pnm_header &h, const unsigned char *raster,
    bool gray_only, count_t *hist)
{
	tally t = tally_new(h);
	if (t.hist == nullptr)
		pm_out_of_memory(((uint64_t)h.maxval + 1) * sizeof(count_t));
	tally_rows(t, raster, (size_t)h.rows, gray_only);
	return tally_add(t, hist);
}

/* The raster remapped in place. */
inline void
remap_image(const pnm_header &h, unsigned char *raster, const gray *map,
    bool gray_only)
{
	remapping r = remap_begin(h, map, gray_only);
	remap_rows(r, raster, raster, (size_t)h.rows);
	remap_end(r);
}

#endif
