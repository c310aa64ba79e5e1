/*
 * The command line: the help text, the options read and checked against
 * each other, the number of threads, and the program
 * itself (the files the options name are checked in file_checks.cpp).
 */
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "arguments.h"
#include "command.h"
#include "cpu.h"
#include "pm.h"
#include "run.h"
#include "tile_options.h"

#ifndef EQUALIZE_VERSION
#define EQUALIZE_VERSION "unknown"
#endif

/* What --help adds to the usage line: each option, where the image comes
 * from and goes, and where to read more. */
static const char help[] =
    "Histogram-equalise a PBM, PGM or PPM image (plain or raw) or a PAM\n"
    "image, or every image of a stream of them.  PAM tuple types read:\n"
    "GRAYSCALE, RGB and BLACKANDWHITE, with or without _ALPHA; the opacity\n"
    "passes unchanged, and pixels with opacity 0 are not counted.\n"
    "\n"
    "  -gray          in a colour image, count and remap only the neutral pixels\n"
    "                 (red = green = blue); the others pass unchanged\n"
    "  -verbose       print the luminosity map and the pixel counts on\n"
    "                 standard error\n"
    "  -each          every image of the input in turn, each by its own map\n"
    "                 (by default only the first image is read)\n"
    "  -smooth N      every image, each by the map of the summed counts of\n"
    "                 the last N images (itself included), so that a video\n"
    "                 does not flicker; all must share one maxval\n"
    "  -stack         every image by one map, made from the summed counts of\n"
    "                 all of them (the input is read twice)\n"
    "  -clahe [CxR]   equalise each pixel by its neighbourhood: the image cut\n"
    "                 into C x R tiles (default 8x8), each with a map of its\n"
    "                 own, blended between the nearest tiles\n"
    "  -clip F        with -clahe, limit each tile's contrast gain to about F\n"
    "                 (default 3; 0: no limit)\n"
    "  -strength F    blend every map with the identity, from 0 (the image\n"
    "                 unchanged) to 1 (the full map, the default)\n"
    "  -rmap pgmfile  remap through the map in pgmfile instead of one\n"
    "                 computed from the image\n"
    "  -wmap pgmfile  write the map to pgmfile (\"-\": standard output, after\n"
    "                 the image)\n"
    "  -count         read and count, and write no image: only the report and\n"
    "                 the files asked for\n"
    "  -whist histfile\n"
    "                 write the counts to histfile (\"-\": standard output, with\n"
    "                 -count or -output): a record for each image, or one for\n"
    "                 the whole stream with -stack\n"
    "  -rhist histfile\n"
    "                 build the map from the summed counts of histfile's\n"
    "                 records (\"-\": standard input); with -smooth N, its\n"
    "                 last N - 1 records are the images before the first\n"

    "  -output pnmfile\n"
    "                 write the image to pnmfile, whole or not at all: it is\n"
    "                 replaced only once the run has succeeded (it may be\n"
    "                 the image file itself)\n"
    "  -help, -h      print this help and exit (also --help)\n"
    "  -version       print the version and exit (also --version)\n"
    "\n"
    "The image is read from pnmfile, or from standard input when it is not\n"
    "named or is \"-\"; the result goes to standard output (or the -output\n"
    "file), in the format and encoding the image came in.  Options come\n"
    "before the file name and may be shortened (-g, -v, -e, -sm, -st, -cla,\n"
    "-cli, -str, -c, -r, -w, -rh, -wh, -o); -help and -version are written\n"
    "in full.\n"
    "\n"
    "EQUALIZE_THREADS  how many threads count and remap (a whole number from\n"
    "                  1 up; by default one for each processor, at most 16)\n"
    "TMPDIR            where an image from a pipe, or a plain one, is kept\n"
    "                  beyond 32 MiB for the second pass (default /tmp)\n"
    "\n"
    "See equalize(1) for the map and histogram files, the report, the\n"
    "messages, and collections counted on many machines.\n"
    "PNG, JPEG and others go through a converter: see the README's pipelines.\n";

/*
 * Raw bytes written to a terminal can change its state (a control
 * sequence, a character set switched), and show nothing a user wants: a
 * raw image, or a map, which is always raw, is refused before anything is
 * written.  Text goes out as usual.
 */
static const char *
raw_to_terminal()
{
	/* Whether standard output is a terminal is asked once a run. */
	static const bool terminal = isatty(STDOUT_FILENO);
	return terminal ? "a raw image would be written to a terminal: "
			  "redirect standard output to a file or a pipe (or "
			  "use -output)"
			: nullptr;
}

/* How many threads work on blocks: EQUALIZE_THREADS, else every processor
 * the process may run on, at most max_workers. */
static workers
workers_wanted()
{
	/* Set to nothing is as good as not set, as with most variables. */
	const char *env = getenv("EQUALIZE_THREADS");
	if (env != nullptr && env[0] != '\0') {
		/* Past a few threads one writer sets the pace; a very large
		 * number is taken as the most that can help. */
		uint64_t n;
		if (!counting_number(env, 6, max_workers, &n))
			pm_error("EQUALIZE_THREADS must be a whole number from "
				 "1 up, not \"%s\"",
			    pnm_printable(env).c_str());
		return workers{n > max_workers ? max_workers : (int)n, true,
		    false};
	}
	cpu_set_t set;
	if (sched_getaffinity(0, sizeof set, &set) != 0)
		return workers{1, false, false};
	int n = CPU_COUNT(&set);
	return workers{n < 1 ? 1 : n > max_workers ? max_workers : n, false,
	    false};
}

