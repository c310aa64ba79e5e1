/*
 * The options of local contrast: -clahe's grid, -clip's limit and
 * -strength, read and checked.
 */
#ifndef TOOL_TILE_OPTIONS_H
#define TOOL_TILE_OPTIONS_H

#include "arguments.h"
#include "pipeline.h"

/* Which of them were given: each takes a value, and may be given once. */
struct tile_given {
	bool clahe = false, clip = false, strength = false;
};
/* The option at hand, when it is one of these three: read into `opt`,
 * with its last argument then at hand.  False when it is none of them. */
bool tile_option(arguments &a, options &opt, tile_given &given);
/* What these options cannot go with (after every option is read). */
void check_tile_options(const options &opt, const tile_given &given,
    bool map_out, bool hist_out);

#endif
