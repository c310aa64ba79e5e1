/*
 * The program run as a whole process, as a user or a script runs it: its
 * arguments, environment, standard descriptors and limits set, and what
 * it wrote and how it ended taken back.  Each test runs it in a scratch
 * directory of its own.
 */
#ifndef TESTS_RUN_H
#define TESTS_RUN_H

#include <sys/resource.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "files.h"

struct run_result {
	int status; /* exit status, or 128 + signal */
	std::string out;
	std::string err;
	long peak_kib; /* the program's peak resident memory */
};

/* A fresh empty directory for one test, removed when the tests end; the
 * program runs inside it.  A test that cannot have one ends there, failed:
 * it must not spill its files into a directory others share. */
std::string scratch_dir();

/*
 * How to start the program.  Every field has a default, so a test names
 * only what it needs, in this order:
 *
 *	run_program({.args = {"-gray"}, .input = image}, dir);
 *
 * Paths are taken in the program's directory, `dir`.  Descriptors are the
 * test's own: the program shares them (and so their file positions), and
 * the test still closes them.
 */
struct launch {
	std::vector<std::string> args = {};
	/* Added to the program's environment, "NAME=value". */
	std::vector<std::string> env = {};

	/* Standard input is a file in `dir` holding `input`; or, when
	 * `piped`, a pipe fed with `input` (or with the file `stdin_path`, a
	 * little at a time, so that this process never holds it); or the file
	 * `stdin_path`; or the descriptor `stdin_fd`. */
	std::string input = {};
	bool piped = false;
	std::string stdin_path = {};
	int stdin_fd = -1;

	/* With `piped`: after `input`, zeros without end (until the program
	 * stops reading); or the pipe held open once `input` is written,
	 * until the program has closed its standard output, as a program
	 * that writes an image and then waits would.  A program that waits
	 * for the end of its input instead fails the test (after a minute,
	 * when the pipe is closed so that the tests go on). */
	bool endless = false;
	bool held_open = false;

	/* Standard output is captured in a file and returned in `out`; or it
	 * is the file `stdout_path` (created or cut) or the descriptor
	 * `stdout_fd`; or, when `stdout_piped`, a pipe read as the program
	 * writes.  From that pipe the bytes are returned in `out`, or handed
	 * to `consume` instead, and `after_first_byte` runs once the first
	 * byte has arrived (never, if none does) while the program is held up
	 * on the full pipe. */
	std::string stdout_path = {};
	int stdout_fd = -1;
	bool stdout_piped = false;
	std::function<void()> after_first_byte = {};
	std::function<void(const char *, size_t)> consume = {};

	/* Standard error is captured and returned in `err`; or it is the file
	 * `stderr_path` or the descriptor `stderr_fd`. */
	std::string stderr_path = {};
	int stderr_fd = -1;

	/* A standard descriptor the program starts without. */
	int closed = -1;
	/* The program's address-space limit, and the largest file it may
	 * write, in bytes. */
	rlim_t address_space = RLIM_INFINITY;
	rlim_t file_size = RLIM_INFINITY;
	/* The tests ignore SIGPIPE, and so would the program, ignoring being
	 * inherited; with this it starts with the default instead. */
	bool default_sigpipe = false;
	/* Runs once the program has started, before its input is fed; it
	 * may signal the program. */
	std::function<void(pid_t)> started = {};
};
/* Runs the program in `dir` and waits for it; a failure to start it fails
 * the test.  The result's peak memory is the program's. */
run_result run_program(const launch &l, const std::string &dir);

/* Shorthands for run_program: `args` with `input` on standard input, as a
 * file or through a pipe.  `stdout_path` and `closed` are as in launch. */
run_result run_equalize(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir,
    const std::string &stdout_path = "", int closed = -1);
run_result run_equalize_piped(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir);

#endif
