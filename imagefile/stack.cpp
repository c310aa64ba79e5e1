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

/* Puts x at the end of v; PNM_NO_MEMORY, with the bytes the longer v
 * would take, when memory ran out. */
template <typename T>
static pnm_error
append(std::vector<T> &v, const T &x)
{
	try {
		v.push_back(x);
	} catch (const std::bad_alloc &) {
		pnm_error e = pnm_status_error(PNM_NO_MEMORY);
		e.value = (v.size() + 1) * sizeof x;
		return e;
	}
	return pnm_error();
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

pnm_error
pnm_stack_begin(pnm_stack &st, const pnm_input &in)
{
	pnm_stacked s;
	s.h = in.h;
	s.block_rows = in.block_rows;
	s.block_bytes = in.block_bytes;
	s.blocks = in.blocks;
	s.in_file = in.kind == PNM_IMAGE_FILE;
	s.at = s.in_file ? in.start : st.used;
	s.seed = s.in_file ? in.seed : st.seed;
	s.first_hash = st.hash.size();
	/* The input file, kept open for the second pass whatever the
	 * context does with its own descriptor. */
	if (s.in_file && st.file < 0) {
		st.file = fcntl(in.src.fd, F_DUPFD_CLOEXEC, 3);
		if (st.file < 0)
			return pnm_status_error(PNM_READ_ERROR, errno);
	}
	return append(st.images, s);
}

/* Writes len bytes at `at` of the spool's file, made when first needed. */
static pnm_error
spool_write(pnm_stack &st, const unsigned char *p, size_t len, uint64_t at)
{
	if (st.spool < 0) {
		pnm_error e = pnm_spool_make(st.tmpdir, &st.spool);
		if (e)
			return e;
	}
	return pnm_spool_write(st.spool, st.tmpdir, p, len, at);
}

pnm_error
pnm_stack_put(pnm_stack &st, const pnm_block &b)
{
	const pnm_stacked &s = st.images.back();
	uint64_t hash = b.hash;
	if (!s.in_file) {
		size_t len = b.nrows * s.h.stride;
		/* The memory is taken whole when the first block comes; its
		 * pages only as blocks are put there. */
		if (st.used == 0 && st.mem == nullptr) {
			st.mem = pnm_workspace(PNM_STACK_MEMORY);
			st.mem_bytes = st.mem != nullptr ? PNM_STACK_MEMORY : 0;
		}
		size_t here = 0;
		if (st.used < st.mem_bytes) {
			uint64_t room = st.mem_bytes - st.used;
			here = room < len ? (size_t)room : len;
			memcpy(st.mem + st.used, b.rows, here);
		}
		if (here < len) {
			pnm_error e = spool_write(st, b.rows + here, len - here,
			    st.used + here - st.mem_bytes);
			if (e)
				return e;
		}
		st.used += len;
		hash = pnm_hash(b.rows, len, st.seed);
	}
	return append(st.hash, hash);
}

pnm_error
pnm_stack_reread(const pnm_stack &st, size_t k, pnm_block &b, uint64_t i)
{
	const pnm_stacked &s = st.images[k];
	uint64_t first = i * s.block_rows;
	uint64_t left = (uint64_t)s.h.rows - first;
	b.i = i;
	b.nrows = left < s.block_rows ? (size_t)left : s.block_rows;
	size_t len = b.nrows * s.h.stride;
	uint64_t at = s.at + i * s.block_bytes;
	int err = 0;
	if (s.in_file) {
		if (pnm_read_at(st.file, b.buf, len, at, &err) < len)
			return err != 0 ? pnm_status_error(PNM_READ_ERROR, err)
					: pnm_status_error(PNM_CUT_SHORT);
	} else if (at + len <= st.mem_bytes) {
		/* The program's own memory: nothing else can change it. */
		b.rows = st.mem + at;
		return pnm_error();
	} else {
		size_t here = at < st.mem_bytes ? (size_t)(st.mem_bytes - at)
						: 0;
		if (here > 0)
			memcpy(b.buf, st.mem + at, here);
		if (pnm_read_at(st.spool, b.buf + here, len - here,
			at + here - st.mem_bytes, &err) < len - here)
			return err != 0 ? pnm_status_error(PNM_READ_ERROR, err)
					: pnm_status_error(PNM_CUT_SHORT);
	}
	if (pnm_hash(b.buf, len, s.seed) !=
	    st.hash[s.first_hash + i])
		return pnm_status_error(PNM_CHANGED);
	pnm_clear_padding(s.h, b.buf, b.nrows);
	b.rows = b.buf;
	return pnm_error();
}
