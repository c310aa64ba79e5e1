/*
 * The luminosity map: built from the cumulative counts (or read from a map
 * file), stretched so that the top occupied level reaches maxval, reported
 * and written.
 */
#include <algorithm>
#include <cinttypes>
#include <cstdlib>

#include "stages.h"

/* Memory for the entries of maxval + 1 levels, kept when it is enough. */
static bool
entries_for(lummap &map, sample maxval, lummap_fault *why)
{
	size_t levels = (size_t)maxval + 1;
	if (map.levels >= levels)
		return true;
	lummap_free(map);
	map.entry = static_cast<gray *>(pnm_alloc_zeroed(levels, sizeof(gray)));
	if (map.entry == nullptr) {
		why->kind = lummap_no_memory;
		why->bytes = (uint64_t)levels * sizeof(gray);
		return false;
	}
	map.levels = levels;
	return true;
}

bool
lummap_setup(lummap &map, const pnm_header &img, const pnm_header *file,
    const unsigned char *raster, lummap_fault *why)
{
	if (!entries_for(map, img.maxval, why))
		return false;
	map.from_file = file != nullptr;
	if (file == nullptr)
		return true;
	const pnm_header &h = *file;
	why->maxval = (int)h.maxval;
	why->cols = h.cols;
	why->rows = h.rows;
	if (h.maxval != img.maxval || h.rows != 1 || h.cols != (int)h.maxval) {
		why->kind = h.maxval != img.maxval ? lummap_maxval : lummap_size;
		return false;
	}

	/* The file stores levels 0..maxval - 1; the top level maps to the
	 * top, so a map written and read back for the same image leaves it
	 * as it was. */
	pnm_raster_to_grays(h, raster, map.entry);
	map.entry[h.maxval] = h.maxval;
	return true;
}

bool
lummap_copy(lummap &to, const lummap &from, sample maxval, lummap_fault *why)
{
	if (!entries_for(to, maxval, why))
		return false;
	std::copy(from.entry, from.entry + (size_t)maxval + 1, to.entry);
	to.from_file = from.from_file;
	return true;
}

void
lummap_free(lummap &map)
{
	free(map.entry);
	map.entry = nullptr;
	map.levels = 0;
}

/*
 * When the top occupied level's entry is 0 there is no stretch that takes
 * it to maxval.  A lone level has nothing to spread: a map built from the
 * image leaves it where it is, and a map from a file is used as read.
 * Otherwise the stretch is taken to its limit: every level above 0 (and
 * the top level) goes to maxval.
 */
static void
stretch_flat(lummap &map, int occupied, sample maxval, sample top)
{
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

/*
 * A level's entry is the share of the pixels below it, so levels from one
 * above an occupied level up to the next occupied one share their entry:
 * it is made once for each such run and the run filled with it.  f(run's
 * first level, last level, the pixels below them) for each run in turn.
 */
template <class F>
static void
each_run(const histogram &hist, sample maxval, F f)
{
	count_t below = 0;
	sample from = 0;
	each_occupied(hist, [&](sample l) {
		f(from, l, below);
		below += hist.count[l];
		from = l + 1;
	});
	if (from <= maxval)
		f(from, maxval, below);
}

void
lummap_build(lummap &map, const histogram &hist, count_t counted,
    sample maxval)
{
	/* The top occupied level, the pixels below it, and how many levels
	 * are occupied (up to two). */
	sample top = 0;
	count_t below_top = 0, total = 0;
	int occupied = 0;
	each_occupied(hist, [&](sample l) {
		top = l;
		below_top = total;
		total += hist.count[l];
		occupied += occupied < 2;
	});
	/* Nothing counted: the quotient is taken as 0. */
	auto share = [&](count_t below) {
		return counted == 0 ? 0 : (gray)((double)below *
		    (double)maxval / (double)counted + 0.5);
	};
	double divisor = occupied > 0 ? map.from_file ? map.entry[top]
	    : share(below_top) : maxval;
	double scale = (double)maxval / divisor;
	auto stretched = [&](gray e) {
		uint64_t v = (uint64_t)((double)e * scale + 0.5);
		return v > maxval ? maxval : (gray)v;
	};
	if (map.from_file) {
		if (divisor == 0) {
			stretch_flat(map, occupied, maxval, top);
			return;
		}
		for (sample i = 0; i <= maxval; i++)
			map.entry[i] = stretched(map.entry[i]);
		return;
	}
	each_run(hist, maxval, [&](sample from, sample to, count_t below) {
		gray e = share(below);
		std::fill(map.entry + from, map.entry + to + 1,
		    divisor == 0 ? e : stretched(e));
	});
	if (divisor == 0)
		stretch_flat(map, occupied, maxval, top);
}

void
lummap_report(FILE *f, const lummap &map, const histogram &hist,
    sample maxval)
{
	fprintf(f, "  Luminosity map    Number of\n"
		   " Original    New     Pixels\n");
	for (sample i = 0; i <= maxval; i++)
		if (hist.count[i] > 0)
			fprintf(f, "%6d -> %6d  %8" PRIu64 "\n", (int)i,
			    (int)map.entry[i], hist.count[i]);
}

/* The file holds levels 0..maxval - 1: maxval columns, one row. */
pnm_error
lummap_write(FILE *f, const lummap &map, sample maxval)
{
	gray *row = map.entry;
	pnm_sink sink;
	pnm_sink_file(sink, f);
	pnm_error e = pnm_encode_grays(sink, &row, (int)maxval, 1, maxval,
	    RPGM_FORMAT);
	pnm_error finished = pnm_sink_finish(sink);
	return e ? e : finished;
}

/*
 * With strength 1 the blend is the map itself: N - v and v + (N - v) are
 * whole numbers well within a double's, so exact, and trunc(N + 0.5) is
 * N.
 *
 * The loop works in 32-bit integers, so that the compiler can take it in
 * vector lanes; it gives what trunc((v + strength * (N - v)) + 0.5) in
 * 64 bits, at most maxval, gives.  An entry N is at most maxval (every
 * map's is), so v, N and their difference d are whole numbers below
 * 2^16, exact as doubles and as 32-bit integers.  With 0 <= strength <= 1
 * the product's size is at most |d| (rounding is monotonic, and |d| is a
 * double), so the sum lies between v and N, both within 0..maxval: adding
 * 0.5 leaves it below 2^31, where a cut to a 32-bit integer and to a
 * 64-bit one agree, and the cut is at most maxval, where the bound has
 * nothing to do.  A test holds the two forms together over every v and N
 * at maxval 255, and on samples at 65535.
 */
void
lummap_strength(gray *entry, sample maxval, double strength)
{
	if (strength == 1)
		return;
	const int32_t top = (int32_t)maxval;
	for (int32_t v = 0; v <= top; v++) {
		double d = (double)(int32_t)entry[v] - (double)v;
		double s = (double)v + strength * d;
		entry[v] = (gray)(int32_t)(s + 0.5);
	}
}
