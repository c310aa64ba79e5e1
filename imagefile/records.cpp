/*
 * Pixel records and grays to and from the raster, for callers that want
 * records.  Plain loops: what matters for speed works on the raster.
 */
#include <algorithm>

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
pnm_raster_to_pixels(const pnm_header &h, const unsigned char *raster,
    pixel *out)
{
	size_t stride;
	pnm_row_bytes(h, &stride);
	bool colour = h.type == PPM_FORMAT;
	const size_t depth = (size_t)h.depth; /* an alpha sample is skipped */
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		const unsigned char *row = raster + r * stride;
		for (size_t c = 0; c < (size_t)h.cols; c++, out++) {
			if (colour)
				*out = pixel{get(h, row, depth * c),
				    get(h, row, depth * c + 1),
				    get(h, row, depth * c + 2)};
			else
				*out = pixel{0, 0, get(h, row, depth * c)};
		}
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

/* Samples above maxval would not survive the narrowing: they are cut to
 * maxval, as no valid image holds them. */
void
pnm_pixels_to_raster(const pnm_header &h, pixel *const *rows,
    unsigned char *raster)
{
	size_t stride;
	pnm_row_bytes(h, &stride);
	bool colour = pnm_depth(h.format) == 3;
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		unsigned char *row = raster + r * stride;
		for (size_t c = 0; c < (size_t)h.cols; c++) {
			const pixel &p = rows[r][c];
			if (colour) {
				put(h, row, 3 * c, std::min(p.r, h.maxval));
				put(h, row, 3 * c + 1, std::min(p.g, h.maxval));
				put(h, row, 3 * c + 2, std::min(p.b, h.maxval));
			} else {
				put(h, row, c, std::min(p.b, h.maxval));
			}
		}
	}
}

void
pnm_grays_to_raster(const pnm_header &h, gray *const *rows,
    unsigned char *raster)
{
	size_t stride;
	pnm_row_bytes(h, &stride);
	for (size_t r = 0; r < (size_t)h.rows; r++)
		for (size_t c = 0; c < (size_t)h.cols; c++)
			put(h, raster + r * stride, c,
			    std::min(rows[r][c], h.maxval));
}
