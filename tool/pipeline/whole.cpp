/*
 * The whole image's map, as a mapping (mapping.h): every pixel of a level
 * takes the same new level.  Its counts are the images' in a window of
 * the last ones (window.h), or a histogram file's records (-rhist),
 * summed or put into the window before the first image; its map is built
 * from them or read from a map file (-rmap), and written after the image
 * (-wmap), as are the counts (-whist).
 */
#include <cerrno>
#include <cstdint>

#include "histfile.h"
#include "mapping.h"
#include "pm.h"
#include "window.h"

namespace {

/* An item's counts: a histogram and the pixels it counted. */
struct hist_counts {
	histogram h;
	count_t counted = 0;
};

bool
counts_ready(hist_counts &c, sample maxval, uint64_t *bytes)
{
	c.counted = 0;
	if (c.h.count != nullptr && c.h.maxval == maxval) {
		histogram_clear(c.h);
		return true;
	}
	histogram_free(c.h);
	*bytes = ((uint64_t)maxval + 1) * sizeof(count_t);
	return (c.h = histogram_new(maxval)).count != nullptr;
}

void
counts_clear(hist_counts &c)
{
	histogram_clear(c.h);
	c.counted = 0;
}

/* A sum past 2^64 - 1 pixels, which only a file's records can come near,
 * is refused. */
bool
counts_add(hist_counts &to, const hist_counts &from)
{
	if (to.counted + from.counted < to.counted)
		return false;
	histogram_add(to.h, from.h);
	to.counted += from.counted;
	return true;
}

void
counts_sub(hist_counts &to, const hist_counts &from)
{
	histogram_sub(to.h, from.h);
	to.counted -= from.counted;
}

void
counts_free(hist_counts &c)
{
	histogram_free(c.h);
	c.counted = 0;
}

struct whole_map final : mapping {
	const options &opt;
	const char *name; /* the input's */
	count_window<hist_counts> window;
	/* -rhist: the records' maxval; and their summed counts, or with
	 * -smooth how many of them went into the window before the first
	 * image.  The map of the summed records is made once. */
	sample file_maxval = 0;
	hist_counts file_counts;
	uint64_t records_before = 0;
	bool file_mapped = false;
	lummap map;
	/* -wmap with -strength: the map before the blend, which is what the
	 * file holds, so that read back with the same -strength it remaps
	 * as this run did. */
	lummap unblended;
	/* -rmap: the file's raster, as read. */
	pnm_header map_file;
	pnm_store map_raster;

	whole_map(const options &o, const char *input) : opt(o), name(input)
	{
		window.size = opt.mode == mode_stack ? 0 : opt.window;
	}
	~whole_map() override
	{
		window.free();
		counts_free(file_counts);
		lummap_free(map);
		lummap_free(unblended);
		pnm_store_release(map_raster);
	}

	failure start() override;
	failure check(uint64_t n, const pnm_header &h,
	    const pnm_header &first) override;
	failure count(pnm_input &in, crew &c, uint64_t n) override;
	failure build(uint64_t n, const pnm_header &h) override;
	void report(FILE *f, sample maxval) const override;
	pnm_error write(const pnm_rows &rows, crew &c, pnm_sink &sink) override;
	failure written(uint64_t n, sample maxval, bool alpha) override;

