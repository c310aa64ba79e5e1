/*
 * Remapping: graymaps level by level, pixmaps and bitmaps through the HSV
 * value channel so that hue and saturation stay.  remap_colour() is the
 * colour procedure written out plainly; the loop over the image uses the
 * exact fast forms of colour.cpp.
 */
#include <cstdlib>
#include <cstring>

#include "stages.h"

pixel
remap_colour(pixel px, sample maxval, const gray *map)
{
	return colour_procedure(px, maxval,
	    [&](double v) { return value_entry(v, maxval, map); });
}

/* Graymaps: every sample through the map, here a table of samples as
 * narrow as the raster's; with Depth 2 an opacity follows each and is
 * passed on as it is. */
template <int Depth>
static void
remap_samples(const unsigned char *in, unsigned char *out, size_t n,
    const unsigned char *table)
{
	for (size_t i = 0; i < n; i++) {
		out[Depth * i] = table[in[Depth * i]];
		if constexpr (Depth == 2)
			out[2 * i + 1] = in[2 * i + 1];
	}
}

template <int Depth>
static void
remap_words(const unsigned char *in, unsigned char *out, size_t n,
    const sample16 *table)
{
	for (size_t i = 0; i < n; i++) {
		const unsigned char *p = in + 2 * Depth * i;
		unsigned char *o = out + 2 * Depth * i;
		if constexpr (Depth == 2)
			memmove(o + 2, p + 2, 2);
		pnm_put16(o, table[pnm_get16(p)]);
	}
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
remap_bits(const pnm_header &img, const unsigned char *in, unsigned char *out,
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
		pnm_clear_padding(img, out, nrows);
}

/* Whether the image's pixels are a sample each, in bytes or words: a
 * graymap's, or a PAM image's gray or black and white ones. */
static bool
by_samples(const pnm_header &img)
{
	return img.type != PPM_FORMAT && !img.packed;
}

/*
 * The level a sample takes.  A black and white pixel is taken as a
 * bitmap's is (see remap_bits()): through the colour procedure, black
 * (0, 0, 0) and white (0, 0, 1) both come out with the map entry of their
 * level as the sample kept, and with `gray_only` white, not being
 * neutral, stays.
 */
static sample
sample_level(const remapping &r, sample v)
{
	if (r.img->type == PBM_FORMAT && r.gray_only && v == 1)
		return 1;
	return r.map[v];
}

/* Whether the image's pixels are few against its levels, so that the
 * plain procedure costs less than making the tables. */
static bool
few_pixels(const pnm_header &img)
{
	return (uint64_t)img.cols * (uint64_t)img.rows * 16 <
	    (uint64_t)img.maxval + 1;
}

bool
remap_begin(remapping &r, const pnm_header &img, const gray *map,
    bool gray_only, uint64_t *bytes)
{
	r = {&img, map, gray_only, false, {}, nullptr};
	size_t levels = (size_t)img.maxval + 1;
	if (img.type == PPM_FORMAT || by_samples(img))
		r.plain = few_pixels(img);
	if (r.plain) {
		/* The map itself, or the plain procedure. */
	} else if (img.type == PPM_FORMAT) {
		r.colour = colour_tables_new(img.maxval, map);
		*bytes = 3 * (uint64_t)levels * sizeof(double);
		return r.colour.quotient != nullptr;
	} else if (!by_samples(img)) {
		/* Bits: remap_bits() reads the map. */
	} else if (pnm_wide(img.maxval)) {
		sample16 *t = static_cast<sample16 *>(pnm_alloc_zeroed(levels,
		    sizeof(sample16)));
		*bytes = (uint64_t)levels * sizeof(sample16);
		if (t == nullptr)
			return false;
		for (sample v = 0; v <= img.maxval; v++)
			t[v] = (sample16)sample_level(r, v);
		r.samples = t;
	} else {
		unsigned char *t = static_cast<unsigned char *>(
		    pnm_alloc_zeroed(256, 1));
		*bytes = 256;
		if (t == nullptr)
			return false;
		for (sample v = 0; v <= img.maxval; v++)
			t[v] = (unsigned char)sample_level(r, v);
		r.samples = t;
	}
	return true;
}

/* A sample, byte or word, at index i of the raster at p, and put there. */
static sample
sample_get(const unsigned char *p, size_t i, bool wide)
{
	return wide ? pnm_sample_at<true>(p, i) : pnm_sample_at<false>(p, i);
}

static void
sample_put(unsigned char *p, size_t i, bool wide, sample v)
{
	if (wide)
		pnm_put16(p + 2 * i, (sample16)v);
	else
		p[i] = (unsigned char)v;
}

/*
 * An image of few pixels, through the map itself and the plain colour
 * procedure (with `gray_only`, only neutral pixels change); an opacity
 * passes as it is.
 */
static void
remap_plain(const remapping &r, const unsigned char *in, unsigned char *out,
    size_t nrows)
{
	const pnm_header &img = *r.img;
	const bool wide = pnm_wide(img.maxval);
	const size_t depth = (size_t)img.depth;
	for (size_t row = 0; row < nrows; row++) {
		const unsigned char *p = in + row * img.stride;
		unsigned char *o = out + row * img.stride;
		for (size_t i = 0; i < (size_t)img.cols * depth; i += depth) {
			sample s[4];
			for (size_t k = 0; k < depth; k++)
				s[k] = sample_get(p, i + k, wide);
			if (img.type != PPM_FORMAT) {
				s[0] = sample_level(r, s[0]);
			} else if (!r.gray_only || neutral(s[0], s[1], s[2])) {
				pixel px = remap_colour(pixel{s[0], s[1], s[2]},
				    img.maxval, r.map);
				s[0] = px.r;
				s[1] = px.g;
				s[2] = px.b;
			}
			for (size_t k = 0; k < depth; k++)
				sample_put(o, i + k, wide, s[k]);
		}
	}
}

void
remap_rows(const remapping &r, const unsigned char *in, unsigned char *out,
    size_t nrows)
{
	const pnm_header &img = *r.img;
	size_t n = (size_t)img.cols * (size_t)nrows;
	const auto *bytes = static_cast<const unsigned char *>(r.samples);
	const auto *words = static_cast<const sample16 *>(r.samples);
	if (r.plain)
		remap_plain(r, in, out, nrows);
	else if (img.type == PPM_FORMAT)
		colour_remap(img, in, out, nrows, r.colour, r.gray_only);
	else if (!by_samples(img))
		remap_bits(img, in, out, nrows, r.map, r.gray_only);
	else if (pnm_wide(img.maxval))
		img.alpha ? remap_words<2>(in, out, n, words)
			  : remap_words<1>(in, out, n, words);
	else
		img.alpha ? remap_samples<2>(in, out, n, bytes)
			  : remap_samples<1>(in, out, n, bytes);
}

void
remap_end(remapping &r)
{
	if (r.img->type == PPM_FORMAT && !r.plain)
		colour_tables_free(r.colour);
	free(r.samples);
	r.samples = nullptr;
}
