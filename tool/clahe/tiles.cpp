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
#include <cinttypes>

#include "clahe.h"
#include "mapping.h"
#include "window.h"

/* The size of the tiles' counts: how many tiles, of maxval + 1 levels. */
struct tile_shape {
	size_t tiles;
	sample maxval;
};

static bool
counts_ready(clahe_counts &c, const tile_shape &s, uint64_t *bytes)
{
	return clahe_counts_ready(c, s.tiles, s.maxval, bytes);
}

static bool
counts_add(clahe_counts &to, const clahe_counts &from)
{
	clahe_counts_add(to, from);
	return true;
}

static void
counts_sub(clahe_counts &to, const clahe_counts &from)
{
	clahe_counts_sub(to, from);
}

static void
counts_clear(clahe_counts &c)
{
	clahe_counts_clear(c);
}

static void
counts_free(clahe_counts &c)
{
	clahe_counts_free(c);
}

/* What a run holds for -clahe, released whole by tiles_free(). */
struct tiles {
	clahe_grid grid;
	/* The counts of the images in the window and their sum: counted by
	 * bands, a tile row at a time (a single image, -each), the sum holds
	 * the band being counted. */
	count_window<clahe_counts> window;
	clahe_counts *counting = nullptr; /* what the pass counts into */
	bool by_bands = false;
	uint32_t band = 0;
	clahe_maps maps;
	/* Whether an image counted so far was a colour one: a stack's maps
	 * must remap every image of it. */
	bool colour = false;
	clahe_rowtables tables[max_workers]; /* a worker's each */
	/* The count's parts, one a job, while a pass counts by them. */
	std::vector<clahe_part> parts;
};

static void
parts_free(tiles &t)
{
	for (clahe_part &p : t.parts)
		clahe_part_free(p);
	t.parts.clear();
}

static void
tiles_free(tiles &t)
{
	clahe_grid_free(t.grid);
	t.window.free();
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
	clahe_maps_tiles(t.maps, *t.counting, (size_t)t.band * t.grid.cols,
	    opt.clip, opt.strength);
	clahe_counts_clear(*t.counting);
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
		uint64_t end = t.by_bands ? g.y[t.band + 1] : (uint64_t)g.height;
		size_t n = (size_t)std::min<uint64_t>(left, end - y);
		clahe_count_rows(g, clahe_block{rows.h, p, y, n, opt.gray},
		    *t.counting, t.by_bands ? t.band : 0);
		y += n;
		p += n * rows.h.stride;
		left -= n;
		if (t.by_bands && y >= end)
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
		clahe_part_add(*t.counting, t.by_bands ? t.band : 0, p, r);
		if (t.by_bands && end >= t.grid.y[r + 1])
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
			clahe_part_count(t.parts[j.slot], t.grid,
			    clahe_block{in.rows.h, j.blk.rows,
				j.i * in.rows.block_rows, j.blk.nrows, opt.gray});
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
 * Image n, the input's current one, counted into its tiles: by bands,
 * into the sum, which holds a tile row; with -stack into the sum itself;
 * with -smooth into its slot of the window.  With -smooth and -stack
 * every image has the size and maxval of the first (check() made sure of
 * it), so the grid stays.
 */
static pnm_error
tiles_count(tiles &t, pnm_input &in, crew &c, const options &opt,
    uint64_t n)
{
	const pnm_header &h = in.rows.h;
	if (!clahe_grid_for(t.grid, h.cols, h.rows, opt.clahe_cols,
		opt.clahe_rows))
		return pnm_no_memory(((uint64_t)opt.clahe_cols +
		    opt.clahe_rows + 2) * sizeof(uint32_t));
	uint64_t bytes = 0;
	t.by_bands = !opt.summing();
	t.band = 0;
	t.colour = t.colour || h.type == PPM_FORMAT;
	size_t ntiles = (size_t)t.grid.cols * (t.by_bands ? 1 : t.grid.rows);
	t.counting = t.window.take(n, tile_shape{ntiles, h.maxval}, &bytes);
	if (t.counting == nullptr ||
	    (t.by_bands && !clahe_maps_ready(t.maps, t.grid, h.maxval,
		h.type == PPM_FORMAT, &bytes)))
		return pnm_no_memory(bytes);
	pnm_error e = count_pass(t, opt, in, c);
	if (!e)
		t.window.add();
	return e;
}

/* The maps of the tiles counted, for an image of this header; false,
 * with the bytes asked for, when memory ran out. */
static bool
tiles_maps(tiles &t, const options &opt, const pnm_header &h,
    uint64_t *bytes)
{
	/* By bands, the maps were made as the count went. */
	if (t.by_bands)
		return true;
	if (!clahe_maps_ready(t.maps, t.grid, h.maxval,
		t.colour || h.type == PPM_FORMAT, bytes))
		return false;
	clahe_maps_tiles(t.maps, t.window.sum, 0, opt.clip, opt.strength);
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
			for (int v = 1; v <= w; v++)
				clahe_rowtables_free(t.tables[v]);
			c.workers = 1;
			break;
		}
		return pnm_error();
	}
	void block(job &j, int w) override
	{
		clahe_remap_rows(t.maps, t.tables[w],
		    clahe_block{rows.h, j.blk.rows, j.i * rows.block_rows,
			j.blk.nrows, gray_only},
		    j.blk.rows);
	}
	void end(crew &c) override { c.workers = workers; }
};
}

