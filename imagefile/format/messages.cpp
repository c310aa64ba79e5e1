/*
 * What the core's errors say, one line each with the offending value, and
 * names made safe to show; and the error of a read or a write that
 * stopped.
 */
#include <cinttypes>
#include <cstdarg>
#include <cstring>

#include "pnm.h"

/* A byte as it should appear inside quotes in a message. */
static std::string
show_byte(int c)
{
	char b[8];
	if (c >= 0x20 && c < 0x7f)
		snprintf(b, sizeof b, "'%c'", c);
	else
		snprintf(b, sizeof b, "0x%02x", c & 0xff);
	return b;
}

static std::string
format(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

static std::string
format(const char *fmt, ...)
{
	char b[256];
	va_list ap;
	va_start(ap, fmt);
	vsnprintf(b, sizeof b, fmt, ap);
	va_end(ap);
	return b;
}

static const char pam_types_read[] =
    "GRAYSCALE, RGB or BLACKANDWHITE, with or without _ALPHA";

/* What each status means, before the details of the case are added. */
static const char *const messages[] = {
	"no error",
	"empty input: no image",
	"bad magic number",
	"no whitespace after the magic number",
	"header cut short",
	"sign in header",
	"not a decimal number",
	"image size out of range",
	"maxval out of range",
	"image too large",
	"image data cut short",
	"not a sample",
	"sample above maxval",
	"not a graymap",
	"out of memory",
	"read error",
	"write error",
	"the file changed while it was read",
	"the file was cut short while it was read",
	"cannot make a temporary file",
	"error writing the temporary file",
	"PAM header without a line",
	"PAM header with a line twice",
	"PAM header with an unknown line",
	"PAM header line with more than a number",
	"PAM tuple type not read",
	"PAM tuple type and header disagree",
};
static_assert(sizeof messages / sizeof messages[0] == PNM_PAM_MISMATCH + 1);

/* The message of an error at a pixel of the raster, which it names by
 * its row and column, counted from 1. */
static std::string
raster_message(const pnm_error &e, const char *what)
{
	const std::string at = format("row %" PRId64 ", column %" PRId64,
	    e.row + 1, e.col + 1);
	switch (e.status) {
	case PNM_RASTER_EOF:
		return format("%s: end of input at %s", what, at.c_str());
	case PNM_BAD_SAMPLE:
		return format("%s: %s at %s", what, show_byte(e.ch).c_str(),
		    at.c_str());
	case PNM_SAMPLE_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: a number of 20 or more digits at %s",
			    what, at.c_str());
		return format("%s: %" PRIu64 " at %s (maxval %" PRIu64 ")", what,
		    e.value, at.c_str(), e.value2);
	default:
		return what;
	}
}

/* The message of an error in a PAM header's lines. */
static std::string
pam_message(const pnm_error &e, const char *what)
{
	switch (e.status) {
	case PNM_PAM_NO_FIELD:
		return format("PAM header without a %s line", e.field);
	case PNM_PAM_TWICE:
		return format("PAM header with two %s lines", e.field);
	case PNM_PAM_UNKNOWN:
		return format("%s: %s", what, pnm_printable(e.word).c_str());
	case PNM_PAM_LINE:
		/* The ENDHDR line is the one without a number. */
		if (strcmp(e.field, "ENDHDR") == 0)
			return format("PAM header: the ENDHDR line has %s after "
				      "ENDHDR", show_byte(e.ch).c_str());
		return format("PAM header: the %s line has %s after its number",
		    e.field, show_byte(e.ch).c_str());
	case PNM_PAM_TUPLE:
		/* A TUPLTYPE line with nothing on it is not the lack of
		 * one, which depths 1 and 3 would make gray or colour. */
		if (e.word[0] == '\0' && e.value2 != 0)
			return format("PAM tuple type empty (depth %" PRIu64 ") "
				      "is not one equalize reads: %s",
			    e.value, pam_types_read);
		if (e.word[0] == '\0')
			return format("PAM image of depth %" PRIu64 " without a "
				      "tuple type is not one equalize reads: %s",
			    e.value, pam_types_read);
		return format("PAM tuple type %s (depth %" PRIu64 ") is not one "
			      "equalize reads: %s",
		    pnm_printable(e.word).c_str(), e.value, pam_types_read);
	case PNM_PAM_MISMATCH:
		return format("PAM tuple type %s takes %s %" PRIu64 ", not %" PRIu64,
		    pnm_printable(e.word).c_str(), e.field, e.value2, e.value);
	default:
		return what;
	}
}

