/*
 * Anymap headers: the magic number, width, height and (but for bitmaps)
 * maxval, separated by whitespace and comments, then one whitespace byte.
 */
#include "pnm.h"

int
pnm_format_type(int format)
{
	switch (format) {
	case PBM_FORMAT:
	case RPBM_FORMAT:
		return PBM_FORMAT;
	case PGM_FORMAT:
	case RPGM_FORMAT:
		return PGM_FORMAT;
	case PPM_FORMAT:
	case RPPM_FORMAT:
		return PPM_FORMAT;
	default:
		return 0;
	}
}

/* The next byte, or -1 at the end of the input. */
static int
peek(pnm_source &s)
{
	if (!pnm_source_fill(s, 1))
		return -1;
	return *s.pos;
}

static pnm_error
fail(pnm_source &s, pnm_status status, const char *field, int ch = 0)
{
	/* A read error hides whatever else went wrong. */
	pnm_error e = pnm_source_failure(s);
	if (e)
		return e;
	e.status = status;
	e.field = field;
	e.ch = ch;
	return e;
}

/* Skips a comment from "#" up to and including the line end (LF or CR). */
static bool
skip_comment(pnm_source &s)
{
	for (;;) {
		int c = peek(s);
		if (c < 0)
			return false;
		s.pos++;
		if (c == '\n' || c == '\r')
			return true;
	}
}

bool
pnm_skip_separators(pnm_source &s)
{
	for (;;) {
		int c = peek(s);
		if (c < 0)
			return false;
		if (c == '#') {
			s.pos++;
			if (!skip_comment(s))
				return false;
		} else if (pnm_is_space(c)) {
			s.pos++;
		} else {
			return true;
		}
	}
}

/* Reads one unsigned decimal header field, saturating at UINT64_MAX;
 * `next` names what should follow it. */
static pnm_error
read_field(pnm_source &s, const char *field, const char *next, uint64_t *out)
{
	if (!pnm_skip_separators(s))
		return fail(s, PNM_HEADER_EOF, field);
	int c = peek(s);
	if (c == '+' || c == '-')
		return fail(s, PNM_SIGN, field, c);
	if (c < '0' || c > '9')
		return fail(s, PNM_NOT_NUMBER, field, c);

	uint64_t v = 0;
	while ((c = peek(s)) >= '0' && c <= '9') {
		s.pos++;
		if (v != UINT64_MAX &&
		    (__builtin_mul_overflow(v, 10u, &v) ||
			__builtin_add_overflow(v, (uint64_t)(c - '0'), &v)))
			v = UINT64_MAX;
	}
	/* A field ends at whitespace or a comment; the byte is left for the
	 * caller, since after the last field it belongs to the raster. */
	if (c < 0)
		return fail(s, PNM_HEADER_EOF, next);
	if (!pnm_is_space(c) && c != '#')
		return fail(s, PNM_NOT_NUMBER, field, c);
	*out = v;
	return pnm_error();
}

static pnm_error
read_dimension(pnm_source &s, const char *field, const char *next, int *out)
{
	uint64_t v;
	pnm_error e = read_field(s, field, next, &v);
	if (e)
		return e;
	if (v > 2147483647u) {
		e.status = PNM_DIM_RANGE;
		e.field = field;
		e.value = v;
		return e;
	}
	*out = (int)v;
	return e;
}

pnm_error
pnm_decode_header(pnm_source &s, pnm_header &h)
{
	pnm_error e;

	if (!pnm_source_fill(s, 2)) {
		if ((e = pnm_source_failure(s)))
			return e;
		e.status = s.pos == s.end ? PNM_EMPTY : PNM_BAD_MAGIC;
		e.value = s.pos == s.end ? 0 : (uint64_t)s.pos[0] << 8;
		return e;
	}
	int m0 = s.pos[0], m1 = s.pos[1];
	if (m0 != 'P' || m1 < '1' || m1 > '6') {
		e.status = PNM_BAD_MAGIC;
		e.value = (uint64_t)m0 << 8 | (uint64_t)m1;
		e.value2 = 1;
		return e;
	}
	s.pos += 2;
	h.format = 'P' * 256 + m1;

	int c = peek(s);
	if (c < 0)
		return fail(s, PNM_HEADER_EOF, "width");
	if (!pnm_is_space(c) && c != '#')
		return fail(s, PNM_NO_SEPARATOR, "", c);

	bool bitmap = pnm_format_type(h.format) == PBM_FORMAT;
	if ((e = read_dimension(s, "width", "height", &h.cols)))
		return e;
	if ((e = read_dimension(s, "height", bitmap ? "raster" : "maxval",
		 &h.rows)))
		return e;

	if (bitmap) {
		h.maxval = 1;
	} else {
		uint64_t v;
		if ((e = read_field(s, "maxval", "raster", &v)))
			return e;
		if (v == 0 || v > PNM_OVERALLMAXVAL) {
			e.status = PNM_MAXVAL_RANGE;
			e.value = v;
			return e;
		}
		h.maxval = (sample)v;
	}

	/* Exactly one whitespace byte ends the header; after a comment it is
	 * the comment's line end. */
	c = *s.pos++;
	if (c == '#' && !skip_comment(s))
		return fail(s, PNM_HEADER_EOF, "raster");
	pnm_layout(h);
	return e;
}
