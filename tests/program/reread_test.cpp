/*
 * A raw raster whose every byte is a valid sample is read twice from its
 * file, once to count and once to remap and write.  Whatever happens to
 * the file in between, a run that ends with status 0 must have written
 * exactly the image it counted; a change to the bytes ends the run with a
 * message, a change to the file's name, mode or attributes changes
 * nothing.  And however the raster was read, the open file is left right
 * after the image, for whatever reads it next.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "program.h"

namespace {

/* A header and `bytes` raster bytes of a pattern; `salt` shifts every
 * byte, so two salts differ in each byte. */
std::string
patterned(const std::string &header, size_t bytes, unsigned char salt)
{
	std::string s = header;
	s.resize(header.size() + bytes);
	for (size_t i = 0; i < bytes; i++)
		s[header.size() + i] = (char)(unsigned char)(i * 7919 % 251 + salt);
	return s;
}

/* What a meddler has at hand: the scratch directory, the file's name, its
 * bytes mapped shared before the run, and another image of the same size
 * and header. */
struct scene {
	std::string dir, path;
	unsigned char *map;
	size_t size, header;
	const std::string &other;
};

/* How a run must end: with the image it read, or with status 1 and the
 * message for a file changed or cut short.  A file cut to nothing and
 * written again may be caught either while it is short or once it is
 * whole again. */
enum outcome { kept, changed, cut_short, changed_or_cut_short };

struct meddling {
	const char *what;
	std::function<void(const scene &)> meddle;
	outcome expect;
	bool also_on_standard_input;
};

void
write_all(int fd, const std::string &s)
{
	ASSERT_GE(fd, 0) << strerror(errno);
	ASSERT_EQ(pwrite(fd, s.data(), s.size(), 0), (ssize_t)s.size());
}

const std::vector<meddling> &
meddlings()
{
	static const std::vector<meddling> table = {
	    {"bytes changed through a shared mapping, one every 64 KiB",
		[](const scene &s) {
			for (size_t at = s.header + 4099; at < s.size;
			     at += 65536)
				s.map[at] ^= 0x5a;
		},
		changed, true},
	    {"written again with pwrite, its times put back",
		[](const scene &s) {
			int fd = open(s.path.c_str(), O_WRONLY);
			struct stat sb;
			ASSERT_EQ(fstat(fd, &sb), 0);
			write_all(fd, s.other);
			const struct timespec times[2] = {sb.st_atim,
			    sb.st_mtim};
			ASSERT_EQ(futimens(fd, times), 0) << strerror(errno);
			close(fd);
		},
		changed, false},
	    {"written again in place",
		[](const scene &s) {
			int fd = open(s.path.c_str(), O_WRONLY);
			write_all(fd, s.other);
			close(fd);
		},
		changed, true},
	    {"cut to nothing and written again, as cp does",
		[](const scene &s) {
			int fd = open(s.path.c_str(), O_WRONLY | O_TRUNC);
			write_all(fd, s.other);
			close(fd);
		},
		changed_or_cut_short, false},
	    {"cut to half its size",
		[](const scene &s) {
			ASSERT_EQ(truncate(s.path.c_str(), (off_t)s.size / 2), 0);
		},
		cut_short, true},
	    {"another file renamed over its name",
		[](const scene &s) {
			write_file(s.dir + "/other", s.other);
			ASSERT_EQ(rename((s.dir + "/other").c_str(),
				      s.path.c_str()),
			    0);
		},
		kept, false},
	    {"unlinked",
		[](const scene &s) { ASSERT_EQ(unlink(s.path.c_str()), 0); },
		kept, true},
	    {"linked to a second name",
		[](const scene &s) {
			ASSERT_EQ(link(s.path.c_str(),
				      (s.dir + "/second").c_str()),
			    0);
		},
		kept, false},
	    {"made mode 600",
		[](const scene &s) {
			ASSERT_EQ(chmod(s.path.c_str(), 0600), 0);
		},
		kept, false},
	    {"given an extended attribute",
		[](const scene &s) {
			ASSERT_EQ(setxattr(s.path.c_str(), "user.x", "1", 1, 0),
			    0)
			    << strerror(errno);
		},
		kept, false},
	};
	return table;
}

