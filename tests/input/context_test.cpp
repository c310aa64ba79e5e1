/*
 * The input context: images one after another from one input, and rasters
 * whose samples need checking kept in the spool as they arrive, each read
 * on both passes as the program reads them, from a pipe and from a file.
 */
#include <gtest/gtest.h>

#include "context.h"

namespace {

/*
 * One context reads a stream of images one after another, from a pipe
 * (what it read past an image kept for the next) and from a file (left
 * right after each image): each is found whole, raw or plain, small or
 * over a block, and after the last there is none.
 */
TEST(Streams, ImagesOneAfterAnotherFromOneContext)
{
	auto image = [](int format, int cols, int rows, sample maxval) {
		return encode(pattern(format, (size_t)cols * (size_t)rows, maxval),
		    cols, rows, maxval, format);
	};
	const std::vector<std::vector<std::string>> streams = {
		{image(RPPM_FORMAT, 30, 20, 255), image(PGM_FORMAT, 17, 5, 1000)},
		{image(PPM_FORMAT, 9, 4, 65535), image(RPGM_FORMAT, 40, 3, 65535)},
		{image(RPBM_FORMAT, 13, 7, 1), image(RPPM_FORMAT, 700, 600, 255),
		    image(PBM_FORMAT, 5, 5, 1)},
		{image(RPGM_FORMAT, 3, 3, 100), image(RPGM_FORMAT, 2, 2, 255)},
	};
	for (const auto &images : streams) {
		std::string all;
		for (const std::string &i : images)
			all += i;
		for (bool piped : {true, false}) {
			SCOPED_TRACE(testing::Message() << images.size()
				     << " images, " << (piped ? "piped" : "a file"));
			fed_input src(all, piped, 4093);
			ASSERT_NE(src.file, nullptr);
			pnm_input in;
			pnm_input_open(in, src.file, "/tmp");
			for (const std::string &i : images) {
				pnm_error e = next_image(in);
				ASSERT_FALSE(e) << pnm_strerror(e);
				EXPECT_TRUE(rows_of(in) == raster_of(i));
			}
			EXPECT_EQ(next_image(in).status, PNM_EMPTY);
			pnm_input_close(in);
		}
	}
}

/* The rows of the image in `bytes`, read by a context on both passes as
 * the program reads them, from a pipe or a file; or the message.  The
 * spool keeps only its first block in memory, so that a small image
 * reaches its temporary file. */
std::string
rows_through(const std::string &bytes, bool piped)
{
	fed_input src(bytes, piped);
	if (src.file == nullptr)
		return piped ? "no pipe" : "no temporary file";
	pnm_input in;
	pnm_input_open(in, src.file, "/tmp");
	in.spool_memory = PNM_BLOCK;
	pnm_error e = next_image(in);
	std::string rows = e ? "error: " + pnm_strerror(e) : rows_of(in);
	pnm_input_close(in);
	return rows;
}

/*
 * Rasters whose samples need checking, raw with a maxval other than 255
 * or 65535 and plain, go through the spool from a pipe (and raw ones are
 * read twice from a file), each block checked as it is read: the rows,
 * or the message for a sample above maxval, a byte that is no sample, or
 * an end too soon, late in the image, are those of the image decoded
 * whole.
 */
TEST(Spool, CheckedSamplesAreSpooledAsTheyArrive)
{
	const struct {
		int format;
		int cols, rows;
		sample maxval;
	} cases[] = {
		{RPGM_FORMAT, 1500, 1000, 100},
		{RPGM_FORMAT, 1500, 800, 1000},
		{RPPM_FORMAT, 700, 500, 4095},
		{PGM_FORMAT, 1000, 700, 65535},
		{PPM_FORMAT, 800, 600, 300},
		{PBM_FORMAT, 2000, 900, 1},
	};
	for (const auto &c : cases) {
		std::string image = encode(pattern(c.format,
		    (size_t)c.cols * (size_t)c.rows, c.maxval), c.cols, c.rows,
		    c.maxval, c.format);
		bool plain = pnm_is_plain(c.format);
		/* Late in the image, at the start of a sample. */
		size_t late = image.size() - image.size() / 5;
		if (plain)
			while (!pnm_is_space((unsigned char)image[late - 1]))
				late++;
		else if (c.maxval > 255)
			late -= (late - (image.size() - 2 * pnm_depth(c.format) *
			    (size_t)c.cols * (size_t)c.rows)) % 2;

		std::vector<std::pair<const char *, std::string>> inputs = {
			{"whole", image},
			{"cut short", image.substr(0, late + 1)},
		};
		if (c.format == RPGM_FORMAT || c.format == RPPM_FORMAT) {
			std::string high = image;
			high[late] = '\xff';
			inputs.push_back({"above maxval", high});
		}
		if (plain) {
			inputs.push_back({"above maxval",
			    image.substr(0, late) + "99999999" + image.substr(late)});
			inputs.push_back({"not a sample",
			    image.substr(0, late) + "x" + image.substr(late)});
		}
		for (const auto &[what, bytes] : inputs) {
			if (c.format == PBM_FORMAT &&
			    std::string(what) == "above maxval")
				continue;
			std::string want = raster_of(bytes);
			for (bool piped : {true, false}) {
				SCOPED_TRACE(testing::Message() << "P"
				    << (char)(c.format & 0xff) << " maxval "
				    << c.maxval << ", " << what << ", "
				    << (piped ? "piped" : "a file"));
				EXPECT_EQ(want.rfind("error: ", 0) == 0,
				    std::string(what) != "whole");
				std::string got = rows_through(bytes, piped);
				EXPECT_EQ(got.size(), want.size());
				EXPECT_TRUE(got == want) << got.substr(0, 200);
			}
		}
	}
}

} // namespace
