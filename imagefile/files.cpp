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
#include <vector>

#include "pm.h"

/* The names of the files open now, for the reports; a file's name goes
 * when it is closed. */
struct named_file {
	FILE *f;
	std::string name;
};
static std::vector<named_file> opened;

static void
forget(FILE *f)
{
	for (size_t i = 0; i < opened.size(); i++)
		if (opened[i].f == f)
			opened.erase(opened.begin() + (ptrdiff_t)i);
}

std::string
pm_quoted(const char *name)
{
	std::string q = "\"";
	q += pnm_printable(name);
	q += '"';
	return q;
}

static void
remember(FILE *f, const char *name)
{
	forget(f);
	opened.push_back(named_file{f, pm_quoted(name)});
}

void
pm_named(FILE *f, const char *name)
{
	remember(f, name);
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
		pm_error("cannot open %s: %s", pm_quoted(name).c_str(), why);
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
		pm_error("cannot open %s for writing: %s", pm_quoted(name).c_str(),
		    why);
	}
	remember(f, name);
	return f;
}

bool
pm_same_file(FILE *a, FILE *b)
{
	struct stat sa, sb;
	return a != nullptr && b != nullptr && pnm_regular_file(fileno(a), &sa) &&
	    pnm_regular_file(fileno(b), &sb) && sa.st_dev == sb.st_dev &&
	    sa.st_ino == sb.st_ino;
}

/* Only a regular file is cut: a device or a pipe has nothing to cut. */
void
pm_truncate(FILE *f)
{
	if (pnm_regular_file(fileno(f)) && ftruncate(fileno(f), 0) != 0) {
		const char *why = strerror(errno);
		pm_io_error("writing", pm_filename(f), why);
	}
}

void
pm_close(FILE *f)
{
	forget(f);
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
	std::string name = pm_filename(f);
	forget(f);
	if (pm_replacing(f)) {
		pm_closereplace(f, name.c_str());
		return;
	}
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
		pm_io_error("writing", name.c_str(), strerror(err ? err : EIO));
}

void
pm_closew_both(FILE *first, FILE *last)
{
	if (!pm_replacing(first) || !pm_replacing(last)) {
		pm_closew(first);
		pm_closew(last);
		return;
	}
	std::string a = pm_filename(first), b = pm_filename(last);
	FILE *const files[] = {first, last};
	const char *const names[] = {a.c_str(), b.c_str()};
	forget(first);
	forget(last);
	pm_closereplaced(files, names, 2);
}

/* The answers to --help and --version go to standard output, which must
 * take them. */
void
pm_help(const char *usage, const char *text)
{
	printf("usage: %s %s\n%s", pm_progname(), usage, text);
	pm_closew(stdout);
	exit(0);
}

void
pm_version(const char *version)
{
	printf("%s %s\n", pm_progname(), version);
	pm_closew(stdout);
	exit(0);
}
