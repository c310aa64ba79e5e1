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
clahe_level(const clahe_maps &m, const clahe_row &r, uint32_t i, double wx,
    sample v)
{
	const size_t cols = m.grid.cols, levels = m.levels;
	uint32_t k = right_of(m, i);
	const sample16 *top = m.entry + (size_t)r.top * cols * levels + v;
	const sample16 *bottom = m.entry + (size_t)r.bottom * cols * levels + v;
	double a = top[i * levels], b = bottom[i * levels];
	double c = top[k * levels], d = bottom[k * levels];
	double left = a + r.wy * (b - a);
	double right = c + r.wy * (d - c);
	return (sample)((left + wx * (right - left)) + 0.5);
}

/* The blends, and after them the pairs, only where blend_row() will use
 * them: a grid wider than that would take them for nothing, a worker's
 * each, and under a limit on memory more workers could then fail where
 * fewer do not. */
static bool
blends_used(const clahe_maps &m)
{
	return !pnm_wide(m.maxval) &&
	    (uint64_t)m.grid.cols * m.levels <= (uint64_t)m.grid.width;
}

bool
clahe_rowtables_ready(clahe_rowtables &t, const clahe_maps &m,
    uint64_t *bytes)
{
	clahe_rowtables_free(t);
	const bool blends = blends_used(m), wide = pnm_wide(m.maxval);
	const size_t blend = blends ? (size_t)m.grid.cols * 3 * 256 : 0;
	const size_t weights = m.weight == nullptr ? clahe_span : 0;
	/* A span's levels and new levels: 16-bit words, or bytes. */
	const size_t span = wide ? 4 * clahe_span : blends ? 2 * clahe_span : 0;
	*bytes = (blend + weights) * sizeof(double) + span;
	if (blend != 0)
		t.blend = static_cast<double *>(pnm_alloc_zeroed(blend,
		    sizeof(double)));
	if (weights != 0)
		t.weights = static_cast<double *>(pnm_alloc_zeroed(weights,
		    sizeof(double)));
	if (span != 0)
		t.levels = static_cast<unsigned char *>(pnm_alloc_zeroed(span, 1));
	if ((blend != 0 && t.blend == nullptr) ||
	    (weights != 0 && t.weights == nullptr) ||
	    (span != 0 && t.levels == nullptr)) {
		clahe_rowtables_free(t);
		return false;
	}
	if (blend != 0)
		t.pairs = t.blend + (size_t)m.grid.cols * 256;
	if (wide) {
		t.words = reinterpret_cast<uint16_t *>(t.levels);
		t.new_words = t.words + clahe_span;
		t.levels = nullptr;
	} else if (span != 0) {
		t.news = t.levels + clahe_span;
	}
	return true;
}

