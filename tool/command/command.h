/*
 * The command line: the options of a run read and checked, and the files
 * they name checked before anything is read.
 */
#ifndef TOOL_COMMAND_H
#define TOOL_COMMAND_H

#include "pipeline.h"

/* The options, with their files opened; a mistake is reported with the
 * usage line, and ends the run. */
options scan_arguments(int argc, char **argv);
/* The files named, checked against each other; a fault ends the run. */
void check_files(const options &opt);
/* The program: the command line read, its files checked, the run made,
 * and the files closed. */
int equalize_main(int argc, char **argv);

#endif
