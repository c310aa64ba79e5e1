/* Helpers shared by the tests: running the program, and images as bytes. */
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <sys/resource.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "cpu.h"
#include "pipeline.h"
#include "whole_image.h"

/* Each test of Vectors runs once for every vector set, capping the
 * program's choice: a set that the processor or the build lacks is
 * reported as skipped. */
class Vectors : public testing::TestWithParam<vector_set> {
protected:
	void SetUp() override
	{
		if (limit_vectors(GetParam()) != GetParam())
			GTEST_SKIP() << "the processor or the build lacks this vector set";
	}
	void TearDown() override { limit_vectors(vectors_avx512); }
};

/* Resident memory under AddressSanitizer or ThreadSanitizer is mostly
 * theirs: a test that measures the program's skips itself there. */
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define EQUALIZE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define EQUALIZE_ASAN 1
#endif
#endif
#ifdef EQUALIZE_ASAN
#define SKIP_UNDER_ADDRESS_SANITIZER() \
	GTEST_SKIP() << "the sanitizer's own memory dwarfs the program's"
#else
#define SKIP_UNDER_ADDRESS_SANITIZER() (void)0
#endif

inline bool
operator==(const pixel &a, const pixel &b)
{
	return a.r == b.r && a.g == b.g && a.b == b.b;
}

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

/* The usage line, as every report of a command line that does not fit
 * ends. */
extern const std::string usage_line;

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

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

/* A temporary file holding `bytes`, at its start; null when none could be
 * made. */
FILE *file_holding(const std::string &bytes);

/*
 * An input holding `bytes`, for a context to read: a temporary file, or
 * the read end of a pipe that a thread fills `chunk` bytes at a time.
 * `file` is null when neither could be made (the test has then failed).
 * When it goes, what is left unread in the pipe is drained, so that the
 * writer ends without a signal, and the file is closed.
 */
struct fed_input {
	FILE *file = nullptr;

	fed_input(const std::string &bytes, bool piped, size_t chunk = 65521);
	~fed_input();
	fed_input(const fed_input &) = delete;
	fed_input &operator=(const fed_input &) = delete;

private:
	bool piped;
	std::thread writer;
};

/* The rows of the context's current image, read on both passes through
 * the block steps, which must agree; or the message. */
std::string rows_of(pnm_input &in);
/* The context's next image, its header and its rows, cut into blocks as
 * the program cuts them. */
pnm_error next_image(pnm_input &in, bool may_read_twice = true);
/* The raster a decoder makes of an image alone; or the message. */
std::string raster_of(const std::string &bytes);

/* A PBM, PGM or PPM raster as cols x rows records, bitmap and graymap
 * pixels as (0, 0, v), 0 for a bitmap's black; and records, row after
 * row, into a raster, each sample cut to maxval. */
std::vector<pixel> pixels_of(const pnm_header &h, const unsigned char *raster);
void put_pixels(const pnm_header &h, const std::vector<pixel> &px,
    unsigned char *raster);

/* A decoded image, samples flat: one per pixel, or three for pixmaps. */
struct decoded {
	pnm_error err;
	pnm_header h;
	std::vector<pixel> px;
};
decoded decode(const std::string &bytes);
std::string encode(const std::vector<pixel> &px, int cols, int rows,
    sample maxval, int format);

/* `n` pixels for an image of `format` and `maxval`: samples step through
 * the range by a large prime, so that neighbours differ and a long enough
 * image has every level; the second pixel is maxval, and with seed 0 the
 * first is 0.  A pixmap's three samples differ; a graymap's or bitmap's
 * pixels are (0, 0, v).  Another `seed` gives another image. */
std::vector<pixel> pattern(int format, size_t n, sample maxval,
    unsigned seed = 0);

/* An image as the program holds it, a raster, made from records; and
 * its records again, bitmap and graymap pixels as (0, 0, v). */
struct test_image {
	pnm_header h;
	std::vector<unsigned char> raster;

	test_image(const std::vector<pixel> &px, int cols, int rows,
	    sample maxval, int format);
	std::vector<pixel> pixels() const;
};

/* A graymap's pixels (0, 0, v), or a pixmap's from triples. */
std::vector<pixel> grays(const std::vector<sample> &v);

#endif
