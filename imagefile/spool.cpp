/*
 * Reading a raster a second time: the pieces the input context and the
 * stack both use (spool.h).
 */
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

#include "spool.h"

pnm_error
pnm_status_error(pnm_status st, int err)
{
	pnm_error e;
	e.status = st;
	e.sys_errno = err;
	return e;
}

pnm_error
pnm_spool_error(const char *tmpdir, pnm_status st, int err)
{
	pnm_error e = pnm_status_error(st, err);
	e.field = tmpdir;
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

pnm_error
pnm_spool_make(const char *tmpdir, int *fd)
{
#ifdef O_TMPFILE
	*fd = open(tmpdir, O_TMPFILE | O_RDWR | O_EXCL | O_CLOEXEC, 0600);
	if (*fd >= 0)
		return pnm_error();
	/* Filesystems without unnamed files take a named one, unlinked at
	 * once. */
	if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
		return pnm_spool_error(tmpdir, PNM_SPOOL_MAKE, errno);
#endif
	std::string name = std::string(tmpdir) + "/equalize-XXXXXX";
	*fd = mkostemp(name.data(), O_CLOEXEC);
	if (*fd < 0)
		return pnm_spool_error(tmpdir, PNM_SPOOL_MAKE, errno);
	unlink(name.c_str());
	return pnm_error();
}

pnm_error
pnm_spool_write(int fd, const char *tmpdir, const unsigned char *p,
    size_t len, uint64_t at)
{
	for (size_t put = 0; put < len;) {
		ssize_t n = pwrite(fd, p + put, len - put, (off_t)(at + put));
		if (n < 0 && errno == EINTR)
			continue;
		/* A write of nothing would be tried again for ever: the disk
		 * is full. */
		if (n <= 0)
			return pnm_spool_error(tmpdir, PNM_SPOOL_WRITE,
			    n < 0 ? errno : ENOSPC);
		put += (size_t)n;
	}
	return pnm_error();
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
