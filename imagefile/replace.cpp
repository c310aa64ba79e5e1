/*
 * An output file written whole or not at all.  The bytes go to a new file
 * in the file's own directory, which is synced and renamed over the file
 * only when the run has succeeded; a run that ends any other way leaves
 * the file as it was.  A rename within one directory is atomic: whoever
 * opens the file finds either the old one or the new one whole.
 *
 * The new file has no name while it is written (O_TMPFILE): a run killed
 * by SIGKILL or the out-of-memory killer, which no handler sees, leaves
 * nothing behind, as the system frees a file that no name and no process
 * holds.  It is linked in under a temporary name only at the end, just
 * before the rename.  Where the file system cannot make a file without a
 * name, it gets a temporary name from the start, and an error or a caught
 * signal removes it.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "pm.h"

/* The one file a run replaces.  A signal handler removes the temporary
 * file by its name, so the name is kept in a buffer of its own, complete
 * before `armed` says that there is a file of that name to remove. */
static struct {
	FILE *f;
	std::string target; /* the file to be replaced */
	std::string dir;    /* and its directory */
	mode_t new_mode;    /* for a file that did not exist */
	bool unnamed;       /* made with O_TMPFILE, to be linked in at the end */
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

/* No signal comes between a file's getting a name and `armed` saying so,
 * or between its rename and `armed` taking it back. */
struct signals_held {
	sigset_t old;

	signals_held()
	{
		sigset_t all;
		sigfillset(&all);
		sigprocmask(SIG_BLOCK, &all, &old);
	}
	~signals_held() { sigprocmask(SIG_SETMASK, &old, nullptr); }
};

/* The file that writing to `name` would write, in `path`: through
 * symbolic links, the file the last one points to, which need not exist
 * yet (a shell's ">" makes it there), and the links stay links.  False
 * after more links than the system would follow. */
static bool
file_written(const char *name, std::string &path)
{
	path = name;
	for (int links = 0; links <= 40; links++) {
		struct stat sb;
		char to[PATH_MAX];
		ssize_t n;
		if (lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode) ||
		    (n = readlink(path.c_str(), to, sizeof to)) <= 0 ||
		    (size_t)n == sizeof to)
			return true;
		/* A relative link is read from the link's own directory. */
		size_t slash = path.rfind('/');
		if (to[0] == '/' || slash == std::string::npos)
			path.assign(to, (size_t)n);
		else
			path = path.substr(0, slash + 1) + std::string(to, (size_t)n);
	}
	return false;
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

	std::string target;
	int err = name[0] == '\0' ? ENOENT
	    : !file_written(name, target) ? ELOOP : 0;
	size_t slash = target.rfind('/');
	size_t base = slash == std::string::npos ? 0 : slash + 1;
	std::string dir = base == 0 ? "." : base == 1 ? "/"
	    : target.substr(0, slash);
	std::string temp = target.substr(0, base) + ".equalize-XXXXXX";
	/* A name the rename at the end would refuse is refused now, before
	 * the run. */
	if (err == 0 && (temp.size() >= sizeof out.temp ||
	    target.size() - base > NAME_MAX))
		err = ENAMETOOLONG;
	if (err != 0)
		pm_error("cannot open %s for writing: %s", pm_quoted(name).c_str(),
		    strerror(err));
	memcpy(out.temp, temp.c_str(), temp.size() + 1);
	out.target = target;
	out.dir = dir;
	mode_t mask = umask(0);
	umask(mask);
	out.new_mode = 0666 & ~mask;

	catch_signals();
	atexit(remove_temp);
	/* A system or file system that cannot make a file without a name
	 * says so in one of these ways; anything else is a real refusal. */
	int fd = open(dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	err = errno;
	out.unnamed = fd >= 0;
	if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
		signals_held held;
		fd = mkostemp(out.temp, O_CLOEXEC);
		err = errno;
		if (fd >= 0)
			armed = 1;
	}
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

/* Gives the file made without a name a temporary one beside the file it
 * replaces, the last step before the rename: directly where the system
 * allows it, else through its entry in /proc.  0, or what went wrong. */
static int
link_temp(int fd)
{
	static const char letters[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	char proc[32];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	char *x = out.temp + strlen(out.temp) - 6;
	for (int tries = 0; tries < 100; tries++) {
		unsigned char r[6];
		if (getrandom(r, sizeof r, GRND_NONBLOCK) != (ssize_t)sizeof r) {
			/* Names that differ from try to try and from
			 * process to process are enough: a name taken is
			 * refused, and the next is tried. */
			uint64_t v = (uint64_t)time(nullptr) ^
			    ((uint64_t)getpid() << 16) ^ ((uint64_t)tries << 40);
			for (unsigned char &b : r) {
				v = v * 6364136223846793005u + 1442695040888963407u;
				b = (unsigned char)(v >> 56);
			}
		}
		for (int i = 0; i < 6; i++)
			x[i] = letters[r[i] % (sizeof letters - 1)];
		if (linkat(fd, "", AT_FDCWD, out.temp, AT_EMPTY_PATH) == 0 ||
		    (errno != EEXIST && linkat(AT_FDCWD, proc, AT_FDCWD, out.temp,
		    AT_SYMLINK_FOLLOW) == 0)) {
			armed = 1;
			return 0;
		}
		if (errno != EEXIST)
			return errno;
	}
	return EEXIST;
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
	{
		signals_held held;
		if (!failed && out.unnamed && (err = link_temp(fileno(f))) != 0)
			failed = true;
		if (fclose(f) != 0 && !failed) {
			failed = true;
			err = errno;
		}
		if (!failed && rename(out.temp, out.target.c_str()) != 0) {
			failed = true;
			err = errno;
		}
		if (!failed)
			armed = 0;
	}
	if (failed)
		pm_io_error("writing", name, strerror(err ? err : EIO));

	/* The rename itself goes to the disk with the directory.  It has
	 * been made either way: a directory that cannot be synced is no
	 * reason to fail the run. */
	int dfd = open(out.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		if (fsync(dfd) != 0) {
			/* See above. */
		}
		close(dfd);
	}
}
