/*
 * Raster decoding.  The decoders turn the input into pixel records (or
 * grays) a chunk at a time, growing the destination only as data arrives,
 * and refuse any sample above maxval: what leaves this file is safe to use
 * as a table index.
 */
#include <algorithm>

#include "pnm.h"

/* Pixels decoded between two extensions of the destination. */
static const size_t chunk = 1u << 16;

/* Where the pixels go: records (0, 0, v) and (r, g, b), or plain grays. */
template <bool Gray>
struct dest {
	typedef typename std::conditional<Gray, gray, pixel>::type type;

	static void put(unsigned char *base, size_t i, sample v)
	{
		if constexpr (Gray)
			reinterpret_cast<gray *>(base)[i] = v;
		else
			reinterpret_cast<pixel *>(base)[i] = pixel{0, 0, v};
	}
	static void put3(unsigned char *base, size_t i, sample r, sample g,
	    sample b)
	{
		if constexpr (!Gray)
			reinterpret_cast<pixel *>(base)[i] = pixel{r, g, b};
	}
};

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
	pnm_error e = at(PNM_RASTER_EOF, h, index);
	if (s.sys_errno != 0) {
		e.status = PNM_READ_ERROR;
		e.sys_errno = s.sys_errno;
	}
	return e;
}

static pnm_error
too_high(const pnm_header &h, uint64_t index, uint64_t v)
{
	pnm_error e = at(PNM_SAMPLE_RANGE, h, index);
	e.value = v;
	e.value2 = h.maxval;
	return e;
}

static pnm_error
no_memory(size_t bytes)
{
	pnm_error e;
	e.status = PNM_NO_MEMORY;
	e.value = bytes;
	return e;
}

static inline sample
read_sample(const unsigned char *p, bool wide)
{
	return wide ? (sample)(p[0] << 8 | p[1]) : p[0];
}

/* P5 and P6: one or two bytes a sample, most significant first. */
template <bool Gray, int Depth, bool Wide>
static pnm_error
decode_raw(pnm_source &s, const pnm_header &h, pnm_store &st,
    uint64_t total)
{
	typedef dest<Gray> D;
	const size_t ssize = Wide ? 2 : 1;
	const size_t psize = Depth * ssize;

	for (uint64_t done = 0; done < total;) {
		if (!pnm_source_fill(s, psize))
			return ended(s, h, done);
		size_t n = (size_t)(s.end - s.pos) / psize;
		n = (size_t)std::min<uint64_t>({n, total - done, chunk});
		unsigned char *out = pnm_store_extend(st,
		    n * sizeof(typename D::type));
		if (out == nullptr)
			return no_memory(st.limit);

		const unsigned char *p = s.pos;
		if constexpr (Depth == 3 || Gray) {
			/* Samples in the order they come: a plain loop that
			 * compilers turn into vector code. */
			sample *o = reinterpret_cast<sample *>(out);
			for (size_t i = 0; i < n * Depth; i++)
				o[i] = read_sample(p + i * ssize, Wide);
		} else {
			size_t i = pnm_spread_grays(p,
			    reinterpret_cast<pixel *>(out), n, Wide);
			for (; i < n; i++)
				D::put(out, i, read_sample(p + i * ssize, Wide));
		}
		p += n * psize;
		/* Only a maxval below the largest the sample size holds can be
		 * exceeded. */
		sample top = 0;
		if (h.maxval < (Wide ? 65535u : 255u))
			for (size_t i = 0; i < n * Depth; i++)
				top = std::max(top, read_sample(s.pos + i * ssize,
				    Wide));
		if (top > h.maxval) {
			/* Rare: look again for the first culprit. */
			for (size_t i = 0; i < n * Depth; i++) {
				sample v = read_sample(s.pos + i * ssize, Wide);
				if (v > h.maxval)
					return too_high(h, done + i / Depth, v);
			}
		}
		s.pos = p;
		done += n;
	}
	return pnm_error();
}

/* P4: eight pixels a byte, 1 for black, rows padded to whole bytes. */
template <bool Gray>
static pnm_error
decode_raw_bits(pnm_source &s, const pnm_header &h, pnm_store &st)
{
	typedef dest<Gray> D;
	const size_t cols = (size_t)h.cols;

	for (size_t row = 0; row < (size_t)h.rows; row++) {
		for (size_t col = 0; col < cols;) {
			if (!pnm_source_fill(s, 1))
				return ended(s, h, row * cols + col);
			size_t bytes = std::min({(size_t)(s.end - s.pos),
			    (cols - col + 7) / 8, chunk / 8});
			size_t n = std::min(bytes * 8, cols - col);
			unsigned char *out = pnm_store_extend(st,
			    n * sizeof(typename D::type));
			if (out == nullptr)
				return no_memory(st.limit);
			for (size_t i = 0; i < n; i++) {
				int bit = s.pos[i >> 3] >> (7 - (i & 7)) & 1;
				D::put(out, i, bit ? 0 : 1);
			}
			s.pos += bytes;
			col += n;
		}
	}
	return pnm_error();
}

