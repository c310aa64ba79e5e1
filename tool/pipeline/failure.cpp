/*
 * The failures of a run, made in one place (failure.h).
 */
#include <cstdarg>
#include <cstdio>

#include "failure.h"

// Fills only the fields an image failure uses; bytes and text keep their defaults.
failure
image_failure(const char *doing, const std::string &name, const pnm_error &e,
    const char *convert_to)
{
	failure f;
	f.kind = failure::image;
	f.doing = doing;
	f.convert_to = convert_to;
	f.name = name;
	f.err = e;
	return f;
}

failure
memory_failure(uint64_t bytes)
{
	failure f;
	f.kind = failure::memory;
	f.bytes = bytes;
	return f;
}

failure
message_failure(const char *fmt, ...)
{
	failure f;
	f.kind = failure::message;
	// A longer message is cut to 1023 characters, and vsnprintf still ends it with a null.
	char buf[1024];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(buf, sizeof buf, fmt, ap);
	va_end(ap);
	f.text = buf;
	return f;
}

std::string
image_named(const char *input, bool stream, uint64_t n, const pnm_error &e)
{
	std::string what = input;
	// An input with no image at all (PNM_EMPTY) gets no number, so image 3 of a stream called in
	// reads "in: image 3".
	if (stream && e.status != PNM_EMPTY)
		what += ": image " + std::to_string(n);
	return what;
}
