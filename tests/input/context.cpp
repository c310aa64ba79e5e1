/* An input context fed and read as the program's (context.h). */
#include "context.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

fed_input::fed_input(const std::string &bytes, bool piped, size_t chunk)
    : piped(piped)
{
	if (!piped) {
		file = file_holding(bytes);
		if (file == nullptr)
			ADD_FAILURE() << "no temporary file: " << strerror(errno);
		return;
	}
	int p[2];
	if (pipe(p) != 0) {
		ADD_FAILURE() << "no pipe: " << strerror(errno);
		return;
	}
	file = fdopen(p[0], "rb");
	/* The thread writes from its own copy, which lasts as long as it
	 * does, whatever becomes of the caller's. */
	writer = std::thread([data = bytes, fd = p[1], chunk] {
		for (size_t at = 0; at < data.size();) {
			ssize_t n = write(fd, data.data() + at,
			    std::min<size_t>(data.size() - at, chunk));
			if (n <= 0)
				break;
			at += (size_t)n;
		}
		close(fd);
	});
}

fed_input::~fed_input()
{
	char rest[4096];
	while (piped && file != nullptr &&
	    read(fileno(file), rest, sizeof rest) > 0)
		continue;
	if (file != nullptr)
		fclose(file);
	if (writer.joinable())
		writer.join();
}

/* The rows of a block as the program cuts a first image's (block_rows()
 * in the pipeline, restated so that these tests need not link it): as
 * many as a block's bytes hold, of text for a plain image, and one at
 * least. */
static size_t
rows_a_block(const pnm_header &h)
{
	size_t row = h.stride;
	if (pnm_is_plain(h.format) && !pnm_text_row_bytes(h, &row))
		return 1;
	size_t per = row == 0 ? 1 : PNM_BLOCK / row;
	return per < 1 ? 1 : per;
}

pnm_error
next_image(pnm_input &in, bool may_read_twice)
{
	pnm_error e = pnm_input_header(in);
	if (!e)
		e = pnm_input_rows(in, rows_a_block(in.rows.h), may_read_twice);
	return e;
}

std::string
rows_of(pnm_input &in)
{
	const pnm_rows &r = in.rows;
	std::string first, again;
	pnm_block b;
	std::vector<unsigned char> buf(pnm_rows_buffer(r) + 1);
	b.buf = buf.data();
	pnm_error e;
	for (uint64_t i = 0; !e && i < r.blocks; i++)
		if (!(e = pnm_block_read(in, b, i)) && !(e = pnm_block_keep(in, b)))
			first.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	if (!e)
		e = pnm_input_kept(in);
	for (uint64_t i = 0; !e && i < r.blocks; i++)
		if (!(e = pnm_rows_get(r, b, i)))
			again.append(reinterpret_cast<char *>(b.rows),
			    b.nrows * r.h.stride);
	if (e)
		return "error: " + pnm_strerror(e);
	EXPECT_TRUE(first == again);
	return first;
}
