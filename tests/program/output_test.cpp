/* Where the image goes: an -output file, written whole or not at all
 * (a terminal is in terminal_test.cpp). */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <thread>

#include "program.h"

#if defined(__SANITIZE_THREAD__)
#define UNDER_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define UNDER_THREAD_SANITIZER 1
#endif
#endif

namespace {

/* The names in a directory, less the files run_program keeps there. */
std::vector<std::string>
listing(const std::string &dir)
{
	std::vector<std::string> names;
	for (const auto &e : std::filesystem::directory_iterator(dir)) {
		std::string n = e.path().filename().string();
		if (n != ".stdin" && n != ".stdout" && n != ".stderr")
			names.push_back(n);
	}
	std::sort(names.begin(), names.end());
	return names;
}

mode_t
mode_of(const std::string &path)
{
	struct stat sb;
	return stat(path.c_str(), &sb) == 0 ? sb.st_mode & 07777 : 0;
}

/* A run that succeeds replaces the file, which keeps its mode; one that
 * fails anywhere, in the image, in writing it or after it, leaves the old
 * file as it was and nothing else. */
TEST(OutputFile, ReplacedOnlyWhenTheRunSucceeds)
{
	mode_t mask = umask(0);
	umask(mask);
	/* Larger than the file size the program may write, in a block of
	 * its own. */
	const std::string big = encode(pattern(RPGM_FORMAT, 1000 * 1000, 255),
	    1000, 1000, 255, RPGM_FORMAT);
	const struct {
		const char *what;
		std::vector<std::string> args;
		std::string input; /* on standard input */
		bool old;          /* out.pgm is there before the run */
		int status;
		std::string err;
		rlim_t file_size;
	} cases[] = {
		{"a new file", {"-output", "out.pgm", "image.pgm"}, "", false, 0,
		    "", RLIM_INFINITY},
		{"an old file", {"-o", "out.pgm", "image.pgm"}, "", true, 0, "",
		    RLIM_INFINITY},
		{"from standard input", {"-o", "out.pgm"}, plain_gray, true, 0, "",
		    RLIM_INFINITY},
		{"an image cut short", {"-o", "out.pgm"}, "P5 4 1 255\n\x10", true,
		    1,
		    "equalize: standard input: image data cut short: end of input "
		    "at row 1, column 2\n",
		    RLIM_INFINITY},
		{"a new file, image cut short", {"-o", "out.pgm"},
		    "P5 4 1 255\n\x10", false, 1,
		    "equalize: standard input: image data cut short: end of input "
		    "at row 1, column 2\n",
		    RLIM_INFINITY},
		{"the file system full midway", {"-o", "out.pgm", "big.pgm"}, "",
		    true, 1, "equalize: error writing \"out.pgm\": File too large\n",
		    65536},
		{"the map not written", {"-o", "out.pgm", "-wmap", "/dev/full",
		    "image.pgm"}, "", true, 1,
		    "equalize: error writing \"/dev/full\": No space left on "
		    "device\n",
		    RLIM_INFINITY},
		{"a bad option after it", {"-o", "out.pgm", "-x"}, plain_gray, true,
		    1,
		    "equalize: unknown option \"-x\" (see equalize --help)\n" +
			usage_line,
		    RLIM_INFINITY},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		std::string dir = scratch_dir();
		write_file(dir + "/image.pgm", raw_gray);
		write_file(dir + "/big.pgm", big);
		std::vector<std::string> want = {"big.pgm", "image.pgm"};
		if (c.old) {
			write_file(dir + "/out.pgm", "old");
			ASSERT_EQ(chmod((dir + "/out.pgm").c_str(), 0604), 0);
		}
		if (c.old || c.status == 0)
			want.push_back("out.pgm");
		std::sort(want.begin(), want.end());

		run_result r = run_program({.args = c.args, .input = c.input,
					       .file_size = c.file_size},
		    dir);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(listing(dir), want);
		if (c.status == 0) {
			EXPECT_EQ(read_file(dir + "/out.pgm"),
			    equalized(c.input.empty() ? raw_gray : c.input));
		} else if (c.old) {
			EXPECT_EQ(read_file(dir + "/out.pgm"), "old");
		}
		if (c.old || c.status == 0) {
			EXPECT_EQ(mode_of(dir + "/out.pgm"),
			    c.old ? 0604 : 0666 & ~mask);
		}
	}
}

/* The image written over its own file, however it is read (from the file
 * twice, or into memory) and by whatever name it is given. */
TEST(OutputFile, InPlace)
{
	const std::string images[] = {
		raw_gray, plain_gray, "P5 2 1 100\n\x10\x20",
		encode(pattern(RPPM_FORMAT, 1500 * 1000, 255), 1500, 1000, 255,
		    RPPM_FORMAT),
	};
	const struct {
		std::vector<std::string> args;
		std::string stdin_path;
	} ways[] = {
		{{"-output", "image.pnm", "image.pnm"}, ""},
		{{"-output", "image.pnm"}, "image.pnm"},
		{{"-output", "link.pnm", "image.pnm"}, ""},
		{{"-output", "image.pnm", "link.pnm"}, ""},
	};
	for (const std::string &image : images) {
		std::string want = equalized(image);
		for (const auto &w : ways) {
			SCOPED_TRACE(image.substr(0, 12) + " " + w.args[1] + " " +
			    (w.args.size() > 2 ? w.args[2] : "<" + w.stdin_path));
			std::string dir = scratch_dir();
			write_file(dir + "/image.pnm", image);
			ASSERT_EQ(chmod((dir + "/image.pnm").c_str(), 0640), 0);
			ASSERT_EQ(symlink("image.pnm", (dir + "/link.pnm").c_str()), 0);
			run_result r = run_program(
			    {.args = w.args, .stdin_path = w.stdin_path}, dir);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(read_file(dir + "/image.pnm") == want);
			EXPECT_EQ(mode_of(dir + "/image.pnm"), 0640u);
			/* The link is still a link. */
			EXPECT_TRUE(std::filesystem::is_symlink(dir + "/link.pnm"));
			EXPECT_EQ(listing(dir),
			    (std::vector<std::string>{"image.pnm", "link.pnm"}));
		}
	}
}

/* A run stopped by a signal midway, when half the image has come through
 * a pipe, leaves no file behind and the old one as it was.  SIGPIPE is
 * among them: the run would get it writing -wmap - into a closed pipe.
 * So is SIGKILL, which the program never sees: the file it writes has no
 * name until the end. */
TEST(OutputFile, SignalLeavesNoFile)
{
	std::vector<int> signals = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE,
	    SIGALRM, SIGUSR1, SIGUSR2, SIGKILL};
#ifdef UNDER_THREAD_SANITIZER
	/* ThreadSanitizer holds a caught signal back until the program next
	 * calls into it, and one waiting on a pipe never does. */
	signals = {SIGKILL};
#endif
	for (int sig : signals) {
		SCOPED_TRACE(strsignal(sig));
		std::string dir = scratch_dir();
		write_file(dir + "/out.pgm", "old");
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		launch l;
		l.args = {"-output", "out.pgm"};
		l.stdin_fd = p[0];
		l.default_sigpipe = sig == SIGPIPE;
		bool midway = false;
		l.started = [&](pid_t pid) {
			std::string half = "P5 1000 1000 255\n" +
			    std::string(500000, '\x40');
			for (size_t at = 0; at < half.size();) {
				ssize_t n = write(p[1], half.data() + at,
				    half.size() - at);
				if (n <= 0)
					break;
				at += (size_t)n;
			}
			/* Until the program has taken all of it: its output
			 * file was made before it read a byte. */
			for (int tries = 0; tries < 2000 && !midway; tries++) {
				int unread = -1;
				midway = ioctl(p[1], FIONREAD, &unread) == 0 &&
				    unread == 0;
				if (!midway)
					std::this_thread::sleep_for(
					    std::chrono::milliseconds(10));
			}
			kill(pid, sig);
		};
		run_result r = run_program(l, dir);
		close(p[0]);
		close(p[1]);
		EXPECT_TRUE(midway);
		EXPECT_EQ(r.status, 128 + sig) << r.err;
		EXPECT_EQ(listing(dir), std::vector<std::string>{"out.pgm"});
		EXPECT_EQ(read_file(dir + "/out.pgm"), "old");
	}
}

