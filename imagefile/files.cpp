/*
 * Opening and closing files.  The names files were opened under are kept
 * so that a later report can say which file went wrong.
 */
#include <cerrno>
#include <cstring>
#include <string>

#include "pnm.h"

struct named_file {
	FILE *f;
	std::string name;
};

/* A run opens at most an image, a map to read and a map to write. */
static named_file opened[8];

/* A name in quotes, control characters shown as '?', so that a report
 * stays on one line. */
static std::string
quoted(const char *name)
{
	std::string q = "\"";
	for (const char *p = name; *p != '\0'; p++)
		q += (unsigned char)*p < 0x20 || *p == 0x7f ? '?' : *p;
	return q + "\"";
}

static void
remember(FILE *f, const char *name)
{
	for (named_file &n : opened) {
		if (n.f == nullptr || n.f == f) {
			n.f = f;
			n.name = quoted(name);
			return;
		}
	}
}

const char *
pm_filename(FILE *f)
{
	if (f == stdin)
		return "standard input";
	if (f == stdout)
		return "standard output";
	for (const named_file &n : opened)
		if (n.f == f)
			return n.name.c_str();
	return "file";
}

FILE *
pm_openr(const char *name)
{
	if (strcmp(name, "-") == 0)
		return stdin;
	FILE *f = fopen(name, "rb");
	if (f == nullptr) {
		const char *why = strerror(errno);
		pm_error("cannot open %s: %s", quoted(name).c_str(), why);
	}
	remember(f, name);
	return f;
}

FILE *
pm_openw(const char *name)
{
	if (strcmp(name, "-") == 0)
		return stdout;
	FILE *f = fopen(name, "wb");
	if (f == nullptr) {
		const char *why = strerror(errno);
		pm_error("cannot open %s for writing: %s", quoted(name).c_str(),
		    why);
	}
	remember(f, name);
	return f;
}

void
pm_close(FILE *f)
{
	fclose(f);
}

/* A map written to "-" shares standard output with the image, so the
 * program may close it twice: the second time there is nothing to do. */
static bool stdout_closed;

void
pm_closew(FILE *f)
{
	if (f == stdout && stdout_closed)
		return;
	const char *name = pm_filename(f);
	errno = 0;
	bool failed = fflush(f) != 0 || ferror(f);
	int err = errno;
	if (f == stdout)
		stdout_closed = true;
	if (fclose(f) != 0 && !failed) {
		failed = true;
		err = errno;
	}
	if (failed)
		pm_error("error writing %s: %s", name,
		    strerror(err ? err : EIO));
}