namespace {
/* The tiles' maps as a mapping (mapping.h). */
struct tile_maps final : mapping {
	const options &opt;
	const char *name; /* the input's */
	tiles t;

	tile_maps(const options &o, const char *input) : opt(o), name(input)
	{
		t.window.size = opt.mode == mode_stack ? 0 : opt.window;
	}
	~tile_maps() override { tiles_free(t); }

	failure start() override { return failure(); }
	failure check(uint64_t n, const pnm_header &h,
	    const pnm_header &first) override;
	failure count(pnm_input &in, crew &c, uint64_t n) override;
	failure build(uint64_t, const pnm_header &h) override
	{
		uint64_t bytes;
		return tiles_maps(t, opt, h, &bytes) ? failure()
		    : memory_failure(bytes);
	}
	void report(FILE *f, sample) const override;
	pnm_error write(const pnm_rows &rows, crew &c, pnm_sink &sink) override
	{
		tiles_remap remap(t, rows, opt.gray);
		return write_blocks(rows, c, sink, remap);
	}
	/* No map file or record holds the tiles' maps or counts. */
	failure written(uint64_t, sample, bool) override { return failure(); }
};

/* The counts of tiles summed over images (-smooth, -stack) are of one
 * size: that of the first image. */
failure
tile_maps::check(uint64_t n, const pnm_header &h, const pnm_header &first)
{
	failure f = same_maxval(opt, name, n, h, first);
	if (f || !opt.summing() || n == 1 ||
	    (h.cols == first.cols && h.rows == first.rows))
		return f;
	return message_failure("%s: image %" PRIu64 " is %d by %d, the images "
			       "before it %d by %d (%s with -clahe adds up the "
			       "counts of tiles of one size: use -each, or "
			       "scale the images to one size first)",
	    name, n, h.cols, h.rows, first.cols, first.rows, opt.mode_name());
}

failure
tile_maps::count(pnm_input &in, crew &c, uint64_t n)
{
	pnm_error e = tiles_count(t, in, c, opt, n);
	if (e)
		return image_failure("reading",
		    image_named(name, opt.stream(), n, e), e);
	return failure();
}

/* The -verbose report: the grid, the tiles' size, the limit and the
 * strength. */
void
tile_maps::report(FILE *f, sample) const
{
	const clahe_grid &g = t.maps.grid;
	fprintf(f, "  %u x %u tiles of about %d x %d pixels, clip limit %g, "
		   "strength %g\n",
	    g.cols, g.rows, g.width / (int)g.cols, g.height / (int)g.rows,
	    opt.clip, opt.strength);
}
} // namespace

std::unique_ptr<mapping>
tiles_mapping(const options &opt, const char *input)
{
	return std::unique_ptr<mapping>(new (std::nothrow)
		tile_maps(opt, input));
}
