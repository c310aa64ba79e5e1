/* A terminal as the program's standard output, which takes text but not
 * raw bytes, and as its standard input, which is announced. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#include "program.h"

namespace {

/* A pseudo-terminal, as a user's shell has. */
struct terminal {
	int master = -1, slave = -1;

	terminal()
	{
		master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
		const char *name = master < 0 || grantpt(master) != 0 ||
			unlockpt(master) != 0
		    ? nullptr
		    : ptsname(master);
		if (name != nullptr)
			slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
	}
	~terminal()
	{
		for (int fd : {master, slave})
			if (fd >= 0)
				close(fd);
	}

	/* What the program wrote, without the carriage returns the terminal
	 * puts before line feeds.  The terminal hands the bytes on in its own
	 * time: this waits for `expected` bytes, or a while for none. */
	std::string shown(size_t expected)
	{
		std::string s;
		char b[4096];
		auto until = std::chrono::steady_clock::now() +
		    std::chrono::milliseconds(expected > 0 ? 10000 : 200);
		while (s.size() < expected || expected == 0) {
			auto left = std::chrono::duration_cast<
			    std::chrono::milliseconds>(until -
			    std::chrono::steady_clock::now()).count();
			struct pollfd p = {master, POLLIN, 0};
			if (left <= 0 || poll(&p, 1, (int)left) <= 0)
				break;
			ssize_t n = read(master, b, sizeof b);
			if (n <= 0)
				break;
			for (ssize_t i = 0; i < n; i++)
				if (b[i] != '\r')
					s += b[i];
		}
		return s;
	}
};

/* A raw image, or a map, is refused before anything is written, as soon
 * as the header shows it raw (here the raster need not even be there);
 * text goes to the terminal, and -output takes the image elsewhere. */
TEST(Terminal, TakesNoRawImage)
{
	const std::string refused = "equalize: a raw image would be written to "
				    "a terminal: redirect standard output to a "
				    "file or a pipe (or use -output)\n";
	const struct {
		std::vector<std::string> args;
		std::string input;
		int status;
		bool shown; /* the image is written to the terminal */
	} cases[] = {
		{{}, raw_gray, 1, false},
		{{}, "P5 4 1 255\n", 1, false},
		{{"-wmap", "-"}, plain_gray, 1, false},
		{{"-output", "out.pgm", "-wmap", "-"}, raw_gray, 1, false},
		{{}, plain_gray, 0, true},
		{{"-output", "out.pgm"}, raw_gray, 0, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.input.substr(0, 2) + " " + std::to_string(c.args.size()));
		terminal t;
		ASSERT_GE(t.slave, 0) << strerror(errno);
		std::string dir = scratch_dir();
		run_result r = run_program(
		    {.args = c.args, .input = c.input, .stdout_fd = t.slave}, dir);
		EXPECT_EQ(r.status, c.status);
		EXPECT_EQ(r.err, c.status == 0 ? "" : refused);
		std::string want = c.shown ? equalized(c.input) : "";
		EXPECT_EQ(t.shown(want.size()), want);
		EXPECT_EQ(access((dir + "/out.pgm").c_str(), F_OK) == 0,
		    c.status == 0 && !c.shown);
	}
}

/* Read from a terminal, the run says so once, then reads as ever, to the
 * end of input typed there. */
TEST(Terminal, ReadingFromOneIsAnnounced)
{
	for (bool named : {false, true}) {
		terminal t;
		ASSERT_GE(t.slave, 0) << strerror(errno);
		std::string dir = scratch_dir();
		write_file(dir + "/image.pgm", plain_gray);
		launch l;
		l.stdin_fd = t.slave;
		if (named)
			l.args = {"image.pgm"};
		l.started = [&](pid_t) {
			std::string typed = plain_gray + "\x04";
			EXPECT_EQ(write(t.master, typed.data(), typed.size()),
			    (ssize_t)typed.size());
		};
		run_result r = run_program(l, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_EQ(r.out, equalized(plain_gray));
		EXPECT_EQ(r.err, named ? ""
				       : "equalize: reading the image from the "
					 "terminal (name a file or pipe one in; "
					 "Ctrl-D ends)\n");
	}
}

} // namespace
