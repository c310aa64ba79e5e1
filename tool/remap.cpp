/*
 * Remapping: graymaps level by level, pixmaps and bitmaps through the HSV
 * value channel so that hue and saturation stay.  remap_colour() is the
 * colour procedure written out plainly; the loop over the image uses the
 * exact fast forms of colour.cpp.
 */
#include <cstdlib>

#include "equalize.h"

pixel
remap_colour(pixel px, sample maxval, const gray *map)
{
	double m = maxval;
	hsv c = rgb_to_hsv(px.r / m, px.g / m, px.b / m);

	c.v = new_value(c.v, maxval, map);

	double r, g, b;
	hsv_to_rgb(c, &r, &g, &b);
	return pixel{(sample)(m * r), (sample)(m * g), (sample)(m * b)};
}

/* Graymaps: every sample through the map, here a table of samples as
 * narrow as the raster's. */
static void
remap_samples(const unsigned char *in, unsigned char *out, size_t n,
    const unsigned char *table)
{
	for (size_t i = 0; i < n; i++)
		out[i] = table[in[i]];
}

static void
remap_words(const unsigned char *in, unsigned char *out, size_t n,
    const sample16 *table)
{
	for (size_t i = 0; i < n; i++)
		pnm_put16(out + 2 * i, table[pnm_get16(in + 2 * i)]);
}

/*
 * Bitmaps: through the colour procedure a pixel of level v comes out
 * with the map entry of v as its third sample, and the raster keeps only
 * whether that is 0 (black).  So black pixels (set bits) end black when
 * entry 0 is 0, and white ones (clear bits) end black when entry 1 is 0;
 * with `gray_only` the white ones, not being neutral, stay.  Whole bytes
 * go through that rule; padding bits end clear as they began.
 */
static void
remap_bits(const image &img, const unsigned char *in, unsigned char *out,
    size_t nrows, const gray *map, bool gray_only)
{
	bool black_stays = map[0] == 0;
	bool white_turns = !gray_only && map[1] == 0;
	for (size_t r = 0; r < nrows; r++) {
		const unsigned char *p = in + r * img.stride;
		unsigned char *o = out + r * img.stride;
		for (size_t i = 0; i < img.stride; i++) {
			unsigned x = p[i];
			o[i] = (unsigned char)((black_stays ? x : 0) |
			    (white_turns ? ~x : 0));
		}
	}
	if (white_turns)
		pnm_clear_padding(pnm_header{img.format, img.cols, img.rows,
		    img.maxval}, out, nrows);
}

remapping
remap_begin(const image &img, const gray *map, bool gray_only)
{
	remapping r = {&img, map, gray_only, {}, nullptr};
	switch (pnm_format_type(img.format)) {
	case PGM_FORMAT:
		if (pnm_wide(img.maxval)) {
			sample16 *t = pm_allocrow<sample16>((int)img.maxval + 1);
			for (sample v = 0; v <= img.maxval; v++)
				t[v] = (sample16)map[v];
			r.samples = t;
		} else {
			unsigned char *t = pm_allocrow<unsigned char>(256);
			for (sample v = 0; v <= img.maxval; v++)
				t[v] = (unsigned char)map[v];
			r.samples = t;
		}
		break;
	case PPM_FORMAT:
		r.colour = colour_tables_new(img.maxval, map);
		break;
	}
	return r;
}

void
remap_rows(const remapping &r, const unsigned char *in, unsigned char *out,
    size_t nrows)
{
	const image &img = *r.img;
	size_t n = (size_t)img.cols * (size_t)nrows;
	switch (pnm_format_type(img.format)) {
	case PGM_FORMAT:
		if (pnm_wide(img.maxval))
			remap_words(in, out, n,
			    static_cast<const sample16 *>(r.samples));
		else
			remap_samples(in, out, n,
			    static_cast<const unsigned char *>(r.samples));
		break;
	case PBM_FORMAT:
		remap_bits(img, in, out, nrows, r.map, r.gray_only);
		break;
	case PPM_FORMAT:
		colour_remap(img, in, out, nrows, r.colour, r.gray_only);
		break;
	}
}

void
remap_end(remapping &r)
{
	if (pnm_format_type(r.img->format) == PPM_FORMAT)
		colour_tables_free(r.colour);
	free(r.samples);
	r.samples = nullptr;
}

void
remap_image(image &img, const gray *map, bool gray_only)
{
	remapping r = remap_begin(img, map, gray_only);
	remap_rows(r, img.raster, img.raster, (size_t)img.rows);
	remap_end(r);
}
