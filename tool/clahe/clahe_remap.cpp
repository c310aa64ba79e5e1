/*
 * Contrast-limited adaptive equalisation, the remapping: a pixel's new
 * level interpolated between the maps of the four tiles whose centres
 * are nearest, and applied as a map entry would be: to a graymap's
 * sample, to a bitmap's bit, and to a colour pixel's value through the
 * colour procedure, so that hue and saturation stay.
 *
 * For a pixel on level v, with the maps A and B of the top and bottom
 * tiles of its left column of tiles, C and D of its right column, and the
 * weights wy down and wx across (clahe_weights()), in doubles, each
 * operation rounded in this order:
 *
 *	left = A[v] + wy * (B[v] - A[v])
 *	right = C[v] + wy * (D[v] - C[v])
 *	new level = trunc((left + wx * (right - left)) + 0.5)
 *
 * A weight is below 1, so each sum lies between its two ends (the
 * product's size is at most the difference's, rounding being monotonic):
 * the new level lies between the four entries, within 0..maxval.  With
 * weight 0 a sum is its first end exactly: a pixel at or beyond the
 * outer tiles' centres takes the nearer map alone, and with one tile
 * every pixel takes its map's entry.
 */
#include <algorithm>
#include <cstring>

#include "clahe.h"

clahe_row
clahe_row_at(const clahe_maps &m, uint64_t y)
{
	clahe_row r;
	clahe_weights(m.grid.y, m.grid.rows, y, &r.top, &r.wy);
	r.bottom = r.top + 1 < m.grid.rows ? r.top + 1 : r.top;
	return r;
}

static inline uint32_t
right_of(const clahe_maps &m, uint32_t left)
{
	return left + 1 < m.grid.cols ? left + 1 : left;
}

sample
clahe_level(const clahe_maps &m, const clahe_row &r, uint32_t x, sample v)
{
	const size_t cols = m.grid.cols, levels = m.levels;
	uint32_t i = m.left[x], k = right_of(m, i);
	const sample16 *top = m.entry + (size_t)r.top * cols * levels + v;
	const sample16 *bottom = m.entry + (size_t)r.bottom * cols * levels + v;
	double a = top[i * levels], b = bottom[i * levels];
	double c = top[k * levels], d = bottom[k * levels];
	double left = a + r.wy * (b - a);
	double right = c + r.wy * (d - c);
	return (sample)((left + m.weight[x] * (right - left)) + 0.5);
}

bool
clahe_rowtables_ready(clahe_rowtables &t, const clahe_maps &m,
    uint64_t *bytes)
{
	clahe_rowtables_free(t);
	if (pnm_wide(m.maxval)) {
		*bytes = 4 * ((uint64_t)m.grid.width + 1);
		t.words = static_cast<uint16_t *>(pnm_alloc_zeroed(
		    2 * ((size_t)m.grid.width + 1), sizeof(uint16_t)));
		if (t.words == nullptr)
			return false;
		t.new_words = t.words + m.grid.width + 1;
		return true;
	}
	/* The blends, and after them the pairs, only where blend_row()
	 * will use them: a grid wider than that would take them for nothing,
	 * a worker's each, and under a limit on memory more workers could
	 * then fail where fewer do not. */
	if ((uint64_t)m.grid.cols * m.levels > (uint64_t)m.grid.width)
		return true;
	*bytes = (uint64_t)m.grid.cols * 3 * 256 * sizeof(double) +
	    2 * (uint64_t)m.grid.width;
	t.blend = static_cast<double *>(pnm_alloc_zeroed(
	    (size_t)m.grid.cols * 3 * 256, sizeof(double)));
	t.levels = static_cast<unsigned char *>(pnm_alloc_zeroed(
	    2 * (size_t)m.grid.width + 1, 1));
	if (t.blend == nullptr || t.levels == nullptr) {
		clahe_rowtables_free(t);
		return false;
	}
	t.pairs = t.blend + (size_t)m.grid.cols * 256;
	t.news = t.levels + m.grid.width;
	return true;
}

void
clahe_rowtables_free(clahe_rowtables &t)
{
	free(t.blend);
	free(t.levels);
	free(t.words);
	t = clahe_rowtables();
}

