/*
 * What the fuzz targets share: the input handed to them, in a file.
 */
#ifndef FUZZ_FILE_H
#define FUZZ_FILE_H

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

/* The input in a file, to be read from the start. */
static inline FILE *
in_file(const uint8_t *data, size_t size)
{
	/* One file for every run: creating one each time is slow. */
	static FILE *f = tmpfile();
	if (f == nullptr)
		abort();
	rewind(f);
	if (ftruncate(fileno(f), 0) != 0)
		abort();
	if (size > 0 && fwrite(data, 1, size, f) != size)
		abort();
	fflush(f);
	rewind(f);
	return f;
}

#endif
