/*
 * The reader and writer on files, with the blocks they move data in made
 * tiny, so that every refill and every flush happens many times over: a
 * sample or a comment split between blocks, input ending on a block's
 * edge, and the same answers as from memory.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "images.h"

namespace {

/* What a read gave: the message, or the header and samples. */
struct outcome {
	std::string err;
	pnm_header h;
	std::vector<sample> samples;

	bool operator==(const outcome &o) const
	{
		return err == o.err && h.format == o.h.format &&
		    h.cols == o.h.cols && h.rows == o.h.rows &&
		    h.maxval == o.h.maxval && samples == o.samples;
	}
};

outcome
read_from(pnm_source &s, bool as_gray)
{
	outcome o;
	pnm_store st;
	pnm_error e = pnm_decode_header(s, o.h);
	if (!e)
		e = pnm_decode_raster(s, o.h, as_gray, st);
	if (e) {
		o.err = pnm_strerror(e);
	} else {
		o.samples.resize((size_t)o.h.cols * (size_t)o.h.rows);
		if (!o.samples.empty())
			pnm_raster_to_grays(o.h, st.data, o.samples.data());
		if (pnm_depth(o.h.format) == 3) {
			o.samples.clear();
			for (const pixel &p : pixels_of(o.h, st.data))
				o.samples.insert(o.samples.end(), {p.r, p.g, p.b});
		}
	}
	pnm_store_release(st);
	return o;
}

outcome
read_memory(const std::string &bytes, bool as_gray)
{
	pnm_source s;
	pnm_source_memory(s, bytes.data(), bytes.size());
	return read_from(s, as_gray);
}

outcome
read_stream(const std::string &bytes, bool as_gray, size_t block)
{
	FILE *f = file_holding(bytes);
	if (f == nullptr)
		return outcome{"no temporary file", {}, {}};
	pnm_source s;
	pnm_source_file(s, f);
	s.block = block;
	outcome o = read_from(s, as_gray);
	pnm_source_release(s);
	fclose(f);
	return o;
}

/* Block sizes that put the end of `bytes` on a block's edge and beside
 * one, as well as tiny and ordinary blocks. */
std::vector<size_t>
blocks_for(const std::string &bytes)
{
	size_t n = bytes.size();
	std::vector<size_t> b = {1, 2, 7, n + 1, n, PNM_BLOCK};
	if (n > 1)
		b.push_back(n - 1);
	if (n > 2)
		b.push_back(n / 2);
	return b;
}

struct read_case {
	std::string bytes;
	bool as_gray; /* read as a map is */
	std::string message;
};

std::string
big_plain_cut_short()
{
	/* More than a block of threes, some sevens, and then nothing where
	 * 200000 more samples are claimed. */
	std::string b = "P2\n950000 1\n7\n";
	for (int i = 0; i < 524288; i++)
		b += "3 ";
	for (int i = 0; i < 225711; i++)
		b += "7 ";
	return b + "7";
}

TEST(Blocks, InputCutShortOrWrongIsReportedWhereItIs)
{
	const read_case cases[] = {
		/* Plain bitmaps: after a digit, after a space, in a comment,
		 * with no samples, between rows. */
		{"P1 3 2 1 0 1 0", false, "row 2, column 2"},
		{"P1 3 2 1 0 1 0 ", false, "row 2, column 2"},
		{"P1 3 2 1 0 1 0 # one more", false, "row 2, column 2"},
		{"P1 3 2\n", false, "row 1, column 1"},
		{"P1 3 2 101\n01", false, "row 2, column 3"},
		{"P1 3 2 101\n01", true, "row 2, column 3"},
		/* Plain graymaps. */
		{"P2 3 1 255 1 2", false, "row 1, column 3"},
		{"P2 3 2 255 1 2 3 4", false, "row 2, column 2"},
		{"P2 3 2 255 1 2 3 4 ", false, "row 2, column 2"},
		{"P2 3 2 255 1 2 3 4 #c", false, "row 2, column 2"},
		{"P2 3 2 255 1 2 3 4 5\n#", false, "row 2, column 3"},
		{"P2 3 2 255\n", false, "row 1, column 1"},
		{"P2 2 2 65535 65535 0 1", false, "row 2, column 2"},
		/* Plain pixmaps: inside a pixel and between pixels. */
		{"P3 2 1 255 1 2 3 4", false, "row 1, column 2"},
		{"P3 2 1 255 1 2 3 4 5 ", false, "row 1, column 2"},
		{"P3 2 1 255 1 2 3#", false, "row 1, column 2"},
		{"P3 2 1 255 1 2", false, "row 1, column 1"},
		{"P3 2 2 65535 1 2 3 4 5 6 7 8 9", false, "row 2, column 2"},
		/* Map files, read as graymaps. */
		{"P2 7 1 7\n0 1 2 3", true, "row 1, column 5"},
		{"P2 7 1 7\n0 1 2 3 4 5 ", true, "row 1, column 7"},
		{"P2 7 1 7 0 1 2 3 4 5 #6", true, "row 1, column 7"},
		{std::string("P5 7 1 7\n\0\1", 11), true, "row 1, column 3"},
		/* Raw images. */
		{"P5 3 2 255\n\1\2\3\4", false, "row 2, column 2"},
		{std::string("P6 2 1 65535\n\0\1\0\2\0\3\0", 20), false,
		    "row 1, column 2"},
		{"P4 9 2\n\xff\xff\xff", false, "row 2, column 9"},
		/* More than a block. */
		{big_plain_cut_short(), false, "row 1, column 750001"},
	};
	for (const read_case &c : cases) {
		std::string want = "image data cut short: end of input at " + c.message;
		SCOPED_TRACE(c.bytes.substr(0, 40));
		EXPECT_EQ(read_memory(c.bytes, c.as_gray).err, want);
		for (size_t block : blocks_for(c.bytes))
			EXPECT_EQ(read_stream(c.bytes, c.as_gray, block).err, want)
			    << "block " << block;
	}

	const read_case wrong[] = {
		{"P2 2 1 255 1 x", false, "not a sample: 'x' at row 1, column 2"},
		{"P2 2 1 7 1 8", false,
		    "sample above maxval: 8 at row 1, column 2 (maxval 7)"},
		{"P2 2 1 7 1 8", true,
		    "sample above maxval: 8 at row 1, column 2 (maxval 7)"},
		{"P3 1 1 7 1 2 70", false,
		    "sample above maxval: 70 at row 1, column 1 (maxval 7)"},
		{"P1 2 1 0 2", false, "not a sample: '2' at row 1, column 2"},
		{"P2 1 1 7", false,
		    "header cut short: end of input where the raster should be"},
		{"P2 1 1 7#", false,
		    "header cut short: end of input where the raster should be"},
	};
	for (const read_case &c : wrong) {
		SCOPED_TRACE(c.bytes);
		EXPECT_EQ(read_memory(c.bytes, c.as_gray).err, c.message);
		for (size_t block : blocks_for(c.bytes))
			EXPECT_EQ(read_stream(c.bytes, c.as_gray, block).err,
			    c.message) << "block " << block;
	}
}

