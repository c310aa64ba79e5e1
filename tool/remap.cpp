/*
 * Remapping: graymaps level by level, pixmaps and bitmaps through the HSV
 * value channel so that hue and saturation stay.  remap_colour() is the
 * colour procedure written out plainly; the loop over the image uses the
 * exact fast forms of colour.cpp.
 */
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
		colour_remap(img, t, gray_only);
		colour_tables_free(t);
		break;
	}
	}
}
