/*
 * The run: each image of the input read, counted, mapped, remapped and
 * written, through the pipeline (pipeline.h) and a mapping (mapping.h),
 * the whole image's or the tiles'.  What goes wrong is returned as a
 * value up to the run, which releases everything it holds and then
 * reports it, in one place.
 */
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mapping.h"
#include "run.h"
#include "pm.h"

namespace {

/* What a run holds; released whole, whether it ends well or not. */
struct run_state {
	const options &opt;
	const char *name; /* the input's, as messages give it */
	workers threads;
	pnm_input in;
	crew c;
	std::unique_ptr<mapping> maps;
	pnm_stack st;       /* -stack: every image, kept for the second pass */
	pnm_header first;   /* the first image's */
	bool alpha = false; /* whether any image had an opacity channel */

	run_state(const options &o, workers t)
	    : opt(o), name(pm_filename(o.image_in)), threads(t)
	{
	}
	~run_state()
	{
		crew_end(c);
		pnm_input_close(in);
		pnm_stack_close(st);
	}
};

}

/* Where a pipe's spool may put what does not fit in memory. */
static const char *
temporary_directory()
{
	const char *dir = getenv("TMPDIR");
	return dir != nullptr && dir[0] != '\0' ? dir : "/tmp";
}

[[noreturn]] static void
report(const failure &f)
{
	if (f.kind == failure::image)
		pm_image_error(f.doing, f.name.c_str(), f.err, f.convert_to);
	if (f.kind == failure::memory)
		pm_out_of_memory(f.bytes);
	if (f.kind == failure::lost)
		exit(1);
	pm_error("%s", f.text.c_str());
}

static failure
reading_failure(const run_state &r, uint64_t n, const pnm_error &e)
{
	return image_failure("reading",
	    image_named(r.name, r.opt.stream(), n, e), e);
}

/* The crew made ready for rows of image n, once they are made sure of:
 * nothing of them is counted or written before. */
static failure
begin_image(run_state &r, uint64_t n, const pnm_rows &rows)
{
	const options &opt = r.opt;
	if (opt.image_out == stdout && opt.write_images &&
	    !pnm_is_plain(rows.h.format) && opt.raw_refused != nullptr)
		return message_failure("%s", opt.raw_refused);
	failure f = r.maps->check(n, rows.h, r.first);
	if (f)
		return f;
	pnm_error e = crew_ready(r.c, rows, r.threads);
	return e ? memory_failure(e.value) : failure();
}

/* The first pass over image n, the context's current one. */
static failure
count_image(run_state &r, uint64_t n)
{
	r.alpha = r.alpha || r.in.rows.h.alpha;
	return r.maps->count(r.in, r.c, n);
}

/* The map for image n, reported on standard error with -verbose (the
 * image named in a stream); a report that could not be written ends the
 * run with no word, there being nowhere to write one. */
static failure
map_image(run_state &r, uint64_t n, const pnm_header &h, bool named)
{
	failure f = r.maps->build(n, h);
	if (f || !r.opt.verbose)
		return f;
	if (named)
		fprintf(stderr, "image %" PRIu64 "\n", n);
	r.maps->report(stderr, h.maxval);
	if (fflush(stderr) != 0 || ferror(stderr))
		f.kind = failure::lost;
	return f;
}

/*
 * Image n's rows remapped and written: one image alone, each of a stream,
 * and each of a stack on its second pass alike.  Each image goes out
 * whole, down to the system, before the next is read: a program that
 * sends a frame and waits gets it back without waiting on the next.
 */
static failure
write_image(run_state &r, uint64_t n, const pnm_rows &rows)
{
	const options &opt = r.opt;
	pnm_sink sink;
	pnm_sink_file(sink, opt.image_out);
	pnm_encode_header(sink, rows.h);
	pnm_error e = r.maps->write(rows, r.c, sink);
	pnm_error written = pnm_sink_finish(sink);
	if (e)
		return reading_failure(r, n, e);
	if (written)
		return image_failure("writing", opt.image_out == stdout
			? "standard output" : pm_filename(opt.image_out),
		    written);
	return failure();
}

/* Whether the images are kept for a second pass over all of them. */
static bool
stacking(const options &opt)
{
	return opt.mode == mode_stack && opt.write_images;
}

