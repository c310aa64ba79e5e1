/* Running the program as a process of its own (run.h). */
#include "run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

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
	/* Google Test fails the test on an exception and goes on to the
	 * next one; temp_directory_path() throws when TMPDIR names no
	 * directory. */
	std::string base = std::filesystem::temp_directory_path().string();
	std::string tmpl = base + "/equalize-test-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("no scratch directory in " + base +
		    ": " + strerror(errno));
	scratch.dirs.push_back(tmpl);
	return tmpl;
}

namespace {

/* In the child, after fork: the descriptors become its standard three,
 * and the program starts. */
[[noreturn]] void
start_program(const launch &l, const std::string &dir, int in_pipe,
    int out_pipe)
{
	if (chdir(dir.c_str()) != 0)
		_exit(126);
	const int create = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
	int fd[3];
	fd[0] = l.stdin_fd >= 0 ? l.stdin_fd
	    : in_pipe >= 0	? in_pipe
	    : open(l.stdin_path.empty() ? ".stdin" : l.stdin_path.c_str(),
		  O_RDONLY | O_CLOEXEC);
	fd[1] = l.stdout_fd >= 0 ? l.stdout_fd
	    : out_pipe >= 0	 ? out_pipe
	    : open(l.stdout_path.empty() ? ".stdout" : l.stdout_path.c_str(),
		  create, 0644);
	fd[2] = l.stderr_fd >= 0 ? l.stderr_fd
	    : open(l.stderr_path.empty() ? ".stderr" : l.stderr_path.c_str(),
		  create, 0644);
	/* Each is first copied above the standard three, so that putting one
	 * in place cannot close another still to be moved; the copies and
	 * the test's own descriptors go at exec or here. */
	for (int &d : fd)
		if (d < 0 || (d = fcntl(d, F_DUPFD_CLOEXEC, 3)) < 0)
			_exit(126);
	for (int i = 0; i < 3; i++)
		if (dup2(fd[i], i) != i)
			_exit(126);
	for (int held : {l.stdin_fd, l.stdout_fd, l.stderr_fd})
		if (held > 2)
			close(held);
	if (l.closed >= 0)
		close(l.closed);

	for (const std::string &e : l.env)
		putenv(const_cast<char *>(e.c_str()));
	for (auto [resource, limit] : {std::pair{RLIMIT_AS, l.address_space},
		 std::pair{RLIMIT_FSIZE, l.file_size}}) {
		struct rlimit rl = {limit, limit};
		if (limit != RLIM_INFINITY && setrlimit(resource, &rl) != 0)
			_exit(126);
	}
	if (l.default_sigpipe)
		signal(SIGPIPE, SIG_DFL);
	/* As a shell leaves it: a file grown past the limit ends the
	 * program unless it says otherwise. */
	signal(SIGXFSZ, SIG_DFL);
	std::vector<char *> argv;
	argv.push_back(const_cast<char *>(EQUALIZE_BIN));
	for (const std::string &a : l.args)
		argv.push_back(const_cast<char *>(a.c_str()));
	argv.push_back(nullptr);
	execv(EQUALIZE_BIN, argv.data());
	_exit(127);
}

/* The bytes that go through the input pipe: the launch's `input`, or a
 * file's read a block at a time. */
struct feed {
	const std::string *text = nullptr;
	int file = -1;
	bool endless = false;
	size_t at = 0;
	std::vector<char> block;
	size_t start = 0, end = 0;

	/* The bytes not yet written, empty at the end. */
	std::pair<const char *, size_t> pending()
	{
		if (file < 0 && endless && at == text->size()) {
			static const char zeros[1 << 16] = {};
			return {zeros, sizeof zeros};
		}
		if (file < 0)
			return {text->data() + at, text->size() - at};
		if (start == end) {
			ssize_t n = read(file, block.data(), block.size());
			start = 0;
			end = n > 0 ? (size_t)n : 0;
		}
		return {block.data() + start, end - start};
	}
	void wrote(size_t n)
	{
		if (file < 0 && endless && at == text->size())
			return;
		if (file < 0)
			at += n;
		else
			start += n;
	}
};

} // namespace

