/* Images as bytes and as pixels, made and taken apart with the anymap
 * library's formats: what every test that holds an image uses. */
#ifndef TESTS_IMAGES_H
#define TESTS_IMAGES_H

#include <cstddef>
#include <string>
#include <vector>

#include "files.h"
#include "pnm.h"

inline bool
operator==(const pixel &a, const pixel &b)
{
	return a.r == b.r && a.g == b.g && a.b == b.b;
}

/* The raster a decoder makes of an image alone; or the message. */
std::string raster_of(const std::string &bytes);

/* A PBM, PGM or PPM raster as cols x rows records, bitmap and graymap
 * pixels as (0, 0, v), 0 for a bitmap's black; and records, row after
 * row, into a raster, each sample cut to maxval. */
std::vector<pixel> pixels_of(const pnm_header &h, const unsigned char *raster);
void put_pixels(const pnm_header &h, const std::vector<pixel> &px,
    unsigned char *raster);

/* A decoded image, samples flat: one per pixel, or three for pixmaps. */
struct decoded {
	pnm_error err;
	pnm_header h;
	std::vector<pixel> px;
};
decoded decode(const std::string &bytes);
std::string encode(const std::vector<pixel> &px, int cols, int rows,
    sample maxval, int format);

/* `n` pixels for an image of `format` and `maxval`: samples step through
 * the range by a large prime, so that neighbours differ and a long enough
 * image has every level; the second pixel is maxval, and with seed 0 the
 * first is 0.  A pixmap's three samples differ; a graymap's or bitmap's
 * pixels are (0, 0, v).  Another `seed` gives another image. */
std::vector<pixel> pattern(int format, size_t n, sample maxval,
    unsigned seed = 0);

/* An image as the program holds it, a raster, made from records; and
 * its records again, bitmap and graymap pixels as (0, 0, v). */
struct test_image {
	pnm_header h;
	std::vector<unsigned char> raster;

	test_image(const std::vector<pixel> &px, int cols, int rows,
	    sample maxval, int format);
	std::vector<pixel> pixels() const;
};

/* A graymap's pixels (0, 0, v), or a pixmap's from triples. */
std::vector<pixel> grays(const std::vector<sample> &v);

#endif
