/*
 * Whole-image input and output for programs: the core's results, or a
 * report naming the file and ending the run.
 */
#include <cstdlib>
#include <cstring>
#include <string>

#include "pnm.h"

[[noreturn]] static void
die(FILE *f, const pnm_error &e, const char *doing)
{
	if (e.status == PNM_READ_ERROR || e.status == PNM_WRITE_ERROR)
		pm_error("error %s %s: %s", doing, pm_filename(f),
		    strerror(e.sys_errno));
	pm_error("%s: %s", pm_filename(f), pnm_strerror(e).c_str());
}

/* The name of the file the raster was left in, for the reports. */
static std::string left_name;

/* Reads one image into a raster; null when it has no pixels.  With
 * `left`, a raw raster may be left in its file. */
static unsigned char *
read_raster(FILE *f, pnm_header &h, bool gray_only, pnm_store &st,
    bool *left = nullptr)
{
	pnm_source s;
	pnm_source_file(s, f);
	pnm_error e = pnm_read_header(s, h);
	if (!e && left != nullptr && pnm_leave_raster(s, h)) {
		*left = true;
		left_name = pm_filename(f);
	} else if (!e) {
		e = pnm_read_raster(s, h, gray_only, st);
	}
	pnm_source_release(s);
	if (e)
		die(f, e, "reading");
	return st.data;
}

unsigned char *
pnm_readraster(FILE *f, pnm_header *h, bool may_leave, bool *left)
{
	pnm_store st;
	*left = false;
	return read_raster(f, *h, false, st, may_leave ? left : nullptr);
}

unsigned char *
pgm_readraster(FILE *f, pnm_header *h)
{
	pnm_store st;
	return read_raster(f, *h, true, st);
}

/*
 * The raster left in its file is read again while the image is written.
 * Another program that changes the file meanwhile would have the run
 * write pixels it never counted, so every block checks first that the
 * file is as it was, and so does the end: a change ends the run as a
 * failed read.
 */
[[noreturn]] static void
input_changed()
{
	pm_error("error reading %s: the file changed while it was read",
	    left_name.c_str());
}

unsigned char *
pnm_readrows(size_t row, int nrows)
{
	unsigned char *rows = nullptr;
	int err = 0;
	switch (pnm_left_rows(row, nrows, &rows, &err)) {
	case PNM_LEFT_OK:
		break;
	case PNM_LEFT_CHANGED:
		input_changed();
	case PNM_LEFT_CUT_SHORT:
		pm_error("error reading %s: the file was cut short while it "
			 "was read",
		    left_name.c_str());
	case PNM_LEFT_FAILED:
		pm_error("error reading %s: %s", left_name.c_str(),
		    strerror(err));
	}
	return rows;
}

/* Records for every pixel, behind row pointers. */
template <typename T, void (*Widen)(const pnm_header &,
    const unsigned char *, T *)>
static T **
read_records(FILE *f, pnm_header &h, bool gray_only)
{
	pnm_store st;
	unsigned char *raster = read_raster(f, h, gray_only, st);
	if (raster == nullptr) {
		/* No pixels: rows, all empty. */
		T **rows = static_cast<T **>(calloc(h.rows > 0 ? (size_t)h.rows
							       : 1, sizeof(T *)));
		if (rows == nullptr)
			pm_error("out of memory for the rows of %d by %d "
				 "pixels", h.cols, h.rows);
		return rows;
	}
	T **rows = pm_allocarray<T>(h.cols, h.rows);
	Widen(h, raster, rows[0]);
	pnm_store_release(st);
	return rows;
}

pixel **
pnm_readpnm(FILE *f, int *cols, int *rows, sample *maxval, int *format)
{
	pnm_header h;
	pixel **pixels = read_records<pixel, pnm_raster_to_pixels>(f, h, false);
	*cols = h.cols;
	*rows = h.rows;
	*maxval = h.maxval;
	*format = h.format;
	return pixels;
}

gray **
pgm_readpgm(FILE *f, int *cols, int *rows, sample *maxval)
{
	pnm_header h;
	gray **grays = read_records<gray, pnm_raster_to_grays>(f, h, true);
	*cols = h.cols;
	*rows = h.rows;
	*maxval = h.maxval;
	return grays;
}

static void
finish(FILE *f, pnm_sink &k, pnm_error e)
{
	pnm_error fin = pnm_sink_finish(k);
	if (!e)
		e = fin;
	if (e)
		die(f, e, "writing");
}

static const unsigned char *
read_left(size_t row, int nrows, void *)
{
	return pnm_readrows(row, nrows);
}

void
pnm_writeraster(FILE *f, const pnm_header &h, const unsigned char *raster,
    pnm_row_filter filter, void *arg)
{
	pnm_sink k;
	pnm_sink_file(k, f);
	pnm_error e = raster == nullptr && filter != nullptr
	    ? pnm_write_rows(k, h, read_left, nullptr, filter, arg)
	    : pnm_write_raster(k, h, raster, filter, arg);
	if (!pnm_left_unchanged())
		input_changed();
	finish(f, k, e);
}

/* The encoding follows the format code: plain for plain, raw for raw. */
void
pnm_writepnm(FILE *f, pixel *const *pixels, int cols, int rows,
    sample maxval, int format, int)
{
	pnm_sink k;
	pnm_sink_file(k, f);
	finish(f, k, pnm_write_pixels(k, pixels, cols, rows, maxval, format));
}

void
pgm_writepgm(FILE *f, gray *const *grays, int cols, int rows, sample maxval,
    int forceplain)
{
	pnm_sink k;
	pnm_sink_file(k, f);
	int format = forceplain ? PGM_FORMAT : RPGM_FORMAT;
	finish(f, k, pnm_write_grays(k, grays, cols, rows, maxval, format));
}
