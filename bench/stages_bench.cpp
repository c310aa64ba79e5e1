/* The inner stages on a synthetic pixmap, per pixel. */
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "cpu.h"
#include "histfile.h"
#include "stages.h"
#include "whole_image.h"

namespace {

/* Pixels, row after row, as the raster of a raw graymap or pixmap in the
 * given format, into `raster`; returns its header. */
pnm_header
laid_out(const std::vector<pixel> &px, int cols, int nrows, sample maxval,
    int format, std::vector<unsigned char> &raster)
{
	pnm_header h = pnm_header_of(format, cols, nrows, maxval);
	size_t bytes;
	pnm_raster_bytes(h, &bytes);
	raster.resize(bytes);
	const size_t depth = (size_t)h.depth;
	for (size_t i = 0; i < (size_t)cols * (size_t)nrows; i++) {
		const sample s[] = {px[i].r, px[i].g, px[i].b};
		for (size_t k = 0; k < depth; k++) {
			sample v = s[3 - depth + k];
			if (pnm_wide(maxval))
				pnm_put16(&raster[2 * (depth * i + k)], v);
			else
				raster[depth * i + k] = (unsigned char)v;
		}
	}
	return h;
}

struct fixture {
	std::vector<pixel> px;
	std::vector<gray> map;
	std::vector<unsigned char> raster;
	pnm_header img;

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
		img = laid_out(px, cols, nrows, maxval, format, raster);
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

/* The remapping of a whole image through a map, timed; its pixels are
 * counted as items. */
void
time_remapping(benchmark::State &state, const pnm_header &img,
    const std::vector<gray> &map, const std::vector<unsigned char> &raster)
{
	std::vector<unsigned char> out(raster.size());
	remapping r = remapping_for(img, map.data(), false);
	for (auto _ : state)
		remap_rows(r, raster.data(), out.data(), (size_t)img.rows);
	remap_end(r);
	state.SetItemsProcessed(state.iterations() * (int64_t)img.cols *
	    img.rows);
}

/* The remapping of a whole image of the fixture's, in the given format. */
void
remap_format(benchmark::State &state, int format)
{
	fixture f(1024, 64, (sample)state.range(0), format);
	if (cap(state))
		time_remapping(state, f.img, f.map, f.raster);
}

void
remap_whole(benchmark::State &state)
{
	remap_format(state, RPPM_FORMAT);
}
BENCHMARK(remap_whole)->Apply(sets);

/*
 * The colour procedure alone, one thread, on the example photograph (tiled
 * to a megapixel) and on uniform noise, each through its own equalisation
 * map or through the identity map (every sample an exact multiple: the
 * slowest case); reported as CPU ms per megapixel.
 */
enum picture { photograph, noise };

struct colour_case {
	std::vector<pixel> px;
	std::vector<gray> map;
	std::vector<unsigned char> raster;
	pnm_header img;

	colour_case(picture what, sample maxval, bool identity)
	{
		const int cols = 1024, nrows = 1024;
		std::vector<pixel> tile;
		int tw = 1, th = 1;
		if (what == photograph) {
			FILE *f = fopen(EXAMPLES_DIR "/cat-dim.ppm", "rb");
			int m = 0;
			if (f == nullptr || fscanf(f, "P6 %d %d %d", &tw, &th, &m) != 3 ||
			    fgetc(f) == EOF)
				abort();
			std::vector<unsigned char> b((size_t)tw * th * 3);
			if (fread(b.data(), 1, b.size(), f) != b.size())
				abort();
			fclose(f);
			/* At 16 bits each sample is given a low byte of noise, as
			 * a scan's would have. */
			uint32_t y = 2463534242u;
			for (size_t i = 0; i < b.size(); i += 3) {
				auto s = [&](unsigned char v) {
					y ^= y << 13;
					y ^= y >> 17;
					y ^= y << 5;
					return maxval > 255 ? (sample)v << 8 | (y & 0xff)
					    : (sample)v * maxval / 255;
				};
				tile.push_back({s(b[i]), s(b[i + 1]), s(b[i + 2])});
			}
		}
		uint64_t x = 88172645463325252u;
		for (int r = 0; r < nrows; r++)
			for (int c = 0; c < cols; c++) {
				if (what == photograph) {
					px.push_back(tile[(size_t)(r % th) * tw + c % tw]);
					continue;
				}
				sample s[3];
				for (sample &v : s) {
					x ^= x << 13;
					x ^= x >> 7;
					x ^= x << 17;
					v = (sample)(x % (maxval + 1));
				}
				px.push_back({s[0], s[1], s[2]});
			}
		img = laid_out(px, cols, nrows, maxval, RPPM_FORMAT, raster);

		map.resize(maxval + 1);
		if (identity) {
			for (sample i = 0; i <= maxval; i++)
				map[i] = i;
			return;
		}
		std::vector<count_t> hist(maxval + 1);
		count_t counted = histogram_count(img, raster.data(), false, hist.data());
		lummap m{map.data(), false};
		lummap_build(m, histogram_over(hist), counted, maxval);
	}
};

void
colour_procedure(benchmark::State &state, picture what, bool identity)
{
	colour_case f(what, (sample)state.range(0), identity);
	if (!cap(state))
		return;
	time_remapping(state, f.img, f.map, f.raster);
	state.counters["ms/MP"] = benchmark::Counter(
	    1e-6 * (double)f.px.size(),
	    benchmark::Counter::kIsIterationInvariantRate |
		benchmark::Counter::kInvert);
}

BENCHMARK_CAPTURE(colour_procedure, photograph, photograph, false)->Apply(sets);
BENCHMARK_CAPTURE(colour_procedure, noise, noise, false)->Apply(sets);
BENCHMARK_CAPTURE(colour_procedure, identity, photograph, true)->Apply(sets);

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
		benchmark::DoNotOptimize(histogram_count(f.img, f.raster.data(), false, hist.data()));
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
		benchmark::DoNotOptimize(histogram_count(f.img, f.raster.data(), false, hist.data()));
	state.SetItemsProcessed(state.iterations() * (int64_t)f.px.size());
}
BENCHMARK(histogram_graymap)->Arg(255)->Arg(65535);

} // namespace

/* Reading a histogram file's record of every level at maxval 65535 (one
 * occupied level in state.range(0)), from memory: the parse alone, into a
 * histogram already there, as -rhist reads it before the first image. */
static void
histogram_record(benchmark::State &state)
{
	histogram h = histogram_new(65535);
	for (uint32_t v = 0; v <= 65535; v += (uint32_t)state.range(0))
		histogram_put(h, v, 1000 + v);
	char *text = nullptr;
	size_t len = 0;
	FILE *w = open_memstream(&text, &len);
	hist_meaning m;
	m.maxval = 65535;
	count_t counted = 0;
	each_occupied(h, [&](sample v) { counted += h.count[v]; });
	hist_write(w, m, h, counted);
	fclose(w);
	for (auto _ : state) {
		FILE *f = fmemopen(text, len, "r");
		hist_reader rd;
		rd.f = f;
		hist_fault why;
		count_t c;
		histogram_clear(h);
		while (hist_read_head(rd, m, &c, &why) &&
		    hist_read_levels(rd, h, &why))
			;
		if (why)
			state.SkipWithError("the record was refused");
		fclose(f);
	}
	state.SetBytesProcessed((int64_t)state.iterations() * (int64_t)len);
	free(text);
	histogram_free(h);
}
BENCHMARK(histogram_record)->Arg(1)->Arg(64)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
