/*
 * The command line and the run: read the image, count it, build the map,
 * remap, write.
 */
#include <cstring>
#include <string>

#include "equalize.h"

#ifndef EQUALIZE_VERSION
#define EQUALIZE_VERSION "unknown"
#endif

static const char usage[] =
    "[-gray] [-verbose] [-rmap pgmfile] [-wmap pgmfile] [pnmfile]";

/* A lone "-" is a file name, standard input, and ends the options, as
 * does "--".  The argument after "-rmap" or "-wmap" is always a file name,
 * so "--help" and "--version" are answered only where an option may
 * stand. */
static options
scan_arguments(int argc, char **argv)
{
	options opt = {false, false, nullptr, nullptr, stdin};
	int i = 1;

	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (strcmp(argv[i], "--") == 0) {
			i++;
			break;
		} else if (strcmp(argv[i], "--help") == 0) {
			pm_help(usage);
		} else if (strcmp(argv[i], "--version") == 0) {
			pm_version(EQUALIZE_VERSION);
		} else if (pm_keymatch(argv[i], "-gray", 1)) {
			opt.gray = true;
		} else if (pm_keymatch(argv[i], "-verbose", 1)) {
			opt.verbose = true;
		} else if (pm_keymatch(argv[i], "-rmap", 1)) {
			if (opt.map_in != nullptr)
				pm_error("already specified an input map");
			if (++i == argc || strcmp(argv[i], "-") == 0)
				pm_usage(usage);
			opt.map_in = pm_openr(argv[i]);
		} else if (pm_keymatch(argv[i], "-wmap", 1)) {
			if (opt.map_out != nullptr)
				pm_error("already specified an output map");
			if (++i == argc)
				pm_usage(usage);
			opt.map_out = pm_openw(argv[i]);
		} else {
			pm_usage(usage);
		}
	}

	if (argc - i > 1)
		pm_usage(usage);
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
 * the report: such a file is refused before anything is read.
 */
static void
check_map_output(const options &opt)
{
	if (opt.map_out == nullptr || opt.map_out == stdout)
		return;
	const struct {
		FILE *f;
		const char *what;
	} others[] = {
		{opt.image_in, "the input image"},
		{opt.map_in, "the input map"},
		{stdout, "standard output"},
		{stderr, "standard error"},
	};
	for (const auto &o : others) {
		if (!pm_same_file(opt.map_out, o.f))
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

int
equalize_main(int argc, char **argv)
{
	pnm_init(&argc, argv);
	options opt = scan_arguments(argc, argv);
	int threads = workers_wanted();
	check_map_output(opt);

	/* The rows may be read from the input twice, once to count and once
	 * to remap, unless the image or the report is written over that
	 * very file. */
	pnm_rows *rows = pnm_openrows(opt.image_in,
	    !pm_same_file(opt.image_in, stdout) &&
		!pm_same_file(opt.image_in, stderr));
	image img = image_of(rows->h);
	count_t *hist = histogram_new(img.maxval);
	count_t counted = count_pass(*rows, img, opt.gray, threads, hist);
	pm_close(opt.image_in);

	lummap map = lummap_setup(img, opt.map_in);
	lummap_build(map, hist, counted, img.maxval);
	if (opt.verbose) {
		lummap_report(stderr, map, hist, img.maxval);
		pm_reported(stderr);
	}

	write_pass(*rows, img, map.entry, opt.gray, threads, stdout);
	if (opt.map_out != nullptr) {
		if (opt.map_out != stdout)
			pm_truncate(opt.map_out);
		lummap_write(opt.map_out, map, img.maxval);
		pm_closew(opt.map_out);
	}
	pm_closew(stdout);
	return 0;
}
