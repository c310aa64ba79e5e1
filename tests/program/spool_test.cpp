/*
 * What a run costs and waits for when its image comes through a pipe: the
 * spool that keeps the blocks for the second pass is bounded in memory
 * and then goes to a temporary file, whose failures are reported as what
 * they are; a limit on file sizes never kills a run; a limit on memory
 * gives the same outcome for any number of threads; and nothing after the
 * image is waited for.
 */
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "program.h"
#include "spool.h"

namespace {

/* A raw image of `bytes` raster bytes in a file, written a block at a
 * time so that this process does not grow: the program's peak counts
 * what this process holds when it starts the program.  With a 16-bit
 * maxval, each word's first byte keeps the sample at most maxval. */
void
write_large(const std::string &path, const std::string &header, size_t bytes,
    sample maxval = 255)
{
	FILE *f = fopen(path.c_str(), "wb");
	ASSERT_NE(f, nullptr);
	fputs(header.c_str(), f);
	std::vector<unsigned char> block(1 << 16);
	for (size_t at = 0; at < bytes; at += block.size()) {
		size_t n = std::min(block.size(), bytes - at);
		for (size_t i = 0; i < n; i++) {
			block[i] = (unsigned char)((at + i) * 7919 % 251);
			if (maxval > 255 && (at + i) % 2 == 0)
				block[i] %= (unsigned char)(maxval >> 8);
		}
		ASSERT_EQ(fwrite(block.data(), 1, n, f), n);
	}
	ASSERT_EQ(fclose(f), 0);
}

/* The output of a run, hashed as it arrives: a large image's result is
 * compared without being held. */
struct hashed {
	uint64_t h = 1469598103934665603u;
	uint64_t bytes = 0;

	void add(const char *p, size_t n)
	{
		for (size_t i = 0; i < n; i++)
			h = (h ^ (unsigned char)p[i]) * 1099511628211u;
		bytes += n;
	}
};

std::string
spool_message(const std::string &dir, const char *why)
{
	return "equalize: error writing the temporary file in " + dir + ": " +
	    why + "\n";
}

/* Under a limit on the size of files, a small image through a pipe is
 * kept in memory and works; a large one fills the temporary file to the
 * limit and ends with what happened, never killed by the signal. */
TEST(Spool, FileSizeLimitEndsARunWithAMessage)
{
	std::string dir = scratch_dir();
	const rlim_t limit = 1000 << 10;
	const struct {
		const char *header;
		size_t bytes;
		bool fits;
	} cases[] = {
		{"P5 600 400 255\n", 600 * 400, true},
		{"P6 700 600 255\n", 700 * 600 * 3, true},
		{"P5 6000 6000 255\n", 6000 * 6000, false},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(c.header);
		write_large(dir + "/image", c.header, c.bytes);
		/* The output goes to a pipe, which has no size limit. */
		run_result want = run_program({.args = {"image"},
						  .stdout_piped = true},
		    dir);
		ASSERT_EQ(want.status, 0);
		run_result r = run_program({.env = {"TMPDIR=" + dir},
					       .piped = true,
					       .stdin_path = "image",
					       .stdout_piped = true,
					       .file_size = limit},
		    dir);
		if (c.fits) {
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(r.out == want.out);
		} else {
			EXPECT_EQ(r.status, 1);
			EXPECT_EQ(r.err, spool_message(dir, "File too large"));
		}
	}

	/* A directory that is not there is named, as the large image needs
	 * it. */
	run_result r = run_program({.env = {"TMPDIR=" + dir + "/none"},
				       .piped = true,
				       .stdin_path = "image",
				       .stdout_path = "/dev/null"},
	    dir);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: cannot make a temporary file in " + dir +
		"/none: No such file or directory\n");
	unlink((dir + "/image").c_str());
}

/* A header that claims two thousand million rows, and data without end:
 * the run holds no more memory than the spool's bound, and ends where the
 * limit on the temporary file says, with that message.  Samples that need
 * checking (and rows of two blocks) are spooled all the same. */
/* labels: memory */
TEST(Spool, EndlessDataEndsAtTheLimit)
{
	std::string dir = scratch_dir();
	for (const char *header : {"P5 1048576 2147483647 255\n",
		 "P5 1048576 2147483647 1000\n"}) {
		SCOPED_TRACE(header);
		run_result r = run_program({.env = {"TMPDIR=" + dir},
					       .input = header,
					       .piped = true,
					       .endless = true,
					       .stdout_path = "/dev/null",
					       .file_size = (rlim_t)64 << 20},
		    dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, spool_message(dir, "File too large"));
#ifndef EQUALIZE_ASAN
		EXPECT_LE((size_t)r.peak_kib * 1024,
		    PNM_SPOOL_MEMORY + (32u << 20));
#endif
	}
}

