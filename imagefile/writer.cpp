/*
 * Anymap output.  Everything is formatted into the sink's buffer and handed
 * on in large blocks; the first failed write ends the writing.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "pnm.h"

static const size_t sink_block = PNM_BLOCK;
/* A plain line never gets longer than this. */
static const size_t plain_line = 70;

void
pnm_sink_file(pnm_sink &k, FILE *f)
{
	k = pnm_sink();
	k.file = f;
#ifdef F_SETPIPE_SZ
	/* Into a pipe, a larger pipe buffer means fewer turns between us and
	 * the reader; where the system says no, nothing changes. */
	struct stat sb;
	if (fstat(fileno(f), &sb) == 0 && S_ISFIFO(sb.st_mode))
		fcntl(fileno(f), F_SETPIPE_SZ, (int)sink_block);
#endif
}

void
pnm_sink_memory(pnm_sink &k, std::string *out)
{
	k = pnm_sink();
	k.mem = out;
}

static bool
flush(pnm_sink &k)
{
	if (k.sys_errno != 0)
		return false;
	if (k.len > 0) {
		if (k.mem != nullptr) {
			k.mem->append(reinterpret_cast<char *>(k.buf), k.len);
		} else {
			errno = 0;
			if (fwrite(k.buf, 1, k.len, k.file) != k.len) {
				k.sys_errno = errno ? errno : EIO;
				return false;
			}
		}
	}
	k.len = 0;
	return true;
}

/* Room for `n` (at most sink_block) more bytes; null after a failure.  The
 * buffered bytes are handed on when they would not fit, or once they reach
 * the sink's block size. */
static unsigned char *
room(pnm_sink &k, size_t n)
{
	if (k.buf == nullptr) {
		k.buf = pnm_buffer_get(sink_block);
		if (k.buf == nullptr) {
			k.sys_errno = ENOMEM;
			return nullptr;
		}
		k.cap = sink_block;
	}
	if ((k.cap - k.len < n || k.len >= k.block) && !flush(k))
		return nullptr;
	return k.buf + k.len;
}

pnm_error
pnm_sink_finish(pnm_sink &k)
{
	pnm_error e;
	/* Down to the system, so that a failure shows now, before anything
	 * is written elsewhere, and not only when the stream is closed. */
	if (flush(k) && k.file != nullptr) {
		errno = 0;
		if (fflush(k.file) != 0)
			k.sys_errno = errno ? errno : EIO;
	}
	pnm_buffer_put(k.buf, k.cap);
	k.buf = nullptr;
	k.cap = 0;
	if (k.sys_errno != 0) {
		e.status = PNM_WRITE_ERROR;
		e.sys_errno = k.sys_errno;
	}
	return e;
}

static void
put_header(pnm_sink &k, int format, int cols, int rows, sample maxval)
{
	unsigned char *p = room(k, 64);
	if (p == nullptr)
		return;
	int n;
	if (pnm_format_type(format) == PBM_FORMAT)
		n = snprintf(reinterpret_cast<char *>(p), 64, "P%c\n%d %d\n",
		    format & 0xff, cols, rows);
	else
		n = snprintf(reinterpret_cast<char *>(p), 64, "P%c\n%d %d\n%u\n",
		    format & 0xff, cols, rows, maxval);
	k.len += (size_t)n;
}

/* Decimal digits of v into p; returns the count. */
static inline size_t
put_decimal(unsigned char *p, sample v)
{
	unsigned char tmp[10];
	size_t n = 0;
	do {
		tmp[n++] = (unsigned char)('0' + v % 10);
		v /= 10;
	} while (v != 0);
	for (size_t i = 0; i < n; i++)
		p[i] = tmp[n - 1 - i];
	return n;
}

/* n bytes as they are.  A span larger than the buffer goes to the stream
 * directly, without a copy. */
static void
put_bytes(pnm_sink &k, const unsigned char *p, size_t n)
{
	if (n >= sink_block && k.file != nullptr && flush(k)) {
		errno = 0;
		if (fwrite(p, 1, n, k.file) != n)
			k.sys_errno = errno ? errno : EIO;
		return;
	}
	while (n > 0) {
		size_t m = std::min(n, sink_block);
		unsigned char *o = room(k, m);
		if (o == nullptr)
			return;
		memcpy(o, p, m);
		k.len += m;
		p += m;
		n -= m;
	}
}

/* Samples separated by spaces, each row on a new line, lines of at most
 * 70 characters.  The decimal form of every level is made once. */
template <bool Wide>
static void
write_plain(pnm_sink &k, const pnm_header &h, const unsigned char *raster,
    size_t stride)
{
	const sample maxval = h.maxval;
	const size_t n = (size_t)h.cols * (size_t)pnm_depth(h.format);
	uint64_t *text = static_cast<uint64_t *>(calloc(maxval + 1u, 8));
	unsigned char *len = static_cast<unsigned char *>(malloc(maxval + 1u));
	int rows = h.rows;
	if (text == nullptr || len == nullptr) {
		k.sys_errno = ENOMEM;
		rows = 0;
	}
	for (sample v = 0; v <= maxval && rows > 0; v++) {
		unsigned char digits[10];
		len[v] = (unsigned char)put_decimal(digits, v);
		memcpy(&text[v], digits, len[v]);
	}

	for (int r = 0; r < rows; r++) {
		const unsigned char *row = raster + (size_t)r * stride;
		size_t line = 0;
		for (size_t i = 0; i < n; i++) {
			/* A separator and eight bytes of digits. */
			unsigned char *p = room(k, 16);
			if (p == nullptr)
				goto out;
			sample v = Wide ? pnm_get16(row + 2 * i) : row[i];
			size_t d = len[v];
			if (line > 0) {
				bool wrap = line + 1 + d > plain_line;
				*p++ = wrap ? '\n' : ' ';
				line = wrap ? 0 : line + 1;
			}
			memcpy(p, &text[v], 8);
			line += d;
			k.len = (size_t)(p + d - k.buf);
		}
		unsigned char *p = room(k, 1);
		if (p == nullptr)
			break;
		*p = '\n';
		k.len++;
	}
out:
	free(text);
	free(len);
}

