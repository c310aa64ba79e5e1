#include "support.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

/* The scratch directories, removed when the tests end. */
static struct scratch_list {
	std::vector<std::string> dirs;
	~scratch_list()
	{
		std::error_code ec;
		for (const std::string &d : dirs)
			std::filesystem::remove_all(d, ec);
	}
} scratch;

std::string
scratch_dir()
{
	char tmpl[] = "/tmp/equalize-test-XXXXXX";
	const char *d = mkdtemp(tmpl);
	if (d == nullptr)
		return "/tmp";
	scratch.dirs.push_back(d);
	return d;
}

std::string
read_file(const std::string &path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream s;
	s << in.rdbuf();
	return s.str();
}

void
write_file(const std::string &path, const std::string &data)
{
	std::ofstream out(path, std::ios::binary);
	out << data;
}

run_result
run_program(const launch &l, const std::string &dir)
{
	std::string in = dir + "/.stdin", out = dir + "/.stdout",
		    err = dir + "/.stderr";
	write_file(in, l.input);
	std::string target = l.stdout_path.empty() ? out : l.stdout_path;
	std::string errors = l.stderr_path.empty() ? err : l.stderr_path;

	int fds[2] = {-1, -1};
	if (l.piped && pipe(fds) != 0) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		return run_result{-1, "", "", 0};
	}
	pid_t pid = fork();
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		return run_result{-1, "", "", 0};
	}
	if (pid == 0) {
		if (chdir(dir.c_str()) != 0)
			_exit(126);
		int fi = l.piped ? fds[0] : open(in.c_str(), O_RDONLY);
		if (l.piped)
			close(fds[1]);
		int fo = open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		int fe = open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
		if (fi < 0 || fo < 0 || fe < 0)
			_exit(126);
		dup2(fi, 0);
		dup2(fo, 1);
		dup2(fe, 2);
		for (int fd : {fi, fo, fe})
			if (fd > 2)
				close(fd);
		if (l.closed >= 0)
			close(l.closed);
		for (const std::string &e : l.env)
			putenv(const_cast<char *>(e.c_str()));
		std::vector<char *> argv;
		argv.push_back(const_cast<char *>(EQUALIZE_BIN));
		for (const std::string &a : l.args)
			argv.push_back(const_cast<char *>(a.c_str()));
		argv.push_back(nullptr);
		execv(EQUALIZE_BIN, argv.data());
		_exit(127);
	}
	if (l.piped) {
		/* The output goes to files: the whole input can go in first. */
		close(fds[0]);
		signal(SIGPIPE, SIG_IGN);
		for (size_t at = 0; at < l.input.size();) {
			ssize_t n = write(fds[1], l.input.data() + at,
			    l.input.size() - at);
			if (n <= 0)
				break;
			at += (size_t)n;
		}
		close(fds[1]);
	}
	int st = 0;
	struct rusage ru = {};
	wait4(pid, &st, 0, &ru);
	run_result r;
	r.peak_kib = ru.ru_maxrss;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	r.out = l.stdout_path.empty() ? read_file(out) : "";
	r.err = l.stderr_path.empty() ? read_file(err) : "";
	return r;
}

run_result
run_equalize(const std::vector<std::string> &args, const std::string &input,
    const std::string &dir, const std::string &stdout_path, int closed)
{
	launch l;
	l.args = args;
	l.input = input;
	l.stdout_path = stdout_path;
	l.closed = closed;
	return run_program(l, dir);
}

run_result
run_equalize_piped(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir)
{
	launch l;
	l.args = args;
	l.input = input;
	l.piped = true;
	return run_program(l, dir);
}

decoded
decode(const std::string &bytes)
{
	decoded d;
	pnm_source s;
	pnm_store st;
	pnm_source_memory(s, bytes.data(), bytes.size());
	d.err = pnm_decode_header(s, d.h);
	if (!d.err)
		d.err = pnm_decode_raster(s, d.h, false, st);
	if (!d.err) {
		d.px.resize((size_t)d.h.cols * (size_t)d.h.rows);
		if (!d.px.empty())
			pnm_raster_to_pixels(d.h, st.data, d.px.data());
	}
	pnm_store_release(st);
	return d;
}

std::string
encode(const std::vector<pixel> &px, int cols, int rows, sample maxval,
    int format)
{
	std::vector<pixel *> rowp;
	std::vector<pixel> copy = px;
	for (int r = 0; r < rows; r++)
		rowp.push_back(copy.data() + (size_t)r * (size_t)cols);
	std::string out;
	pnm_sink k;
	pnm_sink_memory(k, &out);
	pnm_encode_pixels(k, rowp.data(), cols, rows, maxval, format);
	pnm_sink_finish(k);
	return out;
}

std::vector<pixel>
grays(const std::vector<sample> &v)
{
	std::vector<pixel> px;
	for (sample s : v)
		px.push_back(pixel{0, 0, s});
	return px;
}

test_image::test_image(const std::vector<pixel> &px, int cols, int rows,
    sample maxval, int format)
{
	h.format = format;
	h.cols = cols;
	h.rows = rows;
	h.maxval = maxval;
	size_t bytes, stride;
	pnm_raster_bytes(h, &bytes);
	pnm_row_bytes(h, &stride);
	raster.assign(bytes + 1, 0);
	std::vector<pixel> copy = px;
	std::vector<pixel *> rowp;
	for (int r = 0; r < rows; r++)
		rowp.push_back(copy.data() + (size_t)r * (size_t)cols);
	pnm_pixels_to_raster(h, rowp.data(), raster.data());
	img = image_of(h);
	img.raster = raster.data();
}

std::vector<pixel>
test_image::pixels() const
{
	std::vector<pixel> px((size_t)h.cols * (size_t)h.rows);
	if (!px.empty())
		pnm_raster_to_pixels(h, raster.data(), px.data());
	return px;
}