/* A name of the process's standard output is standard output itself, as
 * the shell opened it: ">>" appends, and commands that share one
 * redirection each add their image.  A name of another descriptor is
 * refused rather than renamed over the file behind it. */
TEST(OutputFile, StandardOutputByItsName)
{
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", raw_gray);
	write_file(dir + "/plain.pgm", plain_gray);
	write_file(dir + "/log", "old\n");
	int fd = open((dir + "/log").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
	ASSERT_GE(fd, 0);
	for (const char *name : {"/dev/stdout", "/proc/self/fd/1"}) {
		SCOPED_TRACE(name);
		for (const char *image : {"image.pgm", "plain.pgm"}) {
			run_result r = run_program(
			    {.args = {"-output", name, image}, .stdout_fd = fd},
			    dir);
			EXPECT_EQ(r.status, 0) << r.err;
		}
	}
	close(fd);
	std::string both = equalized(raw_gray) + equalized(plain_gray);
	EXPECT_EQ(read_file(dir + "/log"), "old\n" + both + both);
	EXPECT_EQ(listing(dir),
	    (std::vector<std::string>{"image.pgm", "log", "plain.pgm"}));

	for (const char *name : {"/dev/stdin", "/dev/fd/0"}) {
		SCOPED_TRACE(name);
		run_result r = run_program(
		    {.args = {"-output", name}, .input = plain_gray}, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, std::string("equalize: cannot replace \"") +
			name + "\": it names an open descriptor, not a file; "
			       "give the file's own name, or write to standard "
			       "output\n");
		EXPECT_EQ(r.out, "");
	}
}

/* The map and the image named as one file that is not there yet, each
 * spelt its own way, are refused as the same file, and nothing is made. */
TEST(OutputFile, OneNewFileByTwoNames)
{
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", raw_gray);
	ASSERT_EQ(mkdir((dir + "/d").c_str(), 0777), 0);
	const struct {
		std::string image, map;
	} cases[] = {
		{"o.pgm", "./o.pgm"},
		{dir + "/o.pgm", "o.pgm"},
		{"d/../o.pgm", "o.pgm"},
		{"o.pgm", "d/../o.pgm"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.image + " and " + c.map);
		run_result r = run_program({.args = {"-output", c.image, "-wmap",
						c.map, "image.pgm"}},
		    dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_NE(r.err.find("is the same file as the output image"),
		    std::string::npos) << r.err;
		EXPECT_EQ(listing(dir), (std::vector<std::string>{"d", "image.pgm"}));
	}
}

/* A map beside -output named by standard output's name goes where
 * standard output goes, as "-wmap -" does, while the image replaces its
 * file. */
TEST(OutputFile, MapToStandardOutputByItsName)
{
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", raw_gray);
	std::string want = run_program({.args = {"-wmap", "-", "image.pgm"}},
	    dir).out;
	int fd = open((dir + "/map.pgm").c_str(),
	    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
	ASSERT_GE(fd, 0);
	run_result r = run_program({.args = {"-output", "out.pgm", "-wmap",
					"/dev/stdout", "image.pgm"},
				       .stdout_fd = fd},
	    dir);
	close(fd);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir + "/out.pgm") + read_file(dir + "/map.pgm"),
	    want);
}

/* With standard output a pipe, a name of it is "-" by another name: the
 * histogram's records, which are no image, may go there only when no
 * image or map does; nothing is written otherwise. */
TEST(OutputFile, RecordsIntoTheImagePipeByItsName)
{
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", raw_gray);
	const struct {
		std::vector<std::string> args;
		const char *message; /* after the name, or null: it goes */
	} cases[] = {
		{{"-each"}, " would put the counts into the image on standard "
			    "output: use -count, or write the image with -output"},
		{{"-count", "-wmap", "-"}, " cannot go with a map on standard "
					   "output: one of them can have it"},
		{{"-count"}, nullptr},
		{{"-output", "out.pgm"}, nullptr},
	};
	for (const char *name : {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1"}) {
		for (const auto &c : cases) {
			SCOPED_TRACE(std::string(name) + " " + c.args[0]);
			std::vector<std::string> args = c.args;
			args.insert(args.end(), {"-whist", name, "image.pgm"});
			run_result r = run_program({.args = args,
						       .stdout_piped = true},
			    dir);
			if (c.message == nullptr) {
				EXPECT_EQ(r.status, 0) << r.err;
				EXPECT_EQ(r.out.rfind("equalize-histogram", 0), 0u);
				continue;
			}
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.out, "");
			EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
			    std::string("equalize: -whist \"") + name + "\"" +
				c.message);
		}
	}
}