/*
 * A full disk under the temporary file: a small file system of its own,
 * where the system lets the tests make one (as root), else skipped.  The
 * run ends with what happened and writes nothing.
 */
TEST(Spool, FullDiskEndsARunWithAMessage)
{
	std::string dir = scratch_dir();
	std::string small = dir + "/small";
	ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
	if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
		"size=1m") != 0)
		GTEST_SKIP() << "no file system could be mounted: "
			     << strerror(errno);
	write_large(dir + "/image", "P5 6000 6000 255\n", 6000 * 6000);
	run_result r = run_program({.env = {"TMPDIR=" + small},
				       .piped = true,
				       .stdin_path = "image",
				       .stdout_piped = true},
	    dir);
	umount(small.c_str());
	unlink((dir + "/image").c_str());
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, spool_message(small, "No space left on device"));
	EXPECT_EQ(r.out, "");
}

/* A stack through a pipe keeps the stream once, beyond its memory part in
 * the temporary file: an image of 80 MB needs 56 MB of it, and a file
 * system of 64 MB takes it (kept twice, it would need about 100).  Its
 * memory and the blocks in flight stay within the spool's 32 MiB, and the
 * bytes are those of a run by name. */
/* labels: memory */
TEST(Spool, StackThroughAPipeKeepsTheStreamOnce)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	std::string small = dir + "/small";
	ASSERT_EQ(mkdir(small.c_str(), 0700), 0);
	if (mount("tmpfs", small.c_str(), "tmpfs", MS_NOSUID | MS_NODEV,
		"size=64m") != 0)
		GTEST_SKIP() << "no file system could be mounted: "
			     << strerror(errno);
	write_large(dir + "/image", "P5 8000 10000 255\n", 8000 * 10000);
	hashed want, got;
	run_result w = run_program({.args = {"-stack", "image"},
				       .stdout_piped = true,
				       .consume = [&](const char *p, size_t n) {
					       want.add(p, n);
				       }},
	    dir);
	run_result r = run_program({.args = {"-stack"},
				       .env = {"TMPDIR=" + small},
				       .piped = true,
				       .stdin_path = "image",
				       .stdout_piped = true,
				       .consume = [&](const char *p, size_t n) {
					       got.add(p, n);
				       }},
	    dir);
	umount(small.c_str());
	unlink((dir + "/image").c_str());
	ASSERT_EQ(w.status, 0) << w.err;
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(got.bytes, want.bytes);
	EXPECT_EQ(got.h, want.h);
	EXPECT_LE((size_t)r.peak_kib * 1024, PNM_SPOOL_MEMORY);
}

/* A 256 MiB graymap through a pipe gives the bytes it gives by name,
 * within the spool's bound and a little, and leaves nothing behind. */
void
large_image_through_a_pipe(sample maxval)
{
	std::string dir = scratch_dir();
	size_t cols = maxval > 255 ? 8192 : 16384;
	write_large(dir + "/image", "P5 " + std::to_string(cols) + " 16384 " +
		std::to_string(maxval) + "\n", (size_t)16384 * 16384, maxval);
	hashed want, got;
	run_result w = run_program({.args = {"image"},
				       .stdout_piped = true,
				       .consume = [&](const char *p, size_t n) {
					       want.add(p, n);
				       }},
	    dir);
	ASSERT_EQ(w.status, 0) << w.err;
	run_result r = run_program({.env = {"TMPDIR=" + dir},
				       .piped = true,
				       .stdin_path = "image",
				       .stdout_piped = true,
				       .consume = [&](const char *p, size_t n) {
					       got.add(p, n);
				       }},
	    dir);
	unlink((dir + "/image").c_str());
	EXPECT_EQ(r.status, 0) << r.err;
	EXPECT_EQ(got.bytes, want.bytes);
	EXPECT_EQ(got.h, want.h);
	EXPECT_LE((size_t)r.peak_kib * 1024, PNM_SPOOL_MEMORY + (32u << 20));
	/* Nothing is left in the directory. */
	EXPECT_EQ(access((dir + "/image").c_str(), F_OK), -1);
	size_t left = 0;
	for (const auto &e : std::filesystem::directory_iterator(dir))
		left += e.path().filename().string().rfind("equalize", 0) == 0;
	EXPECT_EQ(left, 0u);
}

