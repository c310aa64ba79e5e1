/*
 * What the mappings share (mapping.h).
 */
#include <cinttypes>

#include "mapping.h"

failure
same_maxval(const options &opt, const char *input, uint64_t n,
    const pnm_header &h, const pnm_header &first)
{
	// Only summing modes need one maxval: image 1 sets it and always passes, and each later image
	// must match the first's, whatever came between.
	if (!opt.summing() || n == 1 || h.maxval == first.maxval)
		return failure();
	return message_failure("%s: image %" PRIu64 " has maxval %d, the images "
			       "before it %d (%s adds up the counts of one "
			       "maxval: use -each, or bring the images to one "
			       "depth first, e.g. with ffmpeg -pix_fmt rgb48be "
			       "or gray16be)",
	    input, n, (int)h.maxval, (int)first.maxval, opt.mode_name());
}
