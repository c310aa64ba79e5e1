/*
 * The pipeline of -clahe.  In the first pass the workers read and keep
 * the blocks, and for levels of a byte count each into a part of its job
 * (clahe_part); the calling thread adds the parts to the tiles' counts
 * in the order of the blocks, as their turn to be handed on comes.  With
 * more levels, or more tiles than a part should hold, the calling thread
 * counts each block itself, at that turn.  Either way the tiles' counts
 * are the same, whatever the number of threads.  The second pass remaps
 * each block on any worker, each with its own row tables, and writes the
 * blocks in order.
 */
#include <algorithm>

#include "tiles.h"

static void
parts_free(tiles &t)
{
	for (clahe_part &p : t.parts)
		clahe_part_free(p);
	t.parts.clear();
}

void
tiles_free(tiles &t)
{
	clahe_grid_free(t.grid);
	for (clahe_counts &c : t.window)
		clahe_counts_free(c);
	t.window.clear();
	clahe_counts_free(t.sum);
	clahe_maps_free(t.maps);
	for (clahe_rowtables &r : t.tables)
		clahe_rowtables_free(r);
	parts_free(t);
}

/* The band being counted is whole: its tiles' maps made, and its counts
 * cleared for the next. */
static void
band_done(tiles &t, const options &opt)
{
	clahe_maps_tiles(t.maps, *t.into, (size_t)t.band * t.grid.cols,
	    opt.clip, opt.strength);
	clahe_counts_clear(*t.into);
	t.band++;
}

/*
 * The rows of block j counted into the tiles.  Counted by bands (a single
 * image, or -each), the counts hold one tile row, and each tile row's
 * maps are made as soon as its last row is counted: the tiles' tables
 * then take the memory of one tile row's counts, besides the maps.
 */
static void
count_block(tiles &t, const options &opt, const pnm_rows &rows, job &j)
{
	const clahe_grid &g = t.grid;
	uint64_t y = j.i * rows.block_rows;
	const unsigned char *p = j.blk.rows;
	for (size_t left = j.blk.nrows; left > 0;) {
		uint64_t end = t.banded ? g.y[t.band + 1] : (uint64_t)g.height;
		size_t n = (size_t)std::min<uint64_t>(left, end - y);
		clahe_count_rows(g, rows.h, p, y, n, opt.gray, *t.into,
		    t.banded ? t.band : 0);
		y += n;
		p += n * rows.h.stride;
		left -= n;
		if (t.banded && y >= end)
			band_done(t, opt);
	}
}

/* A job's part added to the counts, tile row by tile row: by bands, the
 * first is the band being counted. */
static void
add_part(tiles &t, const options &opt, const pnm_rows &rows, job &j,
    clahe_part &p)
{
	uint64_t end = j.i * rows.block_rows + j.blk.nrows;
	for (uint32_t r = p.first; r <= p.last; r++) {
		clahe_part_add(*t.into, t.banded ? t.band : 0, p, r);
		if (t.banded && end >= t.grid.y[r + 1])
			band_done(t, opt);
	}
}

/* A part for each job, or none: false when they would take too much, or
 * memory ran out, and the calling thread is to count.  They are held for
 * the pass alone. */
static bool
parts_ready(tiles &t, const pnm_rows &rows, crew &c)
{
	/* A part may take as much as a block (with more tiles than that,
	 * adding the parts up would cost more than counting the block), and
	 * all of them together a few blocks, out of what the run keeps in
	 * hand beside the crew. */
	const size_t most = std::min<size_t>(PNM_BLOCK, 4 * PNM_BLOCK /
	    c.jobs.size());
	if (pnm_wide(rows.h.maxval))
		return false;
	try {
		t.parts.resize(c.jobs.size());
	} catch (const std::bad_alloc &) {
		return false;
	}
	for (clahe_part &p : t.parts) {
		if (!clahe_part_ready(p, t.grid, rows.block_rows, most)) {
			parts_free(t);
			return false;
		}
	}
	return true;
}

static pnm_error
count_pass(tiles &t, const options &opt, pnm_input &in, crew &c)
{
	const bool by_parts = parts_ready(t, in.rows, c);
	pnm_error e = count_blocks(in, c, [&](job &j, int) {
		if (by_parts)
			clahe_part_count(t.parts[j.slot], t.grid, in.rows.h,
			    j.blk.rows, j.i * in.rows.block_rows, j.blk.nrows,
			    opt.gray);
	}, [&](job &j) {
		if (by_parts)
			add_part(t, opt, in.rows, j, t.parts[j.slot]);
		else
			count_block(t, opt, in.rows, j);
	});
	parts_free(t);
	return e;
}

