/* The anymap reader and writer: round trips, generous input, hostile input. */
#include <gtest/gtest.h>

#include <cstring>

#include "crashers.h"
#include "images.h"

namespace {

// One image for the round trip: the format code, the size, and the maxval that pattern and encode
// are both given.
struct round_trip_case {
	int format;
	int cols, rows;
	sample maxval;
};

TEST(Reader, EveryEncodingRoundTrips)
{
	std::vector<round_trip_case> cases;
	// Widths 7, 8 and 9 put a bitmap row's end just before, on and just after a byte edge in the
	// raw form, where eight pixels share a byte. Width 1 and width 75 add a one-pixel row and a
	// row of many bytes with a partial tail.
	for (int w : {1, 7, 8, 9, 75})
		for (int f : {PBM_FORMAT, RPBM_FORMAT})
			cases.push_back({f, w, 3, 1});
	/* 37 columns: the writer's blocks of sixteen and a tail. */
	for (sample m : {1u, 7u, 255u, 256u, 1000u, 65535u})
		for (int f : {PGM_FORMAT, PPM_FORMAT, RPGM_FORMAT, RPPM_FORMAT})
			cases.push_back({f, 37, 4, m});

	// Each case is written with encode and read back with decode. The header must come back with
	// the same format, size and maxval, and the pixels must come back unchanged.
	for (const round_trip_case &c : cases) {
		// The low byte of a format code is printed as the magic digit, so a raw graymap case is
		// traced as "format P5".
		SCOPED_TRACE("format P" + std::string(1, (char)(c.format & 0xff)) +
		    " cols " + std::to_string(c.cols) + " maxval " +
		    std::to_string(c.maxval));
		// The product is taken in size_t so that the pixel count cannot overflow int.
		std::vector<pixel> px =
		    pattern(c.format, (size_t)c.cols * (size_t)c.rows, c.maxval);
		std::string bytes = encode(px, c.cols, c.rows, c.maxval, c.format);
		decoded d = decode(bytes);
		ASSERT_FALSE(d.err) << pnm_strerror(d.err);
		EXPECT_EQ(d.h.format, c.format);
		EXPECT_EQ(d.h.cols, c.cols);
		EXPECT_EQ(d.h.rows, c.rows);
		EXPECT_EQ(d.h.maxval, c.maxval);
		EXPECT_EQ(d.px, px);

		/* Plain and raw forms of one image decode alike. */
		int other = c.format >= RPBM_FORMAT ? c.format - 3 : c.format + 3;
		// The raw magic digit is the plain one plus three, so the other form of P2 is P5, and the
		// other form of P6 is P3. The result must decode to the same pixels as the case's own
		// format.
		decoded o = decode(encode(px, c.cols, c.rows, c.maxval, other));
		ASSERT_FALSE(o.err) << pnm_strerror(o.err);
		EXPECT_EQ(o.px, px);
	}
}

// A maxval above 255 takes two bytes per sample, high byte first. The bytes 0x12 0x34 read as
// 0x1234, and writing 0x1234 gives the same two bytes back.
TEST(Reader, SixteenBitSamplesAreBigEndian)
{
	// The length is passed explicitly because some cases hold a zero byte, which would end a C
	// string early.
	decoded d = decode(std::string("P5\n2 1\n65535\n\x12\x34\xfe\x01", 17));
	ASSERT_FALSE(d.err) << pnm_strerror(d.err);
	EXPECT_EQ(d.px, grays({0x1234, 0xfe01}));
	EXPECT_EQ(encode(grays({0x1234, 0xfe01}), 2, 1, 65535, RPGM_FORMAT),
	    std::string("P5\n2 1\n65535\n\x12\x34\xfe\x01", 17));

	// Maxval 256 already needs two bytes per sample: 01 00 reads as 256, 00 ff as 255, and 00 07
	// as 7.
	decoded c = decode(std::string("P6 1 1 256\n\x01\x00\x00\xff\x00\x07", 17));
	ASSERT_FALSE(c.err) << pnm_strerror(c.err);
	EXPECT_EQ(c.px, std::vector<pixel>({{256, 255, 7}}));
}

// In a bitmap a set bit is black and reads as sample 0. 0xbf is 10111111, so row 1 takes 101 and
// gives 0, 1, 0. 0x5f is 01011111, so row 2 takes 010 and gives 1, 0, 1.
TEST(Reader, BitmapsReadBlackAsZero)
{
	/* Padding bits after the last pixel of a row are ignored. */
	decoded raw = decode(std::string("P4\n3 2\n\xbf\x5f", 9));
	ASSERT_FALSE(raw.err) << pnm_strerror(raw.err);
	EXPECT_EQ(raw.px, grays({0, 1, 0, 1, 0, 1}));
	EXPECT_EQ(raw.h.maxval, 1u);

	// The plain form of the same bits must give the same pixels as the raw one.
	decoded plain = decode("P1 3 2\n101010");
	ASSERT_FALSE(plain.err) << pnm_strerror(plain.err);
	EXPECT_EQ(plain.px, raw.px);
}

// One input the reader must take: a label for the trace, the bytes, and the samples expected from
// it.
struct accept_case {
	const char *what;
	std::string bytes;
	std::vector<sample> samples; /* third samples, or r, g, b for P3/P6 */
};

TEST(Reader, AcceptsWhatTheFormatsAllow)
{
	// Each case keeps only what it shows to be allowed: comments, any whitespace byte, leading
	// zeros, and trailing data after the first image. It also covers a raster whose first bytes
	// look like whitespace, which must still count as samples.
	const accept_case cases[] = {
		{"comments between fields", "P2#c\n2 #x\n1# y\n 9 #z\n1 9", {1, 9}},
		{"comment lines ended by CR", "P5 #a\r1 1\r#b\r255\rA", {65}},
		{"every whitespace byte", "P2\t\v\f\r\n 2 1 9\t1\v2", {1, 2}},
		{"leading zeros", "P2 0002 01 0009 0009 00", {9, 0}},
		{"plain bits without separators", "P1 4 1 0110", {1, 0, 0, 1}},
		{"raster starting with whitespace bytes",
		    std::string("P5 2 1 255\n\n\x20", 13), {10, 32}},
		{"comment after maxval ends the header",
		    std::string("P5 1 1 255#c\n\x0a", 14), {10}},
		{"data after the first image", "P2 1 1 3 2\nP2 1 1 3 3\n", {2}},
		{"last plain sample at end of input", "P3 1 1 65535 1 65535 7",
		    {1, 65535, 7}},
		{"comment in a plain raster", "P2 2 1 9 1 # two\n 2", {1, 2}},
	};
	for (const accept_case &c : cases) {
		SCOPED_TRACE(c.what);
		decoded d = decode(c.bytes);
		ASSERT_FALSE(d.err) << pnm_strerror(d.err);
		std::vector<sample> got;
		// A pixmap contributes r, g and b for each pixel, while a gray or bit image contributes
		// only b. The expected lists are written in that shape.
		for (const pixel &p : d.px) {
			if (pnm_format_type(d.h.format) == PPM_FORMAT) {
				got.push_back(p.r);
				got.push_back(p.g);
			}
			got.push_back(p.b);
		}
		EXPECT_EQ(got, c.samples);
	}
}

// A width or height of zero is a valid image with no pixels.
TEST(Reader, ImagesWithoutPixels)
{
	// With zero width, a height of 2147483647 still means no pixels. It must not be refused as too
	// large the way 2147483647 by 2147483647 is.
	for (const char *bytes : {"P5 0 0 255\n", "P2 0 3 255\n", "P4 5 0\n",
		 "P6 0 2147483647 255\n"}) {
		decoded d = decode(bytes);
		EXPECT_FALSE(d.err) << bytes << ": " << pnm_strerror(d.err);
		EXPECT_TRUE(d.px.empty());
	}
}

// One input the reader must refuse, and the exact message that pnm_strerror gives for its error.
struct reject_case {
	std::string bytes;
	const char *message;
};

TEST(Reader, RejectsHostileInput)
{
	// Numbers too long for 32 bits get their own message, and samples of 20 or more digits are not
	// printed. "P5 65000 65000 255" claims a size that fits in memory but has no data, so it fails
	// as cut short. "P5 1 1 256" holds one byte where a two-byte sample is needed.
	const reject_case cases[] = {
		{"", "empty input: no image"},
		{"P", "bad magic number 'P': not a PBM, PGM, PPM or PAM image"},
		{"P8 1 1 255\n", "bad magic number 'P' '8': not a PBM, PGM, PPM or PAM image"},
		{"\x89PNG\r\n", "bad magic number 0x89 'P': not a PBM, PGM, PPM or PAM image"},
		{"P632 35 255\n", "no whitespace after the magic number"},
		{"P5", "header cut short: end of input where the width should be"},
		{"P5 3", "header cut short: end of input where the height should be"},
		{"P5 3 ", "header cut short: end of input where the height should be"},
		{"P5 3 2", "header cut short: end of input where the maxval should be"},
		{"P5 3 2 25", "header cut short: end of input where the raster should be"},
		{"P4 3 2", "header cut short: end of input where the raster should be"},
		{"P5 3 2 #comment", "header cut short: end of input where the maxval should be"},
		{"P5 3 2 255#c", "header cut short: end of input where the raster should be"},
		{"P5 -3 2 255\n", "sign in header: the width starts with '-'"},
		{"P5 3 +2 255\n", "sign in header: the height starts with '+'"},
		{"P5 3 2 x\n", "not a decimal number: the maxval has 'x' where a digit should be"},
		{"P5 3x 2 255\n", "not a decimal number: the width has 'x' where a digit should be"},
		{"P5 3 2 2.5\n", "not a decimal number: the maxval has '.' where a digit should be"},
		{"P5 3 2 0\n", "maxval out of range: 0 is not in 1..65535"},
		{"P5 3 2 65536\n", "maxval out of range: 65536 is not in 1..65535"},
		{"P2 1 1 99999999999999999999999 0", "maxval out of range: it does not fit in 32 bits (1..65535)"},
		{"P5 2147483648 1 255\n", "image size out of range: width 2147483648 is above 2147483647"},
		{"P5 1 18446744073709551616 255\n", "image size out of range: the height does not fit in 32 bits"},
		{"P6 2147483647 2147483647 255\n", "image too large: 2147483647 by 2147483647 pixels do not fit in memory"},
		{"P5 65000 65000 255\n", "image data cut short: end of input at row 1, column 1"},
		{"P5 3 2 255\n\1\2\3\4", "image data cut short: end of input at row 2, column 2"},
		{"P6 2 1 255\n\1\2\3\4", "image data cut short: end of input at row 1, column 2"},
		{"P5 1 1 256\n\1", "image data cut short: end of input at row 1, column 1"},
		{"P4 9 2\n\xff\xff\xff", "image data cut short: end of input at row 2, column 9"},
		{"P1 2 2 0 1 0", "image data cut short: end of input at row 2, column 2"},
		{"P3 1 1 255 1 2", "image data cut short: end of input at row 1, column 1"},
		{"P2 2 1 255 1 x", "not a sample: 'x' at row 1, column 2"},
		{std::string("P3 9 9 1 \0", 10), "not a sample: 0x00 at row 1, column 1"},
		{"P2 2 1 255 1 -2", "not a sample: '-' at row 1, column 2"},
		{"P1 2 1 0 2", "not a sample: '2' at row 1, column 2"},
		{"P2 2 1 7 1 8", "sample above maxval: 8 at row 1, column 2 (maxval 7)"},
		{"P3 1 1 255 1 2 99999999999", "sample above maxval: 99999999999 at row 1, column 1 (maxval 255)"},
		{"P2 1 1 255 123456789012345678901234567890", "sample above maxval: a number of 20 or more digits at row 1, column 1"},
		{"P5 2 1 200\n\1\xc9", "sample above maxval: 201 at row 1, column 2 (maxval 200)"},
		{std::string("P6 1 1 1000\n\0\0\x03\xe9\0\0", 18), "sample above maxval: 1001 at row 1, column 1 (maxval 1000)"},
	};
	for (const reject_case &c : cases) {
		decoded d = decode(c.bytes);
		EXPECT_EQ(pnm_strerror(d.err), c.message) << "input: " << c.bytes;
	}
}

/* PAM headers: lines in any order, comments and blank lines, the tuple
 * type named or taken from the depth, several TUPLTYPE lines joined. */
TEST(Reader, PamHeaders)
{
	using namespace std::string_literals;
	// type is the anymap kind the tuple type maps to. alpha tells whether the tuple carries an
	// alpha channel, and named whether a TUPLTYPE line gave the type rather than the depth.
	const struct {
		const char *what;
		std::string bytes;
		int type;
		bool alpha, named;
		std::vector<sample> samples; /* as in AcceptsWhatTheFormatsAllow */
	} cases[] = {
		{"the usual order", "P7\nWIDTH 2\nHEIGHT 1\nDEPTH 4\nMAXVAL 255\n"
		    "TUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3\0\4\5\6\xff"s, PPM_FORMAT,
		    true, true, {1, 2, 3, 4, 5, 6}},
		{"reordered, with comments, blank lines and blanks",
		    "P7\n# made by hand\nTUPLTYPE GRAYSCALE_ALPHA\n\n  MAXVAL\t1000 \r\n"
		    "DEPTH 2\n#\nHEIGHT 1\nWIDTH 1\nENDHDR  \n\x03\xe8\0\1"s,
		    PGM_FORMAT, true, true, {1000}},
		{"no tuple type, depth 1", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\n"
		    "MAXVAL 15\nENDHDR\n\x0f", PGM_FORMAT, false, false, {15}},
		{"no tuple type, depth 3", "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 3\n"
		    "MAXVAL 65535\nENDHDR\n\xff\xff\0\0\1\0"s, PPM_FORMAT, false,
		    false, {65535, 0, 256}},
		{"black and white", "P7\nWIDTH 3\nHEIGHT 1\nDEPTH 1\nMAXVAL 1\n"
		    "TUPLTYPE BLACKANDWHITE\nENDHDR\n\0\1\0"s, PBM_FORMAT, false,
		    true, {0, 1, 0}},
		{"a TUPLTYPE line with nothing, then one with the type",
		    "P7\nTUPLTYPE\nTUPLTYPE BLACKANDWHITE_ALPHA\nWIDTH 1\nHEIGHT 1\n"
		    "DEPTH 2\nMAXVAL 1\nENDHDR\n\1\0"s, PBM_FORMAT, true, true, {1}},
	};
	// Each case must decode as PAM_FORMAT and report the kind, alpha and naming it expects. Its
	// colour or gray samples are then collected as in AcceptsWhatTheFormatsAllow.
	for (const auto &c : cases) {
		SCOPED_TRACE(c.what);
		decoded d = decode(c.bytes);
		ASSERT_FALSE(d.err) << pnm_strerror(d.err);
		EXPECT_EQ(d.h.format, PAM_FORMAT);
		EXPECT_EQ(d.h.type, c.type);
		EXPECT_EQ(d.h.alpha, c.alpha);
		EXPECT_EQ(d.h.tuple_named, c.named);
		std::vector<sample> got;
		for (const pixel &p : d.px) {
			if (c.type == PPM_FORMAT) {
				got.push_back(p.r);
				got.push_back(p.g);
			}
			got.push_back(p.b);
		}
		EXPECT_EQ(got, c.samples);
	}
}

TEST(Reader, RejectsBadPamHeaders)
{
	// The shared tail of every message about a tuple type that is refused.
	const std::string types = "is not one equalize reads: GRAYSCALE, RGB "
	    "or BLACKANDWHITE, with or without _ALPHA";
	// The lines most cases share, so each case adds only the lines it tests.
	const std::string head = "P7\nWIDTH 1\nHEIGHT 1\n";
	// The cases cover each required line missing or doubled, and unknown lines, which are matched
	// case-sensitively, so "width" is unknown. An unknown line is quoted only up to 36 bytes and
	// then "...", and a zero byte is shown as '?'. A tuple type must agree with the depth and the
	// maxval.
	const struct {
		std::string bytes, message;
	} cases[] = {
		{"P7", "header cut short: end of input where the WIDTH line should be"},
		{"P7WIDTH 1\n", "no whitespace after the magic number"},
		{head + "DEPTH 1\nMAXVAL 255\n",
		    "header cut short: end of input where the ENDHDR line should be"},
		{head + "DEPTH 1\nMAXVAL 255\n# ENDHDR\n",
		    "header cut short: end of input where the ENDHDR line should be"},
		{head + "DEPTH 1\nMAXVAL 255\nENDHDR",
		    "header cut short: end of input where the raster should be"},
		{"P7\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
		    "PAM header without a WIDTH line"},
		{"P7\nWIDTH 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n",
		    "PAM header without a HEIGHT line"},
		{head + "MAXVAL 255\nENDHDR\n", "PAM header without a DEPTH line"},
		{head + "DEPTH 1\nENDHDR\n", "PAM header without a MAXVAL line"},
		{head + "WIDTH 1\n", "PAM header with two WIDTH lines"},
		{head + "DEPTH 1\nMAXVAL 255\nMAXVAL 255\n",
		    "PAM header with two MAXVAL lines"},
		{head + "COLOURS 3\n", "PAM header with an unknown line: COLOURS"},
		{head + "width 1\n", "PAM header with an unknown line: width"},
		{head + std::string(60, 'X') + "\n", "PAM header with an unknown "
		    "line: " + std::string(36, 'X') + "..."},
		{head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE CMYK\nENDHDR\n",
		    "PAM tuple type CMYK (depth 4) " + types},
		{head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB\nTUPLTYPE ALPHA\nENDHDR\n",
		    "PAM tuple type RGB ALPHA (depth 4) " + types},
		{head + "DEPTH 2\nMAXVAL 255\nENDHDR\n",
		    "PAM image of depth 2 without a tuple type " + types},
		{head + "DEPTH 0\nMAXVAL 255\nENDHDR\n",
		    "PAM image of depth 0 without a tuple type " + types},
		{head + "DEPTH 1\nMAXVAL 255\nTUPLTYPE \nENDHDR\n",
		    "PAM tuple type empty (depth 1) " + types},
		{head + "DEPTH 3\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n",
		    "PAM tuple type RGB_ALPHA takes depth 4, not 3"},
		{head + "DEPTH 3\nMAXVAL 255\nTUPLTYPE GRAYSCALE\nENDHDR\n",
		    "PAM tuple type GRAYSCALE takes depth 1, not 3"},
		{head + "DEPTH 1\nMAXVAL 255\nTUPLTYPE BLACKANDWHITE\nENDHDR\n",
		    "PAM tuple type BLACKANDWHITE takes maxval 1, not 255"},
		{head + "DEPTH 1\nMAXVAL 0\n", "maxval out of range: 0 is not in 1..65535"},
		{head + "DEPTH 1\nMAXVAL 65536\n",
		    "maxval out of range: 65536 is not in 1..65535"},
		{"P7\nWIDTH 2147483648\n",
		    "image size out of range: width 2147483648 is above 2147483647"},
		{"P7\nWIDTH -1\n", "sign in header: the width starts with '-'"},
		{"P7\nWIDTH\n", "not a decimal number: the width has 0x0a where a "
		    "digit should be"},
		{"P7\nWIDTH 1 2\n", "PAM header: the width line has '2' after its "
		    "number"},
		{head + "DEPTH 1\nMAXVAL 255\nENDHDR x\n",
		    "PAM header: the ENDHDR line has 'x' after ENDHDR"},
		{head + "DEPTH 1\nMAXVAL 255\nENDHDR # a comment\n",
		    "PAM header: the ENDHDR line has '#' after ENDHDR"},
		{head + "DEPTH 1\nMAXVAL 255\n" + std::string("ENDHDR\0x\n", 9),
		    "PAM header with an unknown line: ENDHDR?x"},
		{"P7\n" + std::string("WIDTH\0 1\n", 9),
		    "PAM header with an unknown line: WIDTH?"},
		{head + "DEPTH 4\nMAXVAL 255\n" +
			std::string("TUPLTYPE RGB_ALPHA\0\n", 20) + "ENDHDR\n",
		    "PAM tuple type RGB_ALPHA? (depth 4) " + types},
		{head + "DEPTH 2\nMAXVAL 200\nTUPLTYPE GRAYSCALE_ALPHA\nENDHDR\n"
		    "\1\xc9", "sample above maxval: 201 at row 1, column 1 (maxval 200)"},
		{head + "DEPTH 4\nMAXVAL 255\nTUPLTYPE RGB_ALPHA\nENDHDR\n\1\2\3",
		    "image data cut short: end of input at row 1, column 1"},
	};
	// Each case is checked only by the message that pnm_strerror gives for the decode's error.
	for (const auto &c : cases) {
		decoded d = decode(c.bytes);
		EXPECT_EQ(pnm_strerror(d.err), c.message) << "input: " << c.bytes;
	}
}

/* Resident memory of this process, in bytes. */
size_t
resident()
{
	// The second field of /proc/self/statm is the resident set in pages, scaled here by 4096 bytes
	// a page. A missing or unreadable file gives 0.
	size_t pages = 0, rss = 0;
	FILE *f = fopen("/proc/self/statm", "r");
	if (f != nullptr) {
		if (fscanf(f, "%zu %zu", &pages, &rss) != 2)
			rss = 0;
		fclose(f);
	}
	return rss * 4096;
}

/* A header claiming far more than the input holds fails on the missing
 * data having taken memory only for the data that came. */
/* labels: memory */
TEST(Reader, ClaimsCostOnlyWhatArrives)
{
	// Each header claims gigabytes, for instance 65000 by 65000 pixels of three two-byte samples.
	// Only 100000 bytes of data follow.
	for (const char *claim : {"P6 65000 65000 65535\n", "P5 20000 20000 255\n",
		 "P2 30000 30000 255\n"}) {
		std::string bytes = claim + std::string(100000, '1');
		// A plain graymap needs separated samples, so every second byte after the first '1'
		// becomes a space, giving "1 1 1 ...".
		if (claim[1] == '2')
			for (size_t i = strlen(claim) + 1; i < bytes.size(); i += 2)
				bytes[i] = ' ';
		size_t before = resident();
		pnm_source s;
		pnm_header h;
		pnm_store st;
		pnm_source_memory(s, bytes.data(), bytes.size());
		ASSERT_FALSE(pnm_decode_header(s, h));
		// The raster must fail with PNM_RASTER_EOF when the data runs out, not while trying to
		// hold the claimed size.
		EXPECT_EQ(pnm_decode_raster(s, h, false, st).status, PNM_RASTER_EOF);
		// The process may grow by less than 16 MiB (16 << 20 bytes) while the raster is read.
		EXPECT_LT(resident() - before, 16u << 20) << claim;
		pnm_store_release(st);
	}
}

// With as_gray set, as for a map file, a pixmap header is accepted but its raster is refused.
TEST(Reader, GraymapReaderRefusesPixmaps)
{
	std::string bytes = "P3 1 1 255 1 2 3";
	pnm_source s;
	pnm_header h;
	pnm_store st;
	pnm_source_memory(s, bytes.data(), bytes.size());
	ASSERT_FALSE(pnm_decode_header(s, h));
	EXPECT_EQ(pnm_strerror(pnm_decode_raster(s, h, true, st)),
	    "not a graymap: P3 is a pixmap");

	/* A map file stays a graymap, whatever a PAM image holds. */
	bytes = "P7\nWIDTH 1\nHEIGHT 1\nDEPTH 1\nMAXVAL 255\nENDHDR\n\1";
	// The same source, header and store are now used for a second input, a PAM image of depth 1.
	pnm_source_memory(s, bytes.data(), bytes.size());
	ASSERT_FALSE(pnm_decode_header(s, h));
	EXPECT_EQ(pnm_strerror(pnm_decode_raster(s, h, true, st)),
	    "not a graymap: P7 is a PAM image");
}

/* Inputs that once upset the reader, each with what it must give: its
 * message, or for an image that is valid, no message.  (The program
 * reports the same on standard input: tests/program/images_test.cpp.) */
TEST(Reader, CrashersGiveTheirPinnedResults)
{
	// each_crasher passes each stored input's file name and its pinned message, which is empty
	// when the input is a valid image.
	each_crasher([](const std::string &name, const std::string &want) {
		decoded got = decode(read_file(CRASHERS_DIR "/" + name));
		// A decode without an error compares as the empty string, so a valid crasher must decode
		// cleanly.
		EXPECT_EQ(got.err ? pnm_strerror(got.err) : "", want) << name;
	});
}

} // namespace
