/*
 * Opening files, and closing those that were read.  The names files were
 * opened under are kept so that a later report can say which file went
 * wrong.  Output files are closed by closing.cpp, which also knows the
 * files that replace others (replace.cpp).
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

void
pm_forget_name(FILE *f)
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

void
pm_cannot_open(const char *name, bool writing, int err)
{
	pm_error("cannot open %s%s: %s", pm_quoted(name).c_str(),
	    writing ? " for writing" : "", strerror(err));
}

static void
remember(FILE *f, const char *name)
{
	pm_forget_name(f);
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
	if (f == nullptr)
		pm_cannot_open(name, false, errno);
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
	if (f == nullptr)
		pm_cannot_open(name, true, errno);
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

bool
pm_same_pipe(FILE *a, FILE *b)
{
	struct stat sa, sb;
	return a != nullptr && b != nullptr && fstat(fileno(a), &sa) == 0 &&
	    fstat(fileno(b), &sb) == 0 &&
	    (S_ISFIFO(sa.st_mode) || S_ISSOCK(sa.st_mode)) &&
	    sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

/* Only a regular file is cut: a device or a pipe has nothing to cut. */
int
pm_truncate(FILE *f)
{
	if (pnm_regular_file(fileno(f)) && ftruncate(fileno(f), 0) != 0)
		return errno;
	return 0;
}

void
pm_close(FILE *f)
{
	pm_forget_name(f);
	fclose(f);
}

void
pm_reported(FILE *f)
{
	if (fflush(f) != 0 || ferror(f))
		exit(1);
}
