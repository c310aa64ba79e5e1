/*
 * A pixmap's pixels in blocks: the raster's interleaved samples (bytes,
 * or 16-bit words, most significant byte first) taken apart into one array
 * per channel, as numbers where vector lanes can load them, and put back.
 */
#ifndef TOOL_PIXELS_H
#define TOOL_PIXELS_H

#include <cstdint>
#include <cstring>

#include "equalize.h"

enum { block_pixels = 256 };

/* Bytes a pixmap pixel, of bytes or of words. */
template <bool Wide>
constexpr size_t pixmap_pixel_bytes = Wide ? 6 : 3;

/* Vectors of W doubles and of W 32-bit integers. */
template <int W> struct lanes;
template <> struct lanes<2> {
	typedef double vd __attribute__((vector_size(16)));
	typedef int32_t vi __attribute__((vector_size(8)));
};
template <> struct lanes<4> {
	typedef double vd __attribute__((vector_size(32)));
	typedef int32_t vi __attribute__((vector_size(16)));
};

struct pixel_block {
	alignas(64) int32_t r[block_pixels];
	alignas(64) int32_t g[block_pixels];
	alignas(64) int32_t b[block_pixels];
};

/* The n pixels at p, a row's samples; Wide for 16-bit ones. */
template <bool Wide>
static inline void
load_block(const unsigned char *p, pixel_block &blk, unsigned n)
{
	if constexpr (Wide) {
		for (unsigned j = 0; j < n; j++) {
			blk.r[j] = (int32_t)pnm_get16(p + 6 * j);
			blk.g[j] = (int32_t)pnm_get16(p + 6 * j + 2);
			blk.b[j] = (int32_t)pnm_get16(p + 6 * j + 4);
		}
	} else {
		for (unsigned j = 0; j < n; j++) {
			blk.r[j] = p[3 * j];
			blk.g[j] = p[3 * j + 1];
			blk.b[j] = p[3 * j + 2];
		}
	}
}

template <bool Wide>
static inline void
store_block(unsigned char *p, const pixel_block &blk, unsigned n)
{
	if constexpr (Wide) {
		for (unsigned j = 0; j < n; j++) {
			pnm_put16(p + 6 * j, (sample)blk.r[j]);
			pnm_put16(p + 6 * j + 2, (sample)blk.g[j]);
			pnm_put16(p + 6 * j + 4, (sample)blk.b[j]);
		}
	} else {
		for (unsigned j = 0; j < n; j++) {
			p[3 * j] = (unsigned char)blk.r[j];
			p[3 * j + 1] = (unsigned char)blk.g[j];
			p[3 * j + 2] = (unsigned char)blk.b[j];
		}
	}
}

#endif
