/*
 * The options of local contrast, read and checked: a mistake is said in
 * one line with the usage line, and ends the run with status 1.
 */
#include <cstdlib>
#include <cstring>

#include "clahe.h"
#include "pm.h"
#include "tile_options.h"

static const char *const usage = equalize_usage;

/* A whole number of tiles from 1 up, to the end of the text or to an
 * 'x'; 0 when it is none. */
static uint32_t
tile_count(const char **p)
{
	uint64_t n = 0;
	const char *s = *p;
	for (; is_digit(*s); s++)
		if ((n = n * 10 + (uint64_t)(*s - '0')) > clahe_most_tiles)
			return 0;
	if (s == *p)
		return 0;
	*p = s;
	return (uint32_t)n;
}

/*
 * The grid after -clahe, when the next argument begins with a digit (a
 * file whose name does can be given as ./NAME); otherwise 8 x 8.
 */
static void
clahe_grid_option(arguments &a, options &opt)
{
	opt.clahe_cols = opt.clahe_rows = 8;
	if (a.i + 1 == a.argc || !is_digit(a.argv[a.i + 1][0]))
		return;
	const char *arg = a.next(), *p = arg;
	uint32_t cols = tile_count(&p), rows = 0;
	if (cols != 0 && *p == 'x') {
		p++;
		rows = tile_count(&p);
	}
	if (cols == 0 || rows == 0 || *p != '\0')
		pm_usage_because(usage, "-clahe needs tiles across and down, "
					"each a whole number from 1 to %d, as "
					"in 8x8, not %s",
		    (int)clahe_most_tiles, pm_quoted(arg).c_str());
	opt.clahe_cols = cols;
	opt.clahe_rows = rows;
}

/* A decimal number from 0 up, digits with at most one point: no sign,
 * exponent or name (such as "inf") to be misread. */
static bool
decimal(const char *s, double *out)
{
	int digits = 0, points = 0;
	for (const char *p = s; *p != '\0'; p++) {
		if (is_digit(*p))
			digits++;
		else if (*p == '.' && points++ == 0)
			continue;
		else
			return false;
	}
	if (digits == 0)
		return false;
	*out = strtod(s, nullptr);
	return true;
}

/*
 * -clip's ceiling.  A tile's counts fall in at most 256 bins, so no bin
 * holds more than 256 times their mean, and a limit of 256 already cuts
 * off nothing: the ceiling takes nothing away.  It keeps clip * counted
 * well within a double, so that the limit's cut to a whole number is
 * defined.
 */
static const double clip_most = 1e9;

/* The number after -clip or -strength, from 0 to `most`. */
static double
number_option(arguments &a, const char *option, double most)
{
	const char *s = a.next();
	if (s == nullptr)
		pm_usage_because(usage, "%s needs a number", option);
	double v;
	if (!decimal(s, &v) || v > most) {
		if (most > 1)
			pm_usage_because(usage, "%s needs a number from 0 to "
						"%.0f (0: no limit), as in 3 "
						"or 2.5, not %s",
			    option, most, pm_quoted(s).c_str());
		pm_usage_because(usage, "%s needs a number from 0 to 1, as "
					"in 0.5, not %s",
		    option, pm_quoted(s).c_str());
	}
	return v;
}

/* An option that takes a value is given once, as -rmap is: a second
 * would leave the reader to guess which counts. */
static void
once(bool *given, const char *what)
{
	if (*given)
		pm_error("already specified %s", what);
	*given = true;
}

bool
tile_option(arguments &a, options &opt, tile_given &given)
{
	/* Three letters at least: -c and -s begin other options too. */
	const char *arg = a.at();
	if (pm_keymatch(arg, "-clahe", 3)) {
		once(&given.clahe, "a grid of tiles");
		clahe_grid_option(a, opt);
	} else if (pm_keymatch(arg, "-clip", 3)) {
		once(&given.clip, "a clip limit");
		opt.clip = number_option(a, "-clip", clip_most);
	} else if (pm_keymatch(arg, "-strength", 3)) {
		once(&given.strength, "a strength");
		opt.strength = number_option(a, "-strength", 1);
	} else {
		return false;
	}
	return true;
}

void
check_tile_options(const options &opt, const tile_given &given,
    bool map_out, bool hist_out)
{
	if (given.clip && opt.clahe_cols == 0)
		pm_usage_because(usage, "-clip goes with -clahe: it limits the "
					"contrast of the tiles' maps");
	if (opt.clahe_cols == 0)
		return;
	if (opt.map_in != nullptr)
		pm_usage_because(usage, "-rmap cannot go with -clahe: each tile "
					"has a map of its own, built from its "
					"pixels");
	if (map_out)
		pm_usage_because(usage, "-wmap cannot go with -clahe: each tile "
					"has a map of its own, and no one map "
					"file holds them");
	/* The counts are the tiles', which no histogram record holds. */
	const char *counting = opt.hist_in != nullptr ? "-rhist"
	    : hist_out				   ? "-whist"
	    : !opt.write_images			   ? "-count"
						   : nullptr;
	if (counting != nullptr)
		pm_usage_because(usage, "%s cannot go with -clahe: the counts "
					"are each tile's, and no histogram "
					"record holds them",
		    counting);
}