/*
 * For samples of a byte, the left and right sums of every level are made
 * once a row, for each column of tiles, by the same operations as in
 * clahe_level(), and so is the difference right - left of each column and
 * the next, kept beside the column's own sum: a pixel then takes one such
 * pair, and the last sum.  The last column is its own right one, its
 * difference 0.  It pays where the row is wider than the tables.
 */
struct level_of {
	const clahe_maps &m;
	const clahe_row &r;
	const double *blend; /* or null */

	sample
	operator()(uint32_t x, sample v) const
	{
		if (blend == nullptr)
			return clahe_level(m, r, x, v);
		double left = blend[(size_t)m.left[x] * 256 + v];
		double right = blend[(size_t)right_of(m, m.left[x]) * 256 + v];
		return (sample)((left + m.weight[x] * (right - left)) + 0.5);
	}
};

static const double *
blend_row(const clahe_maps &m, clahe_rowtables &t, const clahe_row &r,
    uint64_t y)
{
	if (t.blend == nullptr ||
	    (uint64_t)m.grid.cols * m.levels > (uint64_t)m.grid.width)
		return nullptr;
	if (t.row == (int64_t)y)
		return t.blend;
	const size_t cols = m.grid.cols, levels = m.levels;
	for (size_t i = 0; i < cols; i++)
		clahe_blend(m.entry + ((size_t)r.top * cols + i) * levels,
		    m.entry + ((size_t)r.bottom * cols + i) * levels, levels,
		    r.wy, t.blend + i * 256);
	for (size_t i = 0; i < cols; i++)
		clahe_pair(t.blend + i * 256, t.blend + (i + 1 < cols ? i + 1 : i) *
		    256, levels, t.pairs + i * 512);
	t.row = (int64_t)y;
	return t.blend;
}

/*
 * A bitmap's row: through the colour procedure a pixel of level v comes
 * out black exactly when its new level is 0 (see remap_bits()); with
 * `gray_only` white, not being neutral, stays.  Padding bits end clear.
 */
static void
bits_row(const unsigned char *in, unsigned char *out, int cols,
    bool gray_only, const level_of &level)
{
	for (uint32_t x0 = 0; x0 < (uint32_t)cols; x0 += 8) {
		unsigned byte = in[x0 >> 3], now = 0;
		for (uint32_t x = x0; x < x0 + 8 && x < (uint32_t)cols; x++) {
			unsigned black = byte >> (7 - (x - x0)) & 1;
			bool white_stays = gray_only && !black;
			if (!white_stays && level(x, black ? 0 : 1) == 0)
				now |= 0x80u >> (x - x0);
		}
		out[x0 >> 3] = (unsigned char)now;
	}
}

/* A row of samples of a byte, pixel by pixel, where the row's tables do
 * not serve: a grid with more tiles' levels than columns, and black and
 * white pixels with -gray. */
static void
samples_row(const clahe_maps &m, const pnm_header &img,
    const unsigned char *in, unsigned char *out, bool gray_only,
    const level_of &level)
{
	const size_t depth = (size_t)img.depth;
	const bool colour = img.type == PPM_FORMAT;
	for (uint32_t x = 0; x < (uint32_t)img.cols; x++) {
		size_t i = depth * x;
		sample s[4] = {};
		for (size_t k = 0; k < depth; k++)
			s[k] = in[i + k];
		if (!colour) {
			/* A black and white pixel is a bitmap's (bits_row()). */
			if (!(img.type == PBM_FORMAT && gray_only && s[0] == 1))
				s[0] = level(x, s[0]);
		} else if (!gray_only || neutral(s[0], s[1], s[2])) {
			sample a = std::max(s[0], std::max(s[1], s[2]));
			clahe_colour_integer<false>(s, m, a, level(x, m.index[a]));
		}
		for (size_t k = 0; k < depth; k++)
			out[i + k] = (unsigned char)s[k];
	}
}

/*
 * A row of 16-bit samples: each pixel's level (its sample, or the level
 * of a colour pixel's value), the row's new levels made in lanes, run by
 * run of columns that share their two tiles, by clahe_level()'s
 * operations, then each pixel through its new level.
 */
