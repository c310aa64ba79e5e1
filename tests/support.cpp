/*
 * Test support in three parts. Scratch directories are kept in a static list whose destructor
 * removes them once the tests end. run_program starts the program with fork and exec, taking its
 * standard descriptors from files, pipes or the test's own descriptors, while a poll loop feeds
 * standard input and drains standard output together. The rest converts between PNM rasters and
 * per-pixel records. fed_input gives a reader context a FILE backed by a temporary file, or by a
 * pipe that a thread fills. run_program writes the input file before forking and reads the
 * captured output files only after the child has been reaped.
 */
#include "support.h"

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
#include <fstream>
#include <sstream>
#include <stdexcept>

/* The scratch directories, removed when the tests end. */
static struct scratch_list {
	std::vector<std::string> dirs;
	~scratch_list()
	{
		// The error_code overload keeps remove_all from throwing out of a destructor that runs
		// during static teardown.
		std::error_code ec;
		for (const std::string &d : dirs)
			std::filesystem::remove_all(d, ec);
	}
} scratch;

const std::string usage_line =
    "usage: equalize [-gray] [-verbose] [-each | -smooth N | -stack] "
    "[-clahe [CxR] [-clip F]] [-strength F] [-count] "
    "[-rmap pgmfile | -rhist histfile] [-wmap pgmfile] [-whist histfile] "
    "[-output pnmfile] [pnmfile]\n";

