/*
 * The command line and the run: read the image, count it, build the map,
 * remap, write.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "cpu.h"
#include "equalize.h"

#ifndef EQUALIZE_VERSION
#define EQUALIZE_VERSION "unknown"
#endif

static const char usage[] =
    "[-gray] [-verbose] [-rmap pgmfile] [-wmap pgmfile] [-output pnmfile] "
    "[pnmfile]";

/* What --help adds to the usage line: each option, where the image comes
 * from and goes, and where to read more. */
static const char help[] =
    "Histogram-equalise one PBM, PGM or PPM image (plain or raw).\n"
    "\n"
    "  -gray          in a pixmap, count and remap only the neutral pixels\n"
    "                 (red = green = blue); the others pass unchanged\n"
    "  -verbose       print the luminosity map and the pixel counts on\n"
    "                 standard error\n"
    "  -rmap pgmfile  remap through the map in pgmfile instead of one\n"
    "                 computed from the image\n"
    "  -wmap pgmfile  write the map to pgmfile (\"-\": standard output, after\n"
    "                 the image)\n"
    "  -output pnmfile\n"
    "                 write the image to pnmfile, whole or not at all: it is\n"
    "                 replaced only once the run has succeeded (it may be\n"
    "                 the image file itself)\n"
    "  --help         print this help and exit\n"
    "  --version      print the version and exit\n"
    "\n"
    "The image is read from pnmfile, or from standard input when it is not\n"
    "named or is \"-\"; the result goes to standard output (or the -output\n"
    "file), in the format and encoding the image came in.  Options come\n"
    "before the file name and may be shortened (-g, -v, -r, -w, -o); --help\n"
    "and --version are written in full.\n"
    "\n"
    "EQUALIZE_THREADS  how many threads count and remap (a whole number from\n"
    "                  1 up; by default one for each processor, at most 16)\n"
    "TMPDIR            where an image from a pipe, or a plain one, is kept\n"
    "                  beyond 32 MiB for the second pass (default /tmp)\n"
    "\n"
    "See equalize(1) for the map file, the report and the messages.\n"
    "PNG, JPEG and others go through a converter: see the README's pipelines.\n";

/* The file name after "-rmap", "-wmap" or "-output", or the reason there
 * is none. */
static const char *
file_name(int argc, char **argv, int i, const char *option, bool dash_ok)
{
	if (i == argc)
		pm_usage_because(usage, "%s needs a%s file name", option,
		    strcmp(option, "-output") == 0 ? "n image" : " map");
	if (!dash_ok && strcmp(argv[i], "-") == 0)
		pm_usage_because(usage,
		    "%s needs a file name other than \"-\"", option);
	return argv[i];
}

/* A lone "-" is a file name, standard input, and ends the options, as
 * does "--".  The argument after "-rmap", "-wmap" or "-output" is always a
 * file name,
 * so "--help" and "--version" are answered only where an option may
 * stand.  An argument that does not fit is named before the usage line. */