/* The file name after an option that names one ("-rmap", "-wmap",
 * "-output" and the histograms') and is given once: `given` says whether
 * it was already, and `what` is what it names.  A mistake ends the run. */
static const char *
file_option(arguments &a, const char *option, bool given, const char *what,
    bool dash_ok)
{
	if (given)
		pm_error("already specified %s", what);
	const char *name = a.next();
	if (name == nullptr)
		pm_usage_because(equalize_usage, "%s needs a%s file name", option,
		    strcmp(option, "-output") == 0 ? "n image"
		    : strstr(option, "hist") != nullptr ? " histogram"
							: " map");
	if (!dash_ok && strcmp(name, "-") == 0)
		pm_usage_because(equalize_usage,
		    "%s needs a file name other than \"-\"", option);
	return name;
}

/* The number after "-smooth": a whole number of images from 1 up.  One
 * beyond any stream's length only means every image so far. */
static uint64_t
window_size(arguments &a)
{
	const char *s = a.next();
	uint64_t n;
	if (s == nullptr)
		pm_usage_because(equalize_usage, "-smooth needs a number of images");
	if (!counting_number(s, 18, UINT64_MAX, &n))
		pm_usage_because(equalize_usage, "-smooth needs a whole number of images "
					"from 1 up, not %s",
		    pm_quoted(s).c_str());
	return n;
}

/* What the options name besides what they set: the files written, which
 * are opened once every option is known. */
struct named {
	bool output = false;
	bool window = false; /* -smooth's */
	const char *map = nullptr;
	const char *hist = nullptr;
};

/* -help and -version, which end the run when they are asked for. */
static void
help_or_version(const char *arg)
{
	if (strcmp(arg, "--help") == 0 || strcmp(arg, "-help") == 0 ||
	    strcmp(arg, "-h") == 0)
		pm_help(equalize_usage, help);
	if (strcmp(arg, "--version") == 0 || strcmp(arg, "-version") == 0) {
		/* The vector set in use on a second line, so that a report
		 * of a fault or a benchmark says which form ran. */
		std::string v = std::string(EQUALIZE_VERSION) +
		    "\nvectors: " + vector_set_name(vectors());
		pm_version(v.c_str());
	}
}

/* The options that name a file; false when the option at hand is none of
 * them. */
static bool
file_options(arguments &a, options &opt, named &out)
{
	const char *arg = a.at();
	if (pm_keymatch(arg, "-rhist", 2)) {
		opt.hist_in = pm_openr(file_option(a, "-rhist",
		    opt.hist_in != nullptr, "an input histogram", true));
	} else if (pm_keymatch(arg, "-whist", 2)) {
		out.hist = file_option(a, "-whist", out.hist != nullptr,
		    "an output histogram", true);
	} else if (pm_keymatch(arg, "-rmap", 1)) {
		opt.map_in = pm_openr(file_option(a, "-rmap",
		    opt.map_in != nullptr, "an input map", false));
	} else if (pm_keymatch(arg, "-wmap", 1)) {
		out.map = file_option(a, "-wmap", out.map != nullptr,
		    "an output map", true);
	} else if (pm_keymatch(arg, "-output", 1)) {
		opt.image_out = pm_openreplace(file_option(a, "-output",
		    out.output, "an output image", true));
		out.output = true;
	} else {
		return false;
	}
	return true;
}

/* The option at hand, and the argument it takes (which is then at hand).
 * A lone "-" and "--" are handled by the caller. */
static void
scan_option(arguments &a, options &opt, named &out)
{
	const char *arg = a.at();
	help_or_version(arg);
	if (pm_keymatch(arg, "-gray", 1)) {
		opt.gray = true;
	} else if (pm_keymatch(arg, "-verbose", 1)) {
		opt.verbose = true;
	} else if (pm_keymatch(arg, "-each", 1)) {
		/* -smooth and -stack read every image too. */
		if (opt.mode == mode_single)
			opt.mode = mode_each;
	} else if (pm_keymatch(arg, "-smooth", 1) &&
	    pm_keymatch(arg, "-stack", 1)) {
		pm_usage_because(equalize_usage, "%s could be -smooth or -stack",
		    pm_quoted(arg).c_str());
	} else if (pm_keymatch(arg, "-smooth", 2)) {
		if (out.window)
			pm_error("already specified a window of images");
		out.window = true;
		/* With -stack too, it is refused once every option is read. */
		if (opt.mode != mode_stack)
			opt.mode = mode_smooth;
		opt.window = window_size(a);
	} else if (pm_keymatch(arg, "-stack", 2)) {
		opt.mode = mode_stack;
	} else if (pm_keymatch(arg, "-count", 1)) {
		opt.write_images = false;
	} else if (!file_options(a, opt, out)) {
		pm_usage_because(equalize_usage, "unknown option %s (see %s --help)",
		    pm_quoted(arg).c_str(), pm_progname());
	}
}

