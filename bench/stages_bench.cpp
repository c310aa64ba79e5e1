/* The inner stages on a synthetic pixmap, per pixel. */
#include <benchmark/benchmark.h>

#include <vector>

#include "cpu.h"
#include "equalize.h"

namespace {

struct fixture {
	std::vector<pixel> px;
	std::vector<gray> map;
	std::vector<unsigned char> raster;
	image img;

	fixture(int cols, int nrows, sample maxval, int format = RPPM_FORMAT)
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
		h.format = format;
		h.cols = cols;
		h.rows = nrows;
		h.maxval = maxval;
		pnm_layout(h);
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

/* The stages with the vector set capped at the second argument (see
 * cpu.h); a set the processor lacks is reported as an error. */
bool
cap(benchmark::State &state)
{
	vector_set want = (vector_set)state.range(1);
	if (limit_vectors(want) != want) {
		state.SkipWithError("the processor or the build lacks this vector set");
		return false;
	}
	state.SetLabel(vector_set_name(want));
	return true;
}

void
sets(benchmark::internal::Benchmark *b)
{
	for (long maxval : {255, 65535})
		for (int v = vectors_scalar; v <= vectors_avx512; v++)
			b->Args({maxval, v});
}

/* The remapping of a whole image of the fixture's, in the given format. */
void
remap_format(benchmark::State &state, int format)
{
	fixture f(1024, 64, (sample)state.range(0), format);
	if (!cap(state))
		return;
	std::vector<unsigned char> out(f.raster.size());
	remapping r = remap_begin(f.img, f.map.data(), false);
	for (auto _ : state)
		remap_rows(r, f.raster.data(), out.data(), (size_t)f.img.rows);
	remap_end(r);
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}

void
remap_whole(benchmark::State &state)
{
	remap_format(state, RPPM_FORMAT);
}
BENCHMARK(remap_whole)->Apply(sets);

/* A graymap of the pixmap's blue samples, through a table. */
void
remap_graymap(benchmark::State &state)
{
	remap_format(state, RPGM_FORMAT);
}
BENCHMARK(remap_graymap)->Apply(sets);

void
histogram_pixmap(benchmark::State &state)
{
	fixture f(1024, 64, (sample)state.range(0));
	if (!cap(state))
		return;
	std::vector<count_t> hist(f.img.maxval + 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(histogram_count(f.img, false, hist.data()));
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(histogram_pixmap)->Apply(sets);

/* A graymap of the pixmap's blue samples. */
void
histogram_graymap(benchmark::State &state)
{
	fixture f(1024, 64, (sample)state.range(0), RPGM_FORMAT);
	std::vector<count_t> hist(f.img.maxval + 1);
	for (auto _ : state)
		benchmark::DoNotOptimize(histogram_count(f.img, false, hist.data()));
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(histogram_graymap)->Arg(255)->Arg(65535);

} // namespace

BENCHMARK_MAIN();
