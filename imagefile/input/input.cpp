/*
 * An input context: images one after another, each a block of rows at a
 * time, from wherever its rows are held.
 *
 * A run goes over the image twice, once to count and once to remap and
 * write.  Holding the whole raster in memory of the program's own costs
 * that memory, which on a virtual machine whose host has taken memory back
 * is the dearest part of a run, and a header may claim more than any
 * memory holds; so a raster is read twice instead: a raw one from its
 * regular file, and any other from a spool where its blocks were put as
 * they arrived, decoded (a plain image's samples take less room than its
 * text, and are read again without a second parse).  Samples are checked
 * on the first pass, block by block in order, so that the first fault in
 * the input is the one reported, as when a raster is decoded whole.
 *
 * The spool (spool.cpp) holds its first PNM_SPOOL_MEMORY bytes in memory
 * of the program's own, and the rest in an unlinked temporary file.
 * Memory of the program's own, rather than a memory file, because a memory
 * file counts against the limit on the size of files a user may write, and
 * its pages are held where the system cannot write them back nor blame the
 * program for them.
 *
 * Whatever is read twice must be the same both times: another program may
 * write the file between the passes, and neither its size nor its times
 * need tell (a shared mapping changes no time; many filesystems keep whole
 * seconds).  So each block's bytes are hashed on the first pass, with a
 * seed drawn at random for the run so that no file can be made to collide
 * on purpose, and checked on the second before any of them is used.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cstdlib>

#include "input.h"

/* The longest row read a block at a time. */
static const size_t longest_row = 8 * PNM_BLOCK;

/* Where the source has got to in its file: the offset, less what is
 * buffered and not yet used; false where the input has no offset. */
static bool
source_offset(const pnm_source &s, uint64_t *at)
{
	off_t pos = lseek(s.fd, 0, SEEK_CUR);
	size_t buffered = (size_t)(s.end - s.pos);
	if (pos < 0 || (uint64_t)pos < buffered)
		return false;
	*at = (uint64_t)pos - buffered;
	return true;
}

/* Leaves the input file at `at`, for whatever reads it next. */
static void
leave_at(pnm_source &s, uint64_t at)
{
	lseek(s.fd, (off_t)at, SEEK_SET);
	pnm_source_discard(s);
}

/* Leaves the input file where the reading stopped, for whatever reads it
 * next, as `{ equalize > a; equalize > b; } < ab` needs. */
static void
set_offset(pnm_source &s)
{
	uint64_t at;
	if (s.file != nullptr && s.end != s.pos && pnm_regular_file(s.fd) &&
	    source_offset(s, &at))
		leave_at(s, at);
}

/* Whether the input is a regular file, asked of the system once. */
static bool
regular_input(pnm_input &in)
{
	if (in.regular < 0)
		in.regular = in.src.file != nullptr && pnm_regular_file(in.src.fd);
	return in.regular > 0;
}

/* The raster is read again from the input file, kept open for the run,
 * from where it starts; false when it is to be had another way. */
static bool
keep_file(pnm_input &in, uint64_t bytes)
{
	pnm_source &s = in.src;
	uint64_t at;
	if (!regular_input(in) || !source_offset(s, &at))
		return false;
	if (in.fd < 0 && (in.fd = fcntl(s.fd, F_DUPFD_CLOEXEC, 3)) < 0)
		return false;
	in.rows.kind = PNM_ROWS_FILE;
	in.rows.fd = in.fd;
	in.rows.start = at;
	leave_at(s, at + bytes);
	pnm_source_trim(s);
	return true;
}

