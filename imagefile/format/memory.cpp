/*
 * Allocation.  What is handed out here is given back by the caller, each
 * kind to its own function: a store to pnm_store_release(), a buffer to
 * pnm_buffer_put() (which keeps one for the next), a workspace to
 * pnm_workspace_free(), and zeroed memory to free().
 *
 * Image data is one block per image.  Page faults are dear, so a large
 * block is mapped directly and asks for transparent huge pages.  A claim
 * the system could give is mapped whole at once, pages being taken only as
 * they are written; otherwise the block grows as the input delivers data:
 * by realloc while it is small, then moved once into a mapping (one copy),
 * which grows by remapping, the pages moving without a copy.  Either way a
 * header that claims more pixels than the input holds costs only what was
 * actually read.
 */
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pnm.h"

/* Under AddressSanitizer every block comes from malloc, so that overruns
 * are caught. */
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PNM_PLAIN_MALLOC 1
#endif
#endif
#if defined(__linux__) && !defined(__SANITIZE_ADDRESS__) && \
    !defined(PNM_PLAIN_MALLOC)
#define PNM_USE_MMAP 1
#endif
#include <sys/mman.h>

bool
pnm_mul_size(size_t a, size_t b, size_t *out)
{
	return !__builtin_mul_overflow(a, b, out);
}

/* The first block for a claim of unknown truth. */
static const size_t first_block = 64u << 10;

#ifdef PNM_USE_MMAP
/* Blocks smaller than this come from malloc. */
static const size_t map_threshold = 4u << 20;

/* The size of a transparent huge page on the machines at hand. */
static const size_t huge_page = 2u << 20;

static void
want_huge_pages(unsigned char *p, size_t len)
{
#ifdef MADV_HUGEPAGE
	madvise(p, len, MADV_HUGEPAGE);
#endif
}

/*
 * An anonymous mapping of at least `len` bytes, made of whole huge pages
 * from a huge-page boundary on.  Only whole aligned huge pages can be
 * huge: a mapping where the system happens to place it would have up to
 * two partial ones at its ends, each taken as hundreds of small pages, one
 * fault apiece.
 */