/* The next image's header and rows, kept in the stack with -stack. */
static pnm_error
next_image(run_state &r, bool twice)
{
	pnm_error e = pnm_input_header(r.in);
	if (e)
		return e;
	if (stacking(r.opt))
		pnm_stack_claim(r.st);
	e = pnm_input_rows(r.in, block_rows(r.in.rows.h, r.threads), twice);
	if (!e && stacking(r.opt))
		e = pnm_stack_record(r.st, r.in);
	return e;
}

/* Whether a run that only counts needs the map: to report or write it. */
static bool
map_wanted(const options &opt)
{
	return opt.write_images || opt.verbose || opt.map_out != nullptr;
}

/* Image n, the context's current one: counted, mapped, reported and
 * written, and its map and its counts written after it. */
static failure
one_image(run_state &r, uint64_t n)
{
	const pnm_rows &rows = r.in.rows;
	failure f;
	if ((f = begin_image(r, n, rows)) || (f = count_image(r, n)))
		return f;
	if (map_wanted(r.opt) &&
	    (f = map_image(r, n, rows.h, r.opt.stream())))
		return f;
	if (r.opt.write_images && (f = write_image(r, n, rows)))
		return f;
	return r.maps->written(n, rows.h.maxval, rows.h.alpha);
}

/*
 * After -stack's first pass, which counts every image into one sum (and
 * keeps it in the stack): the map made from the sum, reported, and then
 * every image remapped, had again from the stack, unless the run only
 * counts.  Nothing is written until every image has been read whole.
 */
static failure
stack_done(run_state &r)
{
	const pnm_header first = r.first;
	failure f;
	if (map_wanted(r.opt) && (f = map_image(r, 1, first, false)))
		return f;
	for (uint64_t n = 1; stacking(r.opt) && n <= r.st.images; n++) {
		pnm_rows rows;
		pnm_error e = pnm_stack_next(r.st, rows);
		if (e)
			return reading_failure(r, n, e);
		if ((e = crew_ready(r.c, rows, r.threads)))
			return memory_failure(e.value);
		if ((f = write_image(r, n, rows)))
			return f;
	}
	return r.maps->written(1, first.maxval, r.alpha);
}

/* Every image of the input, or the first alone. */
static failure
run_images(run_state &r, bool twice)
{
	const options &opt = r.opt;
	failure f;
	if ((f = r.maps->start()))
		return f;
	if (stacking(opt)) {
		pnm_stack_open(r.st, temporary_directory());
		pnm_stack_keep(r.st, r.in);
	}
	const bool stack = opt.mode == mode_stack;
	for (uint64_t n = 1;; n++) {
		pnm_error e = next_image(r, twice);
		if (e.status == PNM_EMPTY && n > 1)
			break;
		if (e)
			return reading_failure(r, n, e);
		if (n == 1)
			r.first = r.in.rows.h;
		f = stack ? begin_image(r, n, r.in.rows) : one_image(r, n);
		if (f || (stack && (f = count_image(r, n))))
			return f;
		if (!opt.stream())
			break;
		/* Once a stream has a second image, its crew is kept for the
		 * images to come, and their blocks are cut to suit it. */
		r.threads.kept = true;
	}
	return stack ? stack_done(r) : failure();
}

/*
 * The reader's hash in the widest form that the vector set in use allows,
 * before any image is read: the program's one check of the processor
 * (cpu.cpp) answers for both.  Every form gives the same value.
 */
static void
choose_hash_form()
{
	vector_set v = vectors();
	pnm_hash_form form = PNM_HASH_BASE;
	if (v >= vectors_avx2)
		form = PNM_HASH_AVX2;
	if (v >= vectors_avx512)
		form = PNM_HASH_AVX512;
	pnm_hash_use(form);
}

void
equalize_run(const options &opt, workers threads)
{
	choose_hash_form();
	/* The rows may be read from the input twice, once to count and once
	 * to remap, unless the image or the report is written over that
	 * very file. */
	bool twice = !pm_same_file(opt.image_in, opt.image_out) &&
	    !pm_same_file(opt.image_in, stderr);
	failure f;
	{
		run_state r(opt, threads);
		r.maps = opt.clahe_cols != 0 ? tiles_mapping(opt, r.name)
					     : whole_mapping(opt, r.name);
		if (r.maps == nullptr) {
			f = memory_failure(sizeof(mapping));
		} else {
			pnm_input_open(r.in, opt.image_in,
			    temporary_directory());
			r.in.stream = opt.stream();
			r.in.once = !opt.write_images;
			f = run_images(r, twice);
		}
	}
	if (f)
		report(f);
}
