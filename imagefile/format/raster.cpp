/*
 * Raster decoding.  The input becomes the raster of pnm.h a chunk at a
 * time, the destination growing only as data arrives, and every sample
 * above maxval is refused: what leaves this file is safe to use as a
 * table index.  Raw rasters are read straight into place.  A raster is
 * decoded whole into memory that grows as it comes (pnm_decode_raster), or
 * some rows at a time into a block of the caller's (pnm_decode_rows), by
 * the same code and with the same errors.
 */
#include <algorithm>
#include <cstring>

#include "pnm.h"

/* Bytes (raw) or pixels (plain) decoded between two extensions of the
 * destination. */
static const size_t chunk = 1u << 20;

static pnm_error
at(pnm_status status, const pnm_header &h, uint64_t index)
{
	pnm_error e;
	e.status = status;
	e.row = h.cols > 0 ? (int64_t)(index / (uint64_t)h.cols) : 0;
	e.col = h.cols > 0 ? (int64_t)(index % (uint64_t)h.cols) : 0;
	return e;
}

/* The input ended (or failed) at pixel `index`. */
static pnm_error
ended(const pnm_source &s, const pnm_header &h, uint64_t index)
{
	pnm_error e = pnm_source_failure(s);
	return e ? e : at(PNM_RASTER_EOF, h, index);
}

static pnm_error
too_high(const pnm_header &h, uint64_t index, uint64_t v)
{
	pnm_error e = at(PNM_SAMPLE_RANGE, h, index);
	e.value = v;
	e.value2 = h.maxval;
	return e;
}

/* The largest of n samples: a plain loop that compilers vectorise. */
template <typename T>
static T
largest(const T *v, size_t n)
{
	T top = 0;
	for (size_t i = 0; i < n; i++)
		top = v[i] > top ? v[i] : top;
	return top;
}

static sample
largest_word(const unsigned char *p, size_t n)
{
	sample top = 0;
	for (size_t i = 0; i < n; i++) {
		sample w = pnm_get16(p + 2 * i);
		top = w > top ? w : top;
	}
	return top;
}

pnm_error
pnm_raster_ended(const pnm_header &h, uint64_t have)
{
	if (h.packed)
		return at(PNM_RASTER_EOF, h, have / h.stride * (uint64_t)h.cols +
		    have % h.stride * 8);
	return at(PNM_RASTER_EOF, h, have / (h.stride / (size_t)h.cols));
}

pnm_error
pnm_check_raw(const pnm_header &h, const unsigned char *p, size_t len,
    uint64_t from)
{
	if (h.packed)
		return pnm_error();
	const uint64_t psize = h.stride / (size_t)h.cols;
	if (pnm_wide(h.maxval)) {
		size_t n = len / 2;
		if (h.maxval < 65535 && largest_word(p, n) > h.maxval) {
			/* Rare: look again for the first culprit. */
			size_t i = 0;
			while (pnm_get16(p + 2 * i) <= h.maxval)
				i++;
			return too_high(h, (from + 2 * i) / psize,
			    pnm_get16(p + 2 * i));
		}
	} else if (h.maxval < 255 && largest(p, len) > h.maxval) {
		size_t i = 0;
		while (p[i] <= h.maxval)
			i++;
		return too_high(h, (from + i) / psize, p[i]);
	}
	return pnm_error();
}

/*
 * `len` bytes of a raw raster, `from` bytes into it, read into `out`.  The
 * first fault in the input is the one reported: a sample above maxval in
 * what came before the input stopped short comes before its end.
 */
static pnm_error
read_raw(pnm_source &s, const pnm_header &h, unsigned char *out, size_t len,
    uint64_t from)
{
	size_t got = pnm_source_read(s, out, len);
	pnm_error e = pnm_check_raw(h, out, got, from);
	if (!e && got < len) {
		e = pnm_source_failure(s);
		if (!e)
			e = pnm_raster_ended(h, from + got);
	}
	return e;
}

/*
 * P4, P5 and P6: the file's bytes are the raster's, but for the padding
 * bits of bitmap rows, which are cleared so that the raster holds nothing
 * but pixels.
 */