std::string
write_stream(const std::vector<pixel> &px, int cols, int rows, sample maxval,
    int format, size_t block)
{
	test_image t(px, cols, rows, maxval, format);
	FILE *f = tmpfile();
	if (f == nullptr)
		return "no temporary file";
	pnm_sink k;
	pnm_sink_file(k, f);
	k.block = block;
	pnm_error e = pnm_encode_raster(k, t.h, t.raster.data());
	pnm_error fin = pnm_sink_finish(k);
	std::string bytes;
	if (e || fin) {
		bytes = "write failed";
	} else {
		long size = ftell(f);
		rewind(f);
		bytes.resize((size_t)size);
		if (fread(bytes.data(), 1, bytes.size(), f) != bytes.size())
			bytes = "read back failed";
	}
	fclose(f);
	return bytes;
}

/* Every encoding written through tiny blocks gives the bytes written to
 * memory, and read through tiny blocks gives the pixels read from memory;
 * so does an image larger than an ordinary block. */
TEST(Blocks, EveryEncodingThroughAnyBlockSize)
{
	struct image_case {
		int format;
		int cols, rows;
		sample maxval;
	};
	std::vector<image_case> cases;
	for (int f : {PBM_FORMAT, RPBM_FORMAT})
		cases.push_back({f, 37, 3, 1});
	for (int f : {PGM_FORMAT, PPM_FORMAT, RPGM_FORMAT, RPPM_FORMAT})
		for (sample m : {255u, 65535u})
			cases.push_back({f, 37, 3, m});
	cases.push_back({PPM_FORMAT, 300, 400, 65535});
	cases.push_back({RPPM_FORMAT, 700, 600, 255});

	for (const image_case &c : cases) {
		SCOPED_TRACE(testing::Message() << "P" << (char)(c.format & 0xff)
			     << " " << c.cols << "x" << c.rows << " maxval "
			     << c.maxval);
		std::vector<pixel> px = pattern(c.format,
		    (size_t)c.cols * (size_t)c.rows, c.maxval);
		std::string bytes = encode(px, c.cols, c.rows, c.maxval, c.format);
		bool large = bytes.size() > PNM_BLOCK;
		std::vector<size_t> sizes = large
		    ? std::vector<size_t>{7, PNM_BLOCK}
		    : std::vector<size_t>{1, 7, PNM_BLOCK};
		outcome want = read_memory(bytes, false);
		ASSERT_EQ(want.err, "");
		for (size_t block : sizes) {
			EXPECT_TRUE(write_stream(px, c.cols, c.rows, c.maxval,
			    c.format, block) == bytes) << "written in blocks of " << block;
			EXPECT_TRUE(read_stream(bytes, false, block) == want)
			    << "read in blocks of " << block;
			if (pnm_format_type(c.format) != PPM_FORMAT) {
				EXPECT_TRUE(read_stream(bytes, true, block) ==
				    read_memory(bytes, true))
				    << "read as grays in blocks of " << block;
			}
		}
	}
}

} // namespace
