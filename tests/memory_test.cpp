/* The program's memory: an image costs its raster, the size of its raw
 * file's data, and little more, whether it comes from a file or a pipe. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support.h"

namespace {

/* Runs the program on `path`, or with it sent through a pipe; returns
 * the peak resident memory in bytes, or 0 when the run failed. */
size_t
peak(const std::string &path, bool piped)
{
	int fds[2] = {-1, -1};
	if (piped && pipe(fds) != 0)
		return 0;
	pid_t writer = -1;
	if (piped) {
		writer = fork();
		if (writer == 0) {
			close(fds[0]);
			int in = open(path.c_str(), O_RDONLY);
			char b[65536];
			ssize_t n;
			while (in >= 0 && (n = read(in, b, sizeof b)) > 0)
				if (write(fds[1], b, (size_t)n) != n)
					break;
			_exit(0);
		}
	}
	pid_t pid = fork();
	if (pid == 0) {
		int out = open("/dev/null", O_WRONLY);
		dup2(out, 1);
		if (piped) {
			dup2(fds[0], 0);
			close(fds[0]);
			close(fds[1]);
			execl(EQUALIZE_BIN, EQUALIZE_BIN, (char *)nullptr);
		} else {
			execl(EQUALIZE_BIN, EQUALIZE_BIN, path.c_str(),
			    (char *)nullptr);
		}
		_exit(127);
	}
	if (piped) {
		close(fds[0]);
		close(fds[1]);
	}
	int st = 0;
	struct rusage ru = {};
	wait4(pid, &st, 0, &ru);
	if (piped)
		waitpid(writer, nullptr, 0);
	if (!WIFEXITED(st) || WEXITSTATUS(st) != 0)
		return 0;
	return (size_t)ru.ru_maxrss * 1024;
}

/* Samples spread over the range, as text or as bytes. */
std::string
image_file(const std::string &header, size_t samples, sample maxval,
    bool plain)
{
	std::string s = header;
	s.reserve(header.size() + samples * (plain ? 6 : 2));
	for (size_t i = 0; i < samples; i++) {
		sample v = (sample)(i * 7919 % (maxval + 1));
		if (plain) {
			s += std::to_string(v);
			s += ' ';
		} else if (maxval > 255) {
			s += (char)(v >> 8);
			s += (char)(v & 0xff);
		} else {
			s += (char)v;
		}
	}
	return s;
}

/* The peak counts whatever the process held, even before it started the
 * program: a process forked from this one begins with this one's pages.
 * So each image lives only in its file while the program runs. */
TEST(Memory, PeakIsTheRasterAndLittleMore)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	const struct {
		const char *header;
		size_t samples;
		sample maxval;
		bool plain;
		size_t raster;
	} cases[] = {
		{"P6 3000 2000 255\n", 3000 * 2000 * 3, 255, false, 3000 * 2000 * 3},
		{"P5 2000 2000 65535\n", 2000 * 2000, 65535, false, 2000 * 2000 * 2},
		{"P4 8000 8000\n", 8000 * 1000, 255, false, 8000 * 1000},
		{"P3 1000 1000 255\n", 1000 * 1000 * 3, 255, true, 1000 * 1000 * 3},
		{"P2 2000 1000 65535\n", 2000 * 1000, 65535, true, 2000 * 1000 * 2},
	};
	std::string dir = scratch_dir();
	std::string path = dir + "/image";
	for (const auto &c : cases) {
		write_file(path, image_file(c.header, c.samples, c.maxval,
		    c.plain));
		for (bool piped : {false, true}) {
			size_t got = peak(path, piped);
			SCOPED_TRACE(std::string(c.header, 2) +
			    (piped ? " by pipe" : " by file"));
			EXPECT_GT(got, 0u);
			EXPECT_LE(got, c.raster + (16u << 20));
		}
	}
}

} // namespace