static pnm_error
decode_raw(pnm_source &s, const pnm_header &h, pnm_store &st, size_t total)
{
	for (size_t done = 0; done < total;) {
		/* Whole samples, so that each chunk can be checked alone. */
		size_t n = std::min(total - done, chunk);
		unsigned char *out = pnm_store_extend(st, n);
		if (out == nullptr)
			return pnm_no_memory(st.limit);
		pnm_error e = read_raw(s, h, out, n, done);
		if (e)
			return e;
		done += n;
	}

	pnm_clear_padding(h, st.data, (size_t)h.rows);
	return pnm_error();
}

/*
 * A reader of plain tokens.  It works on local copies of the source's
 * pointers and goes back to the source only when they run out.
 */
struct plain_reader {
	pnm_source &s;
	const unsigned char *p, *e;

	explicit plain_reader(pnm_source &src)
	    : s(src), p(src.pos), e(src.end) {}

	/* The next byte, or -1 at the end of the input.  A refill moves the
	 * bytes even when it finds no more, so the pointers are taken afresh
	 * either way. */
	int peek()
	{
		if (p == e) {
			s.pos = p;
			bool more = pnm_source_fill(s, 1);
			p = s.pos;
			e = s.end;
			if (!more)
				return -1;
		}
		return *p;
	}

	/* Skips whitespace and comments; returns the byte after them.  A
	 * separator that is not a comment, well inside the buffer, is the
	 * common case. */
	int skip()
	{
		while (p < e && pnm_is_space(*p))
			p++;
		if (p < e && *p != '#')
			return *p;
		s.pos = p;
		bool more = pnm_skip_separators(s);
		p = s.pos;
		e = s.end;
		return more ? *p : -1;
	}

	static const int got_number = 256;

	/* A decimal sample: got_number, or else the byte that is not one
	 * (-1 at the end of the input). */
	int number(uint64_t *out)
	{
		/* The common case, well inside the buffer: a few separators and
		 * a short number.  Anything else takes the careful way. */
		const unsigned char *q = p;
		if (e - q >= 32) {
			const unsigned char *stop = e - 16;
			while (q < stop && pnm_is_space(*q))
				q++;
			unsigned d = (unsigned)*q - '0';
			if (q < stop && d <= 9) {
				uint64_t v = d;
				const unsigned char *end = q + 8;
				while (++q < end && (d = (unsigned)*q - '0') <= 9)
					v = v * 10 + d;
				if (q < end) {
					p = q;
					*out = v;
					return got_number;
				}
			}
		}
		return number_slow(out);
	}

	int number_slow(uint64_t *out)
	{
		int c = skip();
		if (c < '0' || c > '9')
			return c;
		uint64_t v = 0;
		do {
			p++;
			/* Saturate: any huge number is above maxval. */
			v = v >= UINT64_MAX / 10 - 1 ? UINT64_MAX
						     : v * 10 + (uint64_t)(c - '0');
		} while ((c = peek()) >= '0' && c <= '9');
		*out = v;
		return got_number;
	}

	/* How many of the `left` pixels to make room for next: no more than
	 * the bytes at hand could hold, since every sample takes a byte. */
	size_t ahead(uint64_t left, int depth)
	{
		peek();
		size_t bytes = (size_t)(e - p) / (size_t)depth;
		return (size_t)std::min<uint64_t>({left, chunk,
		    bytes > 0 ? bytes : 1});
	}

	void done() { s.pos = p; }
};

/* Where decoded samples go: bytes, or 16-bit words. */
template <bool Wide>
static inline void
put_sample(unsigned char *out, size_t i, sample v)
{
	if constexpr (Wide)
		pnm_put16(out + 2 * i, v);
	else
		out[i] = (unsigned char)v;
}

/* P2 and P3: the samples of n pixels from pixel `first` on, in decimal,
 * separated by whitespace and comments. */
template <int Depth, bool Wide>
static pnm_error
plain_samples(plain_reader &in, const pnm_header &h, unsigned char *out,
    uint64_t first, size_t n)
{
	for (size_t i = 0; i < n * Depth; i++) {
		uint64_t v;
		int c = in.number(&v);
		if (c != plain_reader::got_number) {
			if (c < 0)
				return ended(in.s, h, first + i / Depth);
			pnm_error e = at(PNM_BAD_SAMPLE, h, first + i / Depth);
			e.ch = c;
			return e;
		}
		if (v > h.maxval)
			return too_high(h, first + i / Depth, v);
		put_sample<Wide>(out, i, (sample)v);
	}
	return pnm_error();
}

/* P1: n pixels of a row from pixel `first` on, one digit each, 1 for
 * black, separators optional; into bits, the first in out's top bit. */