/* Raw samples that need no checking, and samples checked as they
 * arrive. */
/* labels: memory */
TEST(Spool, LargeImageThroughAPipeHoldsTheBound)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	for (sample maxval : {255, 1000}) {
		SCOPED_TRACE(maxval);
		large_image_through_a_pipe(maxval);
	}
}

/* Runs `l` in `dir` (its temporary files there) with 1 to `most` threads:
 * every run gives the status, the message and the bytes of one thread.
 * With `said_as_memory`, no run reports running short as a write error. */
void
expect_one_outcome(launch l, const std::string &dir, int most,
    bool said_as_memory = false)
{
	run_result one;
	for (int threads = 1; threads <= most; threads++) {
		l.env = {"EQUALIZE_THREADS=" + std::to_string(threads),
		    "TMPDIR=" + dir};
		run_result r = run_program(l, dir);
		if (said_as_memory) {
			EXPECT_EQ(r.err.find("error writing"), std::string::npos)
			    << r.err;
		}
		if (threads == 1) {
			one = r;
			continue;
		}
		EXPECT_EQ(r.status, one.status) << threads;
		EXPECT_EQ(r.err, one.err) << threads;
		EXPECT_TRUE(r.out == one.out) << threads;
	}
}

/*
 * Under a limit on memory, a run with more threads takes fewer workers
 * rather than fail: every number of threads gives the status, the message
 * and the bytes of one thread.  The limits go from too little for any run
 * to enough for all.
 */
/* labels: memory slow */
TEST(Spool, ThreadsUnderMemoryLimitsGiveOneOutcome)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	write_large(dir + "/p6.ppm", "P6 2000 1400 255\n", 2000 * 1400 * 3);
	std::vector<pixel> px = pattern(PGM_FORMAT, 900 * 700, 65535);
	write_file(dir + "/p2.pgm", encode(px, 900, 700, 65535, PGM_FORMAT));
	const struct {
		const char *what;
		std::vector<std::string> args;
		bool piped;
	} ways[] = {
		{"raw pixmap by name", {"p6.ppm"}, false},
		{"raw pixmap through a pipe", {}, true},
		{"plain 16-bit graymap, its report and map", {"-v", "-w", "-", "p2.pgm"},
		    false},
	};
	for (const auto &w : ways) {
		for (int mib : {8, 12, 16, 20, 28}) {
			SCOPED_TRACE(testing::Message() << w.what << ", " << mib
						       << " MiB");
			launch l{.args = w.args,
			    .address_space = (rlim_t)mib << 20};
			if (w.piped) {
				l.piped = true;
				l.stdin_path = "p6.ppm";
			}
			expect_one_outcome(l, dir, 16);
		}
	}
}

/*
 * The same for streams, by name and through a pipe: from the second image
 * on, the blocks are cut alike for any number of threads, so that a limit
 * that one thread fails under fails every number of them, with one
 * message.  Running short of memory is said as that, never as a failure
 * to write.
 */
/* labels: memory slow */
TEST(Spool, StreamsUnderMemoryLimitsGiveOneOutcome)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	std::string raw = encode(pattern(RPGM_FORMAT, 3000 * 2000, 255), 3000,
	    2000, 255, RPGM_FORMAT);
	std::string tiny = "P2 2 2 255\n1 2 3 4\n";
	std::string plain = encode(pattern(PPM_FORMAT, 300 * 200, 255), 300,
	    200, 255, PPM_FORMAT);
	write_file(dir + "/stream.pnm", raw + tiny + plain + raw + tiny);
	std::string frame = encode(pattern(RPPM_FORMAT, 3000 * 2000, 255), 3000,
	    2000, 255, RPPM_FORMAT);
	write_file(dir + "/frames.ppm", frame + frame);
	const struct {
		const char *file;
		std::vector<std::string> mode;
		std::vector<int> mib;
	} cases[] = {
		{"stream.pnm", {"-each"}, {8, 10, 12, 14, 16, 20, 24}},
		{"stream.pnm", {"-smooth", "2"}, {8, 10, 12, 14, 16, 20, 24}},
		{"stream.pnm", {"-stack"}, {8, 10, 12, 14, 16, 20, 24}},
		/* Where the stack's memory would leave too little. */
		{"frames.ppm", {"-stack"}, {32, 34, 35, 36, 42}},
	};
	for (bool piped : {false, true}) {
		for (const auto &c : cases) {
			const std::vector<std::string> &mode = c.mode;
			for (int mib : c.mib) {
				SCOPED_TRACE(testing::Message()
				    << (piped ? "piped " : "by name ") << c.file
				    << " " << mode[0] << ", " << mib << " MiB");
				launch l{.args = mode,
				    .address_space = (rlim_t)mib << 20};
				if (piped) {
					l.piped = true;
					l.stdin_path = c.file;
				} else {
					l.args.push_back(c.file);
				}
				expect_one_outcome(l, dir, 4, true);
			}
		}
	}
}

