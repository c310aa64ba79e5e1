/*
 * The image file library's core: portable anymap headers and rasters
 * decoded from buffers and streams (pnm_decode_*) and encoded to them
 * (pnm_encode_*), and the memory they are held in.  Every failure is
 * returned as a pnm_error value; nothing here prints or ends the process,
 * so all of it can be tested and fuzzed directly.  An input's images,
 * block by block, are the input library's (input.h); a program calls the
 * layer above both, pm.h, which reports failures and ends the run.
 */
#ifndef IMAGEFILE_PNM_H
#define IMAGEFILE_PNM_H

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

typedef uint32_t sample;
typedef uint32_t gray;

/* One pixel record.  Bitmap and graymap pixels hold their value in b. */
struct pixel {
	sample r, g, b;
};

/* Format codes: 'P' * 256 + the digit of the magic number. */
enum {
	PBM_FORMAT = 0x5031,
	PGM_FORMAT = 0x5032,
	PPM_FORMAT = 0x5033,
	RPBM_FORMAT = 0x5034,
	RPGM_FORMAT = 0x5035,
	RPPM_FORMAT = 0x5036,
	PAM_FORMAT = 0x5037, /* raw only; its header names its tuple type */
};

constexpr sample PNM_OVERALLMAXVAL = 65535;

/* Whether a format code is one of the plain (text) encodings. */
static inline bool
pnm_is_plain(int format)
{
	return format == PBM_FORMAT || format == PGM_FORMAT ||
	    format == PPM_FORMAT;
}

/* The plain code of a format's type (PBM_FORMAT, PGM_FORMAT or
 * PPM_FORMAT), or 0 for a code that is none of the six. */
int pnm_format_type(int format);

/* ---- Core: errors as values ---- */

enum pnm_status {
	PNM_OK,
	PNM_EMPTY,          /* no byte at all */
	PNM_BAD_MAGIC,      /* value: the first two bytes */
	PNM_NO_SEPARATOR,   /* magic number run into the next token */
	PNM_HEADER_EOF,     /* field: what was being read */
	PNM_SIGN,           /* field; ch: the sign */
	PNM_NOT_NUMBER,     /* field; ch: the offending byte */
	PNM_DIM_RANGE,      /* field; value (UINT64_MAX when it overflowed) */
	PNM_MAXVAL_RANGE,   /* value */
	PNM_TOO_LARGE,      /* cols and rows in value and value2 */
	PNM_RASTER_EOF,     /* row, col: where the data stopped */
	PNM_BAD_SAMPLE,     /* row, col; ch: the offending byte */
	PNM_SAMPLE_RANGE,   /* row, col; value; value2: maxval */
	PNM_NOT_GRAYMAP,    /* value: the format code */
	PNM_NO_MEMORY,      /* value: bytes asked for */
	PNM_READ_ERROR,     /* sys_errno */
	PNM_WRITE_ERROR,    /* sys_errno */
	PNM_CHANGED,        /* a file read twice was not the same */
	PNM_CUT_SHORT,      /* a file read twice ended early the second time */
	PNM_SPOOL_MAKE,     /* field: the directory; sys_errno */
	PNM_SPOOL_WRITE,    /* field: the directory; sys_errno */
	PNM_PAM_NO_FIELD,   /* field: the PAM header line missing */
	PNM_PAM_TWICE,      /* field: the PAM header line given twice */
	PNM_PAM_UNKNOWN,    /* word: the PAM header line's keyword */
	PNM_PAM_LINE,       /* field: a PAM header line with more after its
			     * number; ch: the byte */
	PNM_PAM_TUPLE,      /* word: the tuple type (empty: none); value: depth;
			     * value2: 1 if a TUPLTYPE line gave it */
	PNM_PAM_MISMATCH,   /* word: the tuple type; field: "depth" or
			     * "maxval", value what it is, value2 what it
			     * must be */
};

struct pnm_error {
	pnm_status status = PNM_OK;
	const char *field = "";
	uint64_t value = 0;
	uint64_t value2 = 0;
	int64_t row = 0, col = 0;
	int ch = 0;
	int sys_errno = 0;
	char word[40] = {}; /* a PAM keyword or tuple type, cut short with
			     * "..." when longer */

	explicit operator bool() const { return status != PNM_OK; }
};

