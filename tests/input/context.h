/* An input context fed as the program's is, and its images read on both
 * passes through the block steps, as the program reads them. */
#ifndef TESTS_CONTEXT_H
#define TESTS_CONTEXT_H

#include <cstddef>
#include <cstdio>
#include <string>
#include <thread>

#include "images.h"
#include "input.h"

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
 * the program cuts a first image's. */
pnm_error next_image(pnm_input &in, bool may_read_twice = true);

#endif
