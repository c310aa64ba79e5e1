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

/*
 * The images to write, as rows of pixels: a pixel record's samples, or a
 * gray as a one-sample pixel.  value() is what a bitmap or graymap writes.
 */
struct pixel_rows {
	pixel *const *rows;
	static const int depth = 3;
	sample value(int r, size_t c, int k) const
	{
		const pixel &p = rows[r][c];
		return k == 0 ? p.r : k == 1 ? p.g : p.b;
	}
	sample value(int r, size_t c) const { return rows[r][c].b; }
	const sample *samples(int r, size_t c) const
	{
		return reinterpret_cast<const sample *>(rows[r] + c);
	}
};

struct gray_rows {
	gray *const *rows;
	static const int depth = 1;
	sample value(int r, size_t c, int) const { return rows[r][c]; }
	sample value(int r, size_t c) const { return rows[r][c]; }
	const sample *samples(int r, size_t c) const { return rows[r] + c; }
};

template <typename Rows>
static void
write_raw(pnm_sink &k, const Rows &src, int cols, int rows, sample maxval,
    int depth)
{
	const size_t ssize = maxval > 255 ? 2 : 1;
	const size_t psize = (size_t)depth * ssize;
	const size_t span = sink_block / psize;

	for (int r = 0; r < rows; r++) {
		for (size_t c0 = 0; c0 < (size_t)cols; c0 += span) {
			size_t n = std::min(span, (size_t)cols - c0);
			unsigned char *p = room(k, n * psize);
			if (p == nullptr)
				return;
			if (depth == Rows::depth) {
				/* Samples in the order they are stored: plain
				 * loops that compilers turn into vector code. */
				const sample *v = src.samples(r, c0);
				if (ssize == 2) {
					for (size_t i = 0; i < n * depth; i++) {
						p[2 * i] = (unsigned char)(v[i] >> 8);
						p[2 * i + 1] = (unsigned char)v[i];
					}
				} else {
					for (size_t i = 0; i < n * depth; i++)
						p[i] = (unsigned char)v[i];
				}
			} else {
				/* A graymap's records: the last sample of
				 * each, in blocks where the processor allows. */
				const int d = Rows::depth;
				const sample *v = src.samples(r, c0);
				size_t i = 0;
				if (d == 3)
					i = pnm_third_samples(v, p, n, ssize);
				v += d - 1;
				if (ssize == 2) {
					for (; i < n; i++) {
						p[2 * i] = (unsigned char)(v[d * i] >> 8);
						p[2 * i + 1] = (unsigned char)v[d * i];
					}
				} else {
					for (; i < n; i++)
						p[i] = (unsigned char)v[d * i];
				}
			}
			k.len += n * psize;
		}
	}
}

template <typename Rows>
static void
write_raw_bits(pnm_sink &k, const Rows &src, int cols, int rows)
{
	const size_t span = sink_block * 8;

	for (int r = 0; r < rows; r++) {
		for (size_t c0 = 0; c0 < (size_t)cols; c0 += span) {
			size_t n = std::min(span, (size_t)cols - c0);
			size_t bytes = (n + 7) / 8;
			unsigned char *p = room(k, bytes);
			if (p == nullptr)
				return;
			memset(p, 0, bytes);
			for (size_t i = 0; i < n; i++)
				if (src.value(r, c0 + i) == 0)
					p[i >> 3] |= (unsigned char)(0x80 >> (i & 7));
			k.len += bytes;
		}
	}
}

/* Samples separated by spaces, each row on a new line, lines of at most
 * 70 characters.  The decimal form of every level is made once. */
template <typename Rows>
static void
write_plain(pnm_sink &k, const Rows &src, int cols, int rows, int depth,
    sample maxval)
{
	uint64_t *text = static_cast<uint64_t *>(calloc(maxval + 1u, 8));
	unsigned char *len = static_cast<unsigned char *>(malloc(maxval + 1u));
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
		size_t line = 0;
		for (size_t c = 0; c < (size_t)cols; c++) {
			for (int s = 0; s < depth; s++) {
				/* A separator and eight bytes of digits. */
				unsigned char *p = room(k, 16);
				if (p == nullptr)
					goto out;
				sample v = depth == 1 ? src.value(r, c)
						      : src.value(r, c, s);
				size_t n = len[v];
				if (line > 0) {
					bool wrap = line + 1 + n > plain_line;
					*p++ = wrap ? '\n' : ' ';
					line = wrap ? 0 : line + 1;
				}
				memcpy(p, &text[v], 8);
				line += n;
				k.len = (size_t)(p + n - k.buf);
			}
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

template <typename Rows>
static void
write_plain_bits(pnm_sink &k, const Rows &src, int cols, int rows)
{
	for (int r = 0; r < rows; r++) {
		for (size_t c0 = 0; c0 < (size_t)cols; c0 += plain_line) {
			size_t n = std::min(plain_line, (size_t)cols - c0);
			unsigned char *p = room(k, n + 1);
			if (p == nullptr)
				return;
			for (size_t i = 0; i < n; i++)
				p[i] = src.value(r, c0 + i) == 0 ? '1' : '0';
			p[n] = '\n';
			k.len += n + 1;
		}
	}
}

template <typename Rows>
static pnm_error
write_image(pnm_sink &k, const Rows &src, int cols, int rows, sample maxval,
    int format)
{
	put_header(k, format, cols, rows, maxval);
	int depth = pnm_format_type(format) == PPM_FORMAT ? Rows::depth : 1;
	/* Rows without pixels take no bytes and no lines: there may be two
	 * thousand million of them. */
	if (cols > 0 && rows > 0) {
		switch (format) {
		case PBM_FORMAT:
			write_plain_bits(k, src, cols, rows);
			break;
		case RPBM_FORMAT:
			write_raw_bits(k, src, cols, rows);
			break;
		case PGM_FORMAT:
		case PPM_FORMAT:
			write_plain(k, src, cols, rows, depth, maxval);
			break;
		default:
			write_raw(k, src, cols, rows, maxval, depth);
			break;
		}
	}
	pnm_error e;
	if (k.sys_errno != 0) {
		e.status = PNM_WRITE_ERROR;
		e.sys_errno = k.sys_errno;
	}
	return e;
}

pnm_error
pnm_write_pixels(pnm_sink &k, pixel *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	return write_image(k, pixel_rows{rows}, cols, nrows, maxval, format);
}

pnm_error
pnm_write_grays(pnm_sink &k, gray *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	return write_image(k, gray_rows{rows}, cols, nrows, maxval, format);
}