/* One line, without a newline, saying what is wrong and with what value. */
std::string pnm_strerror(const pnm_error &e);
/* Why a read or a write stopped: the memory it could not get, `short_of`
 * bytes, or else the system's error number with `status`
 * (PNM_READ_ERROR or PNM_WRITE_ERROR); no error when neither. */
pnm_error pnm_stopped(pnm_status status, uint64_t short_of, int sys_errno);
/* Memory that could not be had: `bytes` asked for (UINT64_MAX: more than
 * can be counted).  The one way every part of the program says it. */
pnm_error pnm_no_memory(uint64_t bytes);

/* The size of the blocks streams are read and written in. */
constexpr size_t PNM_BLOCK = 1u << 20;

/*
 * An input: a memory buffer, or a stream read through a buffer of the
 * source's own in blocks.  pos..end are the bytes not yet consumed; a
 * refill may move them, so whoever keeps copies of the two pointers takes
 * them afresh after every pnm_source_fill, whatever it returned.
 */
struct pnm_source {
	FILE *file = nullptr;
	int fd = -1;              /* file's descriptor, read directly */
	size_t block = PNM_BLOCK; /* tests make it tiny to exercise refills */
	unsigned char *buf = nullptr;
	size_t cap = 0;
	const unsigned char *pos = nullptr;
	const unsigned char *end = nullptr;
	int sys_errno = 0;
	uint64_t no_memory = 0; /* bytes a buffer asked for and did not get */
	bool at_eof = false;
};

/* Whether a descriptor is open on a regular file (one that can be read
 * from anywhere and read again), with what the system says of it in
 * `sb` when that is not null. */
struct stat;
bool pnm_regular_file(int fd, struct stat *sb = nullptr);
/* A pipe made to hold a block, where the system allows it. */
void pnm_enlarge_pipe(FILE *f);
void pnm_source_memory(pnm_source &s, const void *data, size_t len);
void pnm_source_file(pnm_source &s, FILE *f);
void pnm_source_release(pnm_source &s);
/* Gives the buffer back when nothing is left in it. */
void pnm_source_trim(pnm_source &s);
/* Forgets what is buffered, after the descriptor's offset was set. */
void pnm_source_discard(pnm_source &s);
/* Why the source stopped short of what was asked: a read error, memory
 * that could not be had, or (no error) the end of the input. */
struct pnm_error pnm_source_failure(const pnm_source &s);
/* Makes at least `need` bytes available; false at end of input or on a
 * read error (then sys_errno is set). */
bool pnm_source_fill(pnm_source &s, size_t need);
/* Moves up to n bytes to dst: what is buffered, then straight from the
 * stream.  Returns the count; fewer than n at end of input or on a read
 * error (then sys_errno is set). */
size_t pnm_source_read(pnm_source &s, void *dst, size_t n);

/* An image's header, and the layout of its raster (pnm_layout()): the
 * format code says only how it is encoded, and `type` what the pixels
 * are. */
struct pnm_header {
	int format = 0;
	int cols = 0;
	int rows = 0;
	sample maxval = 0;
	int depth = 0;        /* samples a pixel, alpha included */
	int sample_bytes = 0; /* 1 or 2; 0 for a bitmap's bits */
	size_t stride = 0;    /* bytes a row; 0 when a row cannot be held */
	/* PBM_FORMAT, PGM_FORMAT or PPM_FORMAT: black and white, gray or
	 * colour.  A PAM image's black and white pixels are a byte each, 0
	 * for black, and its gray and colour ones are as a raw graymap's or
	 * pixmap's; with `alpha`, one more sample, its opacity, follows
	 * each pixel's.  `tuple_named`: the PAM header named its tuple type
	 * (its TUPLTYPE line), so that the one written names it too. */
	int type = 0;
	bool alpha = false;
	bool tuple_named = false;
	/* The raster holds a bit a pixel, eight pixels a byte (a PBM file's
	 * raster: `type` alone does not say it, since a PAM image's black and
	 * white pixels take a byte each). */
	bool packed = false;
};

/* Fills in the layout of a header from its format, size and maxval, and
 * for a PAM image from its type and alpha. */
void pnm_layout(pnm_header &h);
/* The header of a PBM, PGM or PPM image of that format, size and maxval,
 * laid out. */
pnm_header pnm_header_of(int format, int cols, int rows, sample maxval);

/* A PAM image's tuple type, as its header names it. */
const char *pnm_tuple_type(const pnm_header &h);