/*
 * Each image is far larger than what the output pipe, the program's
 * output buffer and its blocks in flight can hold, so that when the first
 * byte comes out most of the second pass is still to come.
 */
/* labels: slow */
TEST(Reread, MeddlingBetweenThePasses)
{
	struct big {
		const char *what, *header;
		size_t bytes;
	};
	const big images[] = {
	    {"raw graymap", "P5\n6000 4000\n255\n", (size_t)6000 * 4000},
	    {"raw 16-bit pixmap", "P6\n2000 2000\n65535\n",
		(size_t)2000 * 2000 * 6},
	    {"raw bitmap", "P4\n16000 12000\n", (size_t)16000 / 8 * 12000},
	};
	std::string dir = scratch_dir();
	const std::string path = dir + "/image";
	/* Extended attributes only where the filesystem keeps them. */
	write_file(path, "");
	bool xattrs = setxattr(path.c_str(), "user.probe", "1", 1, 0) == 0 ||
	    errno != ENOTSUP;

	for (const big &b : images) {
		SCOPED_TRACE(b.what);
		const std::string before = patterned(b.header, b.bytes, 0),
				  after = patterned(b.header, b.bytes, 3);
		write_file(path, before);
		run_result w = run_program(
		    {.args = {"image"}, .stdout_piped = true}, dir);
		ASSERT_EQ(w.status, 0) << w.err;
		const std::string &want = w.out;

		for (const char *threads : {"EQUALIZE_THREADS=1",
			 "EQUALIZE_THREADS=2"})
		for (const meddling &m : meddlings())
		for (bool on_stdin : {false, true}) {
			if (on_stdin && !m.also_on_standard_input)
				continue;
			if (!xattrs && strstr(m.what, "extended attribute"))
				continue;
			SCOPED_TRACE(std::string(threads) + ", " + m.what +
			    (on_stdin ? ", on standard input" : ", by name"));
			std::filesystem::remove(path);
			std::filesystem::remove(dir + "/second");
			write_file(path, before);
			int fd = open(path.c_str(), O_RDWR);
			ASSERT_GE(fd, 0);
			void *map = mmap(nullptr, before.size(),
			    PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
			ASSERT_NE(map, MAP_FAILED) << strerror(errno);
			close(fd);
			scene s{dir, path, static_cast<unsigned char *>(map),
			    before.size(), strlen(b.header), after};
			launch l{.env = {threads},
			    .stdout_piped = true,
			    .after_first_byte = [&] { m.meddle(s); }};
			if (on_stdin)
				l.stdin_fd = open(path.c_str(), O_RDONLY);
			else
				l.args = {"image"};
			run_result r = run_program(l, dir);
			if (l.stdin_fd >= 0)
				close(l.stdin_fd);
			munmap(map, before.size());

			if (m.expect == kept) {
				EXPECT_EQ(r.status, 0);
				EXPECT_EQ(r.err, "");
				EXPECT_TRUE(r.out == want)
				    << "not the image that was read";
				continue;
			}
			const std::string name = on_stdin
			    ? "standard input" : "\"image\"";
			const std::string changed_msg = "equalize: error reading " +
			    name + ": the file changed while it was read\n";
			const std::string cut_msg = "equalize: error reading " +
			    name + ": the file was cut short while it was read\n";
			EXPECT_EQ(r.status, 1);
			if (m.expect == changed)
				EXPECT_EQ(r.err, changed_msg);
			else if (m.expect == cut_short)
				EXPECT_EQ(r.err, cut_msg);
			else
				EXPECT_TRUE(r.err == changed_msg ||
				    r.err == cut_msg)
				    << r.err;
			/* Blocks are checked before they are used: what did
			 * come out is the start of the right image. */
			EXPECT_LT(r.out.size(), want.size());
			EXPECT_TRUE(want.compare(0, r.out.size(), r.out) == 0)
			    << "bytes out that were never counted";
		}
	}
}

/*
 * An image of 2146435073 rows of one pixel, all 0, in a sparse file: more
 * than two thousand blocks, and row and byte counts near the top of an
 * int.  It comes out as it went in, a level alone being left as it is.
 * Run under an emulator this takes too long and is left out by name.
 */
/* labels: heavy */
TEST(Reread, TallSparseImage)
{
	const uint64_t rows = 2146435073;
	const std::string header = "P5\n1 2146435073\n255\n";
	std::string dir = scratch_dir();
	const std::string path = dir + "/tall.pgm";
	int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
	ASSERT_GE(fd, 0);
	ASSERT_EQ(write(fd, header.data(), header.size()),
	    (ssize_t)header.size());
	ASSERT_EQ(ftruncate(fd, (off_t)(header.size() + rows)), 0);
	close(fd);

	static const char zeros[1 << 20] = {};
	for (bool by_name : {true, false}) {
		SCOPED_TRACE(by_name ? "by name" : "on standard input");
		std::string head;
		uint64_t body = 0, first_nonzero = UINT64_MAX;
		int in = by_name ? -1 : open(path.c_str(), O_RDONLY);
		launch l{.stdin_fd = in, .stdout_piped = true,
		    .consume = [&](const char *p, size_t n) {
			    while (n > 0 && head.size() < header.size()) {
				    head += *p++;
				    n--;
			    }
			    if (first_nonzero == UINT64_MAX &&
				memcmp(p, zeros, n) != 0)
				    for (size_t i = 0; i < n; i++)
					    if (p[i] != 0) {
						    first_nonzero = body + i;
						    break;
					    }
			    body += n;
		    }};
		if (by_name)
			l.args = {"tall.pgm"};
		run_result r = run_program(l, dir);
		EXPECT_EQ(r.status, 0);
		EXPECT_EQ(r.err, "");
		EXPECT_EQ(head, header);
		EXPECT_EQ(body, rows);
		EXPECT_EQ(first_nonzero, UINT64_MAX);
		if (in >= 0) {
			EXPECT_EQ(lseek(in, 0, SEEK_CUR),
			    (off_t)(header.size() + rows));
			close(in);
		}
	}
	std::filesystem::remove(path);
}

/* An image of pattern() in `format`. */
std::string
image_of_pattern(int cols, int rows, sample maxval, int format, unsigned seed)
{
	return encode(pattern(format, (size_t)cols * (size_t)rows, maxval, seed),
	    cols, rows, maxval, format);
}

/*
 * Two images one after the other in one file, read by two runs through
 * the same open file, as `{ equalize > 1; equalize > 2; } < ab` does: each
 * run equalises its own image as if it were alone, whether its raster was
 * read in memory or twice from the file, and leaves the file right after
 * it (after the separators that end a plain image).  Named on the command
 * line, the file gives its first image.
 */
TEST(Reread, TwoImagesInOneFile)
{
	struct two {
		const char *what;
		std::string first, between, second;
	};
	const two cases[] = {
	    {"plain bitmaps", image_of_pattern(13, 7, 1, PBM_FORMAT, 1),
		" \n\t\n", image_of_pattern(5, 3, 1, PBM_FORMAT, 2)},
	    {"plain graymaps", image_of_pattern(20, 10, 255, PGM_FORMAT, 1),
		"\n\n", image_of_pattern(7, 4, 9, PGM_FORMAT, 2)},
	    {"plain 16-bit graymaps",
		image_of_pattern(17, 9, 65535, PGM_FORMAT, 1), " ",
		image_of_pattern(6, 5, 1000, PGM_FORMAT, 2)},
	    {"plain pixmaps", image_of_pattern(12, 8, 255, PPM_FORMAT, 1),
		"\r\n", image_of_pattern(4, 4, 255, PPM_FORMAT, 2)},
	    {"raw bitmaps, padded rows",
		image_of_pattern(8193, 1100, 1, RPBM_FORMAT, 1), "",
		image_of_pattern(11, 3, 1, RPBM_FORMAT, 2)},
	    {"raw graymaps", image_of_pattern(1100, 1000, 255, RPGM_FORMAT, 1),
		"", image_of_pattern(30, 20, 255, RPGM_FORMAT, 2)},
	    {"raw graymaps of maxval 254",
		image_of_pattern(1100, 1000, 254, RPGM_FORMAT, 1), "",
		image_of_pattern(30, 20, 254, RPGM_FORMAT, 2)},
	    {"raw graymaps with rows longer than a block",
		image_of_pattern(1100000, 2, 255, RPGM_FORMAT, 1), "",
		image_of_pattern(30, 20, 255, RPGM_FORMAT, 2)},
	    {"raw 16-bit graymaps",
		image_of_pattern(800, 800, 65535, RPGM_FORMAT, 1), "",
		image_of_pattern(30, 20, 65535, RPGM_FORMAT, 2)},
	    {"raw pixmaps", image_of_pattern(700, 600, 255, RPPM_FORMAT, 1),
		"", image_of_pattern(9, 8, 255, RPPM_FORMAT, 2)},
	    {"raw 16-bit pixmaps",
		image_of_pattern(500, 400, 65535, RPPM_FORMAT, 1), "",
		image_of_pattern(9, 8, 65535, RPPM_FORMAT, 2)},
	    {"a raw graymap, then a plain pixmap",
		image_of_pattern(1100, 1000, 255, RPGM_FORMAT, 3), "",
		image_of_pattern(4, 4, 255, PPM_FORMAT, 4)},
	};
	std::string dir = scratch_dir();
	const std::string path = dir + "/ab";
	for (const two &c : cases) {
		SCOPED_TRACE(c.what);
		const std::string
		    want1 = run_program({.input = c.first}, dir).out,
		    want2 = run_program({.input = c.second}, dir).out;
		ASSERT_NE(want1, "");
		ASSERT_NE(want2, "");
		write_file(path, c.first + c.between + c.second);

		int in = open(path.c_str(), O_RDONLY);
		ASSERT_GE(in, 0);
		const launch shared{.stdin_fd = in, .stdout_piped = true};
		run_result r1 = run_program(shared, dir);
		EXPECT_EQ(lseek(in, 0, SEEK_CUR),
		    (off_t)(c.first.size() + c.between.size()));
		run_result r2 = run_program(shared, dir);
		EXPECT_EQ(lseek(in, 0, SEEK_CUR),
		    (off_t)(c.first.size() + c.between.size() +
			c.second.size()));
		close(in);
		EXPECT_EQ(r1.status, 0);
		EXPECT_EQ(r1.err, "");
		EXPECT_TRUE(r1.out == want1) << "the first image";
		EXPECT_EQ(r2.status, 0);
		EXPECT_EQ(r2.err, "");
		EXPECT_TRUE(r2.out == want2) << "the second image";

		run_result named = run_program(
		    {.args = {"ab"}, .stdout_piped = true}, dir);
		EXPECT_EQ(named.status, 0);
		EXPECT_EQ(named.err, "");
		EXPECT_TRUE(named.out == want1) << "named, the first image";
	}
}

/* The same when the first run reads its image and then fails to write it
 * (its output a pipe nobody reads, so that it is ended by SIGPIPE, or
 * says so where SIGPIPE is ignored): the file is already left right after
 * the image, and the next run equalises the second.  Images smaller than
 * the read-ahead are the case that could go wrong. */
TEST(Reread, FileLeftAfterTheImageWhenTheRunFails)
{
	std::string dir = scratch_dir();
	const std::string first = image_of_pattern(1000, 900, 255, RPGM_FORMAT, 1),
			  second = image_of_pattern(30, 20, 255, RPGM_FORMAT, 2);
	const std::string want2 = run_program({.input = second}, dir).out;
	write_file(dir + "/ab", first + second);
	for (bool sigpipe : {true, false}) {
		SCOPED_TRACE(sigpipe ? "ended by SIGPIPE" : "SIGPIPE ignored");
		int in = open((dir + "/ab").c_str(), O_RDONLY | O_CLOEXEC);
		ASSERT_GE(in, 0);
		int p[2];
		ASSERT_EQ(pipe2(p, O_CLOEXEC), 0);
		close(p[0]);
		run_result r1 = run_program({.stdin_fd = in, .stdout_fd = p[1],
						.default_sigpipe = sigpipe},
		    dir);
		close(p[1]);
		EXPECT_NE(r1.status, 0);
		EXPECT_EQ(lseek(in, 0, SEEK_CUR), (off_t)first.size());
		run_result r2 = run_program(
		    {.stdin_fd = in, .stdout_piped = true}, dir);
		close(in);
		EXPECT_EQ(r2.status, 0) << r2.err;
		EXPECT_TRUE(r2.out == want2);
	}
}

} // namespace
