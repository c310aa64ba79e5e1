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
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>

#include "support.h"

namespace {

struct piped_run {
	int status;
	std::string out;
	std::string err;
};

/*
 * Runs the program in `dir` with `args` and `env`, standard input the
 * descriptor `in` (shared with the caller, so that the program moves the
 * caller's file position too; /dev/null when -1) and standard output a
 * pipe.  Once the first byte has come out, and so the counting pass is
 * over, `meddle` runs.  What comes out goes to `take`, or is kept in the
 * result when there is none.
 */
piped_run
run_piped(const std::string &dir, const std::vector<std::string> &args,
    int in, const std::vector<std::string> &env = {},
    const std::function<void()> &meddle = {},
    const std::function<void(const char *, size_t)> &take = {})
{
	int fds[2];
	if (pipe(fds) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return {-1, "", ""};
	}
	pid_t pid = fork();
	if (pid == 0) {
		int fi = in >= 0 ? in : open("/dev/null", O_RDONLY);
		int fe = open((dir + "/.stderr").c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (chdir(dir.c_str()) != 0 || fi < 0 || fe < 0)
			_exit(126);
		dup2(fi, 0);
		dup2(fds[1], 1);
		dup2(fe, 2);
		for (int fd : {fi, fe, fds[0], fds[1]})
			if (fd > 2)
				close(fd);
		for (const std::string &e : env)
			putenv(const_cast<char *>(e.c_str()));
		std::vector<char *> argv{const_cast<char *>(EQUALIZE_BIN)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(EQUALIZE_BIN, argv.data());
		_exit(127);
	}
	close(fds[1]);
	piped_run r{-1, "", ""};
	auto keep = [&](const char *p, size_t n) {
		if (take)
			take(p, n);
		else
			r.out.append(p, n);
	};
	std::vector<char> b(1 << 20);
	ssize_t n = read(fds[0], b.data(), 1);
	if (n > 0)
		keep(b.data(), (size_t)n);
	if (meddle)
		meddle();
	while ((n = read(fds[0], b.data(), b.size())) > 0)
		keep(b.data(), (size_t)n);
	close(fds[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.err = read_file(dir + "/.stderr");
	return r;
}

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
	    {"cut to nothing and written again",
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
		piped_run w = run_piped(dir, {"image"}, -1);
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
			int in = on_stdin ? open(path.c_str(), O_RDONLY) : -1;
			scene s{dir, path, static_cast<unsigned char *>(map),
			    before.size(), strlen(b.header), after};
			piped_run r = run_piped(dir,
			    on_stdin ? std::vector<std::string>{}
				     : std::vector<std::string>{"image"},
			    in, {threads}, [&] { m.meddle(s); });
			if (in >= 0)
				close(in);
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
		piped_run r = run_piped(dir,
		    by_name ? std::vector<std::string>{"tall.pgm"}
			    : std::vector<std::string>{},
		    in, {}, {}, [&](const char *p, size_t n) {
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
		    });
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

/* An image of a pattern, in any format; bitmaps of 0 and 1. */
std::string
image_of_pattern(int cols, int rows, sample maxval, int format, int seed)
{
	bool bits = format == PBM_FORMAT || format == RPBM_FORMAT;
	bool colour = format == PPM_FORMAT || format == RPPM_FORMAT;
	std::vector<pixel> px;
	px.reserve((size_t)cols * (size_t)rows);
	for (size_t i = 0; i < (size_t)cols * (size_t)rows; i++) {
		auto v = [&](size_t k) {
			return (sample)((i * 7919 + k * 104729 + (size_t)seed) %
			    (bits ? 2u : (unsigned)maxval / 3 + 1) +
			    (bits ? 0u : (unsigned)maxval / 5));
		};
		px.push_back(colour ? pixel{v(1), v(2), v(3)}
				    : pixel{0, 0, v(0)});
	}
	return encode(px, cols, rows, maxval, format);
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
		const std::string want1 = run_equalize({}, c.first, dir).out,
				  want2 = run_equalize({}, c.second, dir).out;
		ASSERT_NE(want1, "");
		ASSERT_NE(want2, "");
		write_file(path, c.first + c.between + c.second);

		int in = open(path.c_str(), O_RDONLY);
		ASSERT_GE(in, 0);
		piped_run r1 = run_piped(dir, {}, in);
		EXPECT_EQ(lseek(in, 0, SEEK_CUR),
		    (off_t)(c.first.size() + c.between.size()));
		piped_run r2 = run_piped(dir, {}, in);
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

		piped_run named = run_piped(dir, {"ab"}, -1);
		EXPECT_EQ(named.status, 0);
		EXPECT_EQ(named.err, "");
		EXPECT_TRUE(named.out == want1) << "named, the first image";
	}
}

} // namespace
