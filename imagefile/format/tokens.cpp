/*
 * What separates the text of an anymap: whitespace and comments, between
 * the fields of a header and between the samples of a plain raster, by
 * one rule for both.
 */
#include "pnm.h"

int
pnm_peek(pnm_source &s)
{
	if (!pnm_source_fill(s, 1))
		return -1;
	return *s.pos;
}

bool
pnm_skip_comment(pnm_source &s)
{
	for (;;) {
		int c = pnm_peek(s);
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
		int c = pnm_peek(s);
		if (c < 0)
			return false;
		if (c == '#') {
			s.pos++;
			if (!pnm_skip_comment(s))
				return false;
		} else if (pnm_is_space(c)) {
			s.pos++;
		} else {
			return true;
		}
	}
}
