/*
 * The two passes over the image's rows, a block at a time on the workers:
 * the first counts each block into the worker's own tally, the tallies
 * being added up at the end; the second remaps each block and writes the
 * blocks in order.  Counts are integers and blocks go out in order, so the
 * result is the same for any number of threads.
 */
#include <string>
#include <vector>

#include "equalize.h"

image
image_of(const pnm_header &h)
{
	image img = {h.cols, h.rows, h.maxval, h.format, 0, nullptr};
	pnm_row_bytes(h, &img.stride);
	return img;
}

/* Blocks in flight: each worker works on one while the next waits for
 * it, and the calling thread hands one on meanwhile. */
static int
slots_for(int threads)
{
	return threads <= 1 ? 1 : 2 * threads;
}

/* By default a small image is done on one thread: below four blocks
 * (about 4 MiB) a second thread saved nothing measurable on this machine's
 * two cores, and starting it costs; from eight blocks it saved a fifth of
 * the run.  A number of threads asked for is used from two blocks on. */
enum { threads_from_blocks = 4 };

static int
threads_for(const pnm_rows &rows, workers threads)
{
	if (rows.blocks < (threads.chosen ? 2 : threads_from_blocks))
		return 1;
	return rows.blocks < (uint64_t)threads.n ? (int)rows.blocks
						 : threads.n;
}

/* Buffers for the blocks in flight, when the rows are not in memory. */
struct block_buffers {
	unsigned char *data = nullptr;
	size_t each = 0, bytes = 0;

	unsigned char *operator[](int slot) const
	{
		return data == nullptr ? nullptr : data + (size_t)slot * each;
	}
};

static block_buffers
buffers_for(const pnm_rows &rows, int slots)
{
	block_buffers b;
	b.each = pnm_rows_buffer(rows);
	b.bytes = b.each * (size_t)slots;
	if (b.bytes > 0) {
		b.data = pnm_workspace(b.bytes);
		if (b.data == nullptr)
			pm_out_of_memory(b.bytes);
	}
	return b;
}

count_t
count_pass(pnm_rows &rows, const image &img, bool gray_only,
    workers wanted, count_t *hist)
{
	int threads = threads_for(rows, wanted);
	int slots = slots_for(threads);
	block_buffers buf = buffers_for(rows, slots);
	std::vector<pnm_error> err((size_t)slots);
	std::vector<tally> tallies;
	for (int w = 0; w < threads; w++)
		tallies.push_back(tally_new(img));

	block_steps step;
	step.fetch = [&](uint64_t i, int slot) {
		err[(size_t)slot] = pnm_rows_fetch(rows, i, buf[slot]);
		return !err[(size_t)slot];
	};
	step.work = [&](uint64_t i, int slot, int w) {
		unsigned char *p;
		err[(size_t)slot] = pnm_rows_first(rows, i, buf[slot], &p);
		if (err[(size_t)slot])
			return false;
		tally_rows(tallies[(size_t)w], p, pnm_rows_in_block(rows, i),
		    gray_only);
		return true;
	};
	uint64_t failed = run_blocks(rows.blocks, threads, slots, step);
	if (failed < rows.blocks)
		pnm_rowserror(rows, err[failed % (uint64_t)slots]);

	pnm_workspace_free(buf.data, buf.bytes);
	count_t counted = 0;
	for (tally &t : tallies)
		counted += tally_add(t, hist);
	return counted;
}

void
write_pass(pnm_rows &rows, const image &img, const gray *map,
    bool gray_only, workers wanted, FILE *out)
{
	const pnm_header &h = rows.h;
	bool plain = pnm_is_plain(h.format);
	int threads = threads_for(rows, wanted);
	int slots = slots_for(threads);
	block_buffers buf = buffers_for(rows, slots);
	std::vector<pnm_error> err((size_t)slots);
	std::vector<std::string> text(plain ? (size_t)slots : 0);
	std::vector<const unsigned char *> bytes((size_t)slots);
	std::vector<size_t> len((size_t)slots);
	pnm_text digits;
	if (plain && !pnm_text_new(digits, h))
		pm_out_of_memory((uint64_t)(h.maxval + 1) * 9);
	remapping r = remap_begin(img, map, gray_only);

	pnm_sink k;
	pnm_writestart(k, out, h);
	block_steps step;
	step.work = [&](uint64_t i, int slot, int) {
		size_t s = (size_t)slot, nrows = pnm_rows_in_block(rows, i);
		unsigned char *p;
		err[s] = pnm_rows_again(rows, i, buf[slot], &p);
		if (err[s])
			return false;
		remap_rows(r, p, p, nrows);
		if (!plain) {
			bytes[s] = p;
			len[s] = nrows * rows.stride;
		} else if (!(err[s] = pnm_encode_rows(h, digits, p, nrows,
				 text[s]))) {
			bytes[s] = reinterpret_cast<const unsigned char *>(
			    text[s].data());
			len[s] = text[s].size();
		} else {
			return false;
		}
		return true;
	};
	step.emit = [&](uint64_t, int slot) {
		pnm_sink_put(k, bytes[(size_t)slot], len[(size_t)slot]);
		return !pnm_writefailed(k);
	};
	uint64_t failed = run_blocks(rows.blocks, threads, slots, step);
	if (failed < rows.blocks && err[failed % (uint64_t)slots])
		pnm_rowserror(rows, err[failed % (uint64_t)slots]);
	pnm_writedone(k, out);

	remap_end(r);
	pnm_text_free(digits);
	pnm_workspace_free(buf.data, buf.bytes);
}
