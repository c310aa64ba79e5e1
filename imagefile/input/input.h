/*
 * The input side of the library: an input context, from which images are
 * taken one after another; each image's rows as the two passes over it
 * read them, a block at a time (a row source); and a stack, which keeps
 * every image of a stream for a second pass over all of them.
 */
#ifndef IMAGEFILE_INPUT_H
#define IMAGEFILE_INPUT_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "pnm.h"
#include "spool.h"

/*
 * A row source: an image's rows, cut into blocks of block_rows rows (the
 * last may have fewer), and where they are had again on the second pass:
 *
 *   memory  the raster decoded whole, at `raster`;
 *   file    a raw raster read again from its regular file `fd`, from
 *           `start` on, each block checked by its hash, kept in `spool`
 *           from `base` on;
 *   spool   every block kept in `spool` from `base` on, with its hash;
 *   once    not had again at all: each block is read, a pass uses it, and
 *           nothing of it is kept (a run that only counts).
 */
enum pnm_rows_kind { PNM_ROWS_MEMORY, PNM_ROWS_FILE, PNM_ROWS_SPOOL,
	PNM_ROWS_ONCE };

struct pnm_rows {
	pnm_header h;
	size_t block_rows = 0;
	size_t block_bytes = 0;
	uint64_t blocks = 0; /* none when the image has no pixels */
	pnm_rows_kind kind = PNM_ROWS_MEMORY;
	unsigned char *raster = nullptr;
	int fd = -1;
	uint64_t start = 0;
	pnm_spool *spool = nullptr;
	uint64_t base = 0;
};

/* The rows of block i. */
size_t pnm_rows_in(const pnm_rows &r, uint64_t i);
/* The bytes a buffer for one block in flight needs (0 when the rows are
 * held in memory). */
size_t pnm_rows_buffer(const pnm_rows &r);
/* The bytes that the source keeps of each block in the spool, and of the
 * whole image. */
uint64_t pnm_rows_piece(const pnm_rows &r);
uint64_t pnm_rows_kept(const pnm_rows &r);

/*
 * One block of rows in flight.  `buf` holds pnm_rows_buffer() bytes, the
 * caller's; each step below leaves the block's rows at `rows` (in `buf`, or
 * in the raster or spool held in memory), which the caller may change.
 */
struct pnm_block {
	uint64_t i = 0;
	size_t nrows = 0;
	unsigned char *buf = nullptr;
	unsigned char *rows = nullptr;
};

/* The second pass: block i again, checked to be what the first pass had
 * (never asked of rows read once). */
pnm_error pnm_rows_get(const pnm_rows &r, pnm_block &b, uint64_t i);

/*
 * An input context: one input, a file or a stream, from which images are
 * taken one after another, each as a header and then its rows.  It is
 * opened once, owns everything the input needs for the whole run (the
 * read-ahead buffer, the current image's raster, the spool its rows are
 * kept in) and releases it all when it is closed.
 *
 * A raw raster in a regular file is read from there again; any other (a
 * plain one, or one through a pipe) is spooled; a raster whose rows are
 * longer than a few blocks, or that may not be read twice, is decoded
 * whole into memory, which grows only as its rows arrive.
 *
 * Reading stops at the image's last byte: a seekable input is left right
 * after it, and what was read past it from a pipe stays in the context for
 * the next image.
 */
struct pnm_input {
	pnm_source src;
	/* Where rows read twice are kept: the context's own spool, cleared
	 * for each image, or a stack's (pnm_stack_keep()), which keeps them
	 * all. */
	pnm_spool own;
	pnm_spool *keep = nullptr;
	size_t spool_memory = PNM_SPOOL_MEMORY; /* tests make it small */
	/* Images are read one after another to the end (a stream), rather
	 * than one alone: see leave_after_image() in input.cpp. */
	bool stream = false;
	/* Each image's rows are read on one pass only, and nothing of them is
	 * kept for a second. */
	bool once = false;
	int regular = -1;      /* whether the input is a regular file, once asked */
	int fd = -1;           /* the input file, kept to read rasters again */
	uint64_t images = 0;   /* taken so far */
	pnm_rows rows;         /* the current image's */
	pnm_store store;       /* memory: its raster */

	pnm_input() = default;
	pnm_input(const pnm_input &) = delete;
	pnm_input &operator=(const pnm_input &) = delete;
};

/* Opens the context on a file or stream, whose descriptor it reads from
 * now on; `tmpdir` must last as long as the context. */
void pnm_input_open(pnm_input &in, FILE *f, const char *tmpdir);
/* The next image's header, read and checked.  After the first image,
 * whitespace may come before it; PNM_EMPTY says that no image is left. */
pnm_error pnm_input_header(pnm_input &in);
/* Its rows: in blocks of `block_rows` rows, and the way they are to be had
 * again chosen; a raster held in memory is read.  With `may_read_twice`
 * false the raster is never read twice from the input. */
pnm_error pnm_input_rows(pnm_input &in, size_t block_rows,
    bool may_read_twice);
/* Releases everything; the file itself is the caller's to close. */
void pnm_input_close(pnm_input &in);

/*
 * The first pass takes each block in order on one thread with
 * pnm_block_read() (a spooled raster is read, decoded and checked there),
 * then with pnm_block_keep() on any thread (it is kept for the second
 * pass, and hashed; a file's samples are checked).  pnm_input_kept() ends
 * the pass, once every block is kept: what is kept can then be read
 * again.
 */
pnm_error pnm_block_read(pnm_input &in, pnm_block &b, uint64_t i);
pnm_error pnm_block_keep(pnm_input &in, pnm_block &b);
pnm_error pnm_input_kept(pnm_input &in);

/*
 * A stack (stack.cpp): every image of an input kept for a second pass over
 * the whole stream.  The context keeps each image's rows in the stack's
 * spool, one for the whole stream, after a record of the image; the second
 * pass gives each image's row source again, in order.
 */
struct pnm_stack {
	pnm_spool sp;
	uint64_t images = 0;  /* kept so far */
	pnm_header first;     /* the first image's header */
	uint64_t record = 0;  /* where the current image's record goes */
	uint64_t next = 0;    /* where pnm_stack_next() reads the next one */
	int file = -1;        /* the input file, for rasters read from it */
};

void pnm_stack_open(pnm_stack &st, const char *tmpdir);
/* The context keeps its images' rows in the stack from now on. */
void pnm_stack_keep(pnm_stack &st, pnm_input &in);
/* Room for the record of the image whose header the context has just
 * read, before its rows; and the record, once they are set up. */
void pnm_stack_claim(pnm_stack &st);
pnm_error pnm_stack_record(pnm_stack &st, const pnm_input &in);
/* The second pass: the images' row sources in order, each record checked
 * to be what was put. */
pnm_error pnm_stack_next(pnm_stack &st, pnm_rows &r);
void pnm_stack_close(pnm_stack &st);

#endif
