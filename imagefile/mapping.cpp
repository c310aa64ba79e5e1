/*
 * A raw raster served from the system's copy of the file.  Reading an
 * image into memory of our own costs that memory, which on a virtual
 * machine whose host has taken memory back is dear, and a copy; a file's
 * pages are already in memory, and the file's bytes are the raster itself.
 */
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "pnm.h"

/* The file mapped, kept open, and its state when it was mapped. */
static int watched = -1;
static struct stat watched_at;

/*
 * Maps len bytes of the file from offset base (a whole page) on, read
 * only, all at once.  Where the system holds the file in huge pages, each
 * of them is mapped whole, if the mapping lies at the same place within a
 * huge page as the file's bytes; touching it then costs one fault where
 * small pages would cost hundreds (on a virtual machine, each a trip to
 * the host).  So the mapping is placed so, inside a reservation a huge
 * page larger.
 */
enum { huge_page = 2 << 20 };

static void *
map_file(int fd, uint64_t base, size_t len)
{
	size_t span;
	if (__builtin_add_overflow(len, (size_t)huge_page, &span))
		return nullptr;
	void *r = mmap(nullptr, span, PROT_NONE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (r == MAP_FAILED)
		return nullptr;
	unsigned char *lo = static_cast<unsigned char *>(r);
	size_t skip = (size_t)((base - (uintptr_t)lo) % huge_page);
	void *v = mmap(lo + skip, len, PROT_READ, MAP_PRIVATE | MAP_FIXED,
	    fd, (off_t)base);
	if (v == MAP_FAILED) {
		munmap(r, span);
		return nullptr;
	}
	if (skip > 0)
		munmap(lo, skip);
	size_t page = (size_t)sysconf(_SC_PAGESIZE);
	size_t used = (skip + len + page - 1) / page * page;
	if (span > used)
		munmap(lo + used, span - used);

	/* Populated at once: faults page by page would cost more than the
	 * copy saved.  (A system without the advice faults as it goes.) */
#if defined(MADV_HUGEPAGE)
	madvise(v, len, MADV_HUGEPAGE);
#endif
#if !defined(MADV_POPULATE_READ)
#define MADV_POPULATE_READ 22
#endif
	madvise(v, len, MADV_POPULATE_READ);
	return v;
}

bool
pnm_mapped_unchanged()
{
	struct stat now;
	return watched < 0 || (fstat(watched, &now) == 0 &&
	    now.st_size == watched_at.st_size &&
	    now.st_mtim.tv_sec == watched_at.st_mtim.tv_sec &&
	    now.st_mtim.tv_nsec == watched_at.st_mtim.tv_nsec &&
	    now.st_ctim.tv_sec == watched_at.st_ctim.tv_sec &&
	    now.st_ctim.tv_nsec == watched_at.st_ctim.tv_nsec);
}

unsigned char *
pnm_map_raster(pnm_source &s, const pnm_header &h)
{
	/* Every byte (or word) is a valid sample only at maxval 255 (or
	 * 65535): the raster can then not turn invalid however the file
	 * changes later. */
	bool bits = h.format == RPBM_FORMAT;
	if (s.file == nullptr || (!bits && !((h.format == RPGM_FORMAT ||
	    h.format == RPPM_FORMAT) && (h.maxval == 255 || h.maxval == 65535))))
		return nullptr;
	size_t stride, bytes;
	if (!pnm_row_bytes(h, &stride) || !pnm_raster_bytes(h, &bytes) ||
	    bytes == 0 || stride > PNM_BLOCK)
		return nullptr;

	int fd = fileno(s.file);
	struct stat sb;
	off_t pos = ftello(s.file);
	size_t buffered = (size_t)(s.end - s.pos);
	if (fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode) || pos < 0 ||
	    (uint64_t)pos < buffered)
		return nullptr;
	/* Where the raster starts in the file; a file too short for its
	 * claim is read the ordinary way, which says where it ends. */
	uint64_t start = (uint64_t)pos - buffered;
	if ((uint64_t)sb.st_size < start ||
	    (uint64_t)sb.st_size - start < bytes)
		return nullptr;

	uint64_t page = (uint64_t)sysconf(_SC_PAGESIZE);
	uint64_t base = start / page * page;
	size_t lead = (size_t)(start - base);
	void *v = map_file(fd, base, lead + bytes);
	if (v == nullptr)
		return nullptr;
	unsigned char *raster = static_cast<unsigned char *>(v) + lead;

	/* The padding bits of a bitmap's rows must be clear, as in every
	 * raster; a file with any set is read the ordinary way. */
	if (bits && h.cols % 8 != 0) {
		unsigned char pad = (unsigned char)(0xff >> (h.cols % 8));
		for (size_t r = 0; r < (size_t)h.rows; r++) {
			if (raster[r * stride + stride - 1] & pad) {
				munmap(v, lead + bytes);
				return nullptr;
			}
		}
	}
	/* The mapping shows the file as it is, not as it was: a change by
	 * another program shows in it.  So the file's state is kept, to be
	 * compared while the raster is used. */
	int keep = fcntl(fd, F_DUPFD_CLOEXEC, 3);
	if (keep < 0) {
		munmap(v, lead + bytes);
		return nullptr;
	}
	watched = keep;
	watched_at = sb;
	s.pos = s.end;
	return raster;
}