std::string
pnm_strerror(const pnm_error &e)
{
	const char *what = messages[e.status];

	switch (e.status) {
	case PNM_BAD_MAGIC: {
		std::string bytes = show_byte((int)(e.value >> 8));
		if (e.value2 != 0) {
			bytes += ' ';
			bytes += show_byte((int)(e.value & 0xff));
		}
		return format("%s %s: not a PBM, PGM, PPM or PAM image", what,
		    bytes.c_str());
	}
	case PNM_HEADER_EOF:
		return format("%s: end of input where the %s should be", what,
		    e.field);
	case PNM_SIGN:
		return format("%s: the %s starts with %s", what, e.field,
		    show_byte(e.ch).c_str());
	case PNM_NOT_NUMBER:
		return format("%s: the %s has %s where a digit should be",
		    what, e.field, show_byte(e.ch).c_str());
	case PNM_DIM_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: the %s does not fit in 32 bits", what,
			    e.field);
		return format("%s: %s %" PRIu64 " is above 2147483647", what,
		    e.field, e.value);
	case PNM_MAXVAL_RANGE:
		if (e.value == UINT64_MAX)
			return format("%s: it does not fit in 32 bits (1..65535)",
			    what);
		return format("%s: %" PRIu64 " is not in 1..65535", what,
		    e.value);
	case PNM_TOO_LARGE:
		return format("%s: %" PRIu64 " by %" PRIu64
			      " pixels do not fit in memory",
		    what, e.value, e.value2);
	case PNM_RASTER_EOF:
	case PNM_BAD_SAMPLE:
	case PNM_SAMPLE_RANGE:
		return raster_message(e, what);
	case PNM_NOT_GRAYMAP:
		if (e.value == PAM_FORMAT)
			return format("%s: P7 is a PAM image", what);
		return format("%s: P%c is a pixmap", what,
		    (int)(e.value & 0xff));
	case PNM_PAM_NO_FIELD:
	case PNM_PAM_TWICE:
	case PNM_PAM_UNKNOWN:
	case PNM_PAM_LINE:
	case PNM_PAM_TUPLE:
	case PNM_PAM_MISMATCH:
		return pam_message(e, what);
	case PNM_NO_MEMORY:
		return format("%s: could not get %" PRIu64 " bytes", what,
		    e.value);
	case PNM_READ_ERROR:
	case PNM_WRITE_ERROR:
		return format("%s: %s", what, strerror(e.sys_errno));
	case PNM_SPOOL_MAKE:
	case PNM_SPOOL_WRITE:
		return format("%s in %s: %s", what,
		    pnm_printable(e.field).c_str(), strerror(e.sys_errno));
	default:
		return what;
	}
}

pnm_error
pnm_no_memory(uint64_t bytes)
{
	pnm_error e;
	e.status = PNM_NO_MEMORY;
	e.value = bytes;
	return e;
}

pnm_error
pnm_stopped(pnm_status status, uint64_t short_of, int sys_errno)
{
	pnm_error e;
	if (short_of != 0) {
		e = pnm_no_memory(short_of);
	} else if (sys_errno != 0) {
		e.status = status;
		e.sys_errno = sys_errno;
	}
	return e;
}

/* The length of the valid UTF-8 sequence at p (1 to 4), or 0. */
static size_t
utf8_length(const unsigned char *p)
{
	unsigned c = p[0];
	size_t n;
	unsigned lo = 0x80, hi = 0xbf; /* the range of the second byte */
	if (c >= 0xc2 && c <= 0xdf)
		n = 2;
	else if (c >= 0xe0 && c <= 0xef)
		n = 3;
	else if (c >= 0xf0 && c <= 0xf4)
		n = 4;
	else
		return 0;
	/* No overlong forms, no surrogates, nothing above U+10FFFF. */
	if (c == 0xe0)
		lo = 0xa0;
	else if (c == 0xed)
		hi = 0x9f;
	else if (c == 0xf0)
		lo = 0x90;
	else if (c == 0xf4)
		hi = 0x8f;
	if (p[1] < lo || p[1] > hi)
		return 0;
	for (size_t i = 2; i < n; i++)
		if (p[i] < 0x80 || p[i] > 0xbf)
			return 0;
	return n;
}

/*
 * A name safe to show on a terminal and on one line: control characters
 * (C0, DEL and the C1 range U+0080..U+009F, which terminals may take as
 * the start of a control sequence) and bytes that are no part of valid
 * UTF-8 are shown as '?'.  Valid UTF-8 stays readable.
 */
std::string
pnm_printable(const char *name)
{
	std::string q;
	const unsigned char *p = reinterpret_cast<const unsigned char *>(name);
	while (*p != '\0') {
		if (*p < 0x80) {
			q += *p < 0x20 || *p == 0x7f ? '?' : (char)*p;
			p++;
			continue;
		}
		size_t n = utf8_length(p);
		if (n == 0 || (n == 2 && p[0] == 0xc2 && p[1] <= 0x9f)) {
			q += '?';
			p += n > 0 ? n : 1;
			continue;
		}
		q.append(reinterpret_cast<const char *>(p), n);
		p += n;
	}
	return q;
}
