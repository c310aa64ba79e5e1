/*
 * What the input context (input.cpp) and the stack (stack.cpp) share to
 * read a raster a second time: the seed of the hashes that check it, the
 * unnamed temporary file a spool keeps beyond its memory, and reads and
 * writes at an offset of it.  Internal to the library.
 */
#ifndef IMAGEFILE_SPOOL_H
#define IMAGEFILE_SPOOL_H

#include <cstddef>
#include <cstdint>

#include "pnm.h"

/* An error of status `st` with the system's error number `err`. */
pnm_error pnm_status_error(pnm_status st, int err = 0);
/* The same, naming the directory of the spool's file. */
pnm_error pnm_spool_error(const char *tmpdir, pnm_status st, int err);

/* A seed for the hashes, drawn afresh for each run. */
uint64_t pnm_random_seed();
/* The hash of len bytes at p with the run's seed (hash.cpp). */
uint64_t pnm_hash(const void *p, size_t len, uint64_t seed);

/* A temporary file in `tmpdir` that no name leads to, open at *fd. */
pnm_error pnm_spool_make(const char *tmpdir, int *fd);
/* Writes len bytes at `at` of the spool's file, all of them. */
pnm_error pnm_spool_write(int fd, const char *tmpdir, const unsigned char *p,
    size_t len, uint64_t at);
/* Reads len bytes at `at`; returns how many there were, fewer at the end
 * of the file or on an error (then *err is set). */
size_t pnm_read_at(int fd, unsigned char *buf, size_t len, uint64_t at,
    int *err);

#endif
