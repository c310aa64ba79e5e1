/*
 * Streams of images: -each, -smooth and -stack as a user runs them, what
 * is said when an image of a stream is at fault, and each image going out
 * before the next has come.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "program.h"

namespace {

/* Images of every encoding, a 16-bit one, a maxval that needs checking,
 * one larger than a block and, last, one of two of the blocks that the
 * later images of a stream are cut into, each a different size: the
 * threads kept for a stream take on more and fewer of them. */
std::vector<std::string>
mixed_images()
{
	return {
	    encode(pattern(PBM_FORMAT, 9 * 4, 1), 9, 4, 1, PBM_FORMAT),
	    encode(pattern(RPGM_FORMAT, 30 * 7, 65535, 1), 30, 7, 65535,
		RPGM_FORMAT),
	    encode(pattern(PPM_FORMAT, 5 * 5, 255, 2), 5, 5, 255, PPM_FORMAT),
	    encode(pattern(RPPM_FORMAT, 600 * 700, 255, 3), 600, 700, 255,
		RPPM_FORMAT),
	    encode(pattern(RPPM_FORMAT, 8 * 3, 1000, 4), 8, 3, 1000,
		RPPM_FORMAT),
	    encode(pattern(RPBM_FORMAT, 17 * 2, 1), 17, 2, 1, RPBM_FORMAT),
	    encode(pattern(RPPM_FORMAT, 200 * 300, 65535, 7), 200, 300, 65535,
		RPPM_FORMAT),
	};
}

/* With -each every image comes out as it would from a run of its own,
 * and so do its report, after a line naming it, and its map; without it,
 * only the first image is read.  Whitespace may come between images. */
TEST(Sequence, EachImageAsInARunOfItsOwn)
{
	std::string dir = scratch_dir();
	std::vector<std::string> images = mixed_images();
	std::string stream;
	struct alone {
		std::string out, err, map;
	};
	std::vector<alone> want;
	for (size_t i = 0; i < images.size(); i++) {
		stream += images[i] + (i % 2 ? " \n\t" : "");
		run_result r = run_equalize({"-verbose", "-wmap", "m.pgm"},
		    images[i], dir);
		ASSERT_EQ(r.status, 0) << r.err;
		want.push_back({r.out, r.err, read_file(dir + "/m.pgm")});
	}
	write_file(dir + "/stream.pnm", stream);

	const struct {
		std::vector<std::string> args;
		size_t images; /* how many come out */
	} cases[] = {
	    {{}, 1},
	    {{"-each"}, images.size()},
	    {{"-smooth", "1"}, images.size()},
	    {{"--e"}, images.size()},
	};
	for (const auto &c : cases) {
		std::string out, err, map;
		for (size_t i = 0; i < c.images; i++) {
			out += want[i].out;
			err += (c.images > 1 ? "image " + std::to_string(i + 1) +
				    "\n" : "") + want[i].err;
			map += want[i].map;
		}
		for (const char *how : {"pipe", "name", "stdin"})
		for (const char *threads : {"EQUALIZE_THREADS=1",
			 "EQUALIZE_THREADS=2", "EQUALIZE_THREADS=3"}) {
			std::vector<std::string> args = c.args;
			args.insert(args.end(), {"-verbose", "-wmap", "m.pgm"});
			launch l{.args = args, .env = {threads}};
			if (how == std::string("name"))
				l.args.push_back("stream.pnm");
			else
				l.stdin_path = "stream.pnm";
			l.piped = how == std::string("pipe");
			run_result r = run_program(l, dir);
			SCOPED_TRACE(testing::PrintToString(c.args) + " by " + how +
			    ", " + threads);
			EXPECT_EQ(r.status, 0) << r.err;
			EXPECT_TRUE(r.out == out);
			EXPECT_EQ(r.err, err);
			EXPECT_TRUE(read_file(dir + "/m.pgm") == map);
		}
	}
}

/* -smooth and -stack sum the counts of several images: a stream of one
 * image three times over gives each copy the map of that one image,
 * whatever the window; -stack writes the one map. */
