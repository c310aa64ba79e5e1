/*
 * Whole-image input and output for programs: the core's results, or a
 * report naming the file and ending the run.
 */
#include <cstdlib>
#include <cstring>

#include "pnm.h"

[[noreturn]] static void
die(FILE *f, const pnm_error &e, const char *doing)
{
	if (e.status == PNM_READ_ERROR || e.status == PNM_WRITE_ERROR)
		pm_error("error %s %s: %s", doing, pm_filename(f),
		    strerror(e.sys_errno));
	pm_error("%s: %s", pm_filename(f), pnm_strerror(e).c_str());
}

/* Reads one image and gives the row pointers into its single block. */
template <typename T>
static T **
read_image(FILE *f, pnm_header &h, bool as_gray)
{
	pnm_source s;
	pnm_store st;
	pnm_source_file(s, f);
	pnm_error e = pnm_read_header(s, h);
	if (!e)
		e = pnm_read_raster(s, h, as_gray, st);
	pnm_source_release(s);
	if (e)
		die(f, e, "reading");

	/* An image without pixels still has its rows, all empty. */
	T **rows = static_cast<T **>(calloc(h.rows > 0 ? (size_t)h.rows : 1,
	    sizeof(T *)));
	if (rows == nullptr)
		pm_error("out of memory for the rows of %d by %d pixels",
		    h.cols, h.rows);
	if (h.cols > 0) {
		T *block = reinterpret_cast<T *>(st.data);
		for (int r = 0; r < h.rows; r++)
			rows[r] = block + (size_t)r * (size_t)h.cols;
	}
	return rows;
}

pixel **
pnm_readpnm(FILE *f, int *cols, int *rows, sample *maxval, int *format)
{
	pnm_header h;
	pixel **pixels = read_image<pixel>(f, h, false);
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
	gray **grays = read_image<gray>(f, h, true);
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