static void
words_row(const clahe_maps &m, const clahe_rowtables &t, const clahe_row &r,
    const clahe_block &b, const unsigned char *in, unsigned char *out)
{
	const pnm_header &img = b.img;
	const bool gray_only = b.gray_only;
	const size_t depth = (size_t)img.depth, cols = m.grid.cols;
	const size_t levels = m.levels;
	const bool colour = img.type == PPM_FORMAT;
	for (size_t x = 0; x < (size_t)img.cols; x++) {
		const unsigned char *p = in + 2 * depth * x;
		sample v = pnm_sample_at<true>(p, 0);
		if (colour)
			v = m.index[std::max(v, std::max(pnm_sample_at<true>(p, 1),
			    pnm_sample_at<true>(p, 2)))];
		t.words[x] = (uint16_t)v;
	}
	const sample16 *top = m.entry + (size_t)r.top * cols * levels;
	const sample16 *bottom = m.entry + (size_t)r.bottom * cols * levels;
	for (uint32_t i = 0; i < m.grid.cols; i++) {
		uint32_t x = m.run[i], end = m.run[i + 1], k = right_of(m, i);
		if (x < end)
			clahe_words(t.words + x, t.new_words + x, end - x,
			    top + i * levels, bottom + i * levels,
			    top + k * levels, bottom + k * levels, r.wy,
			    m.weight + x);
	}
	if (depth == 1) {
		for (size_t x = 0; x < (size_t)img.cols; x++)
			pnm_put16(out + 2 * x, t.new_words[x]);
		return;
	}
	for (size_t x = 0; x < (size_t)img.cols; x++) {
		const unsigned char *p = in + 2 * depth * x;
		unsigned char *o = out + 2 * depth * x;
		sample s[4] = {};
		for (size_t k = 0; k < depth; k++)
			s[k] = pnm_sample_at<true>(p, k);
		if (!colour) {
			s[0] = t.new_words[x];
		} else if (!gray_only || neutral(s[0], s[1], s[2])) {
			sample a = std::max(s[0], std::max(s[1], s[2]));
			clahe_colour_integer<true>(s, m, a, t.new_words[x]);
		}
		for (size_t k = 0; k < depth; k++)
			pnm_put16(o + 2 * k, s[k]);
	}
}

/* A row of levels of a byte through the row's tables: clahe_level()
 * with the left sum and the difference looked up, in vector lanes
 * (clahe_lanes.cpp), run by run of columns that share their two tiles. */
static void
bytes_row(const clahe_maps &m, const clahe_rowtables &t,
    const unsigned char *in, unsigned char *out)
{
	for (uint32_t i = 0; i < m.grid.cols; i++) {
		uint32_t x = m.run[i], end = m.run[i + 1];
		if (x < end)
			clahe_pixels(in + x, out + x, end - x, t.pairs + i * 512,
			    m.weight + x);
	}
}

/* A colour row of bytes with the row's tables: the new levels of the
 * whole row made first, in lanes (a pixel that -gray leaves takes one
 * unused), then the pixels through the integer form in lanes. */
static void
colour_bytes(const clahe_maps &m, const clahe_rowtables &t,
    const pnm_header &img, const unsigned char *in, unsigned char *out,
    bool gray_only)
{
	clahe_largest(in, (size_t)img.cols, img.depth, t.levels);
	if (!m.index_same)
		for (size_t x = 0; x < (size_t)img.cols; x++)
			t.levels[x] = (unsigned char)m.index[t.levels[x]];
	bytes_row(m, t, t.levels, t.news);
	clahe_colour_pixels(m, in, out, (size_t)img.cols, t.news, img.depth,
	    gray_only);
}

void
clahe_remap_rows(const clahe_maps &m, clahe_rowtables &t,
    const clahe_block &b, unsigned char *out)
{
	const pnm_header &img = b.img;
	const bool gray_only = b.gray_only;
	for (size_t row = 0; row < b.nrows; row++) {
		uint64_t y = b.first + row;
		clahe_row r = clahe_row_at(m, y);
		level_of level{m, r, blend_row(m, t, r, y)};
		const unsigned char *p = b.rows + row * img.stride;
		unsigned char *o = out + row * img.stride;
		if (img.packed)
			bits_row(p, o, img.cols, gray_only, level);
		else if (pnm_wide(img.maxval))
			words_row(m, t, r, b, p, o);
		else if (level.blend != nullptr && img.depth == 1 &&
		    !(img.type == PBM_FORMAT && gray_only))
			bytes_row(m, t, p, o);
		else if (level.blend != nullptr && img.type == PPM_FORMAT)
			colour_bytes(m, t, img, p, o, gray_only);
		else
			samples_row(m, img, p, o, gray_only, level);
	}
}
