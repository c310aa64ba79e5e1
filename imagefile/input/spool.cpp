/*
 * A spool (spool.h): pieces kept in memory up to a bound and in an
 * unlinked temporary file beyond it, each checked by its hash when it is
 * read again from there.
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "spool.h"

pnm_error
pnm_status_error(pnm_status st, int err)
{
	pnm_error e;
	e.status = st;
	e.sys_errno = err;
	return e;
}

/* The same, naming the directory of the spool's file. */
static pnm_error
spool_error(const pnm_spool &sp, pnm_status st, int err)
{
	pnm_error e = pnm_status_error(st, err);
	e.field = sp.tmpdir;
	return e;
}

uint64_t
pnm_random_seed()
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

size_t
pnm_read_at(int fd, unsigned char *buf, size_t len, uint64_t at, int *err)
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

/* Small pieces for the file are gathered into writes of this size; larger
 * ones go as they are. */
static const size_t gather_bytes = 64 << 10;

void
pnm_spool_open(pnm_spool &sp, const char *tmpdir, uint64_t seed)
{
	sp.tmpdir = tmpdir;
	sp.seed = seed;
	/* Room for the gathered pieces, taken here: the workers that put
	 * pieces take no memory (see workers.cpp). */
	try {
		sp.gathered.reserve(gather_bytes);
	} catch (const std::bad_alloc &) {
		sp.gathered.clear();
	}
}

/* Memory for a spool that is taken whatever is left. */
static const size_t small_memory = 64 << 10;

void
pnm_spool_memory(pnm_spool &sp, size_t bytes)
{
	if (bytes == sp.mem_bytes)
		return;
	pnm_workspace_free(sp.mem, sp.mem_bytes);
	sp.mem = nullptr;
	sp.mem_bytes = 0;
	/* A little (a raster's hashes) is always taken. */
	size_t room;
	if (bytes == 0 || (bytes > small_memory &&
			      (__builtin_add_overflow(bytes, PNM_SPOOL_MEMORY,
				   &room) || !pnm_room_for(room))))
		return;
	sp.mem = pnm_workspace(bytes);
	sp.mem_bytes = sp.mem != nullptr ? bytes : 0;
}

void
pnm_spool_clear(pnm_spool &sp)
{
	if (sp.fd >= 0)
		close(sp.fd);
	sp.fd = -1;
	sp.end = 0;
	sp.gathered.clear();
}

void
pnm_spool_close(pnm_spool &sp)
{
	pnm_spool_clear(sp);
	pnm_spool_memory(sp, 0);
	sp.gathered.shrink_to_fit();
}

uint64_t
pnm_spool_claim(pnm_spool &sp, uint64_t bytes)
{
	uint64_t at = sp.end;
	sp.end += bytes;
	return at;
}

unsigned char *
pnm_spool_at(const pnm_spool &sp, uint64_t at, size_t len)
{
	return at <= sp.mem_bytes && len <= sp.mem_bytes - at ? sp.mem + at
							       : nullptr;
}

/* The spool's file: an unnamed one where the filesystem makes them, else a
 * named one, unlinked at once. */
