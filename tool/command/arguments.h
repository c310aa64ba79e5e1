/*
 * The command line as it is scanned, shared by the command's files: the
 * arguments and the one at hand, and the one rule for the whole numbers
 * it takes.
 */
#ifndef TOOL_ARGUMENTS_H
#define TOOL_ARGUMENTS_H

#include <cstdint>
#include <cstdlib>
#include <cstring>

/* The usage line, said with every mistake on the command line. */
extern const char equalize_usage[];

struct arguments {
	int argc;
	char **argv;
	int i; /* the argument at hand */

	const char *at() const { return argv[i]; }
	/* The next argument, made the one at hand; null when there is none
	 * (and then i is argc). */
	const char *
	next()
	{
		return ++i < argc ? argv[i] : nullptr;
	}
};

static inline bool
is_digit(char c)
{
	return c >= '0' && c <= '9';
}

/*
 * A whole number from 1 up, in digits only (no sign, space or leading
 * zero), with `most` for one of more than `digits` digits: a count so
 * large only means as many as there can be.  False when it is none.
 */
static inline bool
counting_number(const char *s, size_t digits, uint64_t most, uint64_t *n)
{
	if (s[0] < '1' || s[0] > '9')
		return false;
	for (const char *p = s; *p != '\0'; p++)
		if (!is_digit(*p))
			return false;
	*n = strlen(s) > digits ? most : strtoull(s, nullptr, 10);
	return true;
}

#endif
