/*
 * The image file library's layer for programs: command-line set-up,
 * files, and the messages that end a run.  Each of these functions
 * reports a failure on standard error as "program: message" and ends the
 * process with status 1, so that its callers never test a result.  Below
 * it lies the core, pnm.h, which returns failures as values.
 */
#ifndef IMAGEFILE_PM_H
#define IMAGEFILE_PM_H

#include <string>

#include "pnm.h"

/* Call first: sets the program name from argument 0, opens any of the
 * standard descriptors 0, 1 and 2 that the program was started without,
 * and has a file grown past the size limit fail as a write (EFBIG) rather
 * than end the process without a word. */
void pnm_init(int *argcp, char **argv);
/* The answers to "--help" (the usage line, then `text`: what each option
 * does, and whatever else a user needs first) and "--version", on standard
 * output; both end the program with status 0 (1 when standard output
 * fails). */
[[noreturn]] void pm_help(const char *usage, const char *text);
[[noreturn]] void pm_version(const char *version);
/* Nonzero when `arg` ("-g", "--gray", ...) selects `keyword` ("-gray"):
 * at least n letters, all a prefix of the keyword's letters. */
int pm_keymatch(const char *arg, const char *keyword, int n);

[[noreturn]] void pm_usage(const char *usage);
/* The usage line after a line saying what was wrong with the command
 * line ("program: " and the reason); status 1, as pm_usage. */
[[noreturn]] void pm_usage_because(const char *usage, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
[[noreturn]] void pm_error(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));
/* "program: message" on standard error, and the run goes on. */
void pm_message(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
const char *pm_progname();
/* A name or an argument as messages show it: in quotes, and safe on a
 * terminal (pnm_printable()). */
std::string pm_quoted(const char *name);
/* The two reports about the system, each worded once: "error reading x:
 * why" (or writing), and "out of memory: could not get n bytes". */
[[noreturn]] void pm_io_error(const char *doing, const char *name,
    const char *why);
[[noreturn]] void pm_out_of_memory(uint64_t bytes);

FILE *pm_openr(const char *name);
/* Ends the run with "cannot open NAME: why" ("for writing" after the
 * name when `writing`), `err` being the system's error number. */
[[noreturn]] void pm_cannot_open(const char *name, bool writing, int err);
/* Opens a file for writing, creating it, but leaves what it holds until
 * pm_truncate: the caller may first make sure that it is no input. */
FILE *pm_openw(const char *name);
/* Empties such a file; returns 0, or the system's error number. */
int pm_truncate(FILE *f);
/*
 * An output file written whole or not at all (replace.cpp): what is
 * written goes to a new file beside `name`, without a name where the file
 * system allows, and pm_closew() syncs it and renames it over `name`,
 * which keeps its permission bits.  A run that ends any other way, by
 * pm_error() or a signal, leaves no new file and `name` as it was.  "-"
 * is standard output, and a device, pipe or terminal is written directly,
 * as is a name of the process's standard output (/dev/stdout); a name of
 * another open descriptor is refused, or with `or_in_place` written in
 * place (pm_openw()), as is a file in a directory that takes no new file.
 * Three a run: the image, its map and its counts.
 */
FILE *pm_openreplace(const char *name, bool or_in_place = false);
/* Whether `f` came from pm_openreplace() and is still being written. */
bool pm_replacing(FILE *f);
/* True when `f` is open on the file that `replacement` is to replace. */
bool pm_replaces(FILE *replacement, FILE *f);
/* pm_closew() for a replacement: a failure ends the run. */
void pm_closereplace(FILE *f, const char *name);
/* Closes the replacements files[0..n), all of them made ready on the disk
 * before any is renamed over its file: a failure ends the run with none
 * of them replaced, unless a rename itself fails (then those before it
 * are replaced, and it and those after it are not). */
void pm_closereplaced(FILE *const files[], const char *const names[], int n);
/* pm_closew() of each of files[0..n) that is not null, in order, but the
 * replacements among them last and together, as above. */
void pm_closew_together(FILE *const files[], int n);
/* Gives an open file the name that messages about it show, and forgets
 * it as the file is closed. */
void pm_named(FILE *f, const char *name);
void pm_forget_name(FILE *f);
/* True when both are open on the same regular file (device and inode). */
bool pm_same_file(FILE *a, FILE *b);
/* True when both are open on the same pipe or socket: what is written to
 * one comes out of the other's stream, mixed with it. */
bool pm_same_pipe(FILE *a, FILE *b);
void pm_close(FILE *f);
/* Ends the run with status 1, and no message (there is nowhere to write
 * one), when a report written to `f` was lost. */
void pm_reported(FILE *f);
/* Flushes and closes an output file (standard output included), ending the
 * run with "error writing ..." when anything written was lost. */
void pm_closew(FILE *f);
/* The name a file was opened under, for messages. */
const char *pm_filename(FILE *f);

/* Ends the run with what went wrong while an image was read or written
 * ("reading" or "writing" it is `doing`): a failure of the system, with
 * `name`, or what is wrong with the data, and for a file of another
 * format the one to convert it to. */
[[noreturn]] void pm_image_error(const char *doing, const char *name,
    const pnm_error &e, const char *convert_to = "PPM");


#endif
