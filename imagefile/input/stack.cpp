/*
 * A stack: every image of an input kept for a second pass over the whole
 * stream, as one map made from all their counts needs.
 *
 * The context keeps each image's rows in the stack's spool, one for the
 * whole stream, as it keeps one image's in its own (input.cpp): a raw
 * raster that it reads in place from its regular file is read from there
 * again, and only its blocks' hashes are kept; any other is kept whole.
 * Before each image's rows the stack puts a record of the image (its
 * header, its blocks' geometry and where its rows are), so that the stack
 * holds nothing in memory for an image beyond the spool's bound, however
 * many images there are.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "input.h"

/* The record of an image, field by field, so that its bytes are the same
 * whatever the compiler puts between the members of a row source. */
enum { record_fields = 17 };
struct stack_record {
	uint64_t field[record_fields];
};

static stack_record
record_of(const pnm_rows &r)
{
	const pnm_header &h = r.h;
	return {{(uint64_t)h.format, (uint64_t)h.cols, (uint64_t)h.rows,
	    h.maxval, (uint64_t)h.depth, (uint64_t)h.sample_bytes, h.stride,
	    (uint64_t)h.type, h.alpha, h.tuple_named, h.packed, r.block_rows,
	    r.block_bytes, r.blocks, (uint64_t)r.kind, r.start, r.base}};
}

static pnm_rows
rows_of(const stack_record &rec)
{
	const uint64_t *f = rec.field;
	pnm_rows r;
	r.h.format = (int)f[0];
	r.h.cols = (int)f[1];
	r.h.rows = (int)f[2];
	r.h.maxval = (sample)f[3];
	r.h.depth = (int)f[4];
	r.h.sample_bytes = (int)f[5];
	r.h.stride = (size_t)f[6];
	r.h.type = (int)f[7];
	r.h.alpha = f[8] != 0;
	r.h.tuple_named = f[9] != 0;
	r.h.packed = f[10] != 0;
	r.block_rows = (size_t)f[11];
	r.block_bytes = (size_t)f[12];
	r.blocks = f[13];
	r.kind = (pnm_rows_kind)f[14];
	r.start = f[15];
	r.base = f[16];
	return r;
}

void
pnm_stack_open(pnm_stack &st, const char *tmpdir)
{
	pnm_spool_open(st.sp, tmpdir, pnm_random_seed() | 1);
}

void
pnm_stack_keep(pnm_stack &st, pnm_input &in)
{
	in.keep = &st.sp;
}

void
pnm_stack_close(pnm_stack &st)
{
	pnm_spool_close(st.sp);
	if (st.file >= 0)
		close(st.file);
	st.file = -1;
}

void
pnm_stack_claim(pnm_stack &st)
{
	/* The memory is taken whole when the first image comes; its pages
	 * only as they are filled. */
	if (st.images == 0)
		pnm_spool_memory(st.sp, PNM_STACK_MEMORY);
	st.record = pnm_spool_claim(st.sp,
	    pnm_spool_piece(sizeof(stack_record)));
}

pnm_error
pnm_stack_record(pnm_stack &st, const pnm_input &in)
{
	const pnm_rows &r = in.rows;
	/* The input file, kept open for the second pass whatever the
	 * context does with its own descriptor. */
	if (r.kind == PNM_ROWS_FILE && st.file < 0 &&
	    (st.file = fcntl(r.fd, F_DUPFD_CLOEXEC, 3)) < 0)
		return pnm_status_error(PNM_READ_ERROR, errno);
	if (st.images++ == 0)
		st.first = r.h;
	stack_record rec = record_of(r);
	return pnm_spool_put(st.sp, st.record,
	    reinterpret_cast<const unsigned char *>(&rec), sizeof rec);
}

pnm_error
pnm_stack_next(pnm_stack &st, pnm_rows &r)
{
	pnm_error e;
	if (st.next == 0 && (e = pnm_spool_flush(st.sp)))
		return e;
	stack_record rec;
	if ((e = pnm_spool_read(st.sp, st.next,
		 reinterpret_cast<unsigned char *>(&rec), sizeof rec)))
		return e;
	r = rows_of(rec);
	if (r.base != st.next + pnm_spool_piece(sizeof rec))
		return pnm_status_error(PNM_CHANGED);
	r.spool = &st.sp;
	r.fd = st.file;
	st.next = r.base + pnm_rows_kept(r);
	return e;
}