/*
 * After a raster read in full from an input that can be read from
 * anywhere, the input is left right after the image (and the separators
 * after a plain image's last sample), so that whatever reads the same open
 * file next finds what follows, however this run ends.  A stream, which
 * reads on to its end, keeps what it has read ahead instead: a file of
 * many small images is read a buffer at a time, not a buffer an image,
 * and the file is left where the reading stopped when the context is
 * closed (set_offset()).  From a pipe, what was read past the image stays
 * in the source, and nothing more is waited for.
 *
 * The buffer is given back where nothing is left in it, for the writer to
 * take, only from a file: what a file holds after the image is the same
 * at every run.  From a pipe it would be the bytes that happened to have
 * arrived, so the buffer is kept for the run whatever they are, and a run
 * under a limit on memory ends the same way however the bytes come.
 */
static void
leave_after_image(pnm_input &in)
{
	pnm_source &s = in.src;
	if (!regular_input(in))
		return;
	if (pnm_is_plain(in.rows.h.format))
		while (pnm_source_fill(s, 1) && pnm_is_space(*s.pos))
			s.pos++;
	uint64_t at;
	if (!in.stream && source_offset(s, &at))
		leave_at(s, at);
	pnm_source_trim(s);
}

void
pnm_input_open(pnm_input &in, FILE *f, const char *tmpdir)
{
	pnm_source_file(in.src, f);
	pnm_spool_open(in.own, tmpdir, pnm_random_seed() | 1);
	in.keep = &in.own;
}

/* What the last image held, given back; the spool's memory stays for the
 * next, which takes it over when it needs as much. */
static void
release_image(pnm_input &in)
{
	pnm_store_release(in.store);
	pnm_spool_clear(in.own);
	in.rows = pnm_rows();
}

void
pnm_input_close(pnm_input &in)
{
	set_offset(in.src);
	release_image(in);
	pnm_spool_close(in.own);
	if (in.fd >= 0)
		close(in.fd);
	in.fd = -1;
	pnm_source_release(in.src);
}

/* Whitespace between images; false at the end of the input. */
static bool
skip_space(pnm_source &s)
{
	while (pnm_source_fill(s, 1)) {
		if (!pnm_is_space(*s.pos))
			return true;
		s.pos++;
	}
	return false;
}

pnm_error
pnm_input_header(pnm_input &in)
{
	release_image(in);
	pnm_source &s = in.src;
	if (in.images > 0 && !skip_space(s)) {
		/* No image comes to take over what the last one held. */
		pnm_spool_memory(in.own, 0);
		pnm_error e = pnm_source_failure(s);
		return e ? e : pnm_status_error(PNM_EMPTY);
	}
	pnm_error e = pnm_decode_header(s, in.rows.h);
	if (!e)
		in.images++;
	return e;
}

/*
 * A spool's memory: as much of the raster as the bound allows.  The frames
 * of a video are all the same size: the last image's memory, whose pages
 * have been touched already, is taken over when it is just as large.  A
 * stack's spool has its own.
 */
static void
spool_rows(pnm_input &in, uint64_t bytes)
{
	in.rows.kind = PNM_ROWS_SPOOL;
	if (in.keep == &in.own)
		pnm_spool_memory(in.own, bytes < in.spool_memory ? (size_t)bytes
								 : in.spool_memory);
}

/* How the rows of a raster of `bytes` are to be had again: from the file
 * when it is a raw raster in a regular file, else from a spool. */
static void
choose_kind(pnm_input &in, uint64_t bytes, bool may_read_twice)
{
	pnm_rows &r = in.rows;
	pnm_source &s = in.src;
	bool raw = may_read_twice && !pnm_is_plain(r.h.format);
	r.kind = PNM_ROWS_SPOOL;
	uint64_t spooled = pnm_rows_kept(r);
	/* A raster already read ahead whole is taken from there, as from a
	 * pipe: reading it again from the file would cost more than it
	 * saves; unless memory is short, when it is read again from its
	 * file rather than spooled to another. */
	bool buffered = bytes <= (size_t)(s.end - s.pos);
	bool own = in.keep == &in.own;
	if (!(raw && !buffered && keep_file(in, bytes))) {
		spool_rows(in, spooled);
		if (!(raw && buffered && own && in.own.mem_bytes < spooled &&
			keep_file(in, bytes)))
			return;
	}
	/* The blocks' hashes are all the spool keeps. */
	if (own)
		pnm_spool_memory(in.own, (size_t)r.blocks * PNM_HASH_BYTES);
}

