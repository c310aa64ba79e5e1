/* The writer's layout: headers, plain line lengths, bitmaps. */
#include <gtest/gtest.h>

#include <unistd.h>

#include <sstream>

#include "images.h"

namespace {

TEST(Writer, Headers)
{
	// A raw bitmap packs pixels into bits from the high bit down, with 0 (black) written as a set
	// bit, so pixels 0 and 1 give 0x80. It has no maxval line. A maxval of 300 needs two bytes a
	// sample, high byte first, so 3 becomes \0\3.
	EXPECT_EQ(encode(grays({0, 1}), 2, 1, 1, RPBM_FORMAT),
	    std::string("P4\n2 1\n\x80", 8));
	EXPECT_EQ(encode(grays({3}), 1, 1, 300, RPGM_FORMAT),
	    std::string("P5\n1 1\n300\n\0\3", 13));
	// With no pixels only the header is written.
	EXPECT_EQ(encode({}, 0, 0, 255, RPPM_FORMAT), "P6\n0 0\n255\n");
	EXPECT_EQ(encode({}, 0, 3, 255, PGM_FORMAT), "P2\n0 3\n255\n");
	EXPECT_EQ(encode({{1, 2, 3}}, 1, 1, 9, PPM_FORMAT), "P3\n1 1\n9\n1 2 3\n");
}

TEST(Writer, PlainLinesStayWithin70Characters)
{
	for (int format : {PBM_FORMAT, PGM_FORMAT, PPM_FORMAT}) {
		sample maxval = format == PBM_FORMAT ? 1 : 65535;
		std::vector<pixel> px;
		// 200 columns of samples up to 65535 make plain rows far longer than 70 characters, so the
		// writer must break them.
		for (int i = 0; i < 3 * 200; i++)
			px.push_back(format == PPM_FORMAT
				? pixel{65535, (sample)i, 10000}
				: pixel{0, 0, (sample)(i % (maxval + 1))});
		std::string out = encode(px, 200, 3, maxval, format);
		std::istringstream lines(out);
		std::string line;
		while (std::getline(lines, line))
			EXPECT_LE(line.size(), 70u) << line;
		// Decoding the output checks that the line breaks leave every sample unchanged.
		decoded d = decode(out);
		ASSERT_FALSE(d.err);
		EXPECT_EQ(d.px, px);
	}
}

TEST(Writer, BitmapsWriteZeroAsBlack)
{
	/* Anything but 0 is white. */
	EXPECT_EQ(encode(grays({0, 1, 5}), 3, 1, 1, PBM_FORMAT), "P1\n3 1\n100\n");
}

/* Records written in every encoding decode to the same records; and the
 * map file's writer gives a plain or a raw graymap of the same samples. */
TEST(Records, WrittenAndReadBack)
{
	for (int format : {PBM_FORMAT, PGM_FORMAT, PPM_FORMAT, RPBM_FORMAT,
		 RPGM_FORMAT, RPPM_FORMAT}) {
		SCOPED_TRACE(format);
		// The check uses pnm_format_type, so raw bitmaps get maxval 1 as plain ones do.
		sample maxval = pnm_format_type(format) == PBM_FORMAT ? 1 : 1000;
		std::vector<pixel> px;
		for (sample i = 0; i < 11 * 3; i++)
			px.push_back(pnm_format_type(format) == PPM_FORMAT
				? pixel{i * 30, maxval - i, i % 2}
				: pixel{0, 0, i * 31 % (maxval + 1)});
		decoded d = decode(encode(px, 11, 3, maxval, format));
		EXPECT_FALSE(d.err) << pnm_strerror(d.err);
		EXPECT_EQ(d.h.format, format);
		EXPECT_EQ(d.h.maxval, maxval);
		EXPECT_EQ(d.h.cols, 11);
		EXPECT_EQ(d.h.rows, 3);
		EXPECT_EQ(d.px, px);
	}

	std::vector<gray> samples = {0, 7, 300, 999, 1000, 5};
	// pnm_encode_grays takes row pointers; this is one row of six.
	gray *row = samples.data();
	for (int plain : {1, 0}) {
		std::string out;
		pnm_sink k;
		pnm_sink_memory(k, &out);
		ASSERT_FALSE(pnm_encode_grays(k, &row, 6, 1, 1000,
		    plain ? PGM_FORMAT : RPGM_FORMAT));
		ASSERT_FALSE(pnm_sink_finish(k));
		decoded d = decode(out);
		EXPECT_EQ(d.h.format, plain ? PGM_FORMAT : RPGM_FORMAT);
		EXPECT_EQ(d.h.maxval, 1000u);
		std::vector<pixel> want;
		for (gray g : samples)
			want.push_back(pixel{0, 0, g});
		EXPECT_EQ(d.px, want);
	}
}

} // namespace