void
clahe_rowtables_free(clahe_rowtables &t)
{
	free(t.blend);
	free(t.weights);
	free(t.levels != nullptr ? (void *)t.levels : (void *)t.words);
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

	/* At a column of left tile i and weight w. */
	sample
	operator()(uint32_t i, double w, sample v) const
	{
		if (blend == nullptr)
			return clahe_level(m, r, i, w, v);
		double left = blend[(size_t)i * 256 + v];
		double right = blend[(size_t)right_of(m, i) * 256 + v];
		return (sample)((left + w * (right - left)) + 0.5);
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
 * The columns x0 .. x1 - 1 of a span, run by run of those that share
 * their left tile i: f(i, from, to, w), w holding the weights of columns
 * from .. to - 1, the maps' own or made in the worker's table.
 */
template <class F>
static void
each_run(const clahe_maps &m, const clahe_rowtables &t, uint32_t x0,
    uint32_t x1, F f)
{
	for (uint32_t i = 0; i < m.grid.cols && m.run[i] < x1; i++) {
		uint32_t from = std::max(m.run[i], x0);
		uint32_t to = std::min(m.run[i + 1], x1);
		if (from >= to)
			continue;
		if (m.weight != nullptr) {
			f(i, from, to, m.weight + from);
			continue;
		}
		for (uint32_t x = from; x < to; x++)
			t.weights[x - from] = clahe_weight(m, i, x);
		f(i, from, to, (const double *)t.weights);
	}
}

/* A row at hand: the maps, the worker's tables, the block, the row's
 * tile rows and weight, its new levels pixel by pixel, and the row's
 * bytes in and out (which may be the same). */
struct row_at {
	const clahe_maps &m;
	const clahe_rowtables &t;
	const clahe_block &b;
	const clahe_row &r;
	const level_of &level;
	const unsigned char *in;
	unsigned char *out;
};

/*
 * A bitmap's span: through the colour procedure a pixel of level v comes
 * out black exactly when its new level is 0 (see remap_bits()); with
 * `gray_only` white, not being neutral, stays.  The span begins on a
 * byte, and its input bytes are read before any is written; padding bits
 * end clear.
 */
static void
bits_span(const row_at &a, uint32_t x0, uint32_t x1)
{
	unsigned char bits[clahe_span / 8];
	const size_t bytes = (x1 - x0 + 7) / 8;
	std::memcpy(bits, a.in + x0 / 8, bytes);
	std::memset(a.out + x0 / 8, 0, bytes);
	each_run(a.m, a.t, x0, x1, [&](uint32_t i, uint32_t from, uint32_t to,
				       const double *w) {
		for (uint32_t x = from; x < to; x++) {
			unsigned black = bits[(x - x0) >> 3] >> (7 - (x & 7)) & 1;
			bool white_stays = a.b.gray_only && !black;
			if (!white_stays && a.level(i, w[x - from], black ? 0 : 1) == 0)
				a.out[x >> 3] |= (unsigned char)(0x80u >> (x & 7));
		}
	});
}

/* A span of samples of a byte, pixel by pixel, where the row's tables do
 * not serve: a grid with more tiles' levels than columns, and black and
 * white pixels with -gray. */
static void
samples_span(const row_at &a, uint32_t x0, uint32_t x1)
{
	const pnm_header &img = a.b.img;
	const size_t depth = (size_t)img.depth;
	const bool colour = img.type == PPM_FORMAT, gray_only = a.b.gray_only;
	each_run(a.m, a.t, x0, x1, [&](uint32_t i, uint32_t from, uint32_t to,
				       const double *w) {
		for (uint32_t x = from; x < to; x++) {
			size_t p = depth * x;
			double wx = w[x - from];
			sample s[4] = {};
			for (size_t k = 0; k < depth; k++)
				s[k] = a.in[p + k];
			if (!colour) {
				/* A black and white pixel is a bitmap's
				 * (bits_span()). */
				if (!(img.type == PBM_FORMAT && gray_only &&
					s[0] == 1))
					s[0] = a.level(i, wx, s[0]);
			} else if (!gray_only || neutral(s[0], s[1], s[2])) {
				sample top = std::max(s[0], std::max(s[1], s[2]));
				clahe_colour_integer<false>(s, a.m, top,
				    a.level(i, wx, a.m.index[top]));
			}
			for (size_t k = 0; k < depth; k++)
				a.out[p + k] = (unsigned char)s[k];
		}
	});
}

/*
 * A span of 16-bit samples: each pixel's level (its sample, or the level
 * of a colour pixel's value), the span's new levels made in lanes, run by
 * run of columns that share their two tiles, by clahe_level()'s
 * operations, then each pixel through its new level.
 */
static void
words_span(const row_at &a, uint32_t x0, uint32_t x1)
{
	const clahe_maps &m = a.m;
	const pnm_header &img = a.b.img;
	const size_t depth = (size_t)img.depth, cols = m.grid.cols;
	const size_t levels = m.levels;
	const bool colour = img.type == PPM_FORMAT;
	uint16_t *words = a.t.words, *news = a.t.new_words;
	for (size_t x = x0; x < x1; x++) {
		const unsigned char *p = a.in + 2 * depth * x;
		sample v = pnm_sample_at<true>(p, 0);
		if (colour)
			v = m.index[std::max(v, std::max(pnm_sample_at<true>(p, 1),
			    pnm_sample_at<true>(p, 2)))];
		words[x - x0] = (uint16_t)v;
	}
	const sample16 *top = m.entry + (size_t)a.r.top * cols * levels;
	const sample16 *bottom = m.entry + (size_t)a.r.bottom * cols * levels;
	each_run(m, a.t, x0, x1, [&](uint32_t i, uint32_t from, uint32_t to,
				     const double *w) {
		uint32_t k = right_of(m, i);
		clahe_words(words + (from - x0), news + (from - x0), to - from,
		    top + i * levels, bottom + i * levels, top + k * levels,
		    bottom + k * levels, a.r.wy, w);
	});
	for (size_t x = x0; x < x1; x++) {
		const unsigned char *p = a.in + 2 * depth * x;
		unsigned char *o = a.out + 2 * depth * x;
		sample s[4] = {};
		for (size_t k = 0; k < depth; k++)
			s[k] = pnm_sample_at<true>(p, k);
		if (!colour) {
			s[0] = news[x - x0];
		} else if (!a.b.gray_only || neutral(s[0], s[1], s[2])) {
			sample most = std::max(s[0], std::max(s[1], s[2]));
			clahe_colour_integer<true>(s, m, most, news[x - x0]);
		}
		for (size_t k = 0; k < depth; k++)
			pnm_put16(o + 2 * k, s[k]);
	}
}

/* Levels of a byte of columns x0 .. x1 - 1, at in[0] on, through the
 * row's tables to out[0] on: clahe_level() with the left sum and the
 * difference looked up, in vector lanes (clahe_lanes.cpp), run by run of
 * columns that share their two tiles. */
static void
bytes_span(const row_at &a, uint32_t x0, uint32_t x1, const unsigned char *in,
    unsigned char *out)
{
	each_run(a.m, a.t, x0, x1, [&](uint32_t i, uint32_t from, uint32_t to,
				       const double *w) {
		clahe_pixels(in + (from - x0), out + (from - x0), to - from,
		    a.t.pairs + i * 512, w);
	});
}

/* A colour span of bytes with the row's tables: the span's new levels
 * made first, in lanes (a pixel that -gray leaves takes one unused), then
 * the pixels through the integer form in lanes. */
static void
colour_span(const row_at &a, uint32_t x0, uint32_t x1)
{
	const clahe_maps &m = a.m;
	const int depth = a.b.img.depth;
	const size_t n = x1 - x0, at = (size_t)depth * x0;
	clahe_largest(a.in + at, n, depth, a.t.levels);
	if (!m.index_same)
		for (size_t x = 0; x < n; x++)
			a.t.levels[x] = (unsigned char)m.index[a.t.levels[x]];
	bytes_span(a, x0, x1, a.t.levels, a.t.news);
	clahe_colour_pixels(m, a.in + at, a.out + at, n, a.t.news, depth,
	    a.b.gray_only);
}

/* One row, a span at a time, by the form that suits it. */
static void
remap_row(const row_at &a)
{
	const pnm_header &img = a.b.img;
	for (uint32_t x0 = 0; x0 < (uint32_t)img.cols; x0 += clahe_span) {
		uint32_t x1 = std::min<uint32_t>((uint32_t)img.cols,
		    x0 + clahe_span);
		if (img.packed)
			bits_span(a, x0, x1);
		else if (pnm_wide(img.maxval))
			words_span(a, x0, x1);
		else if (a.level.blend != nullptr && img.depth == 1 &&
		    !(img.type == PBM_FORMAT && a.b.gray_only))
			bytes_span(a, x0, x1, a.in + x0, a.out + x0);
		else if (a.level.blend != nullptr && img.type == PPM_FORMAT)
			colour_span(a, x0, x1);
		else
			samples_span(a, x0, x1);
	}
}

void
clahe_remap_rows(const clahe_maps &m, clahe_rowtables &t,
    const clahe_block &b, unsigned char *out)
{
	for (size_t row = 0; row < b.nrows; row++) {
		uint64_t y = b.first + row;
		clahe_row r = clahe_row_at(m, y);
		level_of level{m, r, blend_row(m, t, r, y)};
		remap_row(row_at{m, t, b, r, level, b.rows + row * b.img.stride,
		    out + row * b.img.stride});
	}
}
