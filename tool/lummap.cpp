/*
 * The luminosity map: built from the cumulative counts (or read from a map
 * file), stretched so that the top occupied level reaches maxval, reported
 * and written.
 */
#include <cinttypes>

#include "pm.h"
#include "stages.h"

lummap
lummap_setup(const pnm_header &img, FILE *map_in)
{
	lummap map;
	map.entry = pm_allocrow<gray>((int)img.maxval + 1);
	map.from_file = map_in != nullptr;
	if (map_in == nullptr)
		return map;

	/* Read as a raster, so that a file of the wrong size costs no more
	 * than its own data before it is refused. */
	pnm_header h;
	pnm_store st;
	unsigned char *raster = pgm_readraster(map_in, &h, st);
	int cols = h.cols, rows = h.rows;
	sample maxval = h.maxval;
	/* Each says which file, and how to get one that fits. */
	if (maxval != img.maxval)
		pm_error("maxval in map file (%d) different from input (%d) in "
			 "%s: make the map from an image of the same maxval "
			 "(-wmap)",
		    (int)maxval, (int)img.maxval, pm_filename(map_in));
	if (rows != 1 || cols != (int)maxval)
		pm_error("map size (%d by %d) wrong; must be (%d by 1) in %s: "
			 "make the map with -wmap",
		    cols, rows, (int)img.maxval, pm_filename(map_in));

	/* The file stores levels 0..maxval - 1; the top level maps to the
	 * top, so a map written and read back for the same image leaves it
	 * as it was. */
	pnm_raster_to_grays(h, raster, map.entry);
	map.entry[maxval] = maxval;
	pnm_store_release(st);
	return map;
}

/*
 * When the top occupied level's entry is 0 there is no stretch that takes
 * it to maxval.  A lone level has nothing to spread: a map built from the
 * image leaves it where it is, and a map from a file is used as read.
 * Otherwise the stretch is taken to its limit: every level above 0 (and
 * the top level) goes to maxval.
 */
static void
stretch_flat(lummap &map, const count_t *hist, sample maxval, sample top)
{
	int occupied = 0;
	for (sample i = 0; i <= maxval && occupied < 2; i++)
		occupied += hist[i] > 0;

	if (occupied == 1) {
		if (!map.from_file)
			for (sample i = 0; i <= maxval; i++)
				map.entry[i] = i;
		return;
	}
	for (sample i = 0; i <= maxval; i++)
		if (map.entry[i] > 0)
			map.entry[i] = maxval;
	map.entry[top] = maxval;
}

void
lummap_build(lummap &map, const count_t *hist, count_t counted,
    sample maxval)
{
	count_t total = 0;
	sample top = 0;

	for (sample i = 0; i <= maxval; i++) {
		if (!map.from_file) {
			/* Nothing counted: the quotient is taken as 0. */
			map.entry[i] = counted == 0 ? 0
			    : (gray)((double)total * (double)maxval /
				    (double)counted + 0.5);
		}
		if (hist[i] > 0)
			top = i;
		total += hist[i];
	}

	double divisor = hist[top] > 0 ? map.entry[top] : maxval;
	if (divisor == 0) {
		stretch_flat(map, hist, maxval, top);
		return;
	}
	double scale = (double)maxval / divisor;
	for (sample i = 0; i <= maxval; i++) {
		uint64_t v = (uint64_t)((double)map.entry[i] * scale + 0.5);
		map.entry[i] = v > maxval ? maxval : (gray)v;
	}
}

void
lummap_report(FILE *f, const lummap &map, const count_t *hist, sample maxval)
{
	fprintf(f, "  Luminosity map    Number of\n"
		   " Original    New     Pixels\n");
	for (sample i = 0; i <= maxval; i++)
		if (hist[i] > 0)
			fprintf(f, "%6d -> %6d  %8" PRIu64 "\n", (int)i,
			    (int)map.entry[i], hist[i]);
}

/* The file holds levels 0..maxval - 1: maxval columns, one row. */
void
lummap_write(FILE *f, const lummap &map, sample maxval)
{
	gray *row = map.entry;
	pgm_writepgm(f, &row, (int)maxval, 1, maxval, 0);
}
