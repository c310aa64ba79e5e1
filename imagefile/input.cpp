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
 * The spool holds its first PNM_SPOOL_MEMORY bytes in memory of the
 * program's own, and the rest in an unlinked temporary file in the
 * directory it was given, whose pages the system can write back: a pipe
 * costs at most that much memory however large the image, and a run that
 * is killed leaves no file behind.  Memory of the program's own, rather
 * than a memory file, because a memory file counts against the limit on
 * the size of files a user may write, and its pages are held where the
 * system cannot write them back nor blame the program for them.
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

#include <cstdlib>

#include "spool.h"

/*
 * Rows a block: as many as fit in the context's block size, and at least one.  A
 * plain image's block is written as text several times its raster's size,
 * and that text is what must fit.
 */
static size_t
rows_a_block(const pnm_header &h, size_t block)
{
	size_t row = h.stride;
	if (pnm_is_plain(h.format) && !pnm_text_row_bytes(h, &row))
		return 1;
	size_t per = row == 0 ? 1 : block / row;
	return per < 1 ? 1 : per;
}

/* The longest row read a block at a time. */
static const size_t longest_row = 8 * PNM_BLOCK;

/* The most that the buffers of the blocks in flight may take together,
 * unless one block alone is more: long rows make for fewer workers, not
 * for more memory. */
static const size_t in_flight = PNM_SPOOL_MEMORY;

bool
pnm_regular_file(int fd, struct stat *sb)
{
	struct stat own;
	if (sb == nullptr)
		sb = &own;
	return fstat(fd, sb) == 0 && S_ISREG(sb->st_mode);
}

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
	    source_offset(s, &at)) {
		lseek(s.fd, (off_t)at, SEEK_SET);
		pnm_source_discard(s);
	}
}

/* The input file's descriptor, kept for the second pass, and where the
 * raster starts in it; false when the raster is to be read another way. */
static bool
keep_file(pnm_input &in, uint64_t bytes)
{
	pnm_source &s = in.src;
	uint64_t at;
	if (!pnm_regular_file(s.fd) || !source_offset(s, &at))
		return false;
	int keep = fcntl(s.fd, F_DUPFD_CLOEXEC, 3);
	if (keep < 0)
		return false;
	in.fd = keep;
	in.start = at;
	leave_at(s, at + bytes);
	return true;
}

static void
release_spare(pnm_input &in)
{
	pnm_workspace_free(in.spare, in.spare_bytes);
	in.spare = nullptr;
	in.spare_bytes = 0;
}

/*
 * The spool's memory: as much of the raster as the bound allows, in whole
 * blocks.  Its pages are only taken as blocks arrive.  It is taken only
 * while as much again is left for the rest of the run (the blocks in
 * flight, the tables); without it every block goes to the file, which
 * gives the same result.  The frames of a video are all the same size:
 * the last image's memory, whose pages have been touched already, is
 * taken over when it is just as large.
 */
static void
keep_in_memory(pnm_input &in, uint64_t bytes)
{
	if (in.kept_elsewhere)
		return;
	uint64_t fit = in.spool_memory / in.block_bytes;
	in.mem_blocks = in.blocks < fit ? in.blocks : fit;
	if (in.mem_blocks == 0)
		return;
	in.mem_bytes = (size_t)in.mem_blocks * in.block_bytes;
	if (in.mem_bytes > bytes)
		in.mem_bytes = (size_t)bytes;
	if (in.spare != nullptr && in.spare_bytes == in.mem_bytes) {
		in.mem = in.spare;
		in.spare = nullptr;
		return;
	}
	release_spare(in);
	size_t room;
	if (!__builtin_add_overflow(in.mem_bytes, PNM_SPOOL_MEMORY, &room) &&
	    pnm_room_for(room))
		in.mem = pnm_workspace(in.mem_bytes);
	if (in.mem == nullptr) {
		in.mem_blocks = 0;
		in.mem_bytes = 0;
	}
}

