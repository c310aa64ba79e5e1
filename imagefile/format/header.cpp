/*
 * Anymap headers: the magic number, width, height and (but for bitmaps)
 * maxval, separated by whitespace and comments, then one whitespace byte.
 * A PAM header (P7) is made of lines instead, a keyword and its value
 * each, up to the line ENDHDR.
 */
#include <cstring>

#include "pnm.h"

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

/* The digits of an unsigned decimal number, saturating at UINT64_MAX;
 * `field` names it.  The byte after them is left unread. */
static pnm_error
read_digits(pnm_source &s, const char *field, uint64_t *out)
{
	int c = pnm_peek(s);
	if (c < 0)
		return fail(s, PNM_HEADER_EOF, field);
	if (c == '+' || c == '-')
		return fail(s, PNM_SIGN, field, c);
	if (c < '0' || c > '9')
		return fail(s, PNM_NOT_NUMBER, field, c);

	uint64_t v = 0;
	while ((c = pnm_peek(s)) >= '0' && c <= '9') {
		s.pos++;
		if (v != UINT64_MAX &&
		    (__builtin_mul_overflow(v, 10u, &v) ||
			__builtin_add_overflow(v, (uint64_t)(c - '0'), &v)))
			v = UINT64_MAX;
	}
	*out = v;
	return pnm_error();
}

/* Reads one header field after whitespace and comments; `next` names
 * what should follow it. */
