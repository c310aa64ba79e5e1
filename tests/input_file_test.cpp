/* The image a run writes is the image it read: nothing that happens to
 * the input file after reading, and nothing the run itself writes, may
 * change it.  And a map file that cannot fit is refused for little. */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>

#include "support.h"

namespace {

/* A raw graymap of maxval 255 (a file the program may use in place),
 * several output blocks long. */
std::string
big_graymap(unsigned char salt)
{
	const int cols = 4000, rows = 2000;
	std::string s = "P5\n4000 2000\n255\n";
	s.reserve(s.size() + (size_t)cols * rows);
	for (size_t i = 0; i < (size_t)cols * rows; i++)
		s += (char)(unsigned char)(i * 7919 % 251 + salt);
	return s;
}

struct piped_run {
	int status;
	std::string out;
	std::string err;
};

/* Runs the program on `path` with standard output a pipe.  Once the first
 * byte of the image has come out (the pixels are counted and the map
 * built), `meddle` runs; then the rest is read. */
piped_run
run_and_meddle(const std::string &dir, const std::string &path,
    const std::function<void()> &meddle)
{
	int fds[2];
	if (pipe(fds) != 0)
		return {-1, "", ""};
	pid_t pid = fork();
	if (pid == 0) {
		int fe = open((dir + "/.stderr").c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fds[1], 1);
		dup2(fe, 2);
		close(fds[0]);
		close(fds[1]);
		execl(EQUALIZE_BIN, EQUALIZE_BIN, path.c_str(), (char *)nullptr);
		_exit(127);
	}
	close(fds[1]);
	piped_run r;
	char b[65536];
	ssize_t n = read(fds[0], b, 1);
	if (n > 0)
		r.out.append(b, (size_t)n);
	meddle();
	while ((n = read(fds[0], b, sizeof b)) > 0)
		r.out.append(b, (size_t)n);
	close(fds[0]);
	int st = 0;
	waitpid(pid, &st, 0);
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.err = read_file(dir + "/.stderr");
	return r;
}

/* Another program rewrites the input while the image goes out (in place,
 * or cut and written again as cp does).  The run must not end with
 * status 0 having written pixels it never counted: the old file's header
 * and histogram with the new file's samples. */
TEST(InputFile, RewrittenWhileTheImageIsWritten)
{
	const std::string before = big_graymap(0), after = big_graymap(3);
	std::string dir = scratch_dir();
	const std::string want = run_equalize({}, before, dir).out;
	const std::string path = dir + "/image.pgm";

	for (bool cut_first : {false, true}) {
		SCOPED_TRACE(cut_first ? "cut and written again"
				       : "written in place");
		write_file(path, before);
		piped_run r = run_and_meddle(dir, path, [&] {
			int fd = open(path.c_str(),
			    O_WRONLY | (cut_first ? O_TRUNC : 0));
			ASSERT_GE(fd, 0);
			ASSERT_EQ(write(fd, after.data(), after.size()),
			    (ssize_t)after.size());
			close(fd);
		});
		if (r.status == 0)
			EXPECT_TRUE(r.out == want)
			    << "status 0, but the image is not the one read";
		else
			EXPECT_NE(r.err, "");
	}
}

/* The report goes to standard error; standard error may be the input
 * file itself, opened without cutting it (2<>image).  Whatever is written
 * there after the image was read must not reach the output image. */
TEST(InputFile, ReportWrittenOverTheInputChangesNothing)
{
	std::string dir = scratch_dir();
	std::string image = "P5\n40 30\n255\n";
	for (int i = 0; i < 40 * 30; i++)
		image += (char)(unsigned char)(100 + i % 37);
	write_file(dir + "/image.pgm", image);
	const std::string want = run_equalize({"-verbose"}, image, dir).out;

	pid_t pid = fork();
	if (pid == 0) {
		int fo = open((dir + "/out.pgm").c_str(),
		    O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int fe = open((dir + "/image.pgm").c_str(), O_RDWR);
		dup2(fo, 1);
		dup2(fe, 2);
		execl(EQUALIZE_BIN, EQUALIZE_BIN, "-verbose",
		    (dir + "/image.pgm").c_str(), (char *)nullptr);
		_exit(127);
	}
	int st = 0;
	waitpid(pid, &st, 0);
	EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
	EXPECT_TRUE(read_file(dir + "/out.pgm") == want);
}

/* Runs the program in `dir` under an address-space limit; returns the
 * status, standard error and the peak resident memory in KiB. */
run_result
run_limited(const std::vector<std::string> &args, const std::string &dir,
    rlim_t address_space)
{
	pid_t pid = fork();
	if (pid == 0) {
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		int fo = open("/dev/null", O_WRONLY);
		int fe = open(".stderr", O_WRONLY | O_CREAT | O_TRUNC, 0644);
		dup2(fo, 1);
		dup2(fe, 2);
		if (address_space != RLIM_INFINITY) {
			struct rlimit rl = {address_space, address_space};
			setrlimit(RLIMIT_AS, &rl);
		}
		std::vector<char *> argv{const_cast<char *>(EQUALIZE_BIN)};
		for (const std::string &a : args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(EQUALIZE_BIN, argv.data());
		_exit(127);
	}
	int st = 0;
	struct rusage ru = {};
	wait4(pid, &st, 0, &ru);
	run_result r;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.err = read_file(dir + "/.stderr");
	r.peak_kib = ru.ru_maxrss;
	return r;
}

/* A map must be maxval by 1.  One that claims 0 by 2147483647 is refused
 * as the wrong size, not for want of memory; one that is a whole
 * photograph costs no more than its raster and a little. */
TEST(MapFiles, AWrongSizeCostsLittle)
{
	SKIP_UNDER_ADDRESS_SANITIZER();
	std::string dir = scratch_dir();
	write_file(dir + "/image.pgm", "P2 4 1 255 0 1 2 3\n");

	write_file(dir + "/map.pgm", "P2 0 2147483647 255\n");
	run_result r = run_limited({"-rmap", "map.pgm", "image.pgm"}, dir,
	    (rlim_t)1 << 30);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: map size (0 by 2147483647) wrong; must be "
			 "(255 by 1)\n");

	const size_t side = 3000;
	std::string photo = "P5 3000 3000 255\n";
	photo.resize(photo.size() + side * side, '\x80');
	write_file(dir + "/map.pgm", photo);
	r = run_limited({"-rmap", "map.pgm", "image.pgm"}, dir, RLIM_INFINITY);
	EXPECT_EQ(r.status, 1);
	EXPECT_EQ(r.err, "equalize: map size (3000 by 3000) wrong; must be "
			 "(255 by 1)\n");
	EXPECT_LE((size_t)r.peak_kib * 1024, side * side + (16u << 20));
}

} // namespace
