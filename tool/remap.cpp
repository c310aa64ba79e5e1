/*
 * Remapping: graymaps level by level, pixmaps and bitmaps through the HSV
 * value channel so that hue and saturation stay.  remap_colour() is the
 * colour procedure written out plainly; the loop over the image uses the
 * exact fast forms of colour.cpp.
 */
#include <algorithm>
#include <cstdlib>

#include "equalize.h"

pixel
remap_colour(pixel px, sample maxval, const gray *map)
{
	double m = maxval;
	hsv c = rgb_to_hsv(px.r / m, px.g / m, px.b / m);

	uint64_t index = (uint64_t)(m * c.v + 0.5);
	if (index > maxval)
		index = maxval;
	c.v = map[index] / m;
	if (c.v > 1)
		c.v = 1;

	double r, g, b;
	hsv_to_rgb(c, &r, &g, &b);
	return pixel{(sample)(m * r), (sample)(m * g), (sample)(m * b)};
}

/*
 * With samples of one byte a colour fits in 24 bits, and a photograph
 * repeats its colours many times over: results are kept in a
 * direct-mapped cache, each entry holding its colour + 1 (0 is empty)
 * above the packed result.  Misses go through the batch as usual and are
 * entered once it has run.
 */
static const int cache_bits = 18;

static inline uint32_t
cache_slot(uint32_t key)
{
	return (key * 2654435761u) >> (32 - cache_bits);
}

static void
cache_fill(uint64_t *cache, const colour_batch &b, unsigned n)
{
	for (unsigned j = 0; j < n; j++) {
		pixel o = *b.where[j];
		cache[cache_slot(b.key[j])] = (uint64_t)(b.key[j] + 1u) << 32 |
		    o.r << 16 | o.g << 8 | o.b;
	}
}

static void
remap_colours_cached(image &img, const colour_tables &t, bool gray_only)
{
	uint64_t *cache = pm_allocrow<uint64_t>(1 << cache_bits);
	colour_batch *b = pm_allocrow<colour_batch>(1);
	for (int row = 0; row < img.rows; row++) {
		pixel *p = img.pixels[row];
		for (int col = 0; col < img.cols; col++) {
			pixel px = p[col];
			if (gray_only && (px.r != px.g || px.g != px.b))
				continue;
			if (col + 16 < img.cols) {
				const pixel &ahead = p[col + 16];
				__builtin_prefetch(&cache[cache_slot(ahead.r << 16 |
				    ahead.g << 8 | ahead.b)]);
			}
			uint32_t key = px.r << 16 | px.g << 8 | px.b;
			uint64_t e = cache[cache_slot(key)];
			if ((e >> 32) == key + 1u) {
				p[col] = pixel{(sample)(e >> 16 & 0xff),
				    (sample)(e >> 8 & 0xff), (sample)(e & 0xff)};
				continue;
			}
			b->key[b->n] = key;
			colour_batch_add(*b, &p[col], t);
			if (b->n == colour_batch_size)
				cache_fill(cache, *b, colour_batch_run(*b, t));
		}
	}
	colour_batch_run(*b, t);
	free(b);
	free(cache);
}

static void
remap_colours(image &img, const colour_tables &t, bool gray_only)
{
	colour_batch *b = pm_allocrow<colour_batch>(1);
	for (int row = 0; row < img.rows; row++) {
		pixel *p = img.pixels[row];
		for (int col = 0; col < img.cols; col++) {
			if (gray_only && (p[col].r != p[col].g ||
			    p[col].g != p[col].b))
				continue;
			colour_batch_add(*b, &p[col], t);
			if (b->n == colour_batch_size)
				colour_batch_run(*b, t);
		}
	}
	colour_batch_run(*b, t);
	free(b);
}

void
remap_image(image &img, const gray *map, bool gray_only)
{
	switch (pnm_format_type(img.format)) {
	case PGM_FORMAT:
		for (int row = 0; row < img.rows; row++) {
			pixel *p = img.pixels[row];
			for (int col = 0; col < img.cols; col++)
				p[col] = pixel{0, 0, map[p[col].b]};
		}
		break;
	case PPM_FORMAT:
	case PBM_FORMAT: {
		colour_tables t = colour_tables_new(img.maxval, map);
		if (colour_rows_vector(img, t, gray_only))
			;
		else if (img.maxval <= 255)
			remap_colours_cached(img, t, gray_only);
		else
			remap_colours(img, t, gray_only);
		colour_tables_free(t);
		break;
	}
	}
}