static pnm_error
read_field(pnm_source &s, const char *field, const char *next, uint64_t *out)
{
	if (!pnm_skip_separators(s))
		return fail(s, PNM_HEADER_EOF, field);
	uint64_t v = 0;
	pnm_error e = read_digits(s, field, &v);
	if (e)
		return e;
	/* A field ends at whitespace or a comment; the byte is left for the
	 * caller, since after the last field it belongs to the raster. */
	int c = pnm_peek(s);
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

/* Space within a line: whitespace but the line feed. */
static bool
is_blank(int c)
{
	return c != '\n' && pnm_is_space(c);
}

static void
skip_blanks(pnm_source &s)
{
	int c;
	while ((c = pnm_peek(s)) >= 0 && is_blank(c))
		s.pos++;
}

/* Keeps what fits of a word for a message, marking a cut with "...". */
static void
keep_word(char (&word)[sizeof pnm_error().word], size_t &len, int c)
{
	const size_t room = sizeof word - 1;
	/* A NUL byte would end the word where it stands, so that "ENDHDR"
	 * followed by NUL and anything at all would pass for ENDHDR; it is
	 * kept as the '?' that a message shows a control byte as. */
	if (c == '\0')
		c = '?';
	if (len < room - 3) {
		word[len++] = (char)c;
		word[len] = '\0';
	} else if (len == room - 3) {
		memcpy(word + len, "...", 4);
		len = room;
	}
}

/* The end of a header line, after blanks; `field` names the line. */
static pnm_error
line_end(pnm_source &s, const char *field, const char *next)
{
	skip_blanks(s);
	int c = pnm_peek(s);
	if (c < 0)
		return fail(s, PNM_HEADER_EOF, next);
	if (c != '\n') {
		pnm_error e = fail(s, PNM_PAM_LINE, field, c);
		return e;
	}
	s.pos++;
	return pnm_error();
}

/* A PAM header line's number, the rest of the line being blank. */
static pnm_error
pam_number(pnm_source &s, const char *field, uint64_t *out)
{
	skip_blanks(s);
	pnm_error e = read_digits(s, field, out);
	return e ? e : line_end(s, field, "ENDHDR line");
}

/* The tuple types read, and what each is equalised as. */
static const struct {
	const char *name;
	int type;
	bool alpha;
} pam_tuples[] = {
	{"GRAYSCALE", PGM_FORMAT, false},
	{"RGB", PPM_FORMAT, false},
	{"BLACKANDWHITE", PBM_FORMAT, false},
	{"GRAYSCALE_ALPHA", PGM_FORMAT, true},
	{"RGB_ALPHA", PPM_FORMAT, true},
	{"BLACKANDWHITE_ALPHA", PBM_FORMAT, true},
};

const char *
pnm_tuple_type(const pnm_header &h)
{
	for (const auto &t : pam_tuples)
		if (t.type == h.type && t.alpha == h.alpha)
			return t.name;
	return "";
}

/* What the lines of a PAM header have said so far: the numbers of its
 * WIDTH, HEIGHT, DEPTH and MAXVAL lines, in that order, and its tuple
 * type. */
struct pam_lines {
	uint64_t value[4] = {};
	bool seen[4] = {};
	char tuple[sizeof pnm_error().word] = {};
	size_t tuple_len = 0;
};

static const char *const pam_fields[] = {"WIDTH", "HEIGHT", "DEPTH",
    "MAXVAL"};
static const char *const pam_names[] = {"width", "height", "depth",
    "maxval"};

/* The keyword that starts the next line, after blank lines, the blanks
 * that start a line, and comments. */
static pnm_error
pam_keyword(pnm_source &s, char (&word)[sizeof pnm_error().word])
{
	if (!pnm_skip_separators(s))
		return fail(s, PNM_HEADER_EOF, "ENDHDR line");
	size_t len = 0;
	int c;
	while ((c = pnm_peek(s)) >= 0 && !pnm_is_space(c)) {
		keep_word(word, len, c);
		s.pos++;
	}
	return pnm_error();
}

/* A TUPLTYPE line's value: the rest of the line, less the blanks that
 * start and end it, joined by a space to what lines before gave. */
static void
pam_tuple_line(pnm_source &s, pam_lines &p)
{
	skip_blanks(s);
	if (p.tuple_len > 0)
		keep_word(p.tuple, p.tuple_len, ' ');
	size_t blanks = 0;
	int c;
	while ((c = pnm_peek(s)) >= 0 && c != '\n') {
		if (is_blank(c)) {
			blanks++;
		} else {
			for (; blanks > 0; blanks--)
				keep_word(p.tuple, p.tuple_len, ' ');
			keep_word(p.tuple, p.tuple_len, c);
		}
		s.pos++;
	}
}

/* The line of `word`, which must be WIDTH, HEIGHT, DEPTH or MAXVAL, and
 * not one given before: its number, in range. */
static pnm_error
pam_field_line(pnm_source &s, const char *word, pam_lines &p)
{
	pnm_error e;
	int f = 0;
	while (f < 4 && strcmp(word, pam_fields[f]) != 0)
		f++;
	if (f == 4) {
		e.status = PNM_PAM_UNKNOWN;
		memcpy(e.word, word, sizeof e.word);
		return e;
	}
	if (p.seen[f]) {
		e.status = PNM_PAM_TWICE;
		e.field = pam_fields[f];
		return e;
	}
	p.seen[f] = true;
	if ((e = pam_number(s, pam_names[f], &p.value[f])))
		return e;
	if (f < 2 && p.value[f] > 2147483647u) {
		e.status = PNM_DIM_RANGE;
		e.field = pam_names[f];
		e.value = p.value[f];
	} else if (f == 3 && (p.value[f] == 0 ||
	    p.value[f] > PNM_OVERALLMAXVAL)) {
		e.status = PNM_MAXVAL_RANGE;
		e.value = p.value[f];
	}
	return e;
}

/* The lines up to ENDHDR and the line feed that ends it, in any order;
 * then each of the four numbers must have been given. */
static pnm_error
pam_read_lines(pnm_source &s, pnm_header &h, pam_lines &p)
{
	pnm_error e;
	for (;;) {
		char word[sizeof pnm_error().word] = {};
		if ((e = pam_keyword(s, word)))
			return e;
		if (strcmp(word, "ENDHDR") == 0) {
			if ((e = line_end(s, "ENDHDR", "raster")))
				return e;
			break;
		}
		if (strcmp(word, "TUPLTYPE") == 0) {
			pam_tuple_line(s, p);
			h.tuple_named = true;
		} else if ((e = pam_field_line(s, word, p))) {
			return e;
		}
	}
	for (int f = 0; f < 4; f++) {
		if (!p.seen[f]) {
			e.status = PNM_PAM_NO_FIELD;
			e.field = pam_fields[f];
			return e;
		}
	}
	return e;
}

/* The image's type from its tuple type (without one, depth 1 is gray and
 * 3 colour), which must be one equalize reads, at its depth and maxval;
 * the layout follows. */
static pnm_error
pam_choose_type(const pam_lines &p, uint64_t depth, pnm_header &h)
{
	pnm_error e;
	const char *name = p.tuple;
	if (!h.tuple_named && (depth == 1 || depth == 3))
		name = depth == 1 ? "GRAYSCALE" : "RGB";
	for (const auto &t : pam_tuples) {
		if (strcmp(name, t.name) != 0)
			continue;
		h.type = t.type;
		h.alpha = t.alpha;
		pnm_layout(h);
		if (depth != (uint64_t)h.depth) {
			e.status = PNM_PAM_MISMATCH;
			e.field = "depth";
			e.value = depth;
			e.value2 = (uint64_t)h.depth;
		} else if (t.type == PBM_FORMAT && h.maxval != 1) {
			e.status = PNM_PAM_MISMATCH;
			e.field = "maxval";
			e.value = h.maxval;
			e.value2 = 1;
		}
		if (e)
			memcpy(e.word, p.tuple, sizeof p.tuple);
		return e;
	}
	e.status = PNM_PAM_TUPLE;
	memcpy(e.word, p.tuple, sizeof p.tuple);
	e.value = depth;
	e.value2 = h.tuple_named;
	return e;
}

/*
 * The lines of a PAM header after its magic number: WIDTH, HEIGHT, DEPTH
 * and MAXVAL once each, TUPLTYPE as often as wanted (the values joined by
 * a space), comments and blank lines, in any order, up to ENDHDR and the
 * line feed that ends it.  The tuple type must be one equalize reads, at
 * its depth.
 */
static pnm_error
decode_pam_header(pnm_source &s, pnm_header &h)
{
	pam_lines p;
	pnm_error e = pam_read_lines(s, h, p);
	if (e)
		return e;
	h.cols = (int)p.value[0];
	h.rows = (int)p.value[1];
	h.maxval = (sample)p.value[3];
	return pam_choose_type(p, p.value[2], h);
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
	if (m0 != 'P' || m1 < '1' || m1 > '7') {
		e.status = PNM_BAD_MAGIC;
		e.value = (uint64_t)m0 << 8 | (uint64_t)m1;
		e.value2 = 1;
		return e;
	}
	s.pos += 2;
	h.format = 'P' * 256 + m1;

	int c = pnm_peek(s);
	if (c < 0)
		return fail(s, PNM_HEADER_EOF,
		    h.format == PAM_FORMAT ? "WIDTH line" : "width");
	if (!pnm_is_space(c) && c != '#')
		return fail(s, PNM_NO_SEPARATOR, "", c);

	if (h.format == PAM_FORMAT)
		return decode_pam_header(s, h);

	bool bitmap = pnm_format_type(h.format) == PBM_FORMAT;
	if ((e = read_dimension(s, "width", "height", &h.cols)))
		return e;
	if ((e = read_dimension(s, "height", bitmap ? "raster" : "maxval",
		 &h.rows)))
		return e;

	if (bitmap) {
		h.maxval = 1;
	} else {
		uint64_t v = 0;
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
	if (c == '#' && !pnm_skip_comment(s))
		return fail(s, PNM_HEADER_EOF, "raster");
	pnm_layout(h);
	return e;
}