static options
scan_arguments(int argc, char **argv)
{
	options opt = {false, false, nullptr, nullptr, stdin, stdout};
	bool ended = false, output = false;
	int i = 1;

	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (strcmp(argv[i], "--") == 0) {
			ended = true;
			i++;
			break;
		} else if (strcmp(argv[i], "--help") == 0) {
			pm_help(usage, help);
		} else if (strcmp(argv[i], "--version") == 0) {
			/* The vector set in use on a second line, so that a
			 * report of a fault or a benchmark says which form ran. */
			std::string v = std::string(EQUALIZE_VERSION) +
			    "\nvectors: " + vector_set_name(vectors());
			pm_version(v.c_str());
		} else if (pm_keymatch(argv[i], "-gray", 1)) {
			opt.gray = true;
		} else if (pm_keymatch(argv[i], "-verbose", 1)) {
			opt.verbose = true;
		} else if (pm_keymatch(argv[i], "-rmap", 1)) {
			if (opt.map_in != nullptr)
				pm_error("already specified an input map");
			i++;
			opt.map_in = pm_openr(file_name(argc, argv, i, "-rmap",
			    false));
		} else if (pm_keymatch(argv[i], "-wmap", 1)) {
			if (opt.map_out != nullptr)
				pm_error("already specified an output map");
			i++;
			opt.map_out = pm_openw(file_name(argc, argv, i, "-wmap",
			    true));
		} else if (pm_keymatch(argv[i], "-output", 1)) {
			if (output)
				pm_error("already specified an output image");
			output = true;
			i++;
			opt.image_out = pm_openreplace(file_name(argc, argv, i,
			    "-output", true));
		} else {
			pm_usage_because(usage, "unknown option %s (see %s --help)",
			    pm_quoted(argv[i]).c_str(), pm_progname());
		}
	}

	/* After "--" every argument is a file name; otherwise one that looks
	 * like an option was most likely meant as one, in the wrong place. */
	if (argc - i > 1) {
		const char *extra = argv[i + 1];
		if (!ended && extra[0] == '-' && extra[1] != '\0')
			pm_usage_because(usage,
			    "%s after the image file: options come first",
			    pm_quoted(extra).c_str());
		pm_usage_because(usage,
		    "a second image file %s: one image a run (see the README "
		    "for batches)", pm_quoted(extra).c_str());
	}
	if (argc - i == 1)
		opt.image_in = pm_openr(argv[i]);
	return opt;
}

/*
 * The map file is opened (and created) as the options are met, so that a
 * name that cannot be written fails at once, but what it holds is left
 * until the map is written: a run that fails before then leaves an old
 * map as it was.  Written over the image or the map to be read, it would
 * destroy them before they are read, and written over the file that
 * standard output or error goes to, it would be mixed with the image or
 * the report; and the -output file would be renamed over it.  Such a
 * file is refused before anything is read.
 */
static void
check_map_output(const options &opt)
{
	if (opt.map_out == nullptr)
		return;
	/* A map on standard output follows the image there, unless standard
	 * output goes to the -output file: the map would go into the file
	 * that the image is renamed over at the end, and be lost. */
	if (opt.map_out == stdout) {
		if (pm_replaces(opt.image_out, stdout))
			pm_error("map file standard output is the same file as "
				 "the output image %s",
			    pm_filename(opt.image_out));
		return;
	}
	const struct {
		FILE *f;
		const char *what;
	} others[] = {
		{opt.image_in, "the input image"},
		{opt.map_in, "the input map"},
		{opt.image_out != stdout ? opt.image_out : nullptr,
		    "the output image"},
		{stdout, "standard output"},
		{stderr, "standard error"},
	};
	for (const auto &o : others) {
		if (!pm_same_file(opt.map_out, o.f) &&
		    !pm_replaces(o.f, opt.map_out))
			continue;
		/* A file opened by name is named; the standard streams are
		 * named by what they are. */
		std::string also = o.f == stdin ? " on standard input"
		    : o.f == stdout || o.f == stderr ? ""
						     : std::string(" ") + pm_filename(o.f);
		pm_error("map file %s is the same file as %s%s",
		    pm_filename(opt.map_out), o.what, also.c_str());
	}
}

/*
 * "equalize x.ppm > x.ppm": the shell empties x.ppm before the program
 * starts, and all that is left to read is nothing.  Said as an empty
 * input, that would leave the user looking for what emptied the file.
 */
static void
check_emptied_input(FILE *in)
{
	struct stat sb;
	if (pnm_regular_file(fileno(in), &sb) &&
	    sb.st_size == 0 && pm_same_file(in, stdout))
		pm_error("%s is empty, and standard output goes to the same "
			 "file: the shell emptied it before the run",
		    pm_filename(in));
}

/*
 * Raw bytes written to a terminal can change its state (a control
 * sequence, a character set switched), and show nothing a user wants: a
 * raw image, or a map, which is always raw, is refused before anything is
 * written.  Text goes out as usual.
 */
