/*
 * Opening and closing files.  The names files were opened under are kept
 * so that a later report can say which file went wrong.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pnm.h"

struct named_file {
	FILE *f;
	std::string name;
};

/* A run opens at most an image, a map to read and a map to write. */
static named_file opened[8];

/* The length of the valid UTF-8 sequence at p (1 to 4), or 0. */
static size_t
utf8_length(const unsigned char *p)
{
	unsigned c = p[0];
	size_t n;
	unsigned lo = 0x80, hi = 0xbf; /* the range of the second byte */
	if (c >= 0xc2 && c <= 0xdf)
		n = 2;
	else if (c >= 0xe0 && c <= 0xef)
		n = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		n = 4;
	else
		return 0;
	/* No overlong forms, no surrogates, nothing above U+10FFFF. */
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (p[1] < lo || p[1] > hi)
		return 0;
	for (size_t i = 2; i < n; i++)
		if (p[i] < 0x80 || p[i] > 0xbf)
			return 0;
	return n;
}

/*
 * A name safe to show on a terminal and on one line: control characters
 * (C0, DEL and the C1 range U+0080..U+009F, which terminals may take as
 * the start of a control sequence) and bytes that are no part of valid
 * UTF-8 are shown as '?'.  Valid UTF-8 stays readable.
 */
std::string
pm_printable(const char *name)
{
	std::string q;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
	while (*p != '\0') {
		if (*p < 0x80) {
			q += *p < 0x20 || *p == 0x7f ? '?' : (char)*p;
			p++;
			continue;
		}
		size_t n = utf8_length(p);
		if (n == 0 || (n == 2 && p[0] == 0xc2 && p[1] <= 0x9f)) {
			q += '?';
			p += n > 0 ? n : 1;
			continue;
		}
		q.append(reinterpret_cast<const char *>(p), n);
		p += n;
	}
	return q;
}

/* A name in quotes, as messages show it. */
static std::string
quoted(const char *name)
{
	std::string q = "\"";
	q += pm_printable(name);
	q += '"';
	return q;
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
	/* Not truncated yet: the name may turn out to be an input. */
	int fd = open(name, O_WRONLY | O_CREAT, 0666);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
	if (f == nullptr) {
		const char *why = strerror(errno);
		pm_error("cannot open %s for writing: %s", quoted(name).c_str(),
		    why);
	}
	remember(f, name);
	return f;
}

static bool
regular_file(FILE *f, struct stat *sb)
{
	return fstat(fileno(f), sb) == 0 && S_ISREG(sb->st_mode);
}

bool
pm_same_file(FILE *a, FILE *b)
{
	struct stat sa, sb;
	return a != nullptr && b != nullptr && regular_file(a, &sa) &&
	    regular_file(b, &sb) && sa.st_dev == sb.st_dev &&
	    sa.st_ino == sb.st_ino;
}

/* Only a regular file is cut: a device or a pipe has nothing to cut. */
void
pm_truncate(FILE *f)
{
	struct stat sb;
	if (regular_file(f, &sb) && ftruncate(fileno(f), 0) != 0) {
		const char *why = strerror(errno);
		pm_error("cannot open %s for writing: %s", pm_filename(f), why);
	}
}

void
pm_close(FILE *f)
{
	fclose(f);
}

void
pm_reported(FILE *f)
{
	if (fflush(f) != 0 || ferror(f))
		exit(1);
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
