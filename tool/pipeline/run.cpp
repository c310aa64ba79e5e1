/*
 * The run: each image of the input read, counted, mapped, remapped and
 * written, through the pipeline (pipeline.h).  What goes wrong is returned
 * as a value up to the run, which releases everything it holds and then
 * reports it, in one place.
 */
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pm.h"
#include "run.h"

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
	pm_error("%s", f.text.c_str());
}

static void
release(held &r)
{
	crew_end(r.c);
	pnm_input_close(r.in);
	pnm_stack_close(r.st);
	forget_counts(r);
	histogram_free(r.given);
	lummap_free(r.map);
	lummap_free(r.unblended);
	pnm_store_release(r.map_raster);
	tiles_free(r.tiled);
}


/* The -rmap file's raster, read once. */
static failure
read_map_file(held &r)
{
	pnm_source s;
	pnm_source_file(s, r.opt.map_in);
	pnm_error e = pnm_decode_header(s, r.map_file);
	if (!e)
		e = pnm_decode_raster(s, r.map_file, true, r.map_raster);
	pnm_source_release(s);
	if (e)
		return image_failure("reading", pm_filename(r.opt.map_in), e,
		    "PGM");
	return failure();
}

/* The map made ready for image n, from the counts or from the -rmap
 * file, which is read for the first image and taken again for each after
 * it.  Each fault of the file says which file, and how to get one that
 * fits. */
static failure
setup_map(held &r, uint64_t n, lummap &map, const pnm_header &h,
    bool from_file)
{
	failure f;
	if (from_file && r.map_raster.data == nullptr && (f = read_map_file(r)))
		return f;
	lummap_fault why;
	if (lummap_setup(map, h, from_file ? &r.map_file : nullptr,
		r.map_raster.data, &why))
		return f;
	const char *name = from_file ? pm_filename(r.opt.map_in) : "";
	/* The image is named where a stream has more than one. */
	std::string image = n > 1 ? "image " + std::to_string(n) + ": " : "";
	switch (why.kind) {
	case lummap_no_memory:
		return memory_failure(why.bytes);
	case lummap_maxval:
		return message_failure("%smaxval in map file (%d) different "
				       "from input (%d) in %s: make the map "
				       "from an image of the same maxval "
				       "(-wmap)",
		    image.c_str(), why.maxval, (int)h.maxval, name);
	case lummap_size:
		break;
	}
	return message_failure("map size (%d by %d) wrong; must be (%d by 1) "
			       "in %s: make the map with -wmap",
	    why.cols, why.rows, (int)h.maxval, name);
}

/* The map for image n: built from the counts, or the -rmap file's. */
static failure
map_image(held &r, uint64_t n, const pnm_header &h)
{
	uint64_t bytes;
	if (r.opt.clahe_cols != 0)
		return tiles_maps(r.tiled, r.opt, h, &bytes) ? failure()
		    : memory_failure(bytes);
	/* The file's summed records are the same counts for every image,
	 * of one maxval: their map is made once. */
	if (r.given_mapped)
		return failure();
	failure f = setup_map(r, n, r.map, h, r.opt.map_in != nullptr);
	count_t counted;
	const histogram &counts = map_counts(r, &counted);
	if (f)
		return f;
	lummap_build(r.map, counts, counted, h.maxval);
	r.given_mapped = &counts == &r.given;
	lummap_fault why;
	if (r.opt.strength != 1 && r.opt.map_out != nullptr &&
	    !lummap_copy(r.unblended, r.map, h.maxval, &why))
		return memory_failure(why.bytes);
	lummap_strength(r.map.entry, h.maxval, r.opt.strength);
	return f;
}

/* The crew made ready for rows of image n, once they are made sure of:
 * nothing of them is counted or written before. */