/* "-each x >> x" would read back the images it appends, without end: it
 * is refused, and x is left as it was.  A stack is read whole first. */
TEST(OutputFile, StreamAppendedToItself)
{
	const std::string stream = raw_gray + raw_gray;
	const struct {
		std::vector<std::string> args;
		int status;
		std::string err;
	} cases[] = {
		{{"-each", "x.pgm"}, 1,
		    "equalize: \"x.pgm\" is also standard output: with -each the "
		    "images written would be read back as input; write them to "
		    "another file, or replace it with -output \"x.pgm\" "
		    "\"x.pgm\"\n"},
		{{"-smooth", "2", "x.pgm"}, 1,
		    "equalize: \"x.pgm\" is also standard output: with -smooth "
		    "the images written would be read back as input; write them "
		    "to another file, or replace it with -output \"x.pgm\" "
		    "\"x.pgm\"\n"},
		{{"-stack", "x.pgm"}, 0, ""},
		{{"x.pgm"}, 0, ""},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.args[0]);
		std::string dir = scratch_dir();
		write_file(dir + "/x.pgm", stream);
		int fd = open((dir + "/x.pgm").c_str(),
		    O_WRONLY | O_APPEND | O_CLOEXEC);
		ASSERT_GE(fd, 0);
		launch l;
		l.args = c.args;
		l.stdout_fd = fd;
		run_result r = run_program(l, dir);
		close(fd);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.err);
		std::string after = read_file(dir + "/x.pgm");
		if (c.status != 0)
			EXPECT_EQ(after, stream);
		else
			EXPECT_GT(after.size(), stream.size());
	}
}

/* Through a symbolic link the file it points to is written, as a shell's
 * ">" would write it, even where that file is not there yet, and the
 * links stay links.  A relative link is read from its own directory. */
TEST(OutputFile, ThroughLinksToAFileNotThereYet)
{
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", raw_gray);
	ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0777), 0);
	ASSERT_EQ(symlink("../chain", (dir + "/sub/link").c_str()), 0);
	ASSERT_EQ(symlink("made.pgm", (dir + "/chain").c_str()), 0);
	run_result r = run_program({.args = {"-o", "sub/link", "image.pgm"}},
	    dir);
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(read_file(dir + "/made.pgm"), equalized(raw_gray));
	EXPECT_TRUE(std::filesystem::is_symlink(dir + "/sub/link"));
	EXPECT_TRUE(std::filesystem::is_symlink(dir + "/chain"));
	EXPECT_EQ(listing(dir), (std::vector<std::string>{"chain", "image.pgm",
				    "made.pgm", "sub"}));
	EXPECT_EQ(listing(dir + "/sub"), std::vector<std::string>{"link"});
}

} // namespace
