/* What the tests of the program as a whole share: its usage line, and
 * small images to run it on. */
#ifndef TESTS_PROGRAM_H
#define TESTS_PROGRAM_H

#include <string>

#include "images.h"
#include "run.h"
#include "sanitizers.h"

/* The usage line, as every report of a command line that does not fit
 * ends. */
inline const std::string usage_line =
    "usage: equalize [-gray] [-verbose] [-each | -smooth N | -stack] "
    "[-clahe [CxR] [-clip F]] [-strength F] [-count] "
    "[-rmap pgmfile | -rhist histfile] [-wmap pgmfile] [-whist histfile] "
    "[-output pnmfile] [pnmfile]\n";

/* A command line that does not fit gets a line naming what did not fit,
 * then the usage line. */
inline std::string
because(const std::string &reason)
{
	return "equalize: " + reason + "\n" + usage_line;
}

/* A small graymap, plain and raw. */
inline const std::string plain_gray = "P2 4 1 7 0 1 2 3\n";
inline const std::string raw_gray =
    "P5\n4 1\n255\n" + std::string("\x10\x20\x30\x40", 4);

/* The image the program makes of `image` on its standard input. */
inline std::string
equalized(const std::string &image)
{
	return run_equalize({}, image, scratch_dir()).out;
}

#endif