pnm_error
pnm_input_rows(pnm_input &in, size_t block_rows, bool may_read_twice)
{
	pnm_rows &r = in.rows;
	const pnm_header &h = r.h;
	size_t bytes;
	if (!pnm_raster_bytes(h, &bytes))
		return pnm_too_large(h);
	r.block_rows = block_rows < 1 ? 1 : block_rows;
	r.block_bytes = r.block_rows * h.stride;
	r.blocks = bytes == 0 ? 0
	    : ((uint64_t)h.rows + r.block_rows - 1) / r.block_rows;
	r.spool = in.keep;

	/* Rows read once are decoded a block at a time, from any input, and
	 * kept nowhere. */
	if (bytes > 0 && in.src.file != nullptr && in.once) {
		r.kind = PNM_ROWS_ONCE;
		pnm_spool_memory(in.own, 0);
		return pnm_error();
	}
	/* A row longer than a few blocks is held once, in memory, which
	 * grows only as the rows arrive; but a stack keeps every image in
	 * its spool, and never reads it from its file while it writes. */
	bool stacked = in.keep != &in.own;
	if (bytes > 0 && in.src.file != nullptr &&
	    (stacked || (may_read_twice && h.stride <= longest_row))) {
		choose_kind(in, bytes, may_read_twice);
		r.base = pnm_spool_claim(*r.spool, pnm_rows_kept(r));
		return pnm_error();
	}
	/* A stack keeps a record even of an image with no pixels. */
	r.base = pnm_spool_claim(*r.spool, 0);
	pnm_spool_memory(in.own, 0);
	pnm_error e = pnm_decode_raster(in.src, h, false, in.store);
	r.raster = in.store.data;
	if (!e)
		leave_after_image(in);
	return e;
}

size_t
pnm_rows_in(const pnm_rows &r, uint64_t i)
{
	uint64_t left = (uint64_t)r.h.rows - i * r.block_rows;
	return left < r.block_rows ? (size_t)left : r.block_rows;
}

size_t
pnm_rows_buffer(const pnm_rows &r)
{
	return r.kind == PNM_ROWS_MEMORY ? 0 : r.block_bytes;
}

uint64_t
pnm_rows_piece(const pnm_rows &r)
{
	return r.kind == PNM_ROWS_SPOOL ? pnm_spool_piece(r.block_bytes)
	    : r.kind == PNM_ROWS_FILE	 ? PNM_HASH_BYTES
					 : 0;
}

uint64_t
pnm_rows_kept(const pnm_rows &r)
{
	/* Whole blocks but the last, each followed by its hash; or the
	 * hashes alone. */
	return r.kind == PNM_ROWS_SPOOL
	    ? (uint64_t)r.h.rows * r.h.stride + r.blocks * PNM_HASH_BYTES
	    : r.blocks * pnm_rows_piece(r);
}

/* Where block i is kept in the spool: its rows, or its hash. */
static uint64_t
kept_at(const pnm_rows &r, uint64_t i)
{
	return r.base + i * pnm_rows_piece(r);
}

pnm_error
pnm_block_read(pnm_input &in, pnm_block &b, uint64_t i)
{
	const pnm_rows &r = in.rows;
	b.i = i;
	b.nrows = pnm_rows_in(r, i);
	if (r.kind != PNM_ROWS_SPOOL && r.kind != PNM_ROWS_ONCE)
		return pnm_error();
	/* Decoded into the spool's memory where the block fits there. */
	unsigned char *to = r.kind == PNM_ROWS_ONCE ? nullptr
	    : pnm_spool_at(*r.spool, kept_at(r, i), b.nrows * r.h.stride);
	b.rows = to != nullptr ? to : b.buf;
	/* Decoded and checked here, in order, so that the first fault in the
	 * input is the one reported, as when the raster is read whole. */
	pnm_error e = pnm_decode_rows(in.src, r.h, i * r.block_rows, b.nrows,
	    b.rows);
	if (!e && i + 1 == r.blocks)
		leave_after_image(in);
	return e;
}

