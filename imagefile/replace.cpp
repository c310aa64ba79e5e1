/*
 * An output file written whole or not at all.  The bytes go to a new
 * temporary file in the file's own directory, which is synced and renamed
 * over the file only when the run has succeeded; a run that ends any other
 * way, by an error or by a signal, removes it, and the file stays as it
 * was.  A rename within one directory is atomic: whoever opens the file
 * finds either the old one or the new one whole.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm.h"

/* The one file a run replaces.  A signal handler removes the temporary
 * file by its name, so the name is kept in a buffer of its own, complete
 * before `armed` says that there is a file to remove. */
static struct {
	FILE *f;
	std::string target; /* the file to be replaced */
	mode_t new_mode;    /* for a file that did not exist */
	char temp[PATH_MAX];
} out;
static volatile sig_atomic_t armed;

static void
remove_temp()
{
	if (armed) {
		armed = 0;
		unlink(out.temp);
	}
}

/* The temporary file goes, and the signal then does what it would have
 * done: the run ends as the sender meant it to. */
static void
on_signal(int sig)
{
	remove_temp();
	signal(sig, SIG_DFL);
	raise(sig);
}

/* Every signal whose default ends the process and that a user or the
 * system sends to stop a run.  One ignored from the start (by nohup, or
 * for a job started in the background) stays ignored. */
static void
catch_signals()
{
	static const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGPIPE,
	    SIGTERM, SIGXCPU, SIGXFSZ};
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigfillset(&sa.sa_mask);
	for (int sig : signals) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 &&
		    old.sa_handler != SIG_IGN)
			sigaction(sig, &sa, nullptr);
	}
}

FILE *
pm_openreplace(const char *name)
{
	if (strcmp(name, "-") == 0)
		return stdout;
	/* A device, a pipe or a terminal has no contents to keep and cannot
	 * be renamed over: it is written as it is. */
	struct stat sb;
	if (stat(name, &sb) == 0 && !S_ISREG(sb.st_mode))
		return pm_openw(name);

	/* Through a symbolic link the file it points to is replaced, and
	 * the link stays. */
	std::string target = name;
	char resolved[PATH_MAX];
	if (lstat(name, &sb) == 0 && S_ISLNK(sb.st_mode) &&
	    realpath(name, resolved) != nullptr)
		target = resolved;
	size_t slash = target.rfind('/');
	std::string temp = (slash == std::string::npos ? ""
	    : target.substr(0, slash + 1)) + ".equalize-XXXXXX";
	/* What the rename would refuse at the end is refused now. */
	if (target.empty() || temp.size() >= sizeof out.temp)
		pm_error("cannot open %s for writing: %s", pm_quoted(name).c_str(),
		    strerror(target.empty() ? ENOENT : ENAMETOOLONG));
	memcpy(out.temp, temp.c_str(), temp.size() + 1);
	out.target = target;
	mode_t mask = umask(0);
	umask(mask);
	out.new_mode = 0666 & ~mask;

	catch_signals();
	atexit(remove_temp);
	/* No signal between the file's making and its being known. */
	sigset_t all, old;
	sigfillset(&all);
	sigprocmask(SIG_BLOCK, &all, &old);
	int fd = mkostemp(out.temp, O_CLOEXEC);
	int err = errno;
	if (fd >= 0)
		armed = 1;
	sigprocmask(SIG_SETMASK, &old, nullptr);
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
	if (f == nullptr) {
		if (fd >= 0) {
			err = errno;
			close(fd);
			remove_temp();
		}
		pm_error("cannot open %s for writing: %s", pm_quoted(name).c_str(),
		    strerror(err));
	}
	out.f = f;
	pm_named(f, name);
	return f;
}

bool
pm_replacing(FILE *f)
{
	return f != nullptr && f == out.f;
}

bool
pm_replaces(FILE *replacement, FILE *f)
{
	struct stat a, b;
	return pm_replacing(replacement) && f != nullptr &&
	    stat(out.target.c_str(), &a) == 0 && fstat(fileno(f), &b) == 0 &&
	    a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The file that is replaced keeps its permission bits, and its owner and
 * group where the system lets us give them (as root; a user may still
 * give a file to another of their groups).  A new file gets what a shell's
 * redirection would give it. */
static bool
take_mode(int fd)
{
	struct stat sb;
	if (stat(out.target.c_str(), &sb) != 0)
		return fchmod(fd, out.new_mode) == 0;
	if ((sb.st_uid != geteuid() || sb.st_gid != getegid()) &&
	    fchown(fd, sb.st_uid, sb.st_gid) != 0) {
		/* Not ours to give: the file is ours now, with the mode
		 * it had. */
	}
	return fchmod(fd, sb.st_mode & 07777) == 0;
}

void
pm_closereplace(FILE *f, const char *name)
{
	errno = 0;
	bool failed = fflush(f) != 0 || ferror(f);
	/* On the disk before it takes the old file's place, so that a crash
	 * cannot leave an empty or short file under the name. */
	if (!failed)
		failed = fsync(fileno(f)) != 0 || !take_mode(fileno(f));
	int err = errno;
	out.f = nullptr;
	if (fclose(f) != 0 && !failed) {
		failed = true;
		err = errno;
	}
	if (!failed && rename(out.temp, out.target.c_str()) != 0) {
		failed = true;
		err = errno;
	}
	if (failed)
		pm_io_error("writing", name, strerror(err ? err : EIO));
	armed = 0;

	/* The rename itself goes to the disk with the directory.  It has
	 * been made either way: a directory that cannot be synced is no
	 * reason to fail the run. */
	size_t slash = out.target.rfind('/');
	std::string dir = slash == std::string::npos ? "."
	    : slash == 0 ? "/" : out.target.substr(0, slash);
	int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		if (fsync(dfd) != 0) {
			/* See above. */
		}
		close(dfd);
	}
}
