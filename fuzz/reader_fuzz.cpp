/* libFuzzer target: the anymap reader, as image and as graymap, and the
 * writer on whatever it accepts. */
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "pnm.h"

extern "C" int
LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
	for (bool as_gray : {false, true}) {
		pnm_source s;
		pnm_header h;
		pnm_store st;
		pnm_source_memory(s, data, size);
		pnm_error e = pnm_read_header(s, h);
		if (!e)
			e = pnm_read_raster(s, h, as_gray, st);
		if (e) {
			if (pnm_strerror(e).empty())
				abort();
		} else if (!as_gray && h.cols > 0 && h.rows > 0) {
			pixel *block = reinterpret_cast<pixel *>(st.data);
			for (size_t i = 0; i < st.used / sizeof(pixel); i++)
				if (block[i].r > h.maxval || block[i].g > h.maxval ||
				    block[i].b > h.maxval)
					abort();
			pixel **rows = static_cast<pixel **>(
			    malloc((size_t)h.rows * sizeof(pixel *)));
			for (int r = 0; r < h.rows; r++)
				rows[r] = block + (size_t)r * (size_t)h.cols;
			std::string out;
			pnm_sink k;
			pnm_sink_memory(k, &out);
			pnm_write_pixels(k, rows, h.cols, h.rows, h.maxval, h.format);
			pnm_sink_finish(k);
			free(rows);
		}
		pnm_store_release(st);
	}
	return 0;
}