/* P1: a digit a pixel, 1 for black, lines of at most 70. */
static void
write_plain_bits(pnm_sink &k, const pnm_header &h,
    const unsigned char *raster, size_t stride)
{
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		const unsigned char *row = raster + r * stride;
		for (size_t c0 = 0; c0 < (size_t)h.cols; c0 += plain_line) {
			size_t n = std::min(plain_line, (size_t)h.cols - c0);
			unsigned char *p = room(k, n + 1);
			if (p == nullptr)
				return;
			for (size_t i = 0; i < n; i++) {
				size_t c = c0 + i;
				p[i] = (unsigned char)('0' +
				    (row[c >> 3] >> (7 - (c & 7)) & 1));
			}
			p[n] = '\n';
			k.len += n + 1;
		}
	}
}

/* Whole rows, made into the buffer by the filter a block at a time on
 * their way out: from the raster, or when it is null as `read` gives
 * them. */
static void
put_filtered(pnm_sink &k, const unsigned char *raster, size_t stride,
    int rows, pnm_row_filter filter, void *arg, pnm_row_reader read = nullptr,
    void *read_arg = nullptr)
{
	auto in = [&](int r, int n) {
		return raster != nullptr ? raster + (size_t)r * stride
					 : read((size_t)r, n, read_arg);
	};
	if (stride > sink_block) {
		/* A row larger than the buffer is made on its own. */
		unsigned char *row = static_cast<unsigned char *>(malloc(stride));
		if (row == nullptr) {
			k.sys_errno = ENOMEM;
			return;
		}
		for (int r = 0; r < rows && k.sys_errno == 0; r++) {
			filter(in(r, 1), row, 1, arg);
			put_bytes(k, row, stride);
		}
		free(row);
		return;
	}
	int per_block = (int)(sink_block / stride);
	for (int r = 0; r < rows; r += per_block) {
		int n = std::min(per_block, rows - r);
		unsigned char *o = room(k, (size_t)n * stride);
		if (o == nullptr)
			return;
		filter(in(r, n), o, n, arg);
		k.len += (size_t)n * stride;
	}
}

static pnm_error
written(const pnm_sink &k)
{
	pnm_error e;
	if (k.sys_errno != 0) {
		e.status = PNM_WRITE_ERROR;
		e.sys_errno = k.sys_errno;
	}
	return e;
}

pnm_error
pnm_write_rows(pnm_sink &k, const pnm_header &h, pnm_row_reader read,
    void *read_arg, pnm_row_filter filter, void *arg)
{
	put_header(k, h.format, h.cols, h.rows, h.maxval);
	size_t stride;
	if (h.cols > 0 && h.rows > 0 && pnm_row_bytes(h, &stride))
		put_filtered(k, nullptr, stride, h.rows, filter, arg, read,
		    read_arg);
	return written(k);
}

pnm_error
pnm_write_raster(pnm_sink &k, const pnm_header &h,
    const unsigned char *raster, pnm_row_filter filter, void *arg)
{
	put_header(k, h.format, h.cols, h.rows, h.maxval);
	size_t stride, bytes;
	/* Rows without pixels take no bytes and no lines: there may be two
	 * thousand million of them. */
	if (h.cols > 0 && h.rows > 0 && pnm_row_bytes(h, &stride) &&
	    pnm_raster_bytes(h, &bytes)) {
		bool wide = h.maxval > 255;
		switch (h.format) {
		case PBM_FORMAT:
			write_plain_bits(k, h, raster, stride);
			break;
		case PGM_FORMAT:
		case PPM_FORMAT:
			if (wide)
				write_plain<true>(k, h, raster, stride);
			else
				write_plain<false>(k, h, raster, stride);
			break;
		default:
			if (filter != nullptr)
				put_filtered(k, raster, stride, h.rows, filter,
				    arg);
			else
				put_bytes(k, raster, bytes);
			break;
		}
	}
	return written(k);
}

/* Records go through a raster of their own. */
template <typename T, void (*Narrow)(const pnm_header &, T *const *,
    unsigned char *)>
static pnm_error
write_records(pnm_sink &k, T *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	pnm_header h;
	h.format = format;
	h.cols = cols;
	h.rows = nrows;
	h.maxval = maxval;
	size_t bytes;
	pnm_error e;
	if (!pnm_raster_bytes(h, &bytes)) {
		e.status = PNM_TOO_LARGE;
		e.value = (uint64_t)cols;
		e.value2 = (uint64_t)nrows;
		return e;
	}
	unsigned char *raster = static_cast<unsigned char *>(
	    calloc(bytes ? bytes : 1, 1));
	if (raster == nullptr) {
		e.status = PNM_NO_MEMORY;
		e.value = bytes;
		return e;
	}
	if (bytes > 0)
		Narrow(h, rows, raster);
	e = pnm_write_raster(k, h, raster);
	free(raster);
	return e;
}

pnm_error
pnm_write_pixels(pnm_sink &k, pixel *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	return write_records<pixel, pnm_pixels_to_raster>(k, rows, cols,
	    nrows, maxval, format);
}

pnm_error
pnm_write_grays(pnm_sink &k, gray *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	return write_records<gray, pnm_grays_to_raster>(k, rows, cols, nrows,
	    maxval, format);
}
