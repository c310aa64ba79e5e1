/*
 * Input buffering.  A stream is read into a buffer of the source's own, as
 * much as the system has ready up to a block; the decoders work on the
 * bytes between pos and end.
 *
 * The descriptor is read directly, never through its stdio buffer: a read
 * is answered with what has arrived, so a small image through a pipe is
 * done as soon as its last byte is there, whatever the program at the
 * other end does next; and the file's offset is always the source's own,
 * so that it can be left right after an image.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pnm.h"


void
pnm_source_memory(pnm_source &s, const void *data, size_t len)
{
	s = pnm_source();
	s.pos = static_cast<const unsigned char *>(data);
	s.end = s.pos + len;
	s.at_eof = true;
}

/* Through a pipe, a larger pipe buffer means fewer turns between the
 * program at the other end and us; where the system says no, nothing
 * changes. */
bool
pnm_regular_file(int fd, struct stat *sb)
{
	struct stat own;
	if (sb == nullptr)
		sb = &own;
	return fstat(fd, sb) == 0 && S_ISREG(sb->st_mode);
}

void
pnm_enlarge_pipe(FILE *f)
{
#ifdef F_SETPIPE_SZ
	struct stat sb;
	if (fstat(fileno(f), &sb) == 0 && S_ISFIFO(sb.st_mode))
		fcntl(fileno(f), F_SETPIPE_SZ, (int)PNM_BLOCK);
#else
	(void)f;
#endif
}

void
pnm_source_file(pnm_source &s, FILE *f)
{
	s = pnm_source();
	s.file = f;
	s.fd = fileno(f);
	pnm_enlarge_pipe(f);
}

/* Up to n bytes from the descriptor, as many as it has now (at least
 * one); 0 at end of input or on an error (then sys_errno is set). */
static size_t
read_some(pnm_source &s, unsigned char *dst, size_t n)
{
	for (;;) {
		ssize_t got = read(s.fd, dst, n);
		if (got > 0)
			return (size_t)got;
		if (got < 0 && errno == EINTR)
			continue;
		if (got < 0)
			s.sys_errno = errno;
		s.at_eof = true;
		return 0;
	}
}

void
pnm_source_trim(pnm_source &s)
{
	if (s.buf != nullptr && s.pos == s.end) {
		pnm_buffer_put(s.buf, s.cap);
		s.buf = nullptr;
		s.cap = 0;
		s.pos = s.end = nullptr;
	}
}

void
pnm_source_discard(pnm_source &s)
{
	s.pos = s.end;
	s.at_eof = false;
}

void
pnm_source_release(pnm_source &s)
{
	pnm_buffer_put(s.buf, s.cap);
	s = pnm_source();
}

bool
pnm_source_fill(pnm_source &s, size_t need)
{
	size_t have = (size_t)(s.end - s.pos);
	if (have >= need)
		return true;
	if (s.at_eof || s.file == nullptr)
		return false;

	/* The unconsumed tail moves to the start of the buffer: a sample may
	 * straddle two blocks.  A request larger than the buffer gets a
	 * larger one. */
	if (s.buf == nullptr || need > s.cap) {
		size_t cap = need > s.block ? need : s.block;
		unsigned char *b = pnm_buffer_get(cap);
		if (b == nullptr) {
			s.no_memory = cap;
			s.at_eof = true;
			return false;
		}
		if (have > 0)
			memcpy(b, s.pos, have);
		pnm_buffer_put(s.buf, s.cap);
		s.buf = b;
		s.cap = cap;
	} else if (have > 0 && s.pos != s.buf) {
		memmove(s.buf, s.pos, have);
	}
	s.pos = s.buf;
	s.end = s.buf + have;

	while (have < need) {
		size_t got = read_some(s, s.buf + have, s.cap - have);
		if (got == 0)
			return false;
		have += got;
		s.end = s.buf + have;
	}
	return true;
}

size_t
pnm_source_read(pnm_source &s, void *dst, size_t n)
{
	unsigned char *out = static_cast<unsigned char *>(dst);
	size_t have = (size_t)(s.end - s.pos);
	size_t got = have < n ? have : n;
	memcpy(out, s.pos, got);
	s.pos += got;
	/* The rest comes straight into place, without a stop in the buffer:
	 * a raw raster is most of the input.  No more is asked for than the
	 * caller wants, so nothing past an image is waited for. */
	while (got < n && !s.at_eof && s.file != nullptr) {
		size_t more = read_some(s, out + got, n - got);
		if (more == 0)
			break;
		got += more;
	}
	return got;
}

pnm_error
pnm_source_failure(const pnm_source &s)
{
	return pnm_stopped(PNM_READ_ERROR, s.no_memory, s.sys_errno);
}
