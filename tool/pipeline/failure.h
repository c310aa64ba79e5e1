/*
 * What goes wrong in a run, as a value returned up to the run, which
 * reports it once it has released everything it holds: an image or file
 * that could not be read or written, memory that could not be had, or
 * anything else said in a message of its own.
 */
#ifndef TOOL_FAILURE_H
#define TOOL_FAILURE_H

#include <cstdint>
#include <string>

#include "pnm.h"

struct failure {
	/* lost: a report that could not be written, said nowhere. */
	enum { none, image, memory, message, lost } kind = none;
	const char *doing = "";
	const char *convert_to = "PPM"; /* for a file of another format */
	std::string name;
	pnm_error err;
	uint64_t bytes = 0;
	std::string text;

	explicit operator bool() const { return kind != none; }
};

failure image_failure(const char *doing, const std::string &name,
    const pnm_error &e, const char *convert_to = "PPM");
failure memory_failure(uint64_t bytes);
failure message_failure(const char *fmt, ...)
    __attribute__((format(printf, 1, 2)));

/* Image n of the input called `input`, as a message names it: in a
 * stream, its number too; an input with no image at all has no image to
 * name. */
std::string image_named(const char *input, bool stream, uint64_t n,
    const pnm_error &e);

#endif