static void
check_terminal_output(bool raw)
{
	if (raw && isatty(STDOUT_FILENO))
		pm_error("a raw image would be written to a terminal: redirect "
			 "standard output to a file or a pipe (or use -output)");
}

/* Where a pipe's spool may put what does not fit in memory. */
static const char *
temporary_directory()
{
	const char *dir = getenv("TMPDIR");
	return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

/* What a run holds; released whole, whether it ends well or not. */
struct held {
	pnm_input in;
	crew c;
	count_t *hist = nullptr;
	lummap map = {nullptr, false};
};

static void
release(held &r)
{
	crew_end(r.c, r.in);
	pnm_input_close(r.in);
	free(r.hist);
	free(r.map.entry);
	r.hist = nullptr;
	r.map.entry = nullptr;
}

[[noreturn]] static void
fail(held &r, const char *doing, const char *name, const pnm_error &e)
{
	std::string n = name;
	release(r);
	pm_image_error(doing, n.c_str(), e);
}

int
equalize_main(int argc, char **argv)
{
	pnm_init(&argc, argv);
	options opt = scan_arguments(argc, argv);
	workers threads = workers_wanted();
	check_map_output(opt);
	check_emptied_input(opt.image_in);
	if (opt.map_out == stdout)
		check_terminal_output(true);
	/* A program that waits on a terminal without a word looks hung. */
	if (isatty(fileno(opt.image_in)))
		pm_message("reading the image from the terminal (name a file or "
			   "pipe one in; Ctrl-D ends)");

	/* The rows may be read from the input twice, once to count and once
	 * to remap, unless the image or the report is written over that
	 * very file. */
	held r;
	const char *name = pm_filename(opt.image_in);
	pnm_input_open(r.in, opt.image_in, temporary_directory());
	pnm_error e = pnm_input_next(r.in,
	    !pm_same_file(opt.image_in, opt.image_out) &&
		!pm_same_file(opt.image_in, stderr));
	if (e)
		fail(r, "reading", name, e);
	if (opt.image_out == stdout && !pnm_is_plain(r.in.h.format) &&
	    isatty(STDOUT_FILENO)) {
		release(r);
		check_terminal_output(true);
	}
	image img = image_of(r.in.h);
	r.hist = histogram_new(img.maxval);
	uint64_t bytes;
	if (!crew_ready(r.c, r.in, img, threads, &bytes)) {
		release(r);
		pm_out_of_memory(bytes);
	}
	count_t counted;
	if ((e = count_pass(r.in, r.c, opt.gray, r.hist, &counted)))
		fail(r, "reading", name, e);

	r.map = lummap_setup(img, opt.map_in);
	lummap_build(r.map, r.hist, counted, img.maxval);
	if (opt.verbose) {
		lummap_report(stderr, r.map, r.hist, img.maxval);
		pm_reported(stderr);
	}

	pnm_sink k;
	pnm_sink_file(k, opt.image_out);
	pnm_encode_header(k, r.in.h);
	e = write_pass(r.in, r.c, img, r.map.entry, opt.gray, k);
	pnm_error written = pnm_sink_finish(k);
	if (e)
		fail(r, "reading", name, e);
	if (written)
		fail(r, "writing", opt.image_out == stdout ? "standard output" :
		    pm_filename(opt.image_out), written);
	crew_end(r.c, r.in);
	pnm_input_close(r.in);
	pm_close(opt.image_in);

	if (opt.map_out != nullptr) {
		if (opt.map_out != stdout)
			pm_truncate(opt.map_out);
		lummap_write(opt.map_out, r.map, img.maxval);
		pm_closew(opt.map_out);
	}
	pm_closew(stdout);
	release(r);
	/* Last, once everything else has succeeded. */
	if (opt.image_out != stdout)
		pm_closew(opt.image_out);
	return 0;
}