TEST(Sequence, SummedCountsOfTheSameImageChangeNothing)
{
	std::string dir = scratch_dir();
	std::string a = encode(pattern(RPPM_FORMAT, 40 * 30, 255, 5), 40, 30,
	    255, RPPM_FORMAT);
	std::string b = encode(pattern(PGM_FORMAT, 7 * 3, 255, 6), 7, 3, 255,
	    PGM_FORMAT);
	run_result one = run_equalize({"-wmap", "m.pgm"}, a, dir);
	ASSERT_EQ(one.status, 0);
	std::string map = read_file(dir + "/m.pgm");
	for (const std::vector<std::string> &args :
	    {std::vector<std::string>{"-smooth", "2"}, {"-smooth", "8"},
		{"-stack"}}) {
		SCOPED_TRACE(testing::PrintToString(args));
		std::vector<std::string> with_map = args;
		with_map.insert(with_map.end(), {"-wmap", "m.pgm"});
		run_result r = run_equalize_piped(with_map, a + a + a, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(r.out == one.out + one.out + one.out);
		std::string maps = read_file(dir + "/m.pgm");
		EXPECT_TRUE(maps == (args[0] == "-stack" ? map : map + map + map));
	}

	/* Images with no pixels count nothing, wherever they stand. */
	std::string none = encode({}, 0, 0, 255, RPPM_FORMAT),
		    rows_only = encode({}, 0, 3, 255, RPPM_FORMAT);
	std::string empty = run_equalize({}, none, dir).out,
		    empty_rows = run_equalize({}, rows_only, dir).out;
	for (const std::vector<std::string> &args :
	    {std::vector<std::string>{"-each"}, {"-smooth", "2"}, {"-stack"}}) {
		SCOPED_TRACE(testing::PrintToString(args));
		run_result r = run_equalize_piped(args,
		    none + a + rows_only + a + none, dir);
		EXPECT_EQ(r.status, 0) << r.err;
		EXPECT_TRUE(r.out == empty + one.out + empty_rows + one.out + empty);
	}
}

/* A stream at fault ends the run with one line naming the image, status
 * 1, and every image before it written whole; a command line that does
 * not fit gets its reason and the usage line. */
TEST(Sequence, FaultsNameTheImage)
{
	std::string dir = scratch_dir();
	std::string g1 = "P2 3 1 7 1 2 3\n", g2 = "P5 2 1 7\n\x01\x06";
	std::string wide("P5 2 1 1023\n\x01\x00\x03\xff", 16);
	run_result r1 = run_equalize({}, g1, dir), r2 = run_equalize({}, g2, dir);
	ASSERT_EQ(r1.status, 0);
	ASSERT_EQ(r2.status, 0);
	const std::string &usage = usage_line;
	write_file(dir + "/map.pgm", "P2 7 1 7 0 1 2 3 4 5 6\n");
	run_result mapped = run_equalize({"-rmap", "map.pgm"}, g1, dir);
	run_result smoothed = run_equalize({"-smooth", "3"}, g1 + g2, dir);
	const struct {
		std::vector<std::string> args;
		std::string input, out, err;
	} cases[] = {
	    {{"-each"}, g1 + g2 + "GIF89a", r1.out + r2.out,
		"image 3: bad magic number 'G' 'I': not a PBM, PGM, PPM or PAM "
		"image (it looks like a GIF file: convert it to PPM first, or to "
		"PAM to keep its transparency: convert in.gif pam:- | equalize | "
		"convert pam:- out.gif)"},
	    {{"-each"}, g1 + g2 + "P2 3 2 7 1 2 3 4", r1.out + r2.out,
		"image 3: image data cut short: end of input at row 2, column 2"},
	    {{"-each"}, g1 + g2 + "P5 3 2 7\n\x01", r1.out + r2.out,
		"image 3: image data cut short: end of input at row 1, column 2"},
	    {{"-smooth", "3"}, g1 + g2 + wide, smoothed.out,
		"image 3 has maxval 1023, the images before it 7 (-smooth adds "
		"up the counts of one maxval: use -each, or bring the images to "
		"one depth first, e.g. with ffmpeg -pix_fmt rgb48be or "
		"gray16be)"},
	    {{"-stack"}, g1 + g2 + wide, "",
		"image 3 has maxval 1023, the images before it 7 (-stack adds "
		"up the counts of one maxval: use -each, or bring the images to "
		"one depth first, e.g. with ffmpeg -pix_fmt rgb48be or "
		"gray16be)"},
	    {{"-stack"}, g1 + g2 + "P2 3 2 7 1 2 3 4", "",
		"image 3: image data cut short: end of input at row 2, column 2"},
	    {{"-each"}, "", "", "empty input: no image"},
	    {{"-each"}, "\n", "", "image 1: bad magic number 0x0a: not a PBM, "
				"PGM, PPM or PAM image"},
	    {{"-each", "-rmap", "map.pgm"}, g1 + wide, mapped.out,
		"image 2: maxval in map file (7) different from input (1023) "
		"in \"map.pgm\": make the map from an image of the same maxval "
		"(-wmap)"},
	};
	for (const auto &c : cases) {
		SCOPED_TRACE(testing::PrintToString(c.args) + " " + c.err);
		run_result r = run_equalize_piped(c.args, c.input, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_TRUE(r.out == c.out);
		std::string prefix = c.err.compare(0, 5, "image") == 0 &&
			c.err.find("map file") != std::string::npos
		    ? "equalize: " : "equalize: standard input: ";
		EXPECT_EQ(r.err, prefix + c.err + "\n");
	}

	const struct {
		std::vector<std::string> args;
		std::string reason;
	} mistakes[] = {
	    {{"-smooth", "0"}, "-smooth needs a whole number of images from 1 "
			       "up, not \"0\""},
	    {{"-smooth", "x"}, "-smooth needs a whole number of images from 1 "
			       "up, not \"x\""},
	    {{"-smooth", "-3"}, "-smooth needs a whole number of images from 1 "
				"up, not \"-3\""},
	    {{"-smooth"}, "-smooth needs a number of images"},
	    {{"-s", "2"}, "\"-s\" could be -smooth or -stack"},
	    {{"-rmap", "map.pgm", "-stack"}, "-rmap cannot go with -stack: the "
					    "map is given, so there is none to build"},
	    {{"-smooth", "2", "-rmap", "map.pgm"}, "-rmap cannot go with "
		"-smooth: the map is given, so there is none to build"},
	    {{"-st", "-sm", "2"}, "-stack cannot go with -smooth: one map for "
				  "all images, or one for each"},
	};
	for (const auto &m : mistakes) {
		run_result r = run_equalize(m.args, g1, dir);
		EXPECT_EQ(r.status, 1) << m.reason;
		EXPECT_EQ(r.err, "equalize: " + m.reason + "\n" + usage);
		EXPECT_EQ(r.out, "");
	}
}

/* -stack reads a file twice: a stream file changed between the passes
 * (here once the first image has started to go out) is found out, and
 * named by the image whose bytes changed, as they are read again. */
TEST(Sequence, StackFindsAFileChangedBetweenItsPasses)
{
	std::string dir = scratch_dir();
	std::string stream;
	for (unsigned k = 0; k < 3; k++)
		stream += encode(pattern(RPPM_FORMAT, 700 * 600, 255, k), 700,
		    600, 255, RPPM_FORMAT);
	write_file(dir + "/s.ppm", stream);
	run_result whole = run_program({.args = {"-stack", "s.ppm"},
					   .stdout_piped = true},
	    dir);
	ASSERT_EQ(whole.status, 0) << whole.err;
	size_t image = whole.out.size() / 3;
	for (const char *threads : {"EQUALIZE_THREADS=1", "EQUALIZE_THREADS=2"}) {
		SCOPED_TRACE(threads);
		write_file(dir + "/s.ppm", stream);
		launch l{.args = {"-stack", "s.ppm"}, .env = {threads},
		    .stdout_piped = true, .after_first_byte = [&] {
			    /* A byte of the third image's last block. */
			    int fd = open((dir + "/s.ppm").c_str(), O_WRONLY);
			    char c = (char)(stream[stream.size() - 10] ^ 1);
			    EXPECT_EQ(pwrite(fd, &c, 1,
					  (off_t)stream.size() - 10), 1);
			    close(fd);
		    }};
		run_result r = run_program(l, dir);
		EXPECT_EQ(r.status, 1);
		EXPECT_EQ(r.err, "equalize: error reading \"s.ppm\": image 3: "
				 "the file changed while it was read\n");
		/* The images before it whole, and of it no more than the
		 * blocks before the one that changed. */
		EXPECT_GE(r.out.size(), 2 * image);
		EXPECT_LT(r.out.size(), whole.out.size());
		EXPECT_TRUE(whole.out.compare(0, r.out.size(), r.out) == 0);
	}
}

/* Reads from fd until `want` bytes have come or the input ends; false
 * when nothing came for a minute. */
bool
read_until(int fd, std::string &got, size_t want)
{
	char b[1 << 16];
	while (got.size() < want) {
		struct pollfd p = {fd, POLLIN, 0};
		if (poll(&p, 1, 60000) != 1)
			return false;
		ssize_t n = read(fd, b, sizeof b);
		if (n <= 0)
			return true;
		got.append(b, (size_t)n);
	}
	return true;
}

/* A camera that sends a frame and waits gets that frame back whole before
 * it sends the next: the program does not wait on what follows.  The
 * frames after the first are worked on by the threads kept for the stream,
 * in blocks of their own size, and must not wait either. */
TEST(Sequence, EachFrameGoesOutBeforeTheNextComes)
{
	std::string dir = scratch_dir();
	for (int format : {RPPM_FORMAT, PGM_FORMAT}) {
		SCOPED_TRACE(format);
		std::vector<std::string> frames, want;
		for (int k = 1; k <= 3; k++) {
			frames.push_back(encode(pattern(format, 600 * 300, 255, k),
			    600, 300, 255, format));
			want.push_back(run_equalize({}, frames.back(), dir).out);
		}
		for (const char *mode : {"-each", "-smooth"}) {
			SCOPED_TRACE(mode);
			int in[2], out[2];
			ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
			ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
			pid_t pid = fork();
			if (pid == 0) {
				dup2(in[0], 0);
				dup2(out[1], 1);
				setenv("EQUALIZE_THREADS", "2", 1);
				execl(EQUALIZE_BIN, "equalize", mode,
				    mode == std::string("-smooth") ? "4"
								   : nullptr,
				    nullptr);
				_exit(127);
			}
			close(in[0]);
			close(out[1]);
			std::string got;
			size_t whole = 0;
			bool came = true;
			/* Each frame but the last, and its output in full while
			 * the input stays open. */
			for (size_t k = 0; k < frames.size(); k++) {
				EXPECT_EQ(write(in[1], frames[k].data(),
					      frames[k].size()),
				    (ssize_t)frames[k].size());
				whole += want[k].size();
				if (k + 1 == frames.size())
					break;
				came = read_until(out[0], got, whole);
				EXPECT_TRUE(came) << "frame " << k + 1
						  << " waited for the next";
				if (!came) {
					kill(pid, SIGKILL);
					break;
				}
			}
			close(in[1]);
			read_until(out[0], got, SIZE_MAX);
			close(out[0]);
			int st;
			ASSERT_EQ(waitpid(pid, &st, 0), pid);
			if (!came)
				continue;
			EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
			/* -smooth maps the later frames by summed counts: of
			 * them only the size is known here. */
			std::string all = want[0] + want[1] + want[2];
			EXPECT_EQ(got.size(), all.size());
			EXPECT_TRUE(mode == std::string("-smooth") ?
				got.compare(0, want[0].size(), want[0]) == 0 :
				got == all);
		}
	}
}

} // namespace
