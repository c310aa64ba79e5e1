/*
 * Messages, reports that end the run, and command-line set-up.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "pnm.h"

/* Until pnm_init learns the program's name from its argument 0. */
static const char *progname = "pnm";

const char *
pm_progname()
{
	return progname;
}

/* A byte as it should appear inside quotes in a message. */
static std::string
show_byte(int c)
{
	char b[8];
	if (c >= 0x20 && c < 0x7f)
		snprintf(b, sizeof b, "'%c'", c);
	else
		snprintf(b, sizeof b, "0x%02x", c & 0xff);
	return b;
}

static std::string
format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static std::string
format(const char *fmt, ...)
{
	char b[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(b, sizeof b, fmt, ap);
	va_end(ap);
	return b;
}

/* What each status means, before the details of the case are added. */
static const char *const messages[] = {
	"no error",
	"empty input: no image",
	"bad magic number",
	"no whitespace after the magic number",
	"header cut short",
	"sign in header",
	"not a decimal number",
	"image size out of range",
	"maxval out of range",
	"image too large",
	"image data cut short",
	"not a sample",
	"sample above maxval",
	"not a graymap",
	"out of memory",
	"read error",
	"write error",
	"the file changed while it was read",
	"the file was cut short while it was read",
};
static_assert(sizeof messages / sizeof messages[0] == PNM_CUT_SHORT + 1);

std::string
pnm_strerror(const pnm_error &e)
{
	const char *what = messages[e.status];

	switch (e.status) {
	case PNM_BAD_MAGIC: {
		std::string second;
		if (e.value2 != 0)
			second = show_byte((int)(e.value & 0xff));
		return format("%s %s %s: not a PBM, PGM or PPM image", what,
		    show_byte((int)(e.value >> 8)).c_str(), second.c_str());
	}
	case PNM_HEADER_EOF:
		return format("%s: end of input where the %s should be", what,
		    e.field);
	case PNM_SIGN:
		return format("%s: the %s starts with %s", what, e.field,
		    show_byte(e.ch).c_str());
	case PNM_NOT_NUMBER:
		return format("%s: the %s has %s where a digit should be",
		    what, e.field, show_byte(e.ch).c_str());
	case PNM_DIM_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: the %s does not fit in 32 bits", what,
			    e.field);
		return format("%s: %s %" PRIu64 " is above 2147483647", what,
		    e.field, e.value);
	case PNM_MAXVAL_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: it does not fit in 32 bits (1..65535)",
			    what);
		return format("%s: %" PRIu64 " is not in 1..65535", what,
		    e.value);
	case PNM_TOO_LARGE:
		return format("%s: %" PRIu64 " by %" PRIu64
			      " pixels do not fit in memory",
		    what, e.value, e.value2);
	case PNM_RASTER_EOF:
		return format("%s: end of input at row %" PRId64
			      ", column %" PRId64,
		    what, e.row + 1, e.col + 1);
	case PNM_BAD_SAMPLE:
		return format("%s: %s at row %" PRId64 ", column %" PRId64,
		    what, show_byte(e.ch).c_str(), e.row + 1, e.col + 1);
	case PNM_SAMPLE_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: a number of 20 or more digits at row %" PRId64
				      ", column %" PRId64,
			    what, e.row + 1, e.col + 1);
		return format("%s: %" PRIu64 " at row %" PRId64
			      ", column %" PRId64 " (maxval %" PRIu64 ")",
		    what, e.value, e.row + 1, e.col + 1, e.value2);
	case PNM_NOT_GRAYMAP:
		return format("%s: P%c is a pixmap", what,
		    (int)(e.value & 0xff));
	case PNM_NO_MEMORY:
		return format("%s: could not get %" PRIu64 " bytes", what,
		    e.value);
	case PNM_READ_ERROR:
	case PNM_WRITE_ERROR:
		return format("%s: %s", what, strerror(e.sys_errno));
	default:
		return what;
	}
}

void
pm_usage(const char *usage)
{
	fprintf(stderr, "usage: %s %s\n", progname, usage);
	exit(1);
}

void
pm_error(const char *fmt, ...)
{
	va_list ap;

	fprintf(stderr, "%s: ", progname);
	va_start(ap, fmt);
	vfprintf(stderr, fmt, ap);
	va_end(ap);
	fputc('\n', stderr);
	exit(1);
}

/*
 * A program started with one of its standard descriptors closed would hand
 * that number to the first file it opens, and then write a report into a
 * map file or read a map as the image.  Each closed one is opened on
 * /dev/null, for the opposite direction, so that reading standard input
 * or writing standard output still fails as it would have.
 */
static void
open_standard_descriptors()
{
	for (int fd = 0; fd <= 2; fd++) {
		if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
			continue;
		/* The lower ones are open, so this one is the number taken. */
		if (open("/dev/null", fd == 0 ? O_WRONLY : O_RDONLY) != fd)
			_exit(1);
	}
}

void
pnm_init(int *argcp, char **argv)
{
	open_standard_descriptors();
	if (*argcp > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
		const char *slash = strrchr(argv[0], '/');
		static std::string name;
		name = pm_printable(slash != nullptr && slash[1] != '\0'
			? slash + 1 : argv[0]);
		progname = name.c_str();
	}
}

void
pm_help(const char *usage)
{
	printf("usage: %s %s\n", progname, usage);
	pm_closew(stdout);
	exit(0);
}

void
pm_version(const char *version)
{
	printf("%s %s\n", progname, version);
	pm_closew(stdout);
	exit(0);
}

int
pm_keymatch(const char *arg, const char *keyword, int n)
{
	if (*arg != '-' || *keyword != '-')
		return 0;
	arg++;
	if (*arg == '-')
		arg++;
	keyword++;

	size_t len = strlen(arg);
	if (len < (size_t)n || len > strlen(keyword))
		return 0;
	return strncmp(arg, keyword, len) == 0;
}
