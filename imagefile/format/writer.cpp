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
	/* Once for the file that every image of a stream goes to. */
	static FILE *enlarged;
	if (f != enlarged) {
		pnm_enlarge_pipe(f);
		enlarged = f;
	}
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
			k.short_of = sink_block;
			return nullptr;
		}
		k.cap = sink_block;
	}
	if ((k.cap - k.len < n || k.len >= k.block) && !flush(k))
		return nullptr;
	return k.buf + k.len;
}

static pnm_error
written(const pnm_sink &k)
{
	return pnm_stopped(PNM_WRITE_ERROR, k.short_of, k.sys_errno);
}

pnm_error
pnm_sink_finish(pnm_sink &k)
{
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
	return written(k);
}

/* The header; a PAM image's names its tuple type if the image read did. */
static void
put_header(pnm_sink &k, const pnm_header &h)
{
	const size_t most = 160;
	unsigned char *p = room(k, most);
	if (p == nullptr)
		return;
	char *o = reinterpret_cast<char *>(p);
	int n;
	if (h.format == PAM_FORMAT)
		n = snprintf(o, most, "P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\n"
		    "MAXVAL %u\n%s%s%sENDHDR\n", h.cols, h.rows, h.depth,
		    h.maxval, h.tuple_named ? "TUPLTYPE " : "",
		    h.tuple_named ? pnm_tuple_type(h) : "",
		    h.tuple_named ? "\n" : "");
	else if (pnm_format_type(h.format) == PBM_FORMAT)
		n = snprintf(o, most, "P%c\n%d %d\n", h.format & 0xff, h.cols,
		    h.rows);
	else
		n = snprintf(o, most, "P%c\n%d %d\n%u\n", h.format & 0xff,
		    h.cols, h.rows, h.maxval);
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

/* n bytes as they are.  A large span goes to the stream directly, without
 * a copy. */
static void
put_bytes(pnm_sink &k, const unsigned char *p, size_t n)
{
	if (n >= sink_block / 4 && k.file != nullptr && flush(k)) {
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


pnm_error
pnm_encode_header(pnm_sink &k, const pnm_header &h)
{
	put_header(k, h);
	return written(k);
}

void
pnm_sink_put(pnm_sink &k, const unsigned char *p, size_t n)
{
	put_bytes(k, p, n);
}

pnm_error
pnm_text_new(pnm_text &t, const pnm_header &h)
{
	t = pnm_text();
	if (h.format != PGM_FORMAT && h.format != PPM_FORMAT)
		return pnm_error();
	t.digits = static_cast<uint64_t *>(calloc(h.maxval + 1u, 8));
	t.len = static_cast<unsigned char *>(malloc(h.maxval + 1u));
	if (t.digits == nullptr || t.len == nullptr) {
		pnm_text_free(t);
		return pnm_no_memory(((uint64_t)h.maxval + 1) * 9);
	}
	for (sample v = 0; v <= h.maxval; v++) {
		unsigned char digits[10];
		t.len[v] = (unsigned char)put_decimal(digits, v);
		memcpy(&t.digits[v], digits, t.len[v]);
	}
	return pnm_error();
}

void
pnm_text_free(pnm_text &t)
{
	free(t.digits);
	free(t.len);
	t = pnm_text();
}

/* Samples separated by spaces, each row on a new line, lines of at most
 * 70 characters; into `p`, which has room.  Returns the end. */
template <bool Wide>
static unsigned char *
encode_plain(const pnm_header &h, const pnm_text &t,
    const unsigned char *rows, size_t nrows, size_t stride, unsigned char *p)
{
	const size_t n = (size_t)h.cols * (size_t)pnm_depth(h.format);
	for (size_t r = 0; r < nrows; r++) {
		const unsigned char *row = rows + r * stride;
		size_t line = 0;
		for (size_t i = 0; i < n; i++) {
			sample v = pnm_sample_at<Wide>(row, i);
			size_t d = t.len[v];
			if (line > 0) {
				bool wrap = line + 1 + d > plain_line;
				*p++ = wrap ? '\n' : ' ';
				line = wrap ? 0 : line + 1;
			}
			/* Eight bytes of digits, of which d count: the
			 * room left always takes them (see pnm_text_row_bytes()). */
			memcpy(p, &t.digits[v], 8);
			p += d;
			line += d;
		}
		*p++ = '\n';
	}
	return p;
}

/* P1: a digit a pixel, 1 for black, lines of at most 70. */
static unsigned char *
encode_plain_bits(const pnm_header &h, const unsigned char *rows,
    size_t nrows, size_t stride, unsigned char *p)
{
	for (size_t r = 0; r < nrows; r++) {
		const unsigned char *row = rows + r * stride;
		for (size_t c0 = 0; c0 < (size_t)h.cols; c0 += plain_line) {
			size_t n = std::min(plain_line, (size_t)h.cols - c0);
			for (size_t i = 0; i < n; i++) {
				size_t c = c0 + i;
				p[i] = (unsigned char)('0' +
				    (row[c >> 3] >> (7 - (c & 7)) & 1));
			}
			p[n] = '\n';
			p += n + 1;
		}
	}
	return p;
}

/* The most text a row of a plain encoding can take, with eight bytes to
 * spare for the last sample's copy of digits. */
bool
pnm_text_row_bytes(const pnm_header &h, size_t *out)
{
	size_t cols = (size_t)h.cols, n, digits;
	if (h.format == PBM_FORMAT)
		return pnm_mul_size(cols, 2, &n) && !__builtin_add_overflow(n,
		    9, out);
	digits = h.maxval > 9999 ? 5 : h.maxval > 999 ? 4 : h.maxval > 99 ? 3
	    : h.maxval > 9 ? 2 : 1;
	return pnm_mul_size(cols * (size_t)pnm_depth(h.format), digits + 1,
	    &n) && !__builtin_add_overflow(n, 9, out);
}

pnm_error
pnm_encode_rows(const pnm_header &h, const pnm_text &t,
    const unsigned char *rows, size_t nrows, std::string &out)
{
	pnm_error e = pnm_no_memory(UINT64_MAX);
	size_t stride, per_row, bound;
	if (!pnm_row_bytes(h, &stride) || !pnm_text_row_bytes(h, &per_row) ||
	    !pnm_mul_size(per_row, nrows, &bound))
		return e;
	e.value = bound;
	try {
		out.resize(bound);
	} catch (const std::bad_alloc &) {
		return e;
	}
	unsigned char *p = reinterpret_cast<unsigned char *>(out.data());
	unsigned char *end;
	if (h.format == PBM_FORMAT)
		end = encode_plain_bits(h, rows, nrows, stride, p);
	else if (pnm_wide(h.maxval))
		end = encode_plain<true>(h, t, rows, nrows, stride, p);
	else
		end = encode_plain<false>(h, t, rows, nrows, stride, p);
	out.resize((size_t)(end - p));
	return pnm_error();
}

pnm_error
pnm_encode_raster(pnm_sink &k, const pnm_header &h,
    const unsigned char *raster)
{
	put_header(k, h);
	size_t stride, bytes, per_row = 0;
	/* Rows without pixels take no bytes and no lines: there may be two
	 * thousand million of them. */
	if (h.cols <= 0 || h.rows <= 0 || !pnm_row_bytes(h, &stride) ||
	    !pnm_raster_bytes(h, &bytes))
		return written(k);
	if (!pnm_is_plain(h.format)) {
		put_bytes(k, raster, bytes);
		return written(k);
	}

	/* Plain: made as text a block of rows at a time. */
	pnm_text t;
	std::string text;
	if (!pnm_text_row_bytes(h, &per_row) || pnm_text_new(t, h)) {
		k.sys_errno = ENOMEM;
		k.short_of = per_row != 0 ? per_row : sink_block;
		return written(k);
	}
	size_t per = std::max<size_t>(1, sink_block / per_row);
	for (size_t r = 0; r < (size_t)h.rows && k.sys_errno == 0; r += per) {
		size_t n = std::min(per, (size_t)h.rows - r);
		pnm_error short_of = pnm_encode_rows(h, t,
		    raster + r * stride, n, text);
		if (short_of) {
			k.sys_errno = ENOMEM;
			k.short_of = short_of.value;
			break;
		}
		put_bytes(k, reinterpret_cast<const unsigned char *>(
		    text.data()), text.size());
	}
	pnm_text_free(t);
	return written(k);
}
