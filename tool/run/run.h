/*
 * The run over the input's images, through the mapping that the options
 * ask for.
 */
#ifndef TOOL_RUN_H
#define TOOL_RUN_H

#include "pipeline.h"

/* Every image asked for, read, mapped and written; a failure is reported,
 * once everything is released, and ends the process. */
void equalize_run(const options &opt, workers threads);

#endif