	const hist_counts &counts() const;
	failure add_counts();
	failure record_counts(const hist_meaning &m, count_t counted,
	    histogram **into);
	failure read_map_file();
	failure setup_map(uint64_t n, const pnm_header &h);
	failure write_map(uint64_t n, sample maxval);
	failure write_hist(uint64_t n, bool alpha);
};

/* The counts the map is built from: the -rhist file's summed, or the
 * window's (which the file's records may have begun). */
const hist_counts &
whole_map::counts() const
{
	return file_counts.h.count != nullptr ? file_counts : window.sum;
}

failure
whole_map::add_counts()
{
	if (window.add())
		return failure();
	return message_failure("%s: the counts of the histogram file and the "
			       "images add up past 2^64 - 1 pixels",
	    name);
}

/* Where the record whose head the reader has just read is counted: into
 * `file_counts`, or with -smooth into the window, as an image before the
 * first (-smooth 1 keeps none of them). */
failure
whole_map::record_counts(const hist_meaning &m, count_t counted,
    histogram **into)
{
	uint64_t bytes = 0;
	if (opt.mode == mode_smooth) {
		hist_counts *c = window.take(++records_before, m.maxval, &bytes);
		if (c == nullptr)
			return memory_failure(bytes);
		c->counted = counted;
		*into = &c->h;
		return failure();
	}
	if (file_counts.h.count == nullptr &&
	    !counts_ready(file_counts, m.maxval, &bytes))
		return memory_failure(bytes);
	/* The reader has made sure that the records' sum does not wrap. */
	file_counts.counted += counted;
	*into = &file_counts.h;
	return failure();
}

/* The -rhist file, read whole before any image: every record checked,
 * and counted as this run counts. */
failure
whole_map::start()
{
	if (opt.hist_in == nullptr)
		return failure();
	const char *file = pm_filename(opt.hist_in);
	hist_reader rd;
	rd.f = opt.hist_in;
	/* A record of many levels is many short lines. */
	setvbuf(rd.f, nullptr, _IOFBF, 1 << 16);
	hist_meaning m;
	count_t counted;
	hist_fault why;
	while (hist_read_head(rd, m, &counted, &why)) {
		histogram *into = nullptr;
		failure f = record_counts(m, counted, &into);
		if (f)
			return f;
		if (!hist_read_levels(rd, *into, &why))
			break;
		if (into != &file_counts.h && (f = add_counts()))
			return f;
	}
	if (why)
		return message_failure("%s", hist_fault_text(why, file).c_str());
	file_maxval = rd.first.maxval;
	if (rd.first.gray != opt.gray)
		return message_failure("%s was counted %s -gray, and this run "
				       "is %s it: count and remap alike",
		    file, rd.first.gray ? "with" : "without",
		    opt.gray ? "with" : "without");
	return failure();
}

failure
whole_map::check(uint64_t n, const pnm_header &h, const pnm_header &first)
{
	if (opt.hist_in == nullptr || h.maxval == file_maxval)
		return same_maxval(opt, name, n, h, first);
	return message_failure("%s has maxval %d, and the histogram file %s "
			       "%d: count images of the maxval they are "
			       "remapped at",
	    image_named(name, opt.stream(), n, pnm_error()).c_str(),
	    (int)h.maxval, pm_filename(opt.hist_in), (int)file_maxval);
}

failure
whole_map::count(pnm_input &in, crew &c, uint64_t n)
{
	uint64_t bytes = 0;
	hist_counts *into = window.take(records_before + n, in.rows.h.maxval,
	    &bytes);
	if (into == nullptr)
		return memory_failure(bytes);
	/* With -stack the image is counted into the sum of those before. */
	count_t counted;
	pnm_error e = count_pass(in, c, opt.gray, into->h, &counted);
	into->counted += counted;
	if (e)
		return image_failure("reading",
		    image_named(name, opt.stream(), n, e), e);
	return add_counts();
}

/* The -rmap file's raster, read once. */
failure
whole_map::read_map_file()
{
	pnm_source s;
	pnm_source_file(s, opt.map_in);
	pnm_error e = pnm_decode_header(s, map_file);
	if (!e)
		e = pnm_decode_raster(s, map_file, true, map_raster);
	pnm_source_release(s);
	if (e)
		return image_failure("reading", pm_filename(opt.map_in), e,
		    "PGM");
	return failure();
}

/* The map made ready for image n, from the counts or from the -rmap
 * file, which is read for the first image and taken again for each after
 * it.  Each fault of the file says which file, and how to get one that
 * fits. */
failure
whole_map::setup_map(uint64_t n, const pnm_header &h)
{
	const bool from_file = opt.map_in != nullptr;
	failure f;
	if (from_file && map_raster.data == nullptr && (f = read_map_file()))
		return f;
	lummap_fault why;
	if (lummap_setup(map, h, from_file ? &map_file : nullptr,
		map_raster.data, &why))
		return f;
	const char *file = from_file ? pm_filename(opt.map_in) : "";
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
		    image.c_str(), why.maxval, (int)h.maxval, file);
	case lummap_size:
		break;
	}
	return message_failure("map size (%d by %d) wrong; must be (%d by 1) "
			       "in %s: make the map with -wmap",
	    why.cols, why.rows, (int)h.maxval, file);
}

