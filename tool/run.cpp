/*
 * The command line and the run: read the image, count it, build the map,
 * remap, write.
 */
#include <cstring>

#include "equalize.h"

static const char usage[] =
    "[-gray] [-verbose] [-rmap pgmfile] [-wmap pgmfile] [pnmfile]";

static options
scan_arguments(int argc, char **argv)
{
	options opt = {false, false, nullptr, nullptr, stdin};
	int i = 1;

	/* A lone "-" is a file name, standard input, and ends the options. */
	for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; i++) {
		if (pm_keymatch(argv[i], "-gray", 1)) {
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

int
equalize_main(int argc, char **argv)
{
	pnm_init(&argc, argv, usage);
	options opt = scan_arguments(argc, argv);

	image img;
	img.pixels = pnm_readpnm(opt.image_in, &img.cols, &img.rows,
	    &img.maxval, &img.format);
	pm_close(opt.image_in);

	/* An image without pixels has nothing to count or remap; its rows
	 * are not even looked at (there may be two thousand million). */
	bool empty = img.cols == 0 || img.rows == 0;
	count_t *hist = histogram_new(img.maxval);
	lummap map = lummap_setup(img, opt.map_in);
	count_t counted = empty ? 0 : histogram_count(img, opt.gray, hist);
	lummap_build(map, hist, counted, img.maxval);
	if (opt.verbose)
		lummap_report(stderr, map, hist, img.maxval);

	if (!empty)
		remap_image(img, map.entry, opt.gray);

	pnm_writepnm(stdout, img.pixels, img.cols, img.rows, img.maxval,
	    img.format, 0);
	if (opt.map_out != nullptr) {
		lummap_write(opt.map_out, map, img.maxval);
		pm_closew(opt.map_out);
	}
	pm_closew(stdout);
	return 0;
}
