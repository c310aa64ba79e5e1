/*
 * A stack: every image of an input kept for a second pass over the whole
 * stream, as one map made from all their counts needs.
 *
 * A raw raster that the input context reads in place from its regular file
 * is read from there again: the stack keeps where it starts and the hash
 * of each of its blocks.  Any other raster (one that came through a pipe,
 * or was decoded) is put into the stack's spool as its blocks are counted:
 * the first PNM_STACK_MEMORY bytes of the stream in memory of the
 * program's own, the rest in an unlinked temporary file, as the context's
 * spool does for one image.  The spool is one for the whole stream, the
 * images one after another in it, so that its bound holds however many
 * images there are; the context keeps none of them a second time
 * (`kept_elsewhere`).
 *
 * Whatever is read again from a file is hashed when it is put and checked
 * when it is read, with a seed drawn for the run: another program may
 * write the input file, or the temporary one, between the passes.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "spool.h"

/*
 * The stack's spool, image after image: a record of the image (its header,
 * its blocks' geometry and where its raster is, with a hash of the record
 * itself), then each block's raster if the spool keeps it, followed by the
 * block's hash.  So the stack holds nothing in memory for an image beyond
 * the spool's bound, however many images there are.
 */
enum { record_fields = 17 };
struct stack_record {
	uint64_t field[record_fields];
	uint64_t check; /* of the fields, with the stack's seed */
};

/* The record of s, field by field, so that its bytes are the same
 * whatever the compiler puts between the members of s. */
static stack_record
record_of(const pnm_stacked &s, uint64_t seed)
{
	const pnm_header &h = s.h;
	stack_record r = {{(uint64_t)h.format, (uint64_t)h.cols,
			      (uint64_t)h.rows, h.maxval, (uint64_t)h.depth,
			      (uint64_t)h.sample_bytes, h.stride, (uint64_t)h.type,
			      h.alpha, h.tuple_named, s.block_rows, s.block_bytes,
			      s.blocks, s.in_file, s.at, s.seed, s.base},
	    0};
	r.check = pnm_hash(r.field, sizeof r.field, seed);
	return r;
}

static pnm_stacked
stacked_of(const stack_record &r)
{
	const uint64_t *f = r.field;
	pnm_stacked s;
	s.h.format = (int)f[0];
	s.h.cols = (int)f[1];
	s.h.rows = (int)f[2];
	s.h.maxval = (sample)f[3];
	s.h.depth = (int)f[4];
	s.h.sample_bytes = (int)f[5];
	s.h.stride = (size_t)f[6];
	s.h.type = (int)f[7];
	s.h.alpha = f[8] != 0;
	s.h.tuple_named = f[9] != 0;
	s.h.packed = pnm_format_type(s.h.format) == PBM_FORMAT;
	s.block_rows = (size_t)f[10];
	s.block_bytes = (size_t)f[11];
	s.blocks = f[12];
	s.in_file = f[13] != 0;
	s.at = f[14];
	s.seed = f[15];
	s.base = f[16];
	return s;
}

void
pnm_stack_open(pnm_stack &st, const char *tmpdir)
{
	st.tmpdir = tmpdir;
	st.seed = pnm_random_seed();
}

void
pnm_stack_close(pnm_stack &st)
{
	if (st.file >= 0)
		close(st.file);
	if (st.spool >= 0)
		close(st.spool);
	pnm_workspace_free(st.mem, st.mem_bytes);
	const char *tmpdir = st.tmpdir;
	st = pnm_stack();
	st.tmpdir = tmpdir;
}

/* Writes len bytes at `at` of the spool, into its file, made when first
 * needed. */
static pnm_error
write_file(pnm_stack &st, const unsigned char *p, size_t len, uint64_t at)
{
	if (st.spool < 0) {
		pnm_error e = pnm_spool_make(st.tmpdir, &st.spool);
		if (e)
			return e;
	}
	return pnm_spool_write(st.spool, st.tmpdir, p, len, at - st.mem_bytes);
}

/* Writes what is staged for the spool's file. */
static pnm_error
flush(pnm_stack &st)
{
	if (st.staged.empty())
		return pnm_error();
	pnm_error e = write_file(st, st.staged.data(), st.staged.size(),
	    st.staged_at);
	st.staged.clear();
	return e;
}

/* Small pieces for the spool's file are gathered into writes of this
 * size; larger ones go as they are. */
static const size_t stage_bytes = 64 << 10;

/* Puts len bytes at the end of the spool: into its memory while there is
 * room, then into its file. */
static pnm_error
put(pnm_stack &st, const unsigned char *p, size_t len)
{
	/* The memory is taken whole when the first bytes come; its pages
	 * only as they are filled.  It is taken only while as much again is
	 * left for the rest of the run, as an image's spool is: without it
	 * everything goes to the file, which gives the same result. */
	if (st.used == 0 && st.mem == nullptr &&
	    pnm_room_for(PNM_STACK_MEMORY + PNM_SPOOL_MEMORY)) {
		st.mem = pnm_workspace(PNM_STACK_MEMORY);
		st.mem_bytes = st.mem != nullptr ? PNM_STACK_MEMORY : 0;
	}
	size_t here = 0;
	if (st.used < st.mem_bytes) {
		uint64_t room = st.mem_bytes - st.used;
		here = room < len ? (size_t)room : len;
		memcpy(st.mem + st.used, p, here);
	}
	st.used += here;
	p += here;
	len -= here;
	if (len == 0)
		return pnm_error();
	if (st.staged.size() + len > stage_bytes) {
		pnm_error e = flush(st);
		if (e)
			return e;
	}
	if (len >= stage_bytes) {
		pnm_error e = write_file(st, p, len, st.used);
		st.used += len;
		return e;
	}
	try {
		if (st.staged.empty())
			st.staged_at = st.used;
		st.staged.insert(st.staged.end(), p, p + len);
	} catch (const std::bad_alloc &) {
		pnm_error e = pnm_status_error(PNM_NO_MEMORY);
		e.value = st.staged.size() + len;
		return e;
	}
	st.used += len;
	return pnm_error();
}

