/*
 * How a run maps its images: the whole image's map (whole.cpp) or each
 * tile's, blended (-clahe, tiles.cpp).  The run calls a mapping's steps
 * in this order for each image: check() once the header is known,
 * count() in the first pass, build() and report() once the counts are
 * in, write() in the second pass, and written() once the image has gone
 * out.  With -stack, count() runs for every image first, then build()
 * and report() once, write() for every image, and written() once, as if
 * for image 1.  A new way of building maps is a new mapping.
 */
#ifndef TOOL_MAPPING_H
#define TOOL_MAPPING_H

#include <cstdio>
#include <memory>

#include "failure.h"
#include "pipeline.h"

struct mapping {
	/* Before the first image: what is read once (a -rhist file). */
	virtual failure start() = 0;
	/* Image n's header, against what the images before it left (the
	 * first's header is `first`). */
	virtual failure check(uint64_t n, const pnm_header &h,
	    const pnm_header &first) = 0;
	/* The first pass over image n, the input's current one. */
	virtual failure count(pnm_input &in, crew &c, uint64_t n) = 0;
	/* The map, or maps, for image n, whose header is h; with -stack,
	 * for every image counted (h being the first's). */
	virtual failure build(uint64_t n, const pnm_header &h) = 0;
	/* The -verbose report of the map for an image of that maxval. */
	virtual void report(FILE *f, sample maxval) const = 0;
	/* The second pass: the rows remapped and handed to the sink. */
	virtual pnm_error write(const pnm_rows &rows, crew &c,
	    pnm_sink &sink) = 0;
	/* After image n has gone out (with -stack, after all of them): the
	 * map and the counts written to their files; `alpha`: whether the
	 * image, or any image of the stack, had an opacity channel. */
	virtual failure written(uint64_t n, sample maxval, bool alpha) = 0;
	virtual ~mapping() = default;
};

/* Counts summed over images (-smooth, -stack) are of one maxval: image n
 * must have the first's. */
failure same_maxval(const options &opt, const char *input, uint64_t n,
    const pnm_header &h, const pnm_header &first);

/* The mapping that the options ask for; `input` is the input's name, as
 * messages give it.  Null when memory ran out. */
std::unique_ptr<mapping> whole_mapping(const options &opt, const char *input);
std::unique_ptr<mapping> tiles_mapping(const options &opt, const char *input);

#endif