static pnm_error
plain_bits(plain_reader &in, const pnm_header &h, unsigned char *out,
    uint64_t first, size_t n)
{
	memset(out, 0, (n + 7) / 8);
	for (size_t i = 0; i < n; i++) {
		int c = in.skip();
		if (c != '0' && c != '1') {
			if (c < 0)
				return ended(in.s, h, first + i);
			pnm_error e = at(PNM_BAD_SAMPLE, h, first + i);
			e.ch = c;
			return e;
		}
		in.p++;
		if (c == '1')
			out[i >> 3] |= (unsigned char)(0x80 >> (i & 7));
	}
	return pnm_error();
}

template <int Depth, bool Wide>
static pnm_error
decode_plain(pnm_source &s, const pnm_header &h, pnm_store &st,
    uint64_t total)
{
	const size_t psize = Depth * (Wide ? 2 : 1);
	plain_reader in(s);
	pnm_error e;

	for (uint64_t done = 0; !e && done < total;) {
		size_t n = in.ahead(total - done, Depth);
		unsigned char *out = pnm_store_extend(st, n * psize);
		if (out == nullptr)
			return pnm_no_memory(st.limit);
		e = plain_samples<Depth, Wide>(in, h, out, done, n);
		done += n;
	}
	in.done();
	return e;
}

static pnm_error
decode_plain_bits(pnm_source &s, const pnm_header &h, pnm_store &st)
{
	const size_t cols = (size_t)h.cols;
	plain_reader in(s);
	pnm_error e;

	for (size_t row = 0; !e && row < (size_t)h.rows; row++) {
		for (size_t col = 0; !e && col < cols;) {
			/* A row may be long: its bytes come a chunk at a time. */
			size_t n = std::min(cols - col, chunk * 8);
			unsigned char *out = pnm_store_extend(st, (n + 7) / 8);
			if (out == nullptr)
				return pnm_no_memory(st.limit);
			e = plain_bits(in, h, out, row * cols + col, n);
			col += n;
		}
	}
	in.done();
	return e;
}

pnm_error
pnm_decode_rows(pnm_source &s, const pnm_header &h, uint64_t row,
    size_t nrows, unsigned char *out)
{
	if (!pnm_is_plain(h.format))
		return read_raw(s, h, out, nrows * h.stride, row * h.stride);

	const uint64_t cols = (uint64_t)h.cols, first = row * cols;
	const size_t n = nrows * (size_t)cols;
	const bool wide = pnm_wide(h.maxval);
	plain_reader in(s);
	pnm_error e;
	switch (h.format) {
	case PBM_FORMAT:
		for (size_t r = 0; !e && r < nrows; r++)
			e = plain_bits(in, h, out + r * h.stride, first + r * cols,
			    (size_t)cols);
		break;
	case PGM_FORMAT:
		e = wide ? plain_samples<1, true>(in, h, out, first, n)
			 : plain_samples<1, false>(in, h, out, first, n);
		break;
	default:
		e = wide ? plain_samples<3, true>(in, h, out, first, n)
			 : plain_samples<3, false>(in, h, out, first, n);
		break;
	}
	in.done();
	return e;
}

pnm_error
pnm_decode_raster(pnm_source &s, const pnm_header &h, bool gray_only,
    pnm_store &st)
{
	pnm_error e;

	if (gray_only && (h.type == PPM_FORMAT || h.format == PAM_FORMAT)) {
		e.status = PNM_NOT_GRAYMAP;
		e.value = (uint64_t)h.format;
		return e;
	}

	/* The claim is checked here, but memory is only taken as the input
	 * delivers the data. */
	size_t bytes;
	if (!pnm_raster_bytes(h, &bytes))
		return pnm_too_large(h);
	st.limit = bytes;
	if (bytes == 0)
		return e;

	uint64_t total = (uint64_t)h.cols * (uint64_t)h.rows;
	bool wide = pnm_wide(h.maxval);
	switch (h.format) {
	case PBM_FORMAT:
		return decode_plain_bits(s, h, st);
	case PGM_FORMAT:
		return wide ? decode_plain<1, true>(s, h, st, total)
			    : decode_plain<1, false>(s, h, st, total);
	case PPM_FORMAT:
		return wide ? decode_plain<3, true>(s, h, st, total)
			    : decode_plain<3, false>(s, h, st, total);
	default:
		return decode_raw(s, h, st, bytes);
	}
}
