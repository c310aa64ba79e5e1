/*
 * Messages, reports that end the run, and command-line set-up.
 */
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <csignal>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "pm.h"

/* Until pnm_init learns the program's name from its argument 0. */
static const char *progname = "pnm";

const char *
pm_progname()
{
	return progname;
}

void
pm_io_error(const char *doing, const char *name, const char *why)
{
	pm_error("error %s %s: %s", doing, name, why);
}

void
pm_out_of_memory(uint64_t bytes)
{
	if (bytes == UINT64_MAX)
		pm_error("out of memory: could not get 2^64 bytes or more");
	pm_error("out of memory: could not get %" PRIu64 " bytes", bytes);
}

void
pm_usage(const char *usage)
{
	fprintf(stderr, "usage: %s %s\n", progname, usage);
	exit(1);
}

/* "program: message" on a line of its own. */
static void
say(const char *fmt, va_list ap)
{
	fprintf(stderr, "%s: ", progname);
	vfprintf(stderr, fmt, ap);
	fputc('\n', stderr);
}

/* A newcomer who sees only the usage line must work out which argument
 * did not fit; this says so on a line of its own first. */
void
pm_usage_because(const char *usage, const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	say(fmt, ap);
	va_end(ap);
	pm_usage(usage);
}

void
pm_message(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	say(fmt, ap);
	va_end(ap);
}

void
pm_error(const char *fmt, ...)
{
	va_list ap;

	va_start(ap, fmt);
	say(fmt, ap);
	va_end(ap);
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
	signal(SIGXFSZ, SIG_IGN);
#ifdef M_MMAP_THRESHOLD
	/* Large blocks are always mapped, and given back when freed.  Left
	 * to itself, the allocator would raise this threshold when a large
	 * block is freed, and take later ones from its heap, which a limit on
	 * memory may not let grow: whether a run had freed one (as a run
	 * that tried more workers than memory allowed has) would decide
	 * whether the next was had. */
	mallopt(M_MMAP_THRESHOLD, 128 << 10);
#endif
	if (*argcp > 0 && argv[0] != nullptr && argv[0][0] != '\0') {
		const char *slash = strrchr(argv[0], '/');
		static std::string name;
		name = pnm_printable(slash != nullptr && slash[1] != '\0'
			? slash + 1 : argv[0]);
		progname = name.c_str();
	}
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

