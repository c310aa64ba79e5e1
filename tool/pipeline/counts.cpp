/*
 * The counts that maps are built from: each image's, in a window of the
 * last ones and their sum; the records of a histogram file, summed or put
 * into the window before the first image; and the records written.
 */
#include <cerrno>
#include <cstdint>

#include "histfile.h"
#include "pm.h"
#include "run.h"

void
forget_counts(held &r)
{
	for (histogram &h : r.window)
		histogram_free(h);
	r.window.clear();
	r.counted.clear();
	histogram_free(r.sum);
	r.sum_counted = 0;
}

/*
 * The window's slot for item n, cleared: item n is image n, or with -rhist
 * and -smooth, the file's records first and then the images.  What was in
 * the slot leaves the sum.  A window of one image is -each, whose images
 * may differ in maxval; a longer one sums counts of one maxval, which the
 * caller has made sure of.
 */
static failure
window_slot(held &r, uint64_t n, sample maxval, size_t *slot)
{
	const options &opt = r.opt;
	uint64_t bytes = ((uint64_t)maxval + 1) * sizeof(count_t);
	if (r.sum.count == nullptr || maxval != r.maxval) {
		forget_counts(r);
		r.maxval = maxval;
		if ((r.sum = histogram_new(maxval)).count == nullptr)
			return memory_failure(bytes);
	}
	/* -stack sums every image: no image's counts leave the sum. */
	*slot = opt.mode == mode_stack ? 0 : (size_t)((n - 1) % opt.window);
	if (*slot == r.window.size()) {
		r.window.push_back(histogram_new(maxval));
		r.counted.push_back(0);
		if (r.window.back().count == nullptr)
			return memory_failure(bytes);
	} else if (opt.mode == mode_stack) {
		histogram_clear(r.window[*slot]);
	} else {
		histogram_sub(r.sum, r.window[*slot]);
		r.sum_counted -= r.counted[*slot];
		histogram_clear(r.window[*slot]);
	}
	return failure();
}

/* The slot's counts added to the sum; a sum past 2^64 - 1 pixels, which
 * only a file's records can come near, fails. */
static failure
window_add(held &r, size_t slot)
{
	if (r.sum_counted + r.counted[slot] < r.sum_counted)
		return message_failure("%s: the counts of the histogram file "
				       "and the images add up past 2^64 - 1 "
				       "pixels",
		    r.name);
	histogram_add(r.sum, r.window[slot]);
	r.sum_counted += r.counted[slot];
	return failure();
}

failure
count_image(held &r, uint64_t n)
{
	if (r.opt.clahe_cols != 0) {
		r.maxval = r.in.rows.h.maxval;
		pnm_error e = tiles_count(r.tiled, r.in, r.c, r.opt, n);
		if (e)
			return image_failure("reading", image_named(r, n, e), e);
		return failure();
	}
	size_t slot;
	failure f = window_slot(r, r.primed + n, r.in.rows.h.maxval, &slot);
	if (f)
		return f;
	pnm_error e = count_pass(r.in, r.c, r.opt.gray, r.window[slot],
	    &r.counted[slot]);
	if (e)
		return image_failure("reading", image_named(r, n, e), e);
	r.alpha = r.alpha || r.in.rows.h.alpha;
	return window_add(r, slot);
}

/* Where the record whose head the reader has just read is counted: into
 * `given` (slot no_slot), or with -smooth into a slot of the window, as an
 * image before the first (-smooth 1 keeps none of them). */
static const size_t no_slot = SIZE_MAX;
static failure
record_counts(held &r, const hist_meaning &m, count_t counted, size_t *slot)
{
	*slot = no_slot;
	if (r.opt.mode == mode_smooth) {
		failure f = window_slot(r, ++r.primed, m.maxval, slot);
		if (!f)
			r.counted[*slot] = counted;
		return f;
	}
	if (r.given.count == nullptr &&
	    (r.given = histogram_new(m.maxval)).count == nullptr)
		return memory_failure(((uint64_t)m.maxval + 1) * sizeof(count_t));
	/* The reader has made sure that the records' sum does not wrap. */
	r.given_counted += counted;
	return failure();
}

/* The -rhist file, read whole before any image: every record checked,
 * and counted as this run counts. */
failure
read_hist_file(held &r)
{
	const char *name = pm_filename(r.opt.hist_in);
	hist_reader rd;
	rd.f = r.opt.hist_in;
	/* A record of many levels is many short lines. */
	setvbuf(rd.f, nullptr, _IOFBF, 1 << 16);
	hist_meaning m;
	count_t counted;
	hist_fault why;
	while (hist_read_head(rd, m, &counted, &why)) {
		size_t slot;
		failure f = record_counts(r, m, counted, &slot);
		if (f)
			return f;
		if (!hist_read_levels(rd, slot == no_slot ? r.given : r.window[slot],
			&why))
			break;
		if (slot != no_slot && (f = window_add(r, slot)))
			return f;
	}
	if (why)
		return message_failure("%s", hist_fault_text(why, name).c_str());
	r.file_maxval = rd.first.maxval;
	if (rd.first.gray != r.opt.gray)
		return message_failure("%s was counted %s -gray, and this run "
				       "is %s it: count and remap alike",
		    name, rd.first.gray ? "with" : "without",
		    r.opt.gray ? "with" : "without");
	return failure();
}

/* The counts the map is built from: the -rhist file's summed, or the
 * window's (which the file's records may have begun). */
const histogram &
map_counts(const held &r, count_t *counted)
{
	bool given = r.given.count != nullptr;
	*counted = given ? r.given_counted : r.sum_counted;
	return given ? r.given : r.sum;
}

/* The record of counts, after the image and its map (with -stack one for
 * all images, after all of them); the file is emptied only once the first
 * image has gone out whole. */
failure
write_hist(held &r, uint64_t n, const histogram &h, count_t counted,
    bool alpha)
{
	const options &opt = r.opt;
	if (opt.hist_out == nullptr)
		return failure();
	if (n == 1 && opt.hist_out != stdout)
		pm_truncate(opt.hist_out);
	hist_meaning m;
	m.maxval = h.maxval;
	m.gray = opt.gray;
	m.alpha = alpha;
	errno = 0;
	bool ok = hist_write(opt.hist_out, m, h, counted) &&
	    (!opt.stream() || fflush(opt.hist_out) == 0);
	if (!ok)
		return image_failure("writing", pm_filename(opt.hist_out),
		    pnm_stopped(PNM_WRITE_ERROR, 0, errno != 0 ? errno : EIO));
	return failure();
}