static failure
begin_image(held &r, uint64_t n, const pnm_rows &rows)
{
	const options &opt = r.opt;
	const pnm_header &h = rows.h;
	if (opt.image_out == stdout && opt.write_images &&
	    !pnm_is_plain(h.format) && opt.raw_refused != nullptr)
		return message_failure("%s", opt.raw_refused);
	if (opt.hist_in != nullptr && h.maxval != r.file_maxval)
		return message_failure("%s has maxval %d, and the histogram "
				       "file %s %d: count images of the "
				       "maxval they are remapped at",
		    image_named(r, n, pnm_error()).c_str(),
		    (int)h.maxval, pm_filename(opt.hist_in),
		    (int)r.file_maxval);
	if (opt.summing() && n > 1 && h.maxval != r.maxval)
		return message_failure("%s: image %" PRIu64 " has maxval %d, "
				       "the images before it %d (%s adds up "
				       "the counts of one maxval: use -each, "
				       "or bring the images to one depth "
				       "first, e.g. with ffmpeg -pix_fmt "
				       "rgb48be or gray16be)",
		    r.name, n, (int)h.maxval, (int)r.maxval, opt.mode_name());
	const clahe_grid &g = r.tiled.grid;
	if (opt.clahe_cols != 0 && opt.summing() && n > 1 &&
	    (h.cols != g.width || h.rows != g.height))
		return message_failure("%s: image %" PRIu64 " is %d by %d, the "
				       "images before it %d by %d (%s with "
				       "-clahe adds up the counts of tiles of "
				       "one size: use -each, or scale the "
				       "images to one size first)",
		    r.name, n, h.cols, h.rows, g.width, g.height,
		    opt.mode_name());
	pnm_error e = crew_ready(r.c, rows, r.threads);
	return e ? memory_failure(e.value) : failure();
}

/* The report of the map on standard error, with -verbose. */
static void
report_map(const held &r, uint64_t n, sample maxval)
{
	if (!r.opt.verbose)
		return;
	if (n > 0)
		fprintf(stderr, "image %" PRIu64 "\n", n);
	count_t counted;
	if (r.opt.clahe_cols != 0)
		tiles_report(stderr, r.tiled, r.opt);
	else
		lummap_report(stderr, r.map, map_counts(r, &counted), maxval);
	pm_reported(stderr);
}

/*
 * Image n's rows remapped and written: one image alone, each of a stream,
 * and each of a stack on its second pass alike.  Each image goes out
 * whole, down to the system, before the next is read: a program that
 * sends a frame and waits gets it back without waiting on the next.
 */
static failure
write_image(held &r, uint64_t n, const pnm_rows &rows)
{
	const options &opt = r.opt;
	pnm_sink k;
	pnm_sink_file(k, opt.image_out);
	pnm_encode_header(k, rows.h);
	pnm_error e = opt.clahe_cols != 0
	    ? tiles_write_pass(rows, r.c, r.tiled, opt.gray, k)
	    : write_pass(rows, r.c, r.map.entry, opt.gray, k);
	pnm_error written = pnm_sink_finish(k);
	if (e)
		return image_failure("reading", image_named(r, n, e), e);
	if (written)
		return image_failure("writing", opt.image_out == stdout
			? "standard output" : pm_filename(opt.image_out),
		    written);
	return failure();
}

/* The map after the image (or after all of them, with -stack): the file
 * is emptied only once the first image has gone out whole. */
