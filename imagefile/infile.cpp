/*
 * A raw raster left in its file and read again a block of rows at a time,
 * each time the program goes over the image.  Reading the whole image into
 * memory of the program's own costs that memory, which on a virtual
 * machine whose host has taken memory back is dear; mapping the file's
 * pages costs, on such a machine, a trip to the host for every small page
 * first touched.  A copy from the system's cache into one buffer, used
 * over and over, costs neither, even made twice.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "pnm.h"

/* The file, kept open, its state when the raster was left in it, and
 * where the raster starts. */
static int kept = -1;
static struct stat kept_at;
static uint64_t kept_start;
static pnm_header kept_header;
static size_t kept_stride;
static unsigned char *kept_buffer;

bool
pnm_leave_raster(pnm_source &s, const pnm_header &h)
{
	/* Every byte (or word) is a valid sample only at maxval 255 (or
	 * 65535): what is read later can then not be invalid however the
	 * file changes meanwhile.  A bitmap's padding bits are cleared as
	 * its rows are read. */
	bool bits = h.format == RPBM_FORMAT;
	if (s.file == nullptr || (!bits && !((h.format == RPGM_FORMAT ||
	    h.format == RPPM_FORMAT) && (h.maxval == 255 || h.maxval == 65535))))
		return false;
	size_t stride, bytes;
	if (!pnm_row_bytes(h, &stride) || !pnm_raster_bytes(h, &bytes) ||
	    bytes == 0 || stride > PNM_BLOCK)
		return false;

	int fd = fileno(s.file);
	struct stat sb;
	off_t pos = ftello(s.file);
	size_t buffered = (size_t)(s.end - s.pos);
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || pos < 0 ||
	    (uint64_t)pos < buffered)
		return false;
	/* Where the raster starts in the file; a file too short for its
	 * claim is read the ordinary way, which says where it ends. */
	uint64_t start = (uint64_t)pos - buffered;
	if ((uint64_t)sb.st_size < start ||
	    (uint64_t)sb.st_size - start < bytes)
		return false;

	int keep = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	if (keep < 0)
		return false;
	/* The file is left where reading the whole raster would leave it,
	 * for whatever reads the same open file next. */
	lseek(fd, (off_t)(start + bytes), SEEK_SET);
	kept = keep;
	kept_at = sb;
	kept_start = start;
	kept_header = h;
	kept_stride = stride;
	s.pos = s.end;
	return true;
}

int
pnm_left_block(const pnm_header &h)
{
	size_t stride;
	if (!pnm_row_bytes(h, &stride) || stride == 0)
		return 1;
	size_t n = PNM_BLOCK / stride;
	return n < 1 ? 1 : n > (size_t)h.rows ? h.rows : (int)n;
}

/* Another program may change the file while the run reads it again: its
 * size, or the time of its data or of its status, tells. */
bool
pnm_left_unchanged()
{
	struct stat now;
	return kept < 0 || (fstat(kept, &now) == 0 &&
	    now.st_size == kept_at.st_size &&
	    now.st_mtim.tv_sec == kept_at.st_mtim.tv_sec &&
	    now.st_mtim.tv_nsec == kept_at.st_mtim.tv_nsec &&
	    now.st_ctim.tv_sec == kept_at.st_ctim.tv_sec &&
	    now.st_ctim.tv_nsec == kept_at.st_ctim.tv_nsec);
}

pnm_left_status
pnm_left_rows(size_t row, int nrows, unsigned char **rows, int *err)
{
	size_t len = (size_t)nrows * kept_stride;
	if (kept_buffer == nullptr)
		kept_buffer = pnm_buffer_get(PNM_BLOCK);
	if (kept_buffer == nullptr) {
		*err = ENOMEM;
		return PNM_LEFT_FAILED;
	}
	if (!pnm_left_unchanged())
		return PNM_LEFT_CHANGED;
	uint64_t at = kept_start + (uint64_t)row * kept_stride;
	for (size_t got = 0; got < len;) {
		ssize_t n = pread(kept, kept_buffer + got, len - got,
		    (off_t)(at + got));
		if (n < 0 && errno == EINTR)
			continue;
		if (n < 0) {
			*err = errno;
			return PNM_LEFT_FAILED;
		}
		if (n == 0)
			return PNM_LEFT_CUT_SHORT;
		got += (size_t)n;
	}
	if (kept_header.format == RPBM_FORMAT && kept_header.cols % 8 != 0) {
		unsigned char keep = (unsigned char)(0xff00 >>
		    (kept_header.cols % 8));
		for (size_t r = 0; r < (size_t)nrows; r++)
			kept_buffer[r * kept_stride + kept_stride - 1] &= keep;
	}
	*rows = kept_buffer;
	return PNM_LEFT_OK;
}