/* The map for image n: built from the counts, or the -rmap file's.  The
 * file's summed records are the same counts for every image, of one
 * maxval: their map is made once. */
failure
whole_map::build(uint64_t n, const pnm_header &h)
{
	if (file_mapped)
		return failure();
	failure f = setup_map(n, h);
	if (f)
		return f;
	const hist_counts &c = counts();
	lummap_build(map, c.h, c.counted, h.maxval);
	file_mapped = &c == &file_counts;
	lummap_fault why;
	if (opt.strength != 1 && opt.map_out != nullptr &&
	    !lummap_copy(unblended, map, h.maxval, &why))
		return memory_failure(why.bytes);
	lummap_strength(map.entry, h.maxval, opt.strength);
	return failure();
}

void
whole_map::report(FILE *f, sample maxval) const
{
	lummap_report(f, map, counts().h, maxval);
}

pnm_error
whole_map::write(const pnm_rows &rows, crew &c, pnm_sink &sink)
{
	return write_pass(rows, c, map.entry, opt.gray, sink);
}

/* A file written after the image: emptied only once the first image has
 * gone out whole. */
static failure
emptied(FILE *f, uint64_t n)
{
	int err = n == 1 && f != stdout ? pm_truncate(f) : 0;
	if (err == 0)
		return failure();
	return image_failure("writing", pm_filename(f),
	    pnm_stopped(PNM_WRITE_ERROR, 0, err));
}

/* The map after the image (or after all of them, with -stack). */
failure
whole_map::write_map(uint64_t n, sample maxval)
{
	failure f;
	if (opt.map_out == nullptr || (f = emptied(opt.map_out, n)))
		return f;
	pnm_error e = lummap_write(opt.map_out,
	    opt.strength != 1 ? unblended : map, maxval);
	if (e)
		return image_failure("writing", pm_filename(opt.map_out), e);
	if (opt.stream())
		fflush(opt.map_out);
	return failure();
}

/* The record of the counts after the image and its map: the image's own
 * (with -stack, one record of them all). */
failure
whole_map::write_hist(uint64_t n, bool alpha)
{
	failure f;
	if (opt.hist_out == nullptr || (f = emptied(opt.hist_out, n)))
		return f;
	const hist_counts &c = *window.current;
	hist_meaning m;
	m.maxval = c.h.maxval;
	m.gray = opt.gray;
	m.alpha = alpha;
	errno = 0;
	bool ok = hist_write(opt.hist_out, m, c.h, c.counted) &&
	    (!opt.stream() || fflush(opt.hist_out) == 0);
	if (!ok)
		return image_failure("writing", pm_filename(opt.hist_out),
		    pnm_stopped(PNM_WRITE_ERROR, 0, errno != 0 ? errno : EIO));
	return failure();
}

failure
whole_map::written(uint64_t n, sample maxval, bool alpha)
{
	failure f = write_map(n, maxval);
	return f ? f : write_hist(n, alpha);
}

} // namespace

std::unique_ptr<mapping>
whole_mapping(const options &opt, const char *input)
{
	return std::unique_ptr<mapping>(new (std::nothrow)
		whole_map(opt, input));
}
