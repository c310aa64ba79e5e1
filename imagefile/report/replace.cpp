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

/* The files a run replaces: the image, and the map written beside it.  A
 * signal handler removes the temporary files by their names, so each
 * name is kept in a buffer of its own, complete before its `armed` says
 * that there is a file of that name to remove. */
struct replacement {
	FILE *f;
	std::string target; /* the file to be replaced */
	std::string dir;    /* and its directory */
	bool unnamed;       /* made with O_TMPFILE, to be linked in at the end */
	char temp[PATH_MAX];
};
static const int most_replaced = 3;
static replacement out[most_replaced];
static volatile sig_atomic_t armed[most_replaced];
static mode_t new_mode; /* for a file that did not exist */

static void
remove_temp()
{
	for (int k = 0; k < most_replaced; k++) {
		if (armed[k]) {
			armed[k] = 0;
			unlink(out[k].temp);
		}
	}
}

/* The slot of a file being replaced, or -1. */
static int
slot_of(FILE *f)
{
	for (int k = 0; k < most_replaced; k++)
		if (f != nullptr && out[k].f == f)
			return k;
	return -1;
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

/* Every signal that a handler may catch and whose default ends the
 * process, the faults among them: whatever ends the run, the temporary
 * file goes first.  One ignored from the start (by nohup, or for a job
 * started in the background) stays ignored, and one that another handler
 * already watches (a sanitizer's) is left to it. */
static void
catch_signals()
{
	static bool caught;
	if (caught)
		return;
	caught = true;
	static const int signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGILL,
	    SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV, SIGUSR2,
	    SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF,
	    SIGIO, SIGSYS,
#ifdef SIGSTKFLT
	    SIGSTKFLT,
#endif
#ifdef SIGPWR
	    SIGPWR,
#endif
	};
	struct sigaction sa;
	memset(&sa, 0, sizeof sa);
	sa.sa_handler = on_signal;
	sigfillset(&sa.sa_mask);
	auto take = [&](int sig) {
		struct sigaction old;
		if (sigaction(sig, nullptr, &old) == 0 &&
		    (old.sa_flags & SA_SIGINFO) == 0 &&
		    old.sa_handler == SIG_DFL)
			sigaction(sig, &sa, nullptr);
	};
	for (int sig : signals)
		take(sig);
#ifdef SIGRTMIN
	for (int sig = SIGRTMIN; sig <= SIGRTMAX; sig++)
		take(sig);
#endif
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
 * yet (a shell's ">" makes it there), and the links stay links.
 * *descriptor tells whether a link on the way was a name of an open
 * descriptor (/dev/stdout, /dev/fd/N, /proc/self/fd/N), which leads to
 * whatever that descriptor is open on.  False after more links than the
 * system would follow. */
static bool
file_written(const char *name, std::string &path, bool *descriptor)
{
	path = name;
	*descriptor = false;
	for (int links = 0; links <= 40; links++) {
		struct stat sb;
		char to[PATH_MAX];
		ssize_t n;
		if (lstat(path.c_str(), &sb) != 0 || !S_ISLNK(sb.st_mode) ||
		    (n = readlink(path.c_str(), to, sizeof to)) <= 0 ||
		    (size_t)n == sizeof to)
			return true;
		if (path.compare(0, 6, "/proc/") == 0 ||
		    path.compare(0, 8, "/dev/fd/") == 0)
			*descriptor = true;
		/* A relative link is read from the link's own directory. */
		size_t slash = path.rfind('/');
		if (to[0] == '/' || slash == std::string::npos)
			path.assign(to, (size_t)n);
		else
			path = path.substr(0, slash + 1) + std::string(to, (size_t)n);
	}
	return false;
}

/* Whether `name` is open as the process's standard output. */
static bool
names_stdout(const char *name)
{
	struct stat a, b;
	return stat(name, &a) == 0 && fstat(STDOUT_FILENO, &b) == 0 &&
	    a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* A free slot for the replacement of `target`, which `name` leads to,
 * with the names it will need; a name that the rename at the end would
 * refuse is refused now, before the run, as is `err` (not 0). */
static int
take_slot(const char *name, const std::string &target, int err)
{
	int k = 0;
	while (k < most_replaced && out[k].f != nullptr)
		k++;
	if (k == most_replaced)
		err = EMFILE;
	size_t slash = target.rfind('/');
	size_t base = slash == std::string::npos ? 0 : slash + 1;
	std::string dir = base == 0 ? "." : base == 1 ? "/"
	    : target.substr(0, slash);
	std::string temp = target.substr(0, base) + ".equalize-XXXXXX";
	if (err == 0 && (temp.size() >= sizeof out[k].temp ||
	    target.size() - base > NAME_MAX))
		err = ENAMETOOLONG;
	if (err != 0)
		pm_cannot_open(name, true, err);
	replacement &o = out[k];
	memcpy(o.temp, temp.c_str(), temp.size() + 1);
	o.target = target;
	o.dir = dir;
	return k;
}

/* The new file of slot k, in its directory: without a name where the file
 * system allows, else under the slot's temporary name. */
static FILE *
open_new_file(const char *name, int k, bool or_in_place)
{
	replacement &o = out[k];
	int fd = open(o.dir.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
	int err = errno;
	/* A directory that takes no new file: the file itself is written,
	 * where that is allowed. */
	if (fd < 0 && or_in_place && (err == EACCES || err == EPERM ||
	    err == EROFS))
		return pm_openw(name);
	o.unnamed = fd >= 0;
	/* A system or file system that cannot make a file without a name
	 * says so in one of these ways; anything else is a real refusal. */
	if (fd < 0 && (err == EOPNOTSUPP || err == EISDIR || err == EINVAL)) {
		signals_held held;
		fd = mkostemp(o.temp, O_CLOEXEC);
		err = errno;
		if (fd >= 0)
			armed[k] = 1;
	}
	FILE *f = fd < 0 ? nullptr : fdopen(fd, "wb");
	if (f == nullptr) {
		if (fd >= 0) {
			err = errno;
			close(fd);
			remove_temp();
		}
		pm_cannot_open(name, true, err);
	}
	o.f = f;
	pm_named(f, name);
	return f;
}

FILE *
pm_openreplace(const char *name, bool or_in_place)
{
	if (strcmp(name, "-") == 0)
		return stdout;
	/* A device, a pipe or a terminal has no contents to keep and cannot
	 * be renamed over: it is written as it is. */
	struct stat sb;
	if (stat(name, &sb) == 0 && !S_ISREG(sb.st_mode))
		return pm_openw(name);

	std::string target;
	bool descriptor;
	int err = name[0] == '\0' ? ENOENT
	    : !file_written(name, target, &descriptor) ? ELOOP : 0;
	/*
	 * A name of an open descriptor stands for that descriptor, not for
	 * the file it happens to be open on.  Standard output is written
	 * where it stands, as "-" is, so that ">>" appends and a group of
	 * commands sharing one redirection each add their part; renaming a
	 * new file over the one the shell opened would lose both.  Another
	 * descriptor cannot be written that way, and is refused.
	 */
	if (err == 0 && descriptor) {
		if (names_stdout(name))
			return stdout;
		if (or_in_place)
			return pm_openw(name);
		pm_error("cannot replace %s: it names an open descriptor, not "
			 "a file; give the file's own name, or write to "
			 "standard output", pm_quoted(name).c_str());
	}
	int k = take_slot(name, target, err);
	mode_t mask = umask(0);
	umask(mask);
	new_mode = 0666 & ~mask;

	catch_signals();
	static bool exit_hooked;
	if (!exit_hooked) {
		exit_hooked = true;
		atexit(remove_temp);
	}
	return open_new_file(name, k, or_in_place);
}

bool
pm_replacing(FILE *f)
{
	return slot_of(f) >= 0;
}

/* The device and inode of what `f` stands for: for a replacement, the
 * file it is to replace (false if there is none yet). */
static bool
identity(FILE *f, struct stat *sb)
{
	int k = slot_of(f);
	if (k >= 0)
		return stat(out[k].target.c_str(), sb) == 0;
	return f != nullptr && fstat(fileno(f), sb) == 0;
}

/* The name of the file that x replaces, within its directory. */
static std::string
base_name(const replacement &x)
{
	size_t slash = x.target.rfind('/');
	return x.target.substr(slash == std::string::npos ? 0 : slash + 1);
}

/* Whether x and y replace one file: the same name in one directory. */
static bool
same_place(const replacement &x, const replacement &y)
{
	struct stat dx, dy;
	return base_name(x) == base_name(y) && stat(x.dir.c_str(), &dx) == 0 &&
	    stat(y.dir.c_str(), &dy) == 0 && dx.st_dev == dy.st_dev &&
	    dx.st_ino == dy.st_ino;
}

bool
pm_replaces(FILE *replacement, FILE *f)
{
	struct stat a, b;
	int k = slot_of(replacement);
	if (k < 0 || f == nullptr || f == replacement)
		return false;
	/* Two replacements of one name, where the file is not there yet:
	 * the same directory, by its device and inode, and the same name in
	 * it, however each was spelt. */
	int j = slot_of(f);
	if (j >= 0 && same_place(out[j], out[k]))
		return true;
	return identity(replacement, &a) && identity(f, &b) &&
	    a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

/* The file that is replaced keeps its permission bits, and its owner and
 * group where the system lets us give them (as root; a user may still
 * give a file to another of their groups).  A new file gets what a shell's
 * redirection would give it. */
static bool
take_mode(const replacement &o, int fd)
{
	struct stat sb;
	if (stat(o.target.c_str(), &sb) != 0)
		return fchmod(fd, new_mode) == 0;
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
link_temp(int k, int fd)
{
	static const char letters[] =
	    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
	char proc[32];
	snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
	char *temp = out[k].temp;
	char *x = temp + strlen(temp) - 6;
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
		if (linkat(fd, "", AT_FDCWD, temp, AT_EMPTY_PATH) == 0 ||
		    (errno != EEXIST && linkat(AT_FDCWD, proc, AT_FDCWD, temp,
		    AT_SYMLINK_FOLLOW) == 0)) {
			armed[k] = 1;
			return 0;
		}
		if (errno != EEXIST)
			return errno;
	}
	return EEXIST;
}

/* The first step of the end: the new file whole on the disk, with its
 * mode and a temporary name beside the file it replaces.  0, or what went
 * wrong; the file is closed either way. */
static int
prepare(int k)
{
	replacement &o = out[k];
	FILE *f = o.f;
	errno = 0;
	bool failed = fflush(f) != 0 || ferror(f);
	/* On the disk before it takes the old file's place, so that a crash
	 * cannot leave an empty or short file under the name. */
	if (!failed)
		failed = fsync(fileno(f)) != 0 || !take_mode(o, fileno(f));
	int err = failed ? (errno ? errno : EIO) : 0;
	o.f = nullptr;
	signals_held held;
	if (err == 0 && o.unnamed)
		err = link_temp(k, fileno(f));
	if (fclose(f) != 0 && err == 0)
		err = errno ? errno : EIO;
	return err;
}

/* The second: the rename, with signals held so that no handler removes
 * a file that has just taken its name.  0, or what went wrong. */
static int
rename_temp(int k)
{
	replacement &o = out[k];
	if (rename(o.temp, o.target.c_str()) != 0)
		return errno;
	armed[k] = 0;
	return 0;
}

/* The last: the directory synced so that the rename lasts (a directory
 * that cannot be synced is no reason to fail the run: the rename has been
 * made). */
static void
sync_dir(int k)
{
	int dfd = open(out[k].dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
	if (dfd >= 0) {
		if (fsync(dfd) != 0) {
			/* See above. */
		}
		close(dfd);
	}
}

void
pm_closereplace(FILE *f, const char *name)
{
	FILE *const files[] = {f};
	const char *const names[] = {name};
	pm_closereplaced(files, names, 1);
}

void
pm_closereplaced(FILE *const files[], const char *const names[], int n)
{
	int slots[most_replaced], m = 0;
	for (int i = 0; i < n && m < most_replaced; i++)
		slots[m++] = slot_of(files[i]);
	/* Every file is made ready before any is renamed, so that a failure
	 * leaves all of them as they were; the renames follow one another
	 * with no signal between them, and the directories are synced only
	 * after the last. */
	for (int i = 0; i < m; i++) {
		int err = prepare(slots[i]);
		if (err != 0)
			pm_io_error("writing", names[i], strerror(err));
	}
	int failed = -1, err = 0;
	{
		signals_held held;
		for (int i = 0; i < m && failed < 0; i++)
			if ((err = rename_temp(slots[i])) != 0)
				failed = i;
	}
	for (int i = 0; i < m; i++)
		if (failed < 0 || i < failed)
			sync_dir(slots[i]);
	if (failed >= 0)
		pm_io_error("writing", names[failed], strerror(err));
}