/* Reads len bytes at `at` of the spool, from its memory or its file. */
static pnm_error
get(const pnm_stack &st, uint64_t at, unsigned char *to, size_t len)
{
	size_t here = 0;
	if (at < st.mem_bytes) {
		uint64_t room = st.mem_bytes - at;
		here = room < len ? (size_t)room : len;
		memcpy(to, st.mem + at, here);
	}
	if (here == len)
		return pnm_error();
	int err = 0;
	if (pnm_read_at(st.spool, to + here, len - here,
		at + here - st.mem_bytes, &err) < len - here)
		return err != 0 ? pnm_status_error(PNM_READ_ERROR, err)
				: pnm_status_error(PNM_CUT_SHORT);
	return pnm_error();
}

pnm_error
pnm_stack_begin(pnm_stack &st, const pnm_input &in)
{
	pnm_stacked &s = st.current;
	s = pnm_stacked();
	s.h = in.h;
	s.block_rows = in.block_rows;
	s.block_bytes = in.block_bytes;
	s.blocks = in.blocks;
	s.in_file = in.kind == PNM_IMAGE_FILE;
	s.at = s.in_file ? in.start : 0;
	s.seed = s.in_file ? in.seed : st.seed;
	/* The input file, kept open for the second pass whatever the
	 * context does with its own descriptor. */
	if (s.in_file && st.file < 0) {
		st.file = fcntl(in.src.fd, F_DUPFD_CLOEXEC, 3);
		if (st.file < 0)
			return pnm_status_error(PNM_READ_ERROR, errno);
	}
	s.base = st.used + sizeof(stack_record);
	if (st.images == 0)
		st.first = s.h;
	st.images++;
	stack_record r = record_of(s, st.seed);
	return put(st, reinterpret_cast<const unsigned char *>(&r), sizeof r);
}

pnm_error
pnm_stack_put(pnm_stack &st, const pnm_block &b)
{
	const pnm_stacked &s = st.current;
	uint64_t hash = b.hash;
	if (!s.in_file) {
		size_t len = b.nrows * s.h.stride;
		pnm_error e = put(st, b.rows, len);
		if (e)
			return e;
		hash = pnm_hash(b.rows, len, st.seed);
	}
	return put(st, reinterpret_cast<const unsigned char *>(&hash),
	    sizeof hash);
}

/* Where block i of image s starts in the spool: its raster, if kept
 * there, then its hash. */
static uint64_t
block_at(const pnm_stacked &s, uint64_t i)
{
	return s.base + i * ((s.in_file ? 0 : s.block_bytes) + sizeof(uint64_t));
}

pnm_error
pnm_stack_next(pnm_stack &st, pnm_stacked &s)
{
	if (st.next == 0) {
		pnm_error e = flush(st);
		if (e)
			return e;
	}
	stack_record r;
	pnm_error e = get(st, st.next, reinterpret_cast<unsigned char *>(&r),
	    sizeof r);
	if (e)
		return e;
	if (pnm_hash(r.field, sizeof r.field, st.seed) != r.check ||
	    r.field[16] != st.next + sizeof r)
		return pnm_status_error(PNM_CHANGED);
	s = stacked_of(r);
	st.next = block_at(s, s.blocks);
	if (s.blocks > 0 && !s.in_file)
		st.next -= s.blocks * s.block_bytes -
		    (uint64_t)s.h.rows * s.h.stride;
	return pnm_error();
}

pnm_error
pnm_stack_reread(const pnm_stack &st, const pnm_stacked &s, pnm_block &b,
    uint64_t i)
{
	uint64_t first = i * s.block_rows;
	uint64_t left = (uint64_t)s.h.rows - first;
	b.i = i;
	b.nrows = left < s.block_rows ? (size_t)left : s.block_rows;
	size_t len = b.nrows * s.h.stride;
	uint64_t at = block_at(s, i);
	uint64_t hash;
	pnm_error e;
	if (s.in_file) {
		int err = 0;
		if (pnm_read_at(st.file, b.buf, len,
			s.at + i * s.block_bytes, &err) < len)
			return err != 0 ? pnm_status_error(PNM_READ_ERROR, err)
					: pnm_status_error(PNM_CUT_SHORT);
	} else if (at + len + sizeof hash <= st.mem_bytes) {
		/* The program's own memory: nothing else can change it. */
		b.rows = st.mem + at;
		return pnm_error();
	} else if ((e = get(st, at, b.buf, len))) {
		return e;
	}
	if ((e = get(st, at + (s.in_file ? 0 : len),
		 reinterpret_cast<unsigned char *>(&hash), sizeof hash)))
		return e;
	if (pnm_hash(b.buf, len, s.seed) != hash)
		return pnm_status_error(PNM_CHANGED);
	pnm_clear_padding(s.h, b.buf, b.nrows);
	b.rows = b.buf;
	return pnm_error();
}
