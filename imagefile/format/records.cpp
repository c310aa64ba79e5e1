/*
 * Graymaps as rows of grays, for the map files: a raster's samples as
 * grays, and an image written from rows of them.  Plain loops: what
 * matters for speed works on the raster.
 */
#include <algorithm>
#include <cstdlib>

#include "pnm.h"

/* Sample i of a row: a bitmap's pixel (0 for black), or a sample. */
static inline sample
get(const pnm_header &h, const unsigned char *row, size_t i)
{
	if (h.packed)
		return (row[i >> 3] >> (7 - (i & 7)) & 1) ? 0 : 1;
	if (pnm_wide(h.maxval))
		return pnm_get16(row + 2 * i);
	return row[i];
}

static inline void
put(const pnm_header &h, unsigned char *row, size_t i, sample v)
{
	if (h.packed) {
		unsigned char bit = (unsigned char)(0x80 >> (i & 7));
		row[i >> 3] = (unsigned char)(v == 0 ? row[i >> 3] | bit
						     : row[i >> 3] & ~bit);
	} else if (pnm_wide(h.maxval)) {
		pnm_put16(row + 2 * i, v);
	} else {
		row[i] = (unsigned char)v;
	}
}

void
pnm_raster_to_grays(const pnm_header &h, const unsigned char *raster,
    gray *out)
{
	size_t stride;
	pnm_row_bytes(h, &stride);
	for (size_t r = 0; r < (size_t)h.rows; r++)
		for (size_t c = 0; c < (size_t)h.cols; c++)
			*out++ = get(h, raster + r * stride, c);
}

/* Grays above maxval would not survive the narrowing: they are cut to
 * maxval, as no valid image holds them. */
static void
grays_to_raster(const pnm_header &h, gray *const *rows,
    unsigned char *raster)
{
	size_t stride;
	pnm_row_bytes(h, &stride);
	for (size_t r = 0; r < (size_t)h.rows; r++)
		for (size_t c = 0; c < (size_t)h.cols; c++)
			put(h, raster + r * stride, c,
			    std::min(rows[r][c], h.maxval));
}

/* The rows go through a raster of their own. */
pnm_error
pnm_encode_grays(pnm_sink &k, gray *const *rows, int cols, int nrows,
    sample maxval, int format)
{
	pnm_header h = pnm_header_of(format, cols, nrows, maxval);
	size_t bytes;
	pnm_error e;
	if (!pnm_raster_bytes(h, &bytes))
		return pnm_too_large(h);
	unsigned char *raster = static_cast<unsigned char *>(
	    calloc(bytes ? bytes : 1, 1));
	if (raster == nullptr)
		return pnm_no_memory(bytes);
	if (bytes > 0)
		grays_to_raster(h, rows, raster);
	e = pnm_encode_raster(k, h, raster);
	free(raster);
	return e;
}
