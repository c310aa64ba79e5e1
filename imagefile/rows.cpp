/*
 * The image's rows, a block at a time, from wherever they are held.
 *
 * A run goes over the image twice, once to count and once to remap and
 * write.  Holding the whole raster in memory of the program's own costs
 * that memory, which on a virtual machine whose host has taken memory back
 * is the dearest part of a run; so a raw raster that needs no checking is
 * read twice instead: from its regular file, or, when it comes through a
 * pipe, from a memory file where its blocks were put as they arrived.  The
 * system fills the pages of such a file itself, far more cheaply than the
 * program could touch its own.
 *
 * Whatever is read twice must be the same both times: another program may
 * write the file between the passes, and neither its size nor its times
 * need tell (a shared mapping changes no time; many filesystems keep whole
 * seconds).  So each block's bytes are hashed on the first pass, with a
 * seed drawn at random for the run so that no file can be made to collide
 * on purpose, and checked on the second before any of them is used.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "pnm.h"

/*
 * Rows a block: as many as fit in PNM_BLOCK bytes, and at least one.  A
 * plain image's block is written as text several times its raster's size
 * (up to a separator and five digits for each 16-bit sample, two bytes for
 * each bit), so its blocks hold fewer rows.
 */
static size_t
rows_a_block(const pnm_header &h, size_t stride)
{
	size_t weight = 1;
	if (h.format == PBM_FORMAT)
		weight = 16;
	else if (h.format == PGM_FORMAT || h.format == PPM_FORMAT)
		weight = pnm_wide(h.maxval) ? 3 : 4;
	size_t per = stride == 0 ? 1 : PNM_BLOCK / weight / stride;
	return per < 1 ? 1 : per;
}

/* Raw rasters whose every byte (or word) is a valid sample: only they can
 * be read again without being checked again. */
static bool
needs_no_check(const pnm_header &h)
{
	return h.format == RPBM_FORMAT ||
	    ((h.format == RPGM_FORMAT || h.format == RPPM_FORMAT) &&
		(h.maxval == 255 || h.maxval == 65535));
}

static uint64_t
random_seed()
{
	uint64_t seed;
	if (getrandom(&seed, sizeof seed, GRND_NONBLOCK) == (ssize_t)sizeof seed)
		return seed;
	/* Without the system's randomness (a very early boot), the clock
	 * and the process still differ from run to run. */
	return (uint64_t)std::chrono::steady_clock::now()
		   .time_since_epoch().count() * 0x9e3779b97f4a7c15u ^
	    (uint64_t)getpid();
}

static pnm_error
status(pnm_status st, int err = 0)
{
	pnm_error e;
	e.status = st;
	e.sys_errno = err;
	return e;
}

/* Where the raster ended when `have` of its bytes had arrived. */
static pnm_error
ended_at(const pnm_rows &r, uint64_t have)
{
	pnm_error e = status(PNM_RASTER_EOF);
	uint64_t cols = (uint64_t)r.h.cols;
	if (r.h.format == RPBM_FORMAT) {
		e.row = (int64_t)(have / r.stride);
		e.col = (int64_t)(have % r.stride * 8);
	} else {
		uint64_t pixel = r.stride / cols;
		e.row = (int64_t)(have / pixel / cols);
		e.col = (int64_t)(have / pixel % cols);
	}
	return e;
}

/*
 * Leaves the input file at `at`, for whatever reads the same open file
 * next.  The stream is not read again, and the offset is set on the file
 * itself: the stream's own seek would read ahead from a block boundary
 * and leave the file there.
 */
static void
leave_at(pnm_source &s, uint64_t at)
{
	lseek(fileno(s.file), (off_t)at, SEEK_SET);
	s.pos = s.end;
	s.at_eof = true;
}

/* The input file's descriptor, kept for the second pass, and where the
 * raster starts in it; false when the raster is to be read another way. */
static bool
keep_file(pnm_rows &r, pnm_source &s, uint64_t bytes)
{
	int fd = fileno(s.file);
	struct stat sb;
	off_t pos = ftello(s.file);
	size_t buffered = (size_t)(s.end - s.pos);
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || pos < 0 ||
	    (uint64_t)pos < buffered)
		return false;
	int keep = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	if (keep < 0)
		return false;
	r.fd = keep;
	r.start = (uint64_t)pos - buffered;
	leave_at(s, r.start + bytes);
	return true;
}

/* A memory file for the blocks of a stream. */
static bool
keep_stream(pnm_rows &r)
{
#ifdef MFD_CLOEXEC
	r.fd = memfd_create("equalize-rows", MFD_CLOEXEC);
	return r.fd >= 0;
#else
	(void)r;
	return false;
#endif
}

/*
 * After a raster read in full from an input that can be read from
 * anywhere, the input is left right after the image (and the separators
 * after a plain image's last sample), so that whatever reads the same open
 * file next finds what follows.  A pipe cannot be put back.
 */
static void
leave_after_image(pnm_source &s, const pnm_header &h)
{
	if (s.file == nullptr)
		return;
	struct stat sb;
	if (fstat(fileno(s.file), &sb) != 0 || !S_ISREG(sb.st_mode))
		return;
	if (pnm_is_plain(h.format))
		while (pnm_source_fill(s, 1) && pnm_is_space(*s.pos))
			s.pos++;
	off_t pos = ftello(s.file);
	size_t buffered = (size_t)(s.end - s.pos);
	if (pos >= 0 && (uint64_t)pos >= buffered)
		leave_at(s, (uint64_t)pos - buffered);
}