/* Reads the header up to and including the whitespace byte that ends it
 * (plain formats: the separator after the last field). */
pnm_error pnm_decode_header(pnm_source &s, pnm_header &h);

/*
 * A block of memory for a claim of `limit` bytes that is filled as data
 * arrives, so that a header claiming more than the input holds costs only
 * what was actually read.  A large claim the system will map is mapped
 * whole at once (pages are only taken when written); otherwise the block
 * grows as the data comes.
 */
struct pnm_store {
	unsigned char *data = nullptr;
	size_t used = 0;
	size_t cap = 0;
	size_t limit = 0; /* never grown beyond this */
	bool mapped = false;
};

/* Room for `bytes` more bytes after `used`; null when memory ran out. */
unsigned char *pnm_store_extend(pnm_store &st, size_t bytes);
void pnm_store_release(pnm_store &st);

/*
 * The raster: an image as the raw form of its format stores it, rows one
 * after another at a fixed stride with no gaps.  Bitmaps take a bit a
 * pixel, the first pixel in the top bit, 1 for black, each row padded to
 * a whole byte with zero bits.  Graymaps take one sample a pixel and
 * pixmaps three (red, green, blue): a byte each when maxval is below 256,
 * else a 16-bit word with its most significant byte first, as files hold
 * it (so that a file's bytes can serve as the raster).  Plain files are
 * decoded into the same form.
 */
typedef uint16_t sample16;

/* The 16-bit sample at p, and a sample put there: byte by byte, since a
 * raster read from a file may start wherever its header ends, at any
 * alignment. */
static inline sample
pnm_get16(const unsigned char *p)
{
	return (sample)p[0] << 8 | p[1];
}

static inline void
pnm_put16(unsigned char *p, sample v)
{
	p[0] = (unsigned char)(v >> 8);
	p[1] = (unsigned char)v;
}

/* Whether samples take a 16-bit word each (else a byte). */
static inline bool
pnm_wide(sample maxval)
{
	return maxval > 255;
}

/* Bytes a sample: a 16-bit word, or a byte. */
static inline size_t
pnm_sample_bytes(sample maxval)
{
	return pnm_wide(maxval) ? 2 : 1;
}

/* Sample i of a row of samples, words when Wide. */
template <bool Wide>
static inline sample
pnm_sample_at(const unsigned char *p, size_t i)
{
	if constexpr (Wide)
		return (sample)p[2 * i] << 8 | p[2 * i + 1];
	else
		return p[i];
}

/* Samples a pixel of an anymap: 3 for pixmaps, else 1 (a PAM image's
 * header says its own). */
int pnm_depth(int format);
/* Bytes of one raster row; false when it does not fit in memory. */
bool pnm_row_bytes(const pnm_header &h, size_t *out);
/* Bytes of the whole raster; false when it does not fit in memory. */
bool pnm_raster_bytes(const pnm_header &h, size_t *out);
/* The error for an image whose raster does not fit in memory. */
pnm_error pnm_too_large(const pnm_header &h);

/* Decodes the raster that follows a header into the store, grown only as
 * the data arrives.  With `gray_only`, a pixmap is refused.  Every sample
 * of the result is at most maxval. */
pnm_error pnm_decode_raster(pnm_source &s, const pnm_header &h, bool gray_only,
    pnm_store &st);

/* The next `nrows` rows of a raster, from row `row` on, decoded into `out`
 * (nrows * stride bytes) as pnm_decode_raster() would, with the same
 * errors at the same pixels; a bitmap's padding bits are left as the input
 * had them. */
pnm_error pnm_decode_rows(pnm_source &s, const pnm_header &h, uint64_t row,
    size_t nrows, unsigned char *out);
/* The first sample above maxval among `len` bytes of a raw raster that
 * start `from` bytes into it, or no error; bitmaps, and maxvals 255 and
 * 65535, have none.  Only whole samples are looked at. */
pnm_error pnm_check_raw(const pnm_header &h, const unsigned char *p,
    size_t len, uint64_t from);
/* The error for a raw raster that ended after `have` of its bytes. */
pnm_error pnm_raster_ended(const pnm_header &h, uint64_t have);

/* Whitespace, as the header and the plain encodings know it: space, tab,
 * line feed, vertical tab, form feed and carriage return. */