static pnm_error
make_file(pnm_spool &sp)
{
#ifdef O_TMPFILE
	sp.fd = open(sp.tmpdir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
	if (sp.fd >= 0)
		return pnm_error();
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
		return spool_error(sp, PNM_SPOOL_MAKE, errno);
#endif
	char name[PATH_MAX];
	if (snprintf(name, sizeof name, "%s/equalize-XXXXXX", sp.tmpdir) >=
	    (int)sizeof name)
		return spool_error(sp, PNM_SPOOL_MAKE, ENAMETOOLONG);
	sp.fd = mkostemp(name, O_CLOEXEC);
	if (sp.fd < 0)
		return spool_error(sp, PNM_SPOOL_MAKE, errno);
	unlink(name);
	return pnm_error();
}

/* Writes len bytes at `at` of the file, all of them. */
static pnm_error
write_file(pnm_spool &sp, const unsigned char *p, size_t len, uint64_t at)
{
	if (sp.fd < 0) {
		pnm_error e = make_file(sp);
		if (e)
			return e;
	}
	for (size_t put = 0; put < len;) {
		ssize_t n = pwrite(sp.fd, p + put, len - put,
		    (off_t)(at - sp.mem_bytes + put));
		if (n < 0 && errno == EINTR)
			continue;
		/* A write of nothing would be tried again for ever: the disk
		 * is full. */
		if (n <= 0)
			return spool_error(sp, PNM_SPOOL_WRITE,
			    n < 0 ? errno : ENOSPC);
		put += (size_t)n;
	}
	return pnm_error();
}

static pnm_error
flush_locked(pnm_spool &sp)
{
	if (sp.gathered.empty())
		return pnm_error();
	pnm_error e = write_file(sp, sp.gathered.data(), sp.gathered.size(),
	    sp.gathered_at);
	sp.gathered.clear();
	return e;
}

pnm_error
pnm_spool_flush(pnm_spool &sp)
{
	std::lock_guard<std::mutex> hold(sp.lock);
	return flush_locked(sp);
}

/* Puts len bytes at `at`: into memory as far as it reaches, the rest into
 * the file, gathered with the pieces before it where they meet. */
static pnm_error
put_bytes(pnm_spool &sp, uint64_t at, const unsigned char *p, size_t len)
{
	if (at < sp.mem_bytes) {
		size_t here = sp.mem_bytes - at < len ? (size_t)(sp.mem_bytes - at)
						      : len;
		memcpy(sp.mem + at, p, here);
		at += here;
		p += here;
		len -= here;
	}
	if (len == 0)
		return pnm_error();
	std::lock_guard<std::mutex> hold(sp.lock);
	bool follows = !sp.gathered.empty() &&
	    at == sp.gathered_at + sp.gathered.size();
	if (!follows || sp.gathered.size() + len > gather_bytes) {
		pnm_error e = flush_locked(sp);
		if (e)
			return e;
	}
	if (len >= gather_bytes)
		return write_file(sp, p, len, at);
	/* Without the room taken at the start, each piece goes alone. */
	if (sp.gathered.size() + len > sp.gathered.capacity())
		return write_file(sp, p, len, at);
	if (sp.gathered.empty())
		sp.gathered_at = at;
	sp.gathered.insert(sp.gathered.end(), p, p + len);
	return pnm_error();
}

/* Reads len bytes at `at`, from memory or the file. */
static pnm_error
get_bytes(const pnm_spool &sp, uint64_t at, unsigned char *to, size_t len)
{
	if (at < sp.mem_bytes) {
		size_t here = sp.mem_bytes - at < len ? (size_t)(sp.mem_bytes - at)
						      : len;
		memcpy(to, sp.mem + at, here);
		at += here;
		to += here;
		len -= here;
	}
	if (len == 0)
		return pnm_error();
	int err = 0;
	if (pnm_read_at(sp.fd, to, len, at - sp.mem_bytes, &err) < len)
		return err != 0 ? pnm_status_error(PNM_READ_ERROR, err)
				: pnm_status_error(PNM_CUT_SHORT);
	return pnm_error();
}

pnm_error
pnm_spool_put(pnm_spool &sp, uint64_t at, const unsigned char *p, size_t len)
{
	pnm_error e = put_bytes(sp, at, p, len);
	if (e || pnm_spool_at(sp, at, len) != nullptr)
		return e;
	return pnm_spool_put_hash(sp, at + len, pnm_hash(p, len, sp.seed));
}

pnm_error
pnm_spool_get(const pnm_spool &sp, uint64_t at, unsigned char *to, size_t len)
{
	if (pnm_spool_at(sp, at, len) != nullptr)
		return pnm_error();
	uint64_t hash;
	pnm_error e = get_bytes(sp, at, to, len);
	if (!e)
		e = pnm_spool_get_hash(sp, at + len, &hash);
	if (!e && pnm_hash(to, len, sp.seed) != hash)
		e = pnm_status_error(PNM_CHANGED);
	return e;
}

pnm_error
pnm_spool_read(const pnm_spool &sp, uint64_t at, unsigned char *to,
    size_t len)
{
	const unsigned char *p = pnm_spool_at(sp, at, len);
	if (p == nullptr)
		return pnm_spool_get(sp, at, to, len);
	memcpy(to, p, len);
	return pnm_error();
}

pnm_error
pnm_spool_put_hash(pnm_spool &sp, uint64_t at, uint64_t hash)
{
	unsigned char b[PNM_HASH_BYTES];
	memcpy(b, &hash, sizeof b);
	return put_bytes(sp, at, b, sizeof b);
}

pnm_error
pnm_spool_get_hash(const pnm_spool &sp, uint64_t at, uint64_t *hash)
{
	unsigned char b[PNM_HASH_BYTES];
	pnm_error e = get_bytes(sp, at, b, sizeof b);
	memcpy(hash, b, sizeof b);
	return e;
}
