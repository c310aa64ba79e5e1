/*
 * The command line: the options of a run, and the checks made on them and
 * on the files they name before anything is read.
 */
#ifndef TOOL_COMMAND_H
#define TOOL_COMMAND_H

#include <cstdint>
#include <cstdio>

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

/* The options, with their files opened; a mistake is reported with the
 * usage line, and ends the run. */
options scan_arguments(int argc, char **argv);
/* The files named, checked against each other; a fault ends the run. */
void check_files(const options &opt);
/* The message for a raw image written to a terminal, or null. */
const char *raw_to_terminal();

/* run.cpp */
int equalize_main(int argc, char **argv);

#endif
