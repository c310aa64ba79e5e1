/* The inner stages on a synthetic pixmap, per pixel. */
#include <benchmark/benchmark.h>

#include <vector>

#include "equalize.h"

namespace {

struct fixture {
	std::vector<pixel> px;
	std::vector<gray> map;
	std::vector<unsigned char> raster;
	image img;

	fixture(int cols, int nrows, sample maxval)
	{
		uint32_t x = 12345;
		for (int i = 0; i < cols * nrows; i++) {
			x = x * 1103515245u + 12345u;
			sample base = (sample)((uint64_t)(i % cols) * maxval / cols);
			px.push_back(pixel{base, (base + (x >> 16) % 16) % (maxval + 1),
			    (x >> 8) % (maxval + 1) / 2});
		}
		for (sample i = 0; i <= maxval; i++)
			map.push_back(maxval - i);
		pnm_header h;
		h.format = RPPM_FORMAT;
		h.cols = cols;
		h.rows = nrows;
		h.maxval = maxval;
		size_t bytes;
		pnm_raster_bytes(h, &bytes);
		raster.resize(bytes);
		std::vector<pixel *> rows;
		for (int r = 0; r < nrows; r++)
			rows.push_back(px.data() + (size_t)r * cols);
		pnm_pixels_to_raster(h, rows.data(), raster.data());
		img = image_of(h);
		img.raster = raster.data();
	}
};

void
colour_plain(benchmark::State &state)
{
	fixture f(1024, 64, (sample)state.range(0));
	for (auto _ : state)
		for (const pixel &p : f.px)
			benchmark::DoNotOptimize(remap_colour(p, f.img.maxval, f.map.data()));
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(colour_plain)->Arg(255)->Arg(65535);

void
remap_whole(benchmark::State &state)
{
	fixture f(1024, 64, (sample)state.range(0));
	std::vector<unsigned char> out(f.raster.size());
	remapping r = remap_begin(f.img, f.map.data(), false);
	for (auto _ : state)
		remap_rows(r, f.raster.data(), out.data(), (size_t)f.img.rows);
	remap_end(r);
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(remap_whole)->Arg(255)->Arg(65535);

void
histogram_pixmap(benchmark::State &state)
{
	fixture f(1024, 64, (sample)state.range(0));
	std::vector<count_t> hist(f.img.maxval + 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(histogram_count(f.img, false, hist.data()));
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(histogram_pixmap)->Arg(255)->Arg(65535);

} // namespace

BENCHMARK_MAIN();