static inline bool
pnm_is_space(int c)
{
	return c == ' ' || (c >= '\t' && c <= '\r');
}
/* The next byte of the input, left unread; -1 at its end. */
int pnm_peek(pnm_source &s);
/* Skips a comment after its "#", up to and including the line end (LF or
 * CR); false when the input ends first. */
bool pnm_skip_comment(pnm_source &s);
/* Skips whitespace and comments ("#" to the end of the line), the one
 * rule for what separates the fields of a header and the samples of a
 * plain raster; false when the input ends inside them. */
bool pnm_skip_separators(pnm_source &s);

/* Clears the padding bits that end each of a bitmap's `nrows` rows, so
 * that the raster holds nothing but pixels; other rasters have none. */
void pnm_clear_padding(const pnm_header &h, unsigned char *rows,
    size_t nrows);

/* A graymap's or bitmap's raster as cols x rows grays (records.cpp), a
 * bitmap's pixels 0 for black. */
void pnm_raster_to_grays(const pnm_header &h, const unsigned char *raster,
    gray *out);

/* An output: a stream written in large blocks, or a string (for tests). */
struct pnm_sink {
	FILE *file = nullptr;
	size_t block = PNM_BLOCK; /* hand on once this much is buffered */
	std::string *mem = nullptr;
	unsigned char *buf = nullptr;
	size_t len = 0;
	size_t cap = 0;
	int sys_errno = 0;
	/* Memory the sink could not get (its buffer, a plain image's text):
	 * the failure is then that, not a write's. */
	uint64_t short_of = 0;
};

void pnm_sink_file(pnm_sink &k, FILE *f);
void pnm_sink_memory(pnm_sink &k, std::string *out);
/* Hands the buffered bytes on and releases the buffer. */
pnm_error pnm_sink_finish(pnm_sink &k);

/* Writes the header and the raster in the encoding of h.format. */
pnm_error pnm_encode_raster(pnm_sink &k, const pnm_header &h,
    const unsigned char *raster);
/* The same in parts: the header, then the rows in order, each part as
 * pnm_encode_rows() made it (a raw encoding's rows are their raster). */
pnm_error pnm_encode_header(pnm_sink &k, const pnm_header &h);
void pnm_sink_put(pnm_sink &k, const unsigned char *p, size_t n);

/* What the plain encodings need made once: the decimal form of every
 * level. */
struct pnm_text {
	uint64_t *digits = nullptr;
	unsigned char *len = nullptr;
};
/* The digits for an image of this header (none but for a plain graymap
 * or pixmap); PNM_NO_MEMORY, with the bytes asked for, when memory ran
 * out. */
pnm_error pnm_text_new(pnm_text &t, const pnm_header &h);
void pnm_text_free(pnm_text &t);
/* The most text a row of a plain encoding can take (and a few bytes to
 * spare); false when it does not fit in memory. */
bool pnm_text_row_bytes(const pnm_header &h, size_t *out);
/* `nrows` rows of a plain encoding as text, in place of what `out` held;
 * PNM_NO_MEMORY, with the bytes asked for, when memory ran out. */
pnm_error pnm_encode_rows(const pnm_header &h, const pnm_text &t,
    const unsigned char *rows, size_t nrows, std::string &out);
/* A graymap or bitmap written from rows of grays (records.cpp), each cut
 * to maxval; null rows when the image has no pixels. */
pnm_error pnm_encode_grays(pnm_sink &k, gray *const *rows, int cols,
    int nrows, sample maxval, int format);

/* Checked size arithmetic: false when the product does not fit. */
bool pnm_mul_size(size_t a, size_t b, size_t *out);

/* A name as it may safely be shown on a terminal, on one line: control
 * characters and bytes that are no part of valid UTF-8 become '?'. */
std::string pnm_printable(const char *name);

/* Buffers for the reader and writer: get gives null when there is no
 * memory; put takes back what get gave for the same size. */
unsigned char *pnm_buffer_get(size_t bytes);
void pnm_buffer_put(unsigned char *p, size_t bytes);

/* Memory for a run's working buffers, mapped on its own; null when there
 * is none. */
unsigned char *pnm_workspace(size_t bytes);
/* Whether `bytes` more of address space could be had now. */
bool pnm_room_for(size_t bytes);
/* Zeroed memory for n elements of `size` bytes; null when there is none. */
void *pnm_alloc_zeroed(size_t n, size_t size);
void pnm_workspace_free(unsigned char *p, size_t bytes);

#endif