pnm_error
pnm_rows_open(pnm_rows &r, pnm_source &s, const pnm_header &h,
    bool may_read_twice)
{
	r = pnm_rows();
	r.h = h;
	size_t bytes;
	if (!pnm_row_bytes(h, &r.stride) || !pnm_raster_bytes(h, &bytes)) {
		pnm_error e = status(PNM_TOO_LARGE);
		e.value = (uint64_t)h.cols;
		e.value2 = (uint64_t)h.rows;
		return e;
	}
	r.block_rows = rows_a_block(h, r.stride);
	r.blocks = bytes == 0 ? 0
	    : ((uint64_t)h.rows + r.block_rows - 1) / r.block_rows;

	/* Rows longer than a block would need buffers as large as they are:
	 * such a raster is held once, in memory. */
	if (may_read_twice && bytes > 0 && s.file != nullptr &&
	    needs_no_check(h) && r.stride <= PNM_BLOCK) {
		if (keep_file(r, s, bytes))
			r.kind = PNM_ROWS_FILE;
		else if (keep_stream(r))
			r.kind = PNM_ROWS_STREAM;
		if (r.kind != PNM_ROWS_MEMORY) {
			r.in = &s;
			r.seed = random_seed();
			r.hash = static_cast<uint64_t *>(
			    calloc(r.blocks, sizeof *r.hash));
			if (r.hash == nullptr) {
				pnm_error e = status(PNM_NO_MEMORY);
				e.value = r.blocks * sizeof *r.hash;
				return e;
			}
			return pnm_error();
		}
	}

	pnm_error e = pnm_decode_raster(s, h, false, r.store);
	if (!e)
		leave_after_image(s, h);
	return e;
}

void
pnm_rows_close(pnm_rows &r)
{
	if (r.fd >= 0)
		close(r.fd);
	free(r.hash);
	pnm_store_release(r.store);
	r = pnm_rows();
}

size_t
pnm_rows_in_block(const pnm_rows &r, uint64_t i)
{
	uint64_t first = i * r.block_rows;
	uint64_t left = (uint64_t)r.h.rows - first;
	return left < r.block_rows ? (size_t)left : r.block_rows;
}

size_t
pnm_rows_buffer(const pnm_rows &r)
{
	return r.kind == PNM_ROWS_MEMORY ? 0 : r.block_rows * r.stride;
}

/* Reads len bytes at `at`; returns how many there were. */
static size_t
read_at(int fd, unsigned char *buf, size_t len, uint64_t at, int *err)
{
	size_t got = 0;
	while (got < len) {
		ssize_t n = pread(fd, buf + got, len - got, (off_t)(at + got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			*err = errno;
			break;
		}
		if (n == 0)
			break;
		got += (size_t)n;
	}
	return got;
}

static uint64_t
hash_of(const pnm_rows &r, const unsigned char *p, size_t len)
{
	return XXH3_64bits_withSeed(p, len, r.seed);
}

pnm_error
pnm_rows_fetch(pnm_rows &r, uint64_t i, unsigned char *buf)
{
	if (r.kind != PNM_ROWS_STREAM)
		return pnm_error();
	size_t len = pnm_rows_in_block(r, i) * r.stride;
	size_t got = pnm_source_read(*r.in, buf, len);
	if (got < len) {
		if (r.in->sys_errno != 0)
			return status(PNM_READ_ERROR, r.in->sys_errno);
		return ended_at(r, i * r.block_rows * r.stride + got);
	}
	return pnm_error();
}

/* Where block i lies in the raster, and how long it is. */
struct block_place {
	size_t nrows;
	uint64_t at;
	size_t len;
};

static block_place
place(const pnm_rows &r, uint64_t i)
{
	size_t nrows = pnm_rows_in_block(r, i);
	return block_place{nrows, i * r.block_rows * r.stride,
	    nrows * r.stride};
}

pnm_error
pnm_rows_first(pnm_rows &r, uint64_t i, unsigned char *buf,
    unsigned char **rows)
{
	auto [nrows, at, len] = place(r, i);
	if (r.kind == PNM_ROWS_MEMORY) {
		*rows = r.store.data + at;
		return pnm_error();
	}
	if (r.kind == PNM_ROWS_FILE) {
		int err = 0;
		size_t got = read_at(r.fd, buf, len, r.start + at, &err);
		if (err != 0)
			return status(PNM_READ_ERROR, err);
		if (got < len)
			return ended_at(r, at + got);
	} else {
		for (size_t put = 0; put < len;) {
			ssize_t n = pwrite(r.fd, buf + put, len - put,
			    (off_t)(at + put));
			if (n < 0 && errno == EINTR)
				continue;
			if (n <= 0) {
				/* The system had no room to keep it. */
				pnm_error e = status(PNM_NO_MEMORY);
				e.value = (uint64_t)r.h.rows * r.stride;
				return e;
			}
			put += (size_t)n;
		}
	}
	r.hash[i] = hash_of(r, buf, len);
	pnm_clear_padding(r.h, buf, nrows);
	*rows = buf;
	return pnm_error();
}

pnm_error
pnm_rows_again(const pnm_rows &r, uint64_t i, unsigned char *buf,
    unsigned char **rows)
{
	auto [nrows, at, len] = place(r, i);
	if (r.kind == PNM_ROWS_MEMORY) {
		*rows = r.store.data + at;
		return pnm_error();
	}
	int err = 0;
	size_t got = read_at(r.fd, buf, len,
	    (r.kind == PNM_ROWS_FILE ? r.start : 0) + at, &err);
	if (err != 0)
		return status(PNM_READ_ERROR, err);
	if (got < len)
		return status(PNM_CUT_SHORT);
	if (hash_of(r, buf, len) != r.hash[i])
		return status(PNM_CHANGED);
	pnm_clear_padding(r.h, buf, nrows);
	*rows = buf;
	return pnm_error();
}