run_result
run_program(const launch &l, const std::string &dir)
{
	run_result r{-1, "", "", 0};
	if ((l.after_first_byte || l.consume) && !l.stdout_piped) {
		ADD_FAILURE() << "run_program: after_first_byte and consume "
				 "need stdout_piped";
		return r;
	}
	const bool feeding = l.piped && l.stdin_fd < 0;
	const bool input_file =
	    !feeding && l.stdin_fd < 0 && l.stdin_path.empty();
	const bool stdout_captured = l.stdout_fd < 0 && l.stdout_path.empty() &&
	    !l.stdout_piped;
	const bool stderr_captured = l.stderr_fd < 0 && l.stderr_path.empty();
	if (input_file)
		write_file(dir + "/.stdin", l.input);

	if (l.held_open && !(l.piped && l.stdout_piped)) {
		ADD_FAILURE() << "run_program: held_open needs piped and "
				 "stdout_piped";
		return r;
	}
	feed source;
	source.text = &l.input;
	source.endless = l.endless;
	if (feeding && !l.stdin_path.empty()) {
		std::string path = l.stdin_path[0] == '/'
		    ? l.stdin_path : dir + "/" + l.stdin_path;
		source.file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
		if (source.file < 0) {
			ADD_FAILURE() << path << ": " << strerror(errno);
			return r;
		}
		source.block.resize(1 << 16);
	}

	/* Writes to a pipe whose reader has gone fail with EPIPE rather than
	 * end the tests. */
	signal(SIGPIPE, SIG_IGN);
	int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1};
	if ((feeding && pipe2(in_pipe, O_CLOEXEC) != 0) ||
	    (l.stdout_piped && pipe2(out_pipe, O_CLOEXEC) != 0)) {
		ADD_FAILURE() << "pipe: " << strerror(errno);
		for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1],
			 source.file})
			if (fd >= 0)
				close(fd);
		return r;
	}
	pid_t pid = fork();
	if (pid == 0)
		start_program(l, dir, in_pipe[0], out_pipe[1]);
	for (int fd : {in_pipe[0], out_pipe[1]})
		if (fd >= 0)
			close(fd);
	if (pid < 0) {
		ADD_FAILURE() << "fork: " << strerror(errno);
		for (int fd : {in_pipe[1], out_pipe[0], source.file})
			if (fd >= 0)
				close(fd);
		return r;
	}
	if (l.started)
		l.started(pid);

	/* Standard input is fed and standard output drained together: a
	 * program that writes before it has read everything would otherwise
	 * wait on a full pipe while this process waits on the other. */
	int to = in_pipe[1], from = out_pipe[0];
	if (to >= 0)
		fcntl(to, F_SETFL, fcntl(to, F_GETFL) | O_NONBLOCK);
	std::vector<char> b(from >= 0 ? 1 << 20 : 0);
	bool first = true;
	/* The input held open, all of it written: only the output is
	 * waited on. */
	int held = -1;
	while (to >= 0 || from >= 0) {
		struct pollfd p[2] = {{to, POLLOUT, 0}, {from, POLLIN, 0}};
		int ready = poll(p, 2, held >= 0 ? 60000 : -1);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			ADD_FAILURE() << "poll: " << strerror(errno);
			break;
		}
		if (ready == 0) {
			ADD_FAILURE() << "the program waited for the end of its "
					 "input";
			close(held);
			held = -1;
			continue;
		}
		if (to >= 0 && p[0].revents != 0) {
			auto [data, size] = source.pending();
			ssize_t n = size > 0 ? write(to, data, size) : 0;
			if (n > 0) {
				source.wrote((size_t)n);
			} else if (n == 0 && l.held_open) {
				held = to;
				to = -1;
			} else if (n == 0 || errno != EAGAIN) {
				close(to);
				to = -1;
			}
		}
		if (from >= 0 && p[1].revents != 0) {
			/* One byte at first: the program has made as little
			 * headway as it can when after_first_byte runs. */
			ssize_t n = read(from, b.data(), first ? 1 : b.size());
			if (n <= 0) {
				close(from);
				from = -1;
				continue;
			}
			if (l.consume)
				l.consume(b.data(), (size_t)n);
			else
				r.out.append(b.data(), (size_t)n);
			if (first && l.after_first_byte)
				l.after_first_byte();
			first = false;
		}
	}
	for (int fd : {to, from, held, source.file})
		if (fd >= 0)
			close(fd);

	int st = 0;
	struct rusage ru = {};
	if (wait4(pid, &st, 0, &ru) != pid) {
		ADD_FAILURE() << "wait4: " << strerror(errno);
		return r;
	}
	r.peak_kib = ru.ru_maxrss;
	r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
	if (stdout_captured)
		r.out = read_file(dir + "/.stdout");
	if (stderr_captured)
		r.err = read_file(dir + "/.stderr");
	return r;
}

run_result
run_equalize(const std::vector<std::string> &args, const std::string &input,
    const std::string &dir, const std::string &stdout_path, int closed)
{
	return run_program({.args = args, .input = input,
			       .stdout_path = stdout_path, .closed = closed},
	    dir);
}

run_result
run_equalize_piped(const std::vector<std::string> &args,
    const std::string &input, const std::string &dir)
{
	return run_program({.args = args, .input = input, .piped = true}, dir);
}

