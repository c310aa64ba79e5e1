/* Images as bytes and as pixels (images.h). */
#include "images.h"

#include <algorithm>

std::string
raster_of(const std::string &bytes)
{
	pnm_source s;
	pnm_source_memory(s, bytes.data(), bytes.size());
	pnm_header h;
	pnm_store st;
	pnm_error e = pnm_decode_header(s, h);
	if (!e)
		e = pnm_decode_raster(s, h, false, st);
	// On failure the result is the message; on success the store's used bytes are copied out
	// before release.
	std::string r = e ? "error: " + pnm_strerror(e)
			  : std::string(reinterpret_cast<char *>(st.data), st.used);
	pnm_store_release(st);
	return r;
}

/* Sample i of a row, and a sample put there: a bitmap's pixel (0 for
 * black, a set bit), a word or a byte. */
static sample
sample_in(const pnm_header &h, const unsigned char *row, size_t i)
{
	// A bitmap packs eight pixels per byte, most significant first: sample 10 is byte 1 under mask
	// 0x20, and a set bit reads as 0, black.
	if (h.packed)
		return (row[i / 8] >> (7 - i % 8) & 1u) ? 0 : 1;
	// A wide maxval takes two bytes per sample, read through pnm_get16.
	return pnm_wide(h.maxval) ? pnm_get16(row + 2 * i) : row[i];
}

static void
set_sample(const pnm_header &h, unsigned char *row, size_t i, sample v)
{
	unsigned char bit = (unsigned char)(0x80u >> (i % 8));
	// Zero sets the bit and any other value clears it, the inverse of sample_in; the byte's other
	// bits are kept.
	if (h.packed)
		row[i / 8] = (unsigned char)(v == 0 ? row[i / 8] | bit
						    : row[i / 8] & ~bit);
	else if (pnm_wide(h.maxval))
		pnm_put16(row + 2 * i, v);
	else
		row[i] = (unsigned char)v;
}

std::vector<pixel>
pixels_of(const pnm_header &h, const unsigned char *raster)
{
	const size_t cols = (size_t)h.cols, depth = (size_t)h.depth;
	std::vector<pixel> px;
	px.reserve(cols * (size_t)h.rows);
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		const unsigned char *row = raster + r * h.stride;
		for (size_t c = 0; c < cols; c++) {
			// A pixmap takes three consecutive samples from depth*c; any other type takes one,
			// stored in b.
			if (h.type == PPM_FORMAT)
				px.push_back(pixel{sample_in(h, row, depth * c),
				    sample_in(h, row, depth * c + 1),
				    sample_in(h, row, depth * c + 2)});
			else
				px.push_back(pixel{0, 0,
				    sample_in(h, row, depth * c)});
		}
	}
	return px;
}

void
put_pixels(const pnm_header &h, const std::vector<pixel> &px,
    unsigned char *raster)
{
	const size_t cols = (size_t)h.cols, depth = (size_t)h.depth;
	for (size_t r = 0; r < (size_t)h.rows; r++) {
		unsigned char *row = raster + r * h.stride;
		for (size_t c = 0; c < cols; c++) {
			const pixel &p = px[r * cols + c];
			size_t i = depth * c;
			if (h.type == PPM_FORMAT) {
				// Clamped to maxval: with maxval 255, a value of 300 is written as 255.
				set_sample(h, row, i, std::min(p.r, h.maxval));
				set_sample(h, row, i + 1, std::min(p.g, h.maxval));
				set_sample(h, row, i + 2, std::min(p.b, h.maxval));
			} else {
				set_sample(h, row, i, std::min(p.b, h.maxval));
			}
		}
	}
}

decoded
decode(const std::string &bytes)
{
	decoded d;
	pnm_source s;
	pnm_store st;
	pnm_source_memory(s, bytes.data(), bytes.size());
	d.err = pnm_decode_header(s, d.h);
	if (!d.err)
		d.err = pnm_decode_raster(s, d.h, false, st);
	// Pixels exist only when both decoding steps succeeded; the store is released on every path.
	if (!d.err)
		d.px = pixels_of(d.h, st.data);
	pnm_store_release(st);
	return d;
}

std::string
encode(const std::vector<pixel> &px, int cols, int rows, sample maxval,
    int format)
{
	test_image t(px, cols, rows, maxval, format);
	std::string out;
	pnm_sink k;
	pnm_sink_memory(k, &out);
	pnm_encode_raster(k, t.h, t.raster.data());
	pnm_sink_finish(k);
	return out;
}

std::vector<pixel>
pattern(int format, size_t n, sample maxval, unsigned seed)
{
	const uint64_t levels = (uint64_t)maxval + 1;
	std::vector<pixel> px;
	px.reserve(n);
	for (size_t i = 0; i < n; i++) {
		// With maxval 255 and seed 0, pixel 2 is 15838 mod 256 = 222, which a pixmap turns into
		// (222, 33, 154). Pixel 1 is then forced to maxval.
		sample v = (sample)((i * 7919u + seed * 104729u) % levels);
		if (i == 1)
			v = maxval;
		if (pnm_format_type(format) == PPM_FORMAT)
			px.push_back(pixel{v, maxval - v, (sample)(v * 3u % levels)});
		else
			px.push_back(pixel{0, 0, v});
	}
	return px;
}

std::vector<pixel>
grays(const std::vector<sample> &v)
{
	std::vector<pixel> px;
	for (sample s : v)
		px.push_back(pixel{0, 0, s});
	return px;
}

test_image::test_image(const std::vector<pixel> &px, int cols, int rows,
    sample maxval, int format)
{
	h = pnm_header_of(format, cols, rows, maxval);
	size_t bytes;
	pnm_raster_bytes(h, &bytes);
	// One spare byte, all zero: packed rows are written bit by bit, so bits that no pixel sets
	// stay 0.
	raster.assign(bytes + 1, 0);
	put_pixels(h, px, raster.data());
}

std::vector<pixel>
test_image::pixels() const
{
	return pixels_of(h, raster.data());
}
