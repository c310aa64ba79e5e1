/* libFuzzer target: the anymap reader, as image and as graymap, from
 * memory, from a stream read in tiny blocks and as blocks of rows read twice
 * from a file, which must all agree; and the writer on whatever it accepts,
 * which must read back the same. */
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_file.h"
#include "input.h"

/* A read's result: the message, or the header and the decoded bytes. */
static std::string
read_all(pnm_source &s, bool as_gray, pnm_store &st, pnm_header &h)
{
	pnm_error e = pnm_decode_header(s, h);
	if (!e)
		e = pnm_decode_raster(s, h, as_gray, st);
	if (e) {
		std::string m = pnm_strerror(e);
		if (m.empty())
			abort();
		return "error: " + m;
	}
	return std::to_string(h.format) + " " + std::to_string(h.cols) + " " +
	    std::to_string(h.rows) + " " + std::to_string(h.maxval) + "\n" +
	    std::string(reinterpret_cast<const char *>(st.data), st.used);
}

/* The rows, block by block, on both passes, which must agree; as
 * read_all() gives them. */
static std::string
read_rows(const uint8_t *data, size_t size)
{
	FILE *f = in_file(data, size);
	pnm_input in;
	pnm_input_open(in, f, "/tmp");
	pnm_error e = pnm_input_header(in);
	if (!e) {
		size_t stride = in.rows.h.stride;
		e = pnm_input_rows(in, stride == 0 ? 1 : PNM_BLOCK / stride,
		    true);
	}
	const pnm_rows &r = in.rows;
	std::string first, again;
	pnm_block b;
	b.buf = static_cast<unsigned char *>(malloc(pnm_rows_buffer(r) + 1));
	for (uint64_t i = 0; !e && i < r.blocks; i++) {
		if (!(e = pnm_block_read(in, b, i)) &&
		    !(e = pnm_block_keep(in, b)))
			first.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	}
	if (!e)
		e = pnm_input_kept(in);
	for (uint64_t i = 0; !e && i < r.blocks; i++) {
		if (!(e = pnm_rows_get(r, b, i)))
			again.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	}
	free(b.buf);
	pnm_header h = r.h;
	pnm_input_close(in);
	if (e)
		return "error: " + pnm_strerror(e);
	if (first != again)
		abort();
	return std::to_string(h.format) + " " + std::to_string(h.cols) + " " +
	    std::to_string(h.rows) + " " + std::to_string(h.maxval) + "\n" +
	    first;
}

static std::string
read_stream(const uint8_t *data, size_t size, bool as_gray, size_t block)
{
	FILE *f = in_file(data, size);
	pnm_source s;
	pnm_store st;
	pnm_header h;
	pnm_source_file(s, f);
	s.block = block;
	std::string got = read_all(s, as_gray, st, h);
	pnm_source_release(s);
	pnm_store_release(st);
	return got;
}

/* Whether every sample of a raster is at most maxval (a bitmap's bits
 * always are). */
static bool
within_maxval(const pnm_header &h, const pnm_store &st)
{
	if (h.packed)
		return true;
	for (size_t i = 0; i < st.used; i += (size_t)h.sample_bytes) {
		sample v = h.sample_bytes == 2 ? pnm_get16(st.data + i) : st.data[i];
		if (v > h.maxval)
			return false;
	}
	return true;
}

/* What the reader accepted must hold no sample above maxval, and, written
 * back, must read again as the same header and raster. */
static void
write_back(const pnm_header &h, const pnm_store &st)
{
	if (h.cols <= 0 || h.rows <= 0)
		return;
	if (!within_maxval(h, st))
		abort();
	std::string out;
	pnm_sink k;
	pnm_sink_memory(k, &out);
	k.block = 7;
	pnm_encode_raster(k, h, st.data);
	pnm_sink_finish(k);
	pnm_source s;
	pnm_header again;
	pnm_store st2;
	pnm_source_memory(s, out.data(), out.size());
	if (pnm_decode_header(s, again) ||
	    pnm_decode_raster(s, again, false, st2) ||
	    again.format != h.format || again.type != h.type ||
	    again.alpha != h.alpha || again.tuple_named != h.tuple_named ||
	    again.cols != h.cols || again.rows != h.rows ||
	    again.maxval != h.maxval || st2.used != st.used ||
	    memcmp(st2.data, st.data, st2.used) != 0)
		abort();
	pnm_store_release(st2);
	pnm_source_release(s);
}

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (bool as_gray : {false, true}) {
		pnm_source s;
		pnm_header h;
		pnm_store st;
		pnm_source_memory(s, data, size);
		std::string got = read_all(s, as_gray, st, h);
		if (got.rfind("error: ", 0) != 0 && !as_gray)
			write_back(h, st);
		pnm_store_release(st);

		/* Blocks of 1 and 7 bytes, and one that ends inside the
		 * input: a sample, a comment or the end may fall anywhere. */
		for (size_t block : {(size_t)1, (size_t)7, size / 2 + 1})
			if (read_stream(data, size, as_gray, block) != got)
				abort();
		if (!as_gray && read_rows(data, size) != got)
			abort();
	}
	return 0;
}
