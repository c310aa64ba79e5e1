/*
 * The two passes over the image's rows, a block at a time on the crew:
 * the first counts each block into the worker's own tally, the tallies
 * being added up at the end; the second remaps each block and writes the
 * blocks in order.  Counts are integers and blocks go out in order, so the
 * result is the same for any number of threads.
 */
#include <string>
#include <vector>

#include "pipeline.h"

/* By default a small image is done on one thread: below four blocks a
 * second thread saves less than starting it costs (doc/performance.md).
 * A number of threads asked for is used from two blocks on. */
enum { threads_from_blocks = 4 };

/*
 * In a stream the threads are started once, for its second image, and
 * kept: a frame then costs them no start, only the hand-over of its
 * blocks.  So from the second image on, blocks are a quarter the size and
 * the crew takes any image of two blocks or more, so that a frame of
 * under a megabyte is shared by two workers rather than left to one.  A
 * frame goes out whole before the next is read, so the workers still wait
 * for the pipe between frames.
 */
static const size_t kept_block = PNM_BLOCK / 4;

/* The block size depends on whether the crew is kept, not on how many
 * threads it has: blocks cut for one thread and for two would take
 * different memory, and under a limit on it one could fail where the
 * other succeeds. */
size_t
block_rows(const pnm_header &h, workers wanted)
{
	size_t block = wanted.kept ? kept_block : PNM_BLOCK;
	size_t row = h.stride;
	if (pnm_is_plain(h.format) && !pnm_text_row_bytes(h, &row))
		return 1;
	size_t per = row == 0 ? 1 : block / row;
	return per < 1 ? 1 : per;
}

/* The most that the buffers of the blocks in flight may take together,
 * unless one block alone is more: long rows make for fewer workers, not
 * for more memory. */
static const size_t in_flight = PNM_SPOOL_MEMORY;

static int
threads_for(const pnm_rows &rows, workers threads)
{
	uint64_t blocks = rows.blocks;
	if (blocks < (threads.chosen || threads.kept ? 2 : threads_from_blocks))
		return 1;
	return blocks < (uint64_t)threads.n ? (int)blocks : threads.n;
}

/*
 * What the run still takes once the workers have theirs: the map and its
 * file, the colour tables, the plain encoding's digits, the output's
 * buffer, with room to spare.  A crew of more than one worker is hired
 * only when this much is left beside it, so that no allocation after the
 * first block fails for want of what a larger crew took: a run on one
 * worker takes less, so whatever the number of threads, a run either
 * fails before its first block or has what it needs.
 */
static size_t
still_needed(const pnm_header &img)
{
	return (16u << 20) + ((size_t)img.maxval + 1) * 64;
}

/* Gives back what the crew took for an image; its threads stay, and so
 * do the buffers for its blocks, which the next image takes over when it
 * needs as many of the same size, and the tallies' memory. */
static void
crew_release(crew &c)
{
	c.jobs.clear();
}

static void
release_buffers(crew &c)
{
	pnm_workspace_free(c.buffers, c.buffer_bytes);
	c.buffers = nullptr;
	c.buffer_bytes = 0;
}

/* Buffers for n blocks of `each` bytes in flight, in place of any before;
 * false when memory ran out, or when more than one would take more than
 * in_flight together (long rows), so that the caller takes fewer (then
 * `bytes` is what was asked for). */
static bool
take_buffers(crew &c, size_t each, size_t n, uint64_t *bytes)
{
	size_t all;
	if (!pnm_mul_size(each, n, &all)) {
		release_buffers(c);
		*bytes = UINT64_MAX;
		return false;
	}
	*bytes = all;
	if (all != 0 && all == c.buffer_bytes && (n <= 1 || all <= in_flight))
		return true;
	release_buffers(c);
	if (all == 0)
		return true;
	if (n > 1 && all > in_flight)
		return false;
	c.buffers = pnm_workspace(all);
	if (c.buffers == nullptr)
		return false;
	c.buffer_bytes = all;
	return true;
}

/* Takes what n workers need: a tally each, and two jobs each (one while
 * the worker has the other), each with a buffer for a block and room for
 * its text; false, with the bytes asked for, when memory ran out. */
static bool
take(crew &c, const pnm_rows &rows, int n, uint64_t *bytes)
{
	const pnm_header &h = rows.h;
	size_t slots = n <= 1 ? 1 : 2 * (size_t)n;
	size_t each = pnm_rows_buffer(rows), text = 0;
	c.workers = n;
	if (pnm_is_plain(h.format)) {
		size_t row;
		/* An image of fewer rows than a block takes only their text. */
		size_t nrows = (uint64_t)h.rows < rows.block_rows ? (size_t)h.rows
								  : rows.block_rows;
		if (!pnm_text_row_bytes(h, &row) ||
		    !pnm_mul_size(row, nrows, &text)) {
			*bytes = UINT64_MAX;
			return false;
		}
	}
	if (!take_buffers(c, each, slots, bytes))
		return false;
	try {
		c.jobs.resize(slots);
		for (size_t s = 0; s < slots; s++) {
			c.jobs[s].slot = s;
			c.jobs[s].blk.buf = c.buffers == nullptr ? nullptr
			    : c.buffers + s * each;
			*bytes = text;
			c.jobs[s].text.reserve(text);
		}
	} catch (const std::bad_alloc &) {
		return false;
	}
	for (size_t w = (size_t)n; w < c.tallies.size(); w++)
		tally_free(c.tallies[w]);
	c.tallies.resize((size_t)n);
	for (tally &t : c.tallies) {
		if (!tally_ready(t, h)) {
			*bytes = ((uint64_t)h.maxval + 1) * sizeof(count_t);
			return false;
		}
	}
	return true;
}