std::string
scratch_dir()
{
	/* Google Test fails the test on an exception and goes on to the
	 * next one; temp_directory_path() throws when TMPDIR names no
	 * directory. */
	std::string base = std::filesystem::temp_directory_path().string();
	// mkdtemp replaces the six X's in place, which the writable data() of a std::string allows;
	// the name is registered only once the directory exists.
	std::string tmpl = base + "/equalize-test-XXXXXX";
	if (mkdtemp(tmpl.data()) == nullptr)
		throw std::runtime_error("no scratch directory in " + base +
		    ": " + strerror(errno));
	scratch.dirs.push_back(tmpl);
	return tmpl;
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

FILE *
file_holding(const std::string &bytes)
{
	FILE *f = tmpfile();
	if (f != nullptr) {
		fwrite(bytes.data(), 1, bytes.size(), f);
		rewind(f);
	}
	return f;
}

fed_input::fed_input(const std::string &bytes, bool piped, size_t chunk)
    : piped(piped)
{
	// Without a pipe the bytes sit in a temporary file and no thread starts; with one, the read
	// end becomes `file` and the write end belongs to the thread alone.
	if (!piped) {
		file = file_holding(bytes);
		if (file == nullptr)
			ADD_FAILURE() << "no temporary file: " << strerror(errno);
		return;
	}
	int p[2];
	if (pipe(p) != 0) {
		ADD_FAILURE() << "no pipe: " << strerror(errno);
		return;
	}
	file = fdopen(p[0], "rb");
	/* The thread writes from its own copy, which lasts as long as it
	 * does, whatever becomes of the caller's. */
	writer = std::thread([data = bytes, fd = p[1], chunk] {
		// A short write moves `at` by the bytes taken, and an error or a zero-byte write ends the
		// loop early; closing the write end then shows the reader end of input. For example,
		// 100000 bytes with the default chunk go as 65521, then 34479.
		for (size_t at = 0; at < data.size();) {
			ssize_t n = write(fd, data.data() + at,
			    std::min<size_t>(data.size() - at, chunk));
			if (n <= 0)
				break;
			at += (size_t)n;
		}
		close(fd);
	});
}

fed_input::~fed_input()
{
	// Reading through the descriptor until end or error unblocks a writer stuck on a full pipe, so
	// the join below cannot wait forever; this must come before the join. fclose also closes the
	// read end.
	char rest[4096];
	while (piped && file != nullptr &&
	    read(fileno(file), rest, sizeof rest) > 0)
		continue;
	if (file != nullptr)
		fclose(file);
	if (writer.joinable())
		writer.join();
}

pnm_error
next_image(pnm_input &in, bool may_read_twice)
{
	// Rows are read only after a good header, cut for a single worker as block_rows decides.
	pnm_error e = pnm_input_header(in);
	if (!e)
		e = pnm_input_rows(in, block_rows(in.rows.h, workers{1, false}),
		    may_read_twice);
	return e;
}

std::string
rows_of(pnm_input &in)
{
	const pnm_rows &r = in.rows;
	std::string first, again;
	pnm_block b;
	std::vector<unsigned char> buf(pnm_rows_buffer(r) + 1);
	b.buf = buf.data();
	pnm_error e;
	// Each block is read and kept, and the loop stops at the first error because `e` is tested
	// before each index. pnm_input_kept then lets the second pass fetch the same blocks with
	// pnm_rows_get.
	for (uint64_t i = 0; !e && i < r.blocks; i++)
		if (!(e = pnm_block_read(in, b, i)) && !(e = pnm_block_keep(in, b)))
			first.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	if (!e)
		e = pnm_input_kept(in);
	for (uint64_t i = 0; !e && i < r.blocks; i++)
		if (!(e = pnm_rows_get(r, b, i)))
			again.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	if (e)
		return "error: " + pnm_strerror(e);
	// A mismatch fails the test, yet the first pass's bytes are still returned.
	EXPECT_TRUE(first == again);
	return first;
}

std::string
raster_of(const std::string &bytes)
{
	pnm_source s;
	pnm_source_memory(s, bytes.data(), bytes.size());
	pnm_header h;
	pnm_store st;
	pnm_error e = pnm_decode_header(s, h);
	if (!e)
		e = pnm_decode_raster(s, h, false, st);
	std::string r = e ? "error: " + pnm_strerror(e)
			  : std::string(reinterpret_cast<char *>(st.data), st.used);
	// The store is released on both paths, after any bytes have been copied into r.
	pnm_store_release(st);
	return r;
}

namespace {

/* In the child, after fork: the descriptors become its standard three,
 * and the program starts. */
[[noreturn]] void
start_program(const launch &l, const std::string &dir, int in_pipe,
    int out_pipe)
{
	// Every setup failure exits 126 and a failed exec exits 127. _exit, unlike exit, skips static
	// destructors, so the child never removes the parent's scratch directories.
	if (chdir(dir.c_str()) != 0)
		_exit(126);
	const int create = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
	int fd[3];
	// Each standard descriptor is chosen in this order: the test's descriptor, then the pipe, then
	// the named file, then the dot file in `dir`. Standard error has no pipe.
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
	// dup2 clears close-on-exec on 0, 1 and 2, so these survive exec while the copies close.
	for (int i = 0; i < 3; i++)
		if (dup2(fd[i], i) != i)
			_exit(126);
	// Without this, the test's own descriptors above 2 would leak into the program; those at 0 to
	// 2 have just been replaced.
	for (int held : {l.stdin_fd, l.stdout_fd, l.stderr_fd})
		if (held > 2)
			close(held);
	// This is closed after the moves, so the program finds that standard slot empty.
	if (l.closed >= 0)
		close(l.closed);

	for (const std::string &e : l.env)
		putenv(const_cast<char *>(e.c_str()));
	// Each limit is set as both the soft and the hard value; an unlimited one is left alone.
	for (auto [resource, limit] : {std::pair{RLIMIT_AS, l.address_space},
		 std::pair{RLIMIT_FSIZE, l.file_size}}) {
		struct rlimit rl = {limit, limit};
		if (limit != RLIM_INFINITY && setrlimit(resource, &rl) != 0)
			_exit(126);
	}
	// An ignored signal stays ignored across exec; SIG_DFL undoes what run_program set.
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
	// Points at the launch's input. A `file` of 0 or more switches to reading that descriptor;
	// `at` counts text bytes sent, and block[start, end) is the part of the file read but not yet
	// written.
	const std::string *text = nullptr;
	int file = -1;
	bool endless = false;
	size_t at = 0;
	std::vector<char> block;
	size_t start = 0, end = 0;

	/* The bytes not yet written, empty at the end. */
	std::pair<const char *, size_t> pending()
	{
		// Once the text is sent in endless mode, the same zero block is offered each time and
		// wrote() does not advance, so the supply never runs out.
		if (file < 0 && endless && at == text->size()) {
			static const char zeros[1 << 16] = {};
			return {zeros, sizeof zeros};
		}
		if (file < 0)
			return {text->data() + at, text->size() - at};
		// A refill happens only when the block is spent. If write takes 40000 of 65536 bytes, the
		// next call offers the other 25536 without reading. End of file or a read error gives size
		// 0, which run_program takes as end of input.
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
	// Status stays -1 unless the child is reaped.
	run_result r{-1, "", "", 0};
	if ((l.after_first_byte || l.consume) && !l.stdout_piped) {
		ADD_FAILURE() << "run_program: after_first_byte and consume "
				 "need stdout_piped";
		return r;
	}
	// A descriptor outranks `piped`, and the file holding `input` is written only when no
	// descriptor, pipe or path is named. Output and error are read back only when nothing else was
	// named for them.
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
		// A relative path is joined to `dir` by hand, because this process never changes
		// directory.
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
	// Both pipes are close-on-exec: the child's ends reach 0 and 1 through dup2, and every other
	// copy closes at exec.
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
	// The parent closes the child's ends; otherwise the output pipe would never show end of file,
	// and writes after the program exits would never fail with EPIPE.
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
		// poll ignores a negative descriptor, so a closed side simply drops out of the wait.
		struct pollfd p[2] = {{to, POLLOUT, 0}, {from, POLLIN, 0}};
		int ready = poll(p, 2, held >= 0 ? 60000 : -1);
		if (ready < 0) {
			if (errno == EINTR)
				continue;
			ADD_FAILURE() << "poll: " << strerror(errno);
			break;
		}
		// Closing the held write end lets a program that waits for end of input finish, and the
		// loop goes on draining its output.
		if (ready == 0) {
			ADD_FAILURE() << "the program waited for the end of its "
					 "input";
			close(held);
			held = -1;
			continue;
		}
		if (to >= 0 && p[0].revents != 0) {
			auto [data, size] = source.pending();
			// A size of 0 means the input is all sent: with held_open the write end stays open,
			// otherwise it is closed. EAGAIN means the pipe filled again and the next poll
			// retries; EPIPE from a departed reader closes the end.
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
			// Zero means end of output, once every write end has closed; an error ends the
			// draining too.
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
	// Whatever is still open is closed before waiting, including a held end whose output ended
	// before the timeout.
	for (int fd : {to, from, held, source.file})
		if (fd >= 0)
			close(fd);

	int st = 0;
	struct rusage ru = {};
	// wait4 reports that child's own usage; Linux gives ru_maxrss in kibibytes.
	if (wait4(pid, &st, 0, &ru) != pid) {
		ADD_FAILURE() << "wait4: " << strerror(errno);
		return r;
	}
	r.peak_kib = ru.ru_maxrss;
	// A child killed by SIGKILL (9) reports 137, as a shell would.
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
	// Designated initializers must follow the order of launch's members.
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

/* Sample i of a row, and a sample put there: a bitmap's pixel (0 for
 * black, a set bit), a word or a byte. */
static sample
sample_in(const pnm_header &h, const unsigned char *row, size_t i)
{
	// Bits go most significant first, so sample 10 is byte 1 under mask 0x20.
	if (h.packed)
		return (row[i / 8] >> (7 - i % 8) & 1u) ? 0 : 1;
	return pnm_wide(h.maxval) ? pnm_get16(row + 2 * i) : row[i];
}

static void
set_sample(const pnm_header &h, unsigned char *row, size_t i, sample v)
{
	unsigned char bit = (unsigned char)(0x80u >> (i % 8));
	if (h.packed)
		row[i / 8] = (unsigned char)(v == 0 ? row[i / 8] | bit
						    : row[i / 8] & ~bit);
	else if (pnm_wide(h.maxval))
		pnm_put16(row + 2 * i, v);
	else
		row[i] = (unsigned char)v;
}

std::vector<pixel>
pixels_of(const pnm_header &h, const unsigned char *raster)
{
	const size_t cols = (size_t)h.cols, depth = (size_t)h.depth;
	std::vector<pixel> px;
	px.reserve(cols * (size_t)h.rows);
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		const unsigned char *row = raster + r * h.stride;
		for (size_t c = 0; c < cols; c++) {
			// A pixmap's three samples sit at depth*c, +1 and +2; every other type contributes one
			// sample, stored in b.
			if (h.type == PPM_FORMAT)
				px.push_back(pixel{sample_in(h, row, depth * c),
				    sample_in(h, row, depth * c + 1),
				    sample_in(h, row, depth * c + 2)});
			else
				px.push_back(pixel{0, 0,
				    sample_in(h, row, depth * c)});
		}
	}
	return px;
}

void
put_pixels(const pnm_header &h, const std::vector<pixel> &px,
    unsigned char *raster)
{
	const size_t cols = (size_t)h.cols, depth = (size_t)h.depth;
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		unsigned char *row = raster + r * h.stride;
		for (size_t c = 0; c < cols; c++) {
			const pixel &p = px[r * cols + c];
			size_t i = depth * c;
			if (h.type == PPM_FORMAT) {
				// Samples above maxval are clamped: with maxval 255, a value of 300 is written as
				// 255.
				set_sample(h, row, i, std::min(p.r, h.maxval));
				set_sample(h, row, i + 1, std::min(p.g, h.maxval));
				set_sample(h, row, i + 2, std::min(p.b, h.maxval));
			} else {
				set_sample(h, row, i, std::min(p.b, h.maxval));
			}
		}
	}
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
	// Pixels are made only when the header and the raster both decoded; the store is released
	// either way.
	if (!d.err)
		d.px = pixels_of(d.h, st.data);
	pnm_store_release(st);
	return d;
}

std::string
encode(const std::vector<pixel> &px, int cols, int rows, sample maxval,
    int format)
{
	test_image t(px, cols, rows, maxval, format);
	std::string out;
	pnm_sink k;
	pnm_sink_memory(k, &out);
	// The raster is built through test_image, then encoded into a memory sink that pnm_sink_finish
	// completes into `out`.
	pnm_encode_raster(k, t.h, t.raster.data());
	pnm_sink_finish(k);
	return out;
}

std::vector<pixel>
pattern(int format, size_t n, sample maxval, unsigned seed)
{
	const uint64_t levels = (uint64_t)maxval + 1;
	std::vector<pixel> px;
	px.reserve(n);
	for (size_t i = 0; i < n; i++) {
		// With maxval 255 and seed 0, pixel 2 is 15838 mod 256 = 222; as a pixmap it becomes (222,
		// 33, 154), since 666 mod 256 is 154.
		sample v = (sample)((i * 7919u + seed * 104729u) % levels);
		if (i == 1)
			v = maxval;
		if (pnm_format_type(format) == PPM_FORMAT)
			px.push_back(pixel{v, maxval - v, (sample)(v * 3u % levels)});
		else
			px.push_back(pixel{0, 0, v});
	}
	return px;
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
	h = pnm_header_of(format, cols, rows, maxval);
	size_t bytes;
	pnm_raster_bytes(h, &bytes);
	// The raster is one byte beyond its reported size and all zero: packed rows are set bit by
	// bit, so bits that no pixel writes stay 0.
	raster.assign(bytes + 1, 0);
	put_pixels(h, px, raster.data());
}

std::vector<pixel>
test_image::pixels() const
{
	return pixels_of(h, raster.data());
}
