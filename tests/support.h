/* Helpers shared by the tests: running the program, and images as bytes. */
#ifndef TESTS_SUPPORT_H
#define TESTS_SUPPORT_H

#include <string>
#include <vector>

#include "equalize.h"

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

/* A fresh empty directory for one test; the program runs inside it. */
std::string scratch_dir();

/* How to start the program: its arguments, what standard input holds (a
 * file, or a pipe fed with it), where standard output and error go
 * (captured when no path is given), a standard descriptor it starts
 * without, and variables added to its environment ("NAME=value"). */
struct launch {
	std::vector<std::string> args;
	std::string input;
	bool piped = false;
	std::string stdout_path;
	std::string stderr_path;
	int closed = -1;
	std::vector<std::string> env;
};
/* Runs it in `dir`; a failure to start it fails the test. */
run_result run_program(const launch &l, const std::string &dir);

/* Runs the program in `dir` with `args`, feeding `input` on standard
 * input.  `stdout_path`, when given, replaces the captured output;
 * `closed`, when given, is a standard descriptor the program starts
 * without. */
run_result run_equalize(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir,
    const std::string &stdout_path = "", int closed = -1);
/* The same with standard input a pipe rather than a file. */
run_result run_equalize_piped(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir);

std::string read_file(const std::string &path);
void write_file(const std::string &path, const std::string &data);

/* A decoded image, samples flat: one per pixel, or three for pixmaps. */
struct decoded {
	pnm_error err;
	pnm_header h;
	std::vector<pixel> px;
};
decoded decode(const std::string &bytes);
std::string encode(const std::vector<pixel> &px, int cols, int rows,
    sample maxval, int format);

/* An image as the program holds it, a raster, made from records; and
 * its records again, bitmap and graymap pixels as (0, 0, v). */
struct test_image {
	pnm_header h;
	std::vector<unsigned char> raster;
	image img;

	test_image(const std::vector<pixel> &px, int cols, int rows,
	    sample maxval, int format);
	std::vector<pixel> pixels() const;
};

/* A graymap's pixels (0, 0, v), or a pixmap's from triples. */
std::vector<pixel> grays(const std::vector<sample> &v);

#endif