static const struct space_table {
	bool is[256] = {};
	constexpr space_table()
	{
		for (int c : {' ', '\t', '\n', '\v', '\f', '\r'})
			is[c] = true;
	}
} spaces;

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

	/* Skips whitespace and comments; returns the byte after them. */
	int skip()
	{
		for (;;) {
			int c = peek();
			if (c < 0 || (!spaces.is[c] && c != '#'))
				return c;
			p++;
			if (c == '#') {
				while ((c = peek()) >= 0 && c != '\n' &&
				    c != '\r')
					p++;
			}
		}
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
			while (q < stop && spaces.is[*q])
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

template <bool Gray, int Depth>
static pnm_error
decode_plain(pnm_source &s, const pnm_header &h, pnm_store &st,
    uint64_t total)
{
	typedef dest<Gray> D;
	plain_reader in(s);
	pnm_error e;

	for (uint64_t done = 0; done < total && !e;) {
		size_t n = in.ahead(total - done, Depth);
		unsigned char *out = pnm_store_extend(st,
		    n * sizeof(typename D::type));
		if (out == nullptr)
			return no_memory(st.limit);

		for (size_t i = 0; i < n; i++) {
			uint64_t v[3] = {0, 0, 0};
			for (int k = 0; k < Depth; k++) {
				int c = in.number(&v[k]);
				if (c != plain_reader::got_number) {
					in.done();
					if (c < 0)
						return ended(s, h, done + i);
					e = at(PNM_BAD_SAMPLE, h, done + i);
					e.ch = c;
					return e;
				}
				if (v[k] > h.maxval) {
					in.done();
					return too_high(h, done + i, v[k]);
				}
			}
			if constexpr (Depth == 1)
				D::put(out, i, (sample)v[0]);
			else
				D::put3(out, i, (sample)v[0], (sample)v[1],
				    (sample)v[2]);
		}
		done += n;
	}
	in.done();
	return e;
}

/* P1: one digit a pixel, 1 for black, separators optional. */
template <bool Gray>
static pnm_error
decode_plain_bits(pnm_source &s, const pnm_header &h, pnm_store &st,
    uint64_t total)
{
	typedef dest<Gray> D;
	plain_reader in(s);

	for (uint64_t done = 0; done < total;) {
		size_t n = in.ahead(total - done, 1);
		unsigned char *out = pnm_store_extend(st,
		    n * sizeof(typename D::type));
		if (out == nullptr)
			return no_memory(st.limit);
		for (size_t i = 0; i < n; i++) {
			int c = in.skip();
			if (c != '0' && c != '1') {
				in.done();
				if (c < 0)
					return ended(s, h, done + i);
				pnm_error e = at(PNM_BAD_SAMPLE, h, done + i);
				e.ch = c;
				return e;
			}
			in.p++;
			D::put(out, i, c == '1' ? 0 : 1);
		}
		done += n;
	}
	in.done();
	return pnm_error();
}

template <bool Gray>
static pnm_error
decode(pnm_source &s, const pnm_header &h, pnm_store &st, uint64_t total)
{
	bool wide = h.maxval > 255;

	switch (h.format) {
	case PBM_FORMAT:
		return decode_plain_bits<Gray>(s, h, st, total);
	case PGM_FORMAT:
		return decode_plain<Gray, 1>(s, h, st, total);
	case PPM_FORMAT:
		return decode_plain<Gray, 3>(s, h, st, total);
	case RPBM_FORMAT:
		return decode_raw_bits<Gray>(s, h, st);
	case RPGM_FORMAT:
		return wide ? decode_raw<Gray, 1, true>(s, h, st, total)
			    : decode_raw<Gray, 1, false>(s, h, st, total);
	default:
		return wide ? decode_raw<Gray, 3, true>(s, h, st, total)
			    : decode_raw<Gray, 3, false>(s, h, st, total);
	}
}

pnm_error
pnm_read_raster(pnm_source &s, const pnm_header &h, bool as_gray,
    pnm_store &st)
{
	pnm_error e;

	if (as_gray && pnm_format_type(h.format) == PPM_FORMAT) {
		e.status = PNM_NOT_GRAYMAP;
		e.value = (uint64_t)h.format;
		return e;
	}

	/* The claim is checked here, but memory is only taken as the input
	 * delivers the data. */
	uint64_t total = (uint64_t)h.cols * (uint64_t)h.rows;
	size_t bytes;
	if (!pm_mul_size(total, as_gray ? sizeof(gray) : sizeof(pixel),
		&bytes) ||
	    bytes > (size_t)PTRDIFF_MAX) {
		e.status = PNM_TOO_LARGE;
		e.value = (uint64_t)h.cols;
		e.value2 = (uint64_t)h.rows;
		return e;
	}
	st.limit = bytes;
	if (total == 0)
		return e;
	return as_gray ? decode<true>(s, h, st, total)
		       : decode<false>(s, h, st, total);
}
