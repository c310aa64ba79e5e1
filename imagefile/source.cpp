/*
 * Input buffering.  A stream is read in large blocks into a buffer of the
 * source's own; the decoders work on the bytes between pos and end.
 */
#include <fcntl.h>
#include <sys/stat.h>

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
	pnm_enlarge_pipe(f);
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
			s.sys_errno = ENOMEM;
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
		errno = 0;
		size_t got = fread(s.buf + have, 1, s.cap - have, s.file);
		have += got;
		s.end = s.buf + have;
		if (got == 0 || have < need) {
			if (ferror(s.file)) {
				s.sys_errno = errno ? errno : EIO;
				s.at_eof = true;
				return false;
			}
			if (feof(s.file)) {
				s.at_eof = true;
				return have >= need;
			}
		}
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
	 * a raw raster is most of the input. */
	while (got < n && !s.at_eof && s.file != nullptr) {
		size_t want = n - got < s.block ? n - got : s.block;
		errno = 0;
		size_t more = fread(out + got, 1, want, s.file);
		got += more;
		if (more < want) {
			if (ferror(s.file))
				s.sys_errno = errno ? errno : EIO;
			s.at_eof = true;
		}
	}
	return got;
}