/* What counting and histogram files cannot go with. */
static void
check_counting(const options &opt, const named &out, bool image_stdin)
{
	if (opt.hist_in != nullptr && opt.map_in != nullptr)
		pm_usage_because(equalize_usage, "-rhist cannot go with -rmap: the map "
					"is built from the counts or read, not both");
	if (!opt.write_images && (out.output || opt.map_in != nullptr ||
			     opt.hist_in != nullptr))
		pm_usage_because(equalize_usage, "-count cannot go with %s: it writes no "
					"image",
		    out.output ? "-output" : opt.map_in ? "-rmap" : "-rhist");
	bool hist_stdout = out.hist != nullptr && strcmp(out.hist, "-") == 0;
	if (hist_stdout && out.map != nullptr && strcmp(out.map, "-") == 0)
		pm_usage_because(equalize_usage, "-whist - cannot go with -wmap -: one "
					"of them can have standard output");
	/* Text records between a stream's images would make it no stream
	 * of images; an -output of "-" or /dev/stdout is standard output
	 * too. */
	if (hist_stdout && opt.write_images && opt.image_out == stdout)
		pm_usage_because(equalize_usage, "-whist - would put the counts into the "
					"image on standard output: use -count, "
					"or write the image with -output");
	if (opt.hist_in == stdin && image_stdin)
		pm_usage_because(equalize_usage, "-rhist - cannot go with an image from "
					"standard input: name the image file");
}

/* Options that do not go together, and arguments left over after the
 * image file. */
static void
check_combination(const options &opt, const arguments &a, bool ended)
{
	/* After "--" every argument is a file name; otherwise one that looks
	 * like an option was most likely meant as one, in the wrong place. */
	if (a.argc - a.i > 1) {
		const char *extra = a.argv[a.i + 1];
		if (!ended && extra[0] == '-' && extra[1] != '\0')
			pm_usage_because(equalize_usage,
			    "%s after the image file: options come first",
			    pm_quoted(extra).c_str());
		pm_usage_because(equalize_usage,
		    "a second image file %s: one image a run (see the README "
		    "for batches)", pm_quoted(extra).c_str());
	}
	/* A map given is the map every image goes through: there is nothing
	 * to sum counts for. */
	if (opt.map_in != nullptr && opt.summing())
		pm_usage_because(equalize_usage, "-rmap cannot go with %s: the map is "
					"given, so there is none to build",
		    opt.mode_name());
	if (opt.mode == mode_stack && opt.window > 1)
		pm_usage_because(equalize_usage, "-stack cannot go with -smooth: one map "
					"for all images, or one for each");
}

/* A map or histogram file to be written.  With -output the image is
 * written whole or not at all, and so are they: a run that fails at the
 * third image of a stream leaves every file as it was. */
static FILE *
open_written(const options &opt, const char *name)
{
	if (name == nullptr)
		return nullptr;
	return pm_replacing(opt.image_out) && strcmp(name, "-") != 0
	    ? pm_openreplace(name, true)
	    : pm_openw(name);
}

/* A lone "-" is a file name, standard input, and ends the options, as
 * does "--".  The argument after "-rmap", "-wmap" or "-output" is always a
 * file name, so "--help" and "--version" are answered only where an
 * option may stand.  An argument that does not fit is named before the
 * usage line. */
options
scan_arguments(int argc, char **argv)
{
	options opt;
	opt.raw_refused = raw_to_terminal();
	bool ended = false;
	tile_given tiles;
	named out;
	arguments a{argc, argv, 1};
	for (; a.i < argc && a.at()[0] == '-' && a.at()[1] != '\0'; a.i++) {
		if (strcmp(a.at(), "--") == 0) {
			ended = true;
			a.i++;
			break;
		}
		if (!tile_option(a, opt, tiles))
			scan_option(a, opt, out);
	}
	check_combination(opt, a, ended);
	check_tile_options(opt, tiles, out.map != nullptr, out.hist != nullptr);
	check_counting(opt, out, a.i == argc || strcmp(a.at(), "-") == 0);
	opt.map_out = open_written(opt, out.map);
	opt.hist_out = open_written(opt, out.hist);
	if (argc - a.i == 1)
		opt.image_in = pm_openr(a.at());
	return opt;
}

int
equalize_main(int argc, char **argv)
{
	pnm_init(&argc, argv);
	options opt = scan_arguments(argc, argv);
	workers threads = workers_wanted();
	check_files(opt);
	equalize_run(opt, threads);
	pm_close(opt.image_in);
	if (opt.hist_in != nullptr && opt.hist_in != stdin)
		pm_close(opt.hist_in);

	/* A map or histogram replaced with the image goes with it, at the
	 * end, once everything else has succeeded. */
	FILE *const written[] = {opt.map_out, opt.hist_out, stdout,
		opt.image_out != stdout ? opt.image_out : nullptr};
	pm_closew_together(written, 4);
	return 0;
}