pnm_error
crew_ready(crew &c, const pnm_rows &rows, workers wanted)
{
	crew_release(c);
	/* Fewer workers, down to one, when the system has no more threads
	 * or the memory at hand is short. */
	uint64_t bytes;
	int wanted_n = threads_for(rows, wanted);
	for (int n = wanted_n; n > 1; n--) {
		int running = crew_start(c, n);
		if (running < n) {
			n = running + 1;
			continue;
		}
		if (take(c, rows, n, &bytes) &&
		    pnm_room_for(still_needed(rows.h)))
			return pnm_error();
		crew_release(c);
	}
	/* A stream's threads wait for its next image, unless memory or the
	 * system's threads ran short for this one. */
	if (!wanted.kept || wanted_n > 1)
		crew_stop(c);
	return take(c, rows, 1, &bytes) ? pnm_error() : pnm_no_memory(bytes);
}

void
crew_end(crew &c)
{
	crew_stop(c);
	crew_release(c);
	for (tally &t : c.tallies)
		tally_free(t);
	c.tallies.clear();
	release_buffers(c);
}

pnm_error
count_blocks(pnm_input &in, crew &c,
    const std::function<void(job &, int)> &count,
    const std::function<void(job &)> &hand_on)
{
	block_steps step;
	step.read = [&](job &j) {
		j.err = pnm_block_read(in, j.blk, j.i);
		return !j.err;
	};
	step.work = [&](job &j, int w) {
		if ((j.err = pnm_block_keep(in, j.blk)))
			return false;
		count(j, w);
		return true;
	};
	if (hand_on)
		step.hand_on = [&](job &j) {
			hand_on(j);
			return true;
		};
	pnm_error e = run_blocks(c, in.rows.blocks, step);
	return e ? e : pnm_input_kept(in);
}

pnm_error
count_pass(pnm_input &in, crew &c, bool gray_only, histogram &hist,
    count_t *counted)
{
	pnm_error e = count_blocks(in, c, [&](job &j, int w) {
		tally_rows(c.tallies[(size_t)w], j.blk.rows, j.blk.nrows,
		    gray_only);
	}, nullptr);
	*counted = 0;
	for (tally &t : c.tallies)
		*counted += tally_add(t, hist);
	return e;
}

pnm_error
write_blocks(const pnm_rows &rows, crew &c, pnm_sink &sink, block_remap &remap)
{
	const pnm_header &h = rows.h;
	pnm_text digits;
	pnm_error e = pnm_text_new(digits, h);
	if (!e && (e = remap.begin(c)))
		pnm_text_free(digits);
	if (e)
		return e;
	block_steps step;
	step.work = [&](job &j, int w) {
		if ((j.err = pnm_rows_get(rows, j.blk, j.i)))
			return false;
		remap.block(j, w);
		if (!pnm_is_plain(h.format)) {
			j.out = j.blk.rows;
			j.len = j.blk.nrows * h.stride;
			return true;
		}
		if ((j.err = pnm_encode_rows(h, digits, j.blk.rows, j.blk.nrows,
			 j.text)))
			return false;
		j.out = reinterpret_cast<const unsigned char *>(j.text.data());
		j.len = j.text.size();
		return true;
	};
	step.hand_on = [&](job &j) {
		pnm_sink_put(sink, j.out, j.len);
		return sink.sys_errno == 0;
	};
	e = run_blocks(c, rows.blocks, step);
	remap.end(c);
	pnm_text_free(digits);
	return e;
}

namespace {
/* The whole image's map, the same for every pixel of a level. */
struct map_remap final : block_remap {
	const pnm_header &h;
	const gray *map;
	bool gray_only;
	remapping r;

	map_remap(const pnm_header &img, const gray *m, bool g)
	    : h(img), map(m), gray_only(g)
	{
	}
	pnm_error begin(crew &) override
	{
		uint64_t bytes;
		return remap_begin(r, h, map, gray_only, &bytes)
		    ? pnm_error() : pnm_no_memory(bytes);
	}
	void block(job &j, int) override
	{
		remap_rows(r, j.blk.rows, j.blk.rows, j.blk.nrows);
	}
	void end(crew &) override { remap_end(r); }
};
}

pnm_error
write_pass(const pnm_rows &rows, crew &c, const gray *map, bool gray_only,
    pnm_sink &sink)
{
	map_remap remap(rows.h, map, gray_only);
	return write_blocks(rows, c, sink, remap);
}