/* From a pipe, the bytes that happen to have arrived after an image (a
 * newline, or the next image of a stream) change nothing under a limit on
 * memory: the bare image and the image with more after it end alike at
 * every limit, from too little for either to enough for both. */
/* labels: memory */
TEST(Spool, BytesAfterAnImageOnAPipeChangeNothingUnderALimit)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	std::string image = encode(pattern(RPPM_FORMAT, 300 * 200, 255), 300,
	    200, 255, RPPM_FORMAT);
	write_file(dir + "/bare.ppm", image);
	write_file(dir + "/newline.ppm", image + "\n");
	write_file(dir + "/more.ppm", image + image);
	for (int kib = 4096; kib <= 20480; kib += 256) {
		SCOPED_TRACE(testing::Message() << kib << " KiB");
		run_result bare;
		for (const char *file : {"bare.ppm", "newline.ppm", "more.ppm"}) {
			launch l{.piped = true, .stdin_path = file,
			    .address_space = (rlim_t)kib << 10};
			l.env = {"EQUALIZE_THREADS=1", "TMPDIR=" + dir};
			run_result r = run_program(l, dir);
			if (file == std::string("bare.ppm")) {
				bare = r;
				continue;
			}
			EXPECT_EQ(r.status, bare.status) << file << ": " << r.err;
			EXPECT_EQ(r.err, bare.err) << file;
		}
	}
}

/* A raster small enough to come whole with the read-ahead of its file is
 * taken from there; where memory is short for that, it is read again from
 * its file, as a large one is, and needs no temporary file. */
/* labels: memory */
TEST(Spool, SmallImagesFromAFileNeedNoTemporaryFile)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	std::string small = encode(pattern(RPGM_FORMAT, 700 * 700, 255), 700,
	    700, 255, RPGM_FORMAT);
	write_file(dir + "/one.pgm", small);
	write_file(dir + "/three.pgm", small + small + small);
	const struct {
		std::vector<std::string> args;
	} cases[] = {{{"one.pgm"}}, {{"-each", "three.pgm"}},
	    {{"-smooth", "2", "three.pgm"}}};
	for (const auto &c : cases) {
		run_result want = run_program({.args = c.args}, dir);
		ASSERT_EQ(want.status, 0) << want.err;
		for (int mib : {20, 30}) {
			SCOPED_TRACE(testing::Message() << c.args[0] << ", " << mib
						       << " MiB");
			run_result r = run_program({.args = c.args,
						       .env = {"TMPDIR=/nonexistent"},
						       .address_space = (rlim_t)mib << 20},
			    dir);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(r.out == want.out);
		}
	}
}

/* A small image through a pipe whose writer stays open, as a camera's
 * would between frames: the whole result comes out while it is open. */
TEST(Spool, NothingAfterTheImageIsWaitedFor)
{
	std::string dir = scratch_dir();
	const struct {
		int format;
		sample maxval;
	} cases[] = {
		{RPPM_FORMAT, 255}, {RPGM_FORMAT, 65535}, {RPBM_FORMAT, 1},
		{RPGM_FORMAT, 1000}, {PGM_FORMAT, 255}, {PPM_FORMAT, 65535},
		{PBM_FORMAT, 1},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::Message() << "P" << (char)(c.format & 0xff)
					       << " maxval " << c.maxval);
		std::string image = encode(pattern(c.format, 40 * 30, c.maxval),
		    40, 30, c.maxval, c.format);
		run_result want = run_equalize({}, image, dir);
		ASSERT_EQ(want.status, 0);
		run_result r = run_program({.input = image,
					       .piped = true,
					       .held_open = true,
					       .stdout_piped = true},
		    dir);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(r.out == want.out);
	}
}

} // namespace
