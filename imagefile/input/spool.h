/*
 * A spool: bytes kept to be read again, in pieces put at offsets of the
 * caller's choosing.  Its first bytes are held in memory of the program's
 * own, up to a bound, and the rest in an unlinked temporary file, whose
 * pages the system can write back: however much is kept, it costs at most
 * the bound in memory, and a run that is killed leaves no file behind.
 *
 * Each piece is followed by its hash, taken with the spool's seed, unless
 * the piece lies wholly in memory, which nothing else can change.  A piece
 * read again from the file is checked by that hash before it is used:
 * another program may write the temporary file (or, for the hashes of a
 * raster read again from its own file, that file) between the passes.
 *
 * Pieces may be put from several threads at once, at offsets that do not
 * overlap; small pieces put one after another are gathered into larger
 * writes.
 */
#ifndef IMAGEFILE_SPOOL_H
#define IMAGEFILE_SPOOL_H

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "pnm.h"

/* The most of an image's raster that is kept in memory for the second
 * pass; the rest goes to a temporary file. */
constexpr size_t PNM_SPOOL_MEMORY = 32u << 20;
/* The same for a stack, the whole stream's: less, so that with the blocks
 * in flight and the reader's buffer a stack through a pipe stays within
 * PNM_SPOOL_MEMORY in all. */
constexpr size_t PNM_STACK_MEMORY = 24u << 20;

/* Bytes the hash after a piece takes. */
constexpr size_t PNM_HASH_BYTES = sizeof(uint64_t);

struct pnm_spool {
	const char *tmpdir = "/tmp"; /* where its file is made */
	uint64_t seed = 0;
	unsigned char *mem = nullptr; /* its first mem_bytes */
	size_t mem_bytes = 0;
	int fd = -1;       /* the rest, made when first needed */
	uint64_t end = 0;  /* where the next piece claimed starts */
	std::mutex lock;   /* over the file and the gathered pieces */
	std::vector<unsigned char> gathered;
	uint64_t gathered_at = 0;

	pnm_spool() = default;
	pnm_spool(const pnm_spool &) = delete;
	pnm_spool &operator=(const pnm_spool &) = delete;
};

void pnm_spool_open(pnm_spool &sp, const char *tmpdir, uint64_t seed);
/* Memory for the first `bytes`, in place of any before (kept when it is
 * just as large): beyond a little, taken only while as much again as
 * PNM_SPOOL_MEMORY is left for the rest of the run, and its pages only as
 * they are written.  Without it everything goes to the file, which gives
 * the same result. */
void pnm_spool_memory(pnm_spool &sp, size_t bytes);
/* Forgets what was kept, and its file; the memory stays for what comes. */
void pnm_spool_clear(pnm_spool &sp);
void pnm_spool_close(pnm_spool &sp);

/* Room for `bytes` after what is claimed so far; returns where it starts. */
uint64_t pnm_spool_claim(pnm_spool &sp, uint64_t bytes);
/* Bytes a piece of `len` takes with its hash. */
static inline uint64_t
pnm_spool_piece(size_t len)
{
	return len + PNM_HASH_BYTES;
}
/* Where a piece of len bytes at `at` can be written or read in place: in
 * memory, or null when any of it lies beyond. */
unsigned char *pnm_spool_at(const pnm_spool &sp, uint64_t at, size_t len);
/* Puts the piece at `at`, and its hash after it where it is needed. */
pnm_error pnm_spool_put(pnm_spool &sp, uint64_t at, const unsigned char *p,
    size_t len);
/* The piece at `at` again, into `to`, checked by its hash; but a piece
 * that lies wholly in memory is left there, and `to` as it was: the caller
 * takes it from pnm_spool_at(), or calls pnm_spool_read(). */
pnm_error pnm_spool_get(const pnm_spool &sp, uint64_t at, unsigned char *to,
    size_t len);
/* The same, always copied to `to`. */
pnm_error pnm_spool_read(const pnm_spool &sp, uint64_t at, unsigned char *to,
    size_t len);
/* A hash of bytes kept elsewhere, put at `at` and had again as it was put
 * (PNM_HASH_BYTES each). */
pnm_error pnm_spool_put_hash(pnm_spool &sp, uint64_t at, uint64_t hash);
pnm_error pnm_spool_get_hash(const pnm_spool &sp, uint64_t at,
    uint64_t *hash);
/* Writes out what is gathered: before the pieces are read again. */
pnm_error pnm_spool_flush(pnm_spool &sp);

/* An error of status `st` with the system's error number `err`. */
pnm_error pnm_status_error(pnm_status st, int err = 0);
/* A seed for the hashes, drawn afresh for each run. */
uint64_t pnm_random_seed();
/* The hash of len bytes at p with a seed (hash.cpp). */
uint64_t pnm_hash(const void *p, size_t len, uint64_t seed);
/* The forms of the hash, which all give the same value: the base form
 * runs on every processor, the others only where it has their vector
 * instructions. */
enum pnm_hash_form { PNM_HASH_BASE, PNM_HASH_AVX2, PNM_HASH_AVX512 };
/* Hashes in `form` from now on, or in the best form below it that the
 * build has: the program chooses it from its own check of the processor,
 * which must have the form's instructions.  Until then the base form. */
void pnm_hash_use(pnm_hash_form form);
/* Reads len bytes at `at` of a file; returns how many there were, fewer at
 * its end or on an error (then *err is set). */
size_t pnm_read_at(int fd, unsigned char *buf, size_t len, uint64_t at,
    int *err);

#endif