/* Whether the input is a regular file, asked of the system once. */
static bool
regular_input(pnm_input &in)
{
	if (in.regular < 0)
		in.regular = in.src.file != nullptr && pnm_regular_file(in.src.fd);
	return in.regular > 0;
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
 */
static void
leave_after_image(pnm_input &in)
{
	pnm_source &s = in.src;
	if (!regular_input(in))
		return;
	if (pnm_is_plain(in.h.format))
		while (pnm_source_fill(s, 1) && pnm_is_space(*s.pos))
			s.pos++;
	uint64_t at;
	if (!in.stream && source_offset(s, &at))
		leave_at(s, at);
}

static void
release_buffers(pnm_input &in)
{
	pnm_workspace_free(in.buffers, in.buffer_bytes);
	in.buffers = nullptr;
	in.buffer_bytes = 0;
}

bool
pnm_input_buffers(pnm_input &in, size_t n, uint64_t *bytes)
{
	size_t all;
	if (!pnm_mul_size(pnm_input_buffer(in), n, &all)) {
		release_buffers(in);
		*bytes = UINT64_MAX;
		return false;
	}
	*bytes = all;
	/* The last image's buffers serve the next of the same size. */
	if (all != 0 && all == in.buffer_bytes && (n <= 1 || all <= in_flight))
		return true;
	release_buffers(in);
	if (all == 0)
		return true;
	if (n > 1 && all > in_flight)
		return false;
	in.buffers = pnm_workspace(all);
	if (in.buffers == nullptr)
		return false;
	in.buffer_bytes = all;
	return true;
}

/* What the last image held, given back, but for its block buffers and
 * spool memory when the next image may take them over. */
static void
release_image(pnm_input &in, bool keep)
{
	release_spare(in);
	if (keep) {
		in.spare = in.mem;
		in.spare_bytes = in.mem_bytes;
	} else {
		release_buffers(in);
		pnm_workspace_free(in.mem, in.mem_bytes);
	}
	if (in.fd >= 0)
		close(in.fd);
	free(in.hash);
	pnm_store_release(in.store);
	pnm_input kept = in;
	in = pnm_input();
	in.src = kept.src;
	in.tmpdir = kept.tmpdir;
	in.spool_memory = kept.spool_memory;
	in.kept_elsewhere = kept.kept_elsewhere;
	in.run_seed = kept.run_seed;
	in.regular = kept.regular;
	in.stream = kept.stream;
	in.block = kept.block;
	in.images = kept.images;
	in.buffers = kept.buffers;
	in.buffer_bytes = kept.buffer_bytes;
	in.spare = kept.spare;
	in.spare_bytes = kept.spare_bytes;
}

void
pnm_input_open(pnm_input &in, FILE *f, const char *tmpdir)
{
	in = pnm_input();
	pnm_source_file(in.src, f);
	in.tmpdir = tmpdir;
}

void
pnm_input_close(pnm_input &in)
{
	set_offset(in.src);
	release_image(in, false);
	pnm_source_release(in.src);
	in = pnm_input();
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
pnm_input_next(pnm_input &in, bool may_read_twice)
{
	release_image(in, true);
	pnm_source &s = in.src;
	if (in.images > 0 && !skip_space(s)) {
		/* No image comes to take over what the last one held. */
		release_buffers(in);
		release_spare(in);
		pnm_error e = pnm_source_failure(s);
		return e ? e : pnm_status_error(PNM_EMPTY);
	}
	pnm_error e = pnm_decode_header(s, in.h);
	if (e)
		return e;
	in.images++;

	const pnm_header &h = in.h;
	size_t bytes;
	if (!pnm_raster_bytes(h, &bytes))
		return pnm_too_large(h);
	in.block_rows = rows_a_block(h, in.block);
	in.block_bytes = in.block_rows * h.stride;
	in.blocks = bytes == 0 ? 0
	    : ((uint64_t)h.rows + in.block_rows - 1) / in.block_rows;

	/* A row longer than a block is a block alone, and its buffers are as
	 * long as it; beyond a few blocks, such a raster is held once, in
	 * memory, which grows only as the rows arrive. */
	if (may_read_twice && bytes > 0 && s.file != nullptr &&
	    h.stride <= longest_row) {
		/* One seed serves every image of the input. */
		if (in.run_seed == 0)
			in.run_seed = pnm_random_seed() | 1;
		in.seed = in.run_seed;
		/* A raster already read ahead whole is taken from there, as
		 * from a pipe: reading it again from the file would cost more
		 * than it saves. */
		bool buffered = bytes <= (size_t)(s.end - s.pos);
		if (!pnm_is_plain(h.format) && !buffered &&
		    keep_file(in, bytes)) {
			in.kind = PNM_IMAGE_FILE;
			pnm_source_trim(s);
		} else {
			in.kind = PNM_IMAGE_SPOOL;
			keep_in_memory(in, bytes);
			/* Where memory is short, such a raster is read again
			 * from its file rather than spooled to another. */
			if (buffered && in.mem_blocks < in.blocks &&
			    !pnm_is_plain(h.format) && !in.kept_elsewhere &&
			    keep_file(in, bytes)) {
				pnm_workspace_free(in.mem, in.mem_bytes);
				in.mem = nullptr;
				in.mem_bytes = 0;
				in.mem_blocks = 0;
				in.kind = PNM_IMAGE_FILE;
				pnm_source_trim(s);
			}
		}
		release_spare(in);
		return pnm_error();
	}
	release_spare(in);

	e = pnm_decode_raster(s, h, false, in.store);
	if (!e) {
		leave_after_image(in);
		pnm_source_trim(s);
	}
	return e;
}

size_t
pnm_input_rows_in(const pnm_input &in, uint64_t i)
{
	uint64_t first = i * in.block_rows;
	uint64_t left = (uint64_t)in.h.rows - first;
	return left < in.block_rows ? (size_t)left : in.block_rows;
}

size_t
pnm_input_buffer(const pnm_input &in)
{
	return in.kind == PNM_IMAGE_MEMORY ? 0 : in.block_bytes;
}

static uint64_t
hash_of(const pnm_input &in, const unsigned char *p, size_t len)
{
	return pnm_hash(p, len, in.seed);
}

/* Where block i starts in the raster. */
static uint64_t
offset_of(const pnm_input &in, uint64_t i)
{
	return i * in.block_bytes;
}

/* Whether block i of a spool is held in memory. */
static bool
in_memory(const pnm_input &in, uint64_t i)
{
	return in.kind == PNM_IMAGE_SPOOL && i < in.mem_blocks;
}

pnm_error
pnm_block_read(pnm_input &in, pnm_block &b, uint64_t i)
{
	b.i = i;
	b.nrows = pnm_input_rows_in(in, i);
	if (in.kind != PNM_IMAGE_SPOOL)
		return pnm_error();
	unsigned char *to = in_memory(in, i) ? in.mem + offset_of(in, i)
					     : b.buf;
	/* The spool's file is made when it is first needed. */
	if (!in_memory(in, i) && in.fd < 0 && !in.kept_elsewhere) {
		pnm_error e = pnm_spool_make(in.tmpdir, &in.fd);
		if (e)
			return e;
	}
	/* Decoded and checked here, in order, so that the first fault in the
	 * input is the one reported, as when the raster is read whole. */
	pnm_error e = pnm_decode_rows(in.src, in.h, i * in.block_rows, b.nrows,
	    to);
	if (!e && i + 1 == in.blocks) {
		leave_after_image(in);
		pnm_source_trim(in.src);
	}
	return e;
}

pnm_error
pnm_block_keep(const pnm_input &in, pnm_block &b)
{
	uint64_t at = offset_of(in, b.i);
	size_t len = b.nrows * in.h.stride;
	if (in.kind == PNM_IMAGE_MEMORY) {
		b.rows = in.store.data + at;
		return pnm_error();
	}
	if (in_memory(in, b.i)) {
		/* The program's own memory: nothing else can change it. */
		b.rows = in.mem + at;
		pnm_clear_padding(in.h, b.rows, b.nrows);
		return pnm_error();
	}
	if (in.kind == PNM_IMAGE_FILE) {
		/* The samples are checked on this pass only: the next finds
		 * the same bytes, or stops. */
		int err = 0;
		size_t got = pnm_read_at(in.fd, b.buf, len, in.start + at,
		    &err);
		pnm_error e = pnm_check_raw(in.h, b.buf, got, at);
		if (e)
			return e;
		if (err != 0)
			return pnm_status_error(PNM_READ_ERROR, err);
		if (got < len)
			return pnm_raster_ended(in.h, at + got);
	} else if (in.kept_elsewhere) {
		/* Its keeper hashes it as it keeps it. */
		pnm_clear_padding(in.h, b.buf, b.nrows);
		b.rows = b.buf;
		return pnm_error();
	} else {
		pnm_error e = pnm_spool_write(in.fd, in.tmpdir, b.buf, len,
		    at - in.mem_bytes);
		if (e)
			return e;
	}
	b.hash = hash_of(in, b.buf, len);
	pnm_clear_padding(in.h, b.buf, b.nrows);
	b.rows = b.buf;
	return pnm_error();
}

pnm_error
pnm_block_record(pnm_input &in, const pnm_block &b)
{
	if (in.kind == PNM_IMAGE_MEMORY)
		return pnm_error();
	/* The table grows as blocks arrive, so that a header claiming more
	 * than the input holds costs only what came. */
	if (in.hashes == in.hash_cap) {
		uint64_t cap = in.hash_cap == 0 ? 64 : 2 * in.hash_cap;
		if (cap > in.blocks)
			cap = in.blocks;
		void *p = realloc(in.hash, (size_t)cap * sizeof *in.hash);
		if (p == nullptr) {
			pnm_error e = pnm_status_error(PNM_NO_MEMORY);
			e.value = cap * sizeof *in.hash;
			return e;
		}
		in.hash = static_cast<uint64_t *>(p);
		in.hash_cap = cap;
	}
	in.hash[in.hashes++] = b.hash;
	return pnm_error();
}

pnm_error
pnm_block_reread(const pnm_input &in, pnm_block &b, uint64_t i)
{
	b.i = i;
	b.nrows = pnm_input_rows_in(in, i);
	uint64_t at = offset_of(in, i);
	size_t len = b.nrows * in.h.stride;
	if (in.kind == PNM_IMAGE_MEMORY) {
		b.rows = in.store.data + at;
		return pnm_error();
	}
	if (in_memory(in, i)) {
		b.rows = in.mem + at;
		return pnm_error();
	}
	int err = 0;
	size_t got = pnm_read_at(in.fd, b.buf, len,
	    in.kind == PNM_IMAGE_FILE ? in.start + at : at - in.mem_bytes, &err);
	if (err != 0)
		return pnm_status_error(PNM_READ_ERROR, err);
	if (got < len)
		return pnm_status_error(PNM_CUT_SHORT);
	if (hash_of(in, b.buf, len) != in.hash[i])
		return pnm_status_error(PNM_CHANGED);
	pnm_clear_padding(in.h, b.buf, b.nrows);
	b.rows = b.buf;
	return pnm_error();
}