/* A block of a raw raster read from its file: its samples are checked on
 * this pass only, since the next finds the same bytes or stops. */
static pnm_error
read_from_file(const pnm_rows &r, pnm_block &b, bool check)
{
	uint64_t at = b.i * r.block_bytes;
	size_t len = b.nrows * r.h.stride;
	int err = 0;
	size_t got = pnm_read_at(r.fd, b.buf, len, r.start + at, &err);
	if (check) {
		pnm_error e = pnm_check_raw(r.h, b.buf, got, at);
		if (e)
			return e;
	}
	if (err != 0)
		return pnm_status_error(PNM_READ_ERROR, err);
	if (got < len)
		return check ? pnm_raster_ended(r.h, at + got)
			     : pnm_status_error(PNM_CUT_SHORT);
	b.rows = b.buf;
	return pnm_error();
}

pnm_error
pnm_block_keep(pnm_input &in, pnm_block &b)
{
	const pnm_rows &r = in.rows;
	size_t len = b.nrows * r.h.stride;
	pnm_error e;
	switch (r.kind) {
	case PNM_ROWS_MEMORY:
		b.rows = r.raster + b.i * r.block_bytes;
		return e;
	case PNM_ROWS_FILE:
		/* Hashed as the file holds it, padding and all. */
		if ((e = read_from_file(r, b, true)) ||
		    (e = pnm_spool_put_hash(*r.spool, kept_at(r, b.i),
			 pnm_hash(b.buf, len, r.spool->seed))))
			return e;
		pnm_clear_padding(r.h, b.rows, b.nrows);
		return e;
	case PNM_ROWS_ONCE:
		pnm_clear_padding(r.h, b.rows, b.nrows);
		return e;
	case PNM_ROWS_SPOOL:
		pnm_clear_padding(r.h, b.rows, b.nrows);
		if (b.rows == b.buf)
			e = pnm_spool_put(*r.spool, kept_at(r, b.i), b.buf, len);
		return e;
	}
	return e;
}

pnm_error
pnm_input_kept(pnm_input &in)
{
	/* A stack's spool gathers small pieces across images, and is
	 * written out before its second pass. */
	return in.keep == &in.own ? pnm_spool_flush(in.own) : pnm_error();
}

pnm_error
pnm_rows_get(const pnm_rows &r, pnm_block &b, uint64_t i)
{
	b.i = i;
	b.nrows = pnm_rows_in(r, i);
	size_t len = b.nrows * r.h.stride;
	uint64_t at = kept_at(r, i);
	pnm_error e;
	uint64_t hash;
	switch (r.kind) {
	case PNM_ROWS_MEMORY:
		b.rows = r.raster + i * r.block_bytes;
		break;
	case PNM_ROWS_SPOOL:
		b.rows = pnm_spool_at(*r.spool, at, len);
		if (b.rows == nullptr && !(e = pnm_spool_get(*r.spool, at, b.buf,
					       len)))
			b.rows = b.buf;
		break;
	case PNM_ROWS_FILE:
		if ((e = read_from_file(r, b, false)) ||
		    (e = pnm_spool_get_hash(*r.spool, at, &hash)))
			break;
		if (pnm_hash(b.buf, len, r.spool->seed) != hash)
			return pnm_status_error(PNM_CHANGED);
		pnm_clear_padding(r.h, b.rows, b.nrows);
		break;
	case PNM_ROWS_ONCE:
		assert(!"rows read once are not had again");
		return pnm_status_error(PNM_CHANGED);
	}
	return e;
}