static unsigned char *
map_aligned(size_t len)
{
	size_t span;
	if (__builtin_add_overflow(len, 2 * huge_page - 1, &span))
		return nullptr;
	len = (len + huge_page - 1) / huge_page * huge_page;
	void *v = mmap(nullptr, span, PROT_READ | PROT_WRITE,
	    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (v == MAP_FAILED)
		return nullptr;
	unsigned char *p = static_cast<unsigned char *>(v);
	size_t lead = (huge_page - (uintptr_t)p % huge_page) % huge_page;
	if (lead > 0)
		munmap(p, lead);
	if (span - lead > len)
		munmap(p + lead + len, span - lead - len);
	return p + lead;
}
#endif

/*
 * Maps the whole claim in one piece, aligned for huge pages, with nothing
 * to move later.  Memory is only taken as pages are written, so a false
 * claim still costs only what arrives; the system refuses a claim beyond
 * what it could ever give, and the block then grows step by step.
 */
static bool
map_whole(pnm_store &st)
{
#ifdef PNM_USE_MMAP
	if (st.limit >= map_threshold) {
		unsigned char *p = map_aligned(st.limit);
		if (p != nullptr) {
			st.data = p;
			st.cap = (st.limit + huge_page - 1) / huge_page *
			    huge_page;
			st.mapped = true;
			want_huge_pages(st.data, st.cap);
			return true;
		}
	}
#endif
	(void)st;
	return false;
}

static bool
grow_to(pnm_store &st, size_t cap)
{
#ifdef PNM_USE_MMAP
	if (cap >= map_threshold) {
		void *p;
		if (st.mapped) {
			p = mremap(st.data, st.cap, cap, MREMAP_MAYMOVE);
		} else {
			p = mmap(nullptr, cap, PROT_READ | PROT_WRITE,
			    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
			if (p != MAP_FAILED && st.used > 0)
				memcpy(p, st.data, st.used);
			if (p != MAP_FAILED)
				free(st.data);
		}
		if (p == MAP_FAILED)
			return false;
		st.data = static_cast<unsigned char *>(p);
		st.cap = cap;
		st.mapped = true;
		want_huge_pages(st.data, cap);
		return true;
	}
#endif
	void *p = realloc(st.data, cap);
	if (p == nullptr)
		return false;
	st.data = static_cast<unsigned char *>(p);
	st.cap = cap;
	return true;
}

unsigned char *
pnm_store_extend(pnm_store &st, size_t bytes)
{
	size_t need;
	if (__builtin_add_overflow(st.used, bytes, &need) || need > st.limit)
		return nullptr;
	if (need > st.cap && !(st.cap == 0 && map_whole(st))) {
		size_t cap = st.cap == 0 ? first_block : st.cap;
		while (cap < need && cap <= st.limit / 2)
			cap *= 2;
		if (cap < need || cap > st.limit)
			cap = st.limit;
		if (!grow_to(st, cap))
			return nullptr;
	}
	unsigned char *p = st.data + st.used;
	st.used = need;
	return p;
}

void
pnm_store_release(pnm_store &st)
{
#ifdef PNM_USE_MMAP
	if (st.mapped) {
		munmap(st.data, st.cap);
		st = pnm_store();
		return;
	}
#endif
	free(st.data);
	st = pnm_store();
}

/*
 * The reader's and the writer's buffers.  A run reads and then writes, so
 * the buffer one gives back is kept for the next: its pages are taken
 * once.  They are ordinary pages, for the reason pnm_workspace() gives:
 * a huge page here cost a 100-megapixel bitmap 0.040 s against 0.014 s
 * after quiet.
 */
#ifdef PNM_USE_MMAP
static unsigned char *spare_buffer;
#endif

unsigned char *
pnm_buffer_get(size_t bytes)
{
#ifdef PNM_USE_MMAP
	if (bytes <= huge_page) {
		unsigned char *p = spare_buffer;
		spare_buffer = nullptr;
		if (p == nullptr)
			p = map_aligned(huge_page);
		return p;
	}
#endif
	return static_cast<unsigned char *>(malloc(bytes));
}

void
pnm_buffer_put(unsigned char *p, size_t bytes)
{
	if (p == nullptr)
		return;
#ifdef PNM_USE_MMAP
	if (bytes <= huge_page) {
		if (spare_buffer != nullptr)
			munmap(spare_buffer, huge_page);
		spare_buffer = p;
		return;
	}
#endif
	(void)bytes;
	free(p);
}

/*
 * A run's working memory: the blocks in flight, and the part of a spool
 * held in memory.  It is mapped on its own, but on ordinary pages: on the
 * virtual machines at hand a huge page taken after a quiet spell could
 * cost 10 to 20 ms (the host had taken back just such free stretches),
 * and a pipe, whose spool is read into 32 MiB of them, took 0.44 s rather
 * than 0.14 s (0.48 s rather than 0.12 s after another program).
 */
unsigned char *
pnm_workspace(size_t bytes)
{
#ifdef PNM_USE_MMAP
	return map_aligned(bytes);
#else
	return static_cast<unsigned char *>(malloc(bytes));
#endif
}

void
pnm_workspace_free(unsigned char *p, size_t bytes)
{
	if (p == nullptr)
		return;
#ifdef PNM_USE_MMAP
	munmap(p, (bytes + huge_page - 1) / huge_page * huge_page);
#else
	(void)bytes;
	free(p);
#endif
}

bool
pnm_room_for(size_t bytes)
{
	void *p = mmap(nullptr, bytes, PROT_NONE,
	    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	if (p == MAP_FAILED)
		return false;
	munmap(p, bytes);
	return true;
}

void *
pnm_alloc_zeroed(size_t n, size_t size)
{
	size_t bytes;
	if (!pnm_mul_size(n, size, &bytes))
		return nullptr;
#ifdef PNM_USE_MMAP
	/* Blocks of a few huge pages are taken on whole huge pages, still
	 * memory that free() takes back.  Smaller ones, the tables of the
	 * levels of 16-bit images among them (a quarter to a half of a huge
	 * page), are left to calloc, which takes pages only as they are used:
	 * a huge page each cleared four times the bytes they hold, and took
	 * a third longer over a 16-bit pixmap after a quiet spell.  Larger
	 * blocks are left to calloc too. */
	if (bytes >= huge_page && bytes <= (16u << 20)) {
		size_t whole = (bytes + huge_page - 1) / huge_page * huge_page;
		void *p;
		if (posix_memalign(&p, huge_page, whole) != 0)
			return nullptr;
		want_huge_pages(static_cast<unsigned char *>(p), whole);
		return memset(p, 0, bytes);
	}
#endif
	return calloc(bytes ? bytes : 1, 1);
}
