/*
 * The layout of a raster: how many samples a pixel and bytes a row take,
 * what a whole raster takes, and whether it fits in memory at all.  The
 * header and the raster are read by their own files; both come here for
 * the layout, which asks nothing of either.
 */
#include <cstdint>

#include "pnm.h"

int
pnm_format_type(int format)
{
	switch (format) {
	case PBM_FORMAT:
	case RPBM_FORMAT:
		return PBM_FORMAT;
	case PGM_FORMAT:
	case RPGM_FORMAT:
		return PGM_FORMAT;
	case PPM_FORMAT:
	case RPPM_FORMAT:
		return PPM_FORMAT;
	default:
		return 0;
	}
}

int
pnm_depth(int format)
{
	return pnm_format_type(format) == PPM_FORMAT ? 3 : 1;
}

bool
pnm_row_bytes(const pnm_header &h, size_t *out)
{
	size_t cols = h.cols > 0 ? (size_t)h.cols : 0;
	if (h.packed) {
		*out = (cols + 7) / 8;
		return true;
	}
	size_t depth = h.format == PAM_FORMAT ? (size_t)h.depth
	    : (size_t)pnm_depth(h.format);
	return pnm_mul_size(cols, depth * pnm_sample_bytes(h.maxval), out);
}

void
pnm_clear_padding(const pnm_header &h, unsigned char *rows, size_t nrows)
{
	if (!h.packed || h.cols % 8 == 0)
		return;
	size_t stride = ((size_t)h.cols + 7) / 8;
	unsigned char keep = (unsigned char)(0xff00 >> (h.cols % 8));
	for (size_t r = 0; r < nrows; r++)
		rows[r * stride + stride - 1] &= keep;
}

void
pnm_layout(pnm_header &h)
{
	if (h.format == PAM_FORMAT) {
		h.depth = (h.type == PPM_FORMAT ? 3 : 1) + (h.alpha ? 1 : 0);
	} else {
		h.type = pnm_format_type(h.format);
		h.depth = pnm_depth(h.format);
		h.alpha = false;
	}
	h.packed = pnm_format_type(h.format) == PBM_FORMAT;
	h.sample_bytes = h.packed ? 0 : (int)pnm_sample_bytes(h.maxval);
	if (!pnm_row_bytes(h, &h.stride))
		h.stride = 0;
}

pnm_header
pnm_header_of(int format, int cols, int rows, sample maxval)
{
	pnm_header h;
	h.format = format;
	h.cols = cols;
	h.rows = rows;
	h.maxval = maxval;
	pnm_layout(h);
	return h;
}

pnm_error
pnm_too_large(const pnm_header &h)
{
	pnm_error e;
	e.status = PNM_TOO_LARGE;
	e.value = (uint64_t)h.cols;
	e.value2 = (uint64_t)h.rows;
	return e;
}

bool
pnm_raster_bytes(const pnm_header &h, size_t *out)
{
	size_t row;
	return pnm_row_bytes(h, &row) &&
	    pnm_mul_size(row, h.rows > 0 ? (size_t)h.rows : 0, out) &&
	    *out <= (size_t)PTRDIFF_MAX;
}