static failure
write_map(held &r, uint64_t n, sample maxval)
{
	const options &opt = r.opt;
	if (opt.map_out == nullptr)
		return failure();
	if (n == 1 && opt.map_out != stdout)
		pm_truncate(opt.map_out);
	pnm_error e = lummap_write(opt.map_out,
	    opt.strength != 1 ? r.unblended : r.map, maxval);
	if (e)
		return image_failure("writing", pm_filename(opt.map_out), e);
	if (opt.stream())
		fflush(opt.map_out);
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
next_image(held &r, bool twice)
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
one_image(held &r, uint64_t n)
{
	const pnm_rows &rows = r.in.rows;
	failure f;
	if ((f = begin_image(r, n, rows)) || (f = count_image(r, n)))
		return f;
	if (map_wanted(r.opt)) {
		if ((f = map_image(r, n, rows.h)))
			return f;
		report_map(r, r.opt.stream() ? n : 0, rows.h.maxval);
	}
	if ((r.opt.write_images && (f = write_image(r, n, rows))) ||
	    (f = write_map(r, n, rows.h.maxval)))
		return f;
	/* The window's slot is looked up only where there are counts in it
	 * (not with -clahe, whose counts are the tiles'). */
	if (r.opt.hist_out == nullptr)
		return failure();
	size_t slot = (size_t)((r.primed + n - 1) % r.opt.window);
	return write_hist(r, n, r.window[slot], r.counted[slot],
	    rows.h.alpha);
}

/*
 * -stack: the first pass counts every image into one sum and keeps it in
 * the stack; the map made from the sum then remaps every image, had again
 * from the stack, on the second.  Nothing is written until every image has
 * been read whole.
 */
static failure
stack_second_pass(held &r)
{
	const pnm_header first = r.st.first;
	failure f = map_image(r, 1, first);
	if (f)
		return f;
	report_map(r, 0, first.maxval);
	for (uint64_t n = 1; n <= r.st.images; n++) {
		pnm_rows rows;
		pnm_error e = pnm_stack_next(r.st, rows);
		if (e)
			return image_failure("reading", image_named(r, n, e), e);
		if ((e = crew_ready(r.c, rows, r.threads)))
			return memory_failure(e.value);
		if ((f = write_image(r, n, rows)))
			return f;
	}
	if ((f = write_map(r, 1, first.maxval)))
		return f;
	return write_hist(r, 1, r.sum, r.sum_counted, r.alpha);
}

/* -stack -count: the sum's map reported and written, and the sum. */
static failure
stack_counted(held &r)
{
	const pnm_header first = r.first;
	failure f;
	if (map_wanted(r.opt)) {
		if ((f = map_image(r, 1, first)))
			return f;
		report_map(r, 0, first.maxval);
	}
	if ((f = write_map(r, 1, first.maxval)))
		return f;
	return write_hist(r, 1, r.sum, r.sum_counted, r.alpha);
}

/* Every image of the input, or the first alone. */
static failure
run_images(held &r, bool twice)
{
	const options &opt = r.opt;
	failure f;
	if (opt.hist_in != nullptr && (f = read_hist_file(r)))
		return f;
	if (stacking(opt)) {
		pnm_stack_open(r.st, temporary_directory());
		pnm_stack_keep(r.st, r.in);
	}
	for (uint64_t n = 1;; n++) {
		pnm_error e = next_image(r, twice);
		if (e.status == PNM_EMPTY && n > 1)
			break;
		if (e)
			return image_failure("reading", image_named(r, n, e), e);
		if (n == 1)
			r.first = r.in.rows.h;
		bool stack = opt.mode == mode_stack;
		f = stack ? begin_image(r, n, r.in.rows) : one_image(r, n);
		if (f || (stack && (f = count_image(r, n))))
			return f;
		if (!opt.stream())
			break;
		/* Once a stream has a second image, its crew is kept for the
		 * images to come, and their blocks are cut to suit it. */
		r.threads.kept = true;
	}
	if (opt.mode != mode_stack)
		return failure();
	return opt.write_images ? stack_second_pass(r) : stack_counted(r);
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
	held r(opt, threads);
	bool twice = !pm_same_file(opt.image_in, opt.image_out) &&
	    !pm_same_file(opt.image_in, stderr);
	pnm_input_open(r.in, opt.image_in, temporary_directory());
	r.in.stream = opt.stream();
	r.in.once = !opt.write_images;
	failure f = run_images(r, twice);
	release(r);
	if (f)
		report(f);
}