/*
 * The counts that image n goes into: a tile row's, by bands; the sum
 * itself with -stack; or, with -smooth, its slot of the window, in place
 * of the image that leaves it (taken off the sum).  With -smooth and
 * -stack every image has the size and maxval of the first (begin_image()
 * made sure of it), so the grid stays.
 */
static clahe_counts *
counts_for(tiles &t, const options &opt, uint64_t n, sample maxval,
    uint64_t *bytes)
{
	size_t ntiles = (size_t)t.grid.cols * t.grid.rows;
	bool windowed = opt.mode == mode_smooth && opt.window > 1;
	if (t.banded || n == 1) {
		for (clahe_counts &c : t.window)
			clahe_counts_free(c);
		t.window.clear();
		if (!clahe_counts_ready(t.sum, t.banded ? t.grid.cols : ntiles,
			maxval, bytes))
			return nullptr;
	}
	if (!windowed)
		return &t.sum;
	uint64_t slot = (n - 1) % opt.window;
	if (slot == t.window.size()) {
		try {
			t.window.emplace_back();
		} catch (const std::bad_alloc &) {
			*bytes = sizeof(clahe_counts);
			return nullptr;
		}
		if (!clahe_counts_ready(t.window.back(), ntiles, maxval, bytes))
			return nullptr;
	} else {
		clahe_counts_sub(t.sum, t.window[slot]);
		clahe_counts_clear(t.window[slot]);
	}
	return &t.window[slot];
}

pnm_error
tiles_count(tiles &t, pnm_input &in, crew &c, const options &opt,
    uint64_t n)
{
	const pnm_header &h = in.rows.h;
	if (!clahe_grid_for(t.grid, h.cols, h.rows, opt.clahe_cols,
		opt.clahe_rows))
		return pnm_no_memory(((uint64_t)opt.clahe_cols +
		    opt.clahe_rows + 2) * sizeof(uint32_t));
	uint64_t bytes = 0;
	t.banded = !opt.summing();
	t.band = 0;
	clahe_counts *into = counts_for(t, opt, n, h.maxval, &bytes);
	if (into == nullptr ||
	    (t.banded && !clahe_maps_ready(t.maps, t.grid, h, &bytes)))
		return pnm_no_memory(bytes);
	t.into = into;
	pnm_error e = count_pass(t, opt, in, c);
	if (!e && into != &t.sum)
		clahe_counts_add(t.sum, *into);
	return e;
}

bool
tiles_maps(tiles &t, const options &opt, const pnm_header &h,
    uint64_t *bytes)
{
	/* By bands, the maps were made as the count went. */
	if (t.banded)
		return true;
	if (!clahe_maps_ready(t.maps, t.grid, h, bytes))
		return false;
	clahe_maps_tiles(t.maps, t.sum, 0, opt.clip, opt.strength);
	return true;
}

namespace {
/* Each worker has row tables of its own.  When only the first can have
 * them, the calling thread remaps every block with those, as a run on one
 * thread would: the outcome under a limit on memory must not depend on
 * the number of threads. */
struct tiles_remap final : block_remap {
	tiles &t;
	const pnm_rows &rows;
	bool gray_only;
	int workers = 0;

	tiles_remap(tiles &tl, const pnm_rows &r, bool g)
	    : t(tl), rows(r), gray_only(g)
	{
	}
	pnm_error begin(crew &c) override
	{
		uint64_t bytes = 0;
		workers = c.workers;
		for (int w = 0; w < workers; w++) {
			if (clahe_rowtables_ready(t.tables[w], t.maps, &bytes))
				continue;
			if (w == 0)
				return pnm_no_memory(bytes);
			for (int k = 1; k <= w; k++)
				clahe_rowtables_free(t.tables[k]);
			c.workers = 1;
			break;
		}
		return pnm_error();
	}
	void block(job &j, int w) override
	{
		clahe_remap_rows(t.maps, t.tables[w], rows.h, j.blk.rows,
		    j.blk.rows, j.i * rows.block_rows, j.blk.nrows, gray_only);
	}
	void end(crew &c) override { c.workers = workers; }
};
}

pnm_error
tiles_write_pass(const pnm_rows &rows, crew &c, tiles &t, bool gray_only,
    pnm_sink &k)
{
	tiles_remap remap(t, rows, gray_only);
	return write_blocks(rows, c, k, remap);
}

void
tiles_report(FILE *f, const tiles &t, const options &opt)
{
	fprintf(f, "  %u x %u tiles of about %d x %d pixels, clip limit %g, "
		   "strength %g\n",
	    t.maps.grid.cols, t.maps.grid.rows,
	    t.maps.grid.width / (int)t.maps.grid.cols,
	    t.maps.grid.height / (int)t.maps.grid.rows, opt.clip, opt.strength);
}
