/*
 * The colour procedure, fast.  remap_colour() in remap.cpp is the
 * procedure written out plainly; everything here performs the very same
 * IEEE operations for every pixel (the tests compare the two over whole
 * colour cubes), but:
 *
 * - what depends on one sample only is looked up: its quotient by maxval,
 *   and, through the value channel, the map's new value;
 * - of the three hue quotients only the two that the pixel's branch uses
 *   are computed;
 * - pixels are gathered into batches and computed in vector lanes (eight
 *   or four doubles, chosen when the program runs), each lane doing what
 *   the plain code does, with selections in place of branches.
 */
#include <algorithm>
#include <cstdlib>

#include "equalize.h"

colour_tables
colour_tables_new(sample maxval, const gray *map)
{
	colour_tables t;
	t.maxval = maxval;
	t.m = maxval;
	t.quotient = pm_allocrow<double>((int)maxval + 1);
	t.value = pm_allocrow<double>((int)maxval + 1);
	t.neutral = pm_allocrow<sample>((int)maxval + 1);
	for (sample k = 0; k <= maxval; k++)
		t.quotient[k] = k / t.m;
	for (sample k = 0; k <= maxval; k++) {
		/* A pixel whose largest sample is k has value k / maxval. */
		uint64_t index = (uint64_t)(t.m * t.quotient[k] + 0.5);
		if (index > maxval)
			index = maxval;
		double v = map[index] / t.m;
		t.value[k] = v > 1 ? 1 : v;
		t.neutral[k] = (sample)(t.m * t.value[k]);
	}
	return t;
}

void
colour_tables_free(colour_tables &t)
{
	free(t.quotient);
	free(t.value);
	free(t.neutral);
}

/*
 * Division by maxval is monotonic and, for samples, one to one: the
 * largest quotient is the quotient of the largest sample, and a channel
 * equals the maximum exactly when its sample does.  So the branch is
 * chosen on samples, and the hue is ((max - a1) / d + k) - (max - a2) / d
 * with a1, a2 and k by branch (adding 0 to a quotient changes nothing).
 */
struct hue_operands {
	sample a1, a2;
	double k;
};

static inline hue_operands
operands(pixel px, sample hi)
{
	if (px.r == hi)
		return {px.b, px.g, 0};
	if (px.g == hi)
		return {px.r, px.b, 2};
	return {px.g, px.r, 4};
}

pixel
colour_fast(pixel px, const colour_tables &t)
{
	sample hi = std::max({px.r, px.g, px.b});
	sample lo = std::min({px.r, px.g, px.b});
	if (hi == lo) {
		/* No saturation: all three channels take the new value. */
		sample w = t.neutral[hi];
		return pixel{w, w, w};
	}

	const double *q = t.quotient;
	hue_operands o = operands(px, hi);
	double max = q[hi], min = q[lo];
	double s = (max - min) / max;
	double d = max - min;
	double h = ((max - q[o.a1]) / d + o.k) - (max - q[o.a2]) / d;
	h = h * 60;
	if (h < 0)
		h = h + 360;

	double r, g, b;
	hsv_to_rgb(hsv{h, s, t.value[hi]}, &r, &g, &b);
	return pixel{(sample)(t.m * r), (sample)(t.m * g), (sample)(t.m * b)};
}

void
colour_batch_add(colour_batch &b, pixel *where, const colour_tables &t)
{
	pixel px = *where;
	sample hi = std::max({px.r, px.g, px.b});
	sample lo = std::min({px.r, px.g, px.b});
	if (hi == lo) {
		sample w = t.neutral[hi];
		*where = pixel{w, w, w};
		return;
	}
	const double *q = t.quotient;
	hue_operands o = operands(px, hi);
	unsigned n = b.n++;
	b.where[n] = where;
	b.max[n] = q[hi];
	b.min[n] = q[lo];
	b.a1[n] = q[o.a1];
	b.a2[n] = q[o.a2];
	b.k[n] = o.k;
	b.v[n] = t.value[hi];
}

/*
 * The lanes' arithmetic: hsv_to_rgb() for every lane at once.  Each lane
 * ends with its sector and the four candidates v, p, q and t already
 * scaled and cut to samples; which candidate each channel takes is picked
 * per pixel afterwards, as hsv_to_rgb() picks it.
 */
typedef double vd8 __attribute__((vector_size(64)));
typedef int32_t vi8 __attribute__((vector_size(32)));
typedef double vd4 __attribute__((vector_size(32)));
typedef int32_t vi4 __attribute__((vector_size(16)));
typedef double vd2 __attribute__((vector_size(16)));
typedef int32_t vi2 __attribute__((vector_size(8)));

template <typename vd, typename vi, int W>
__attribute__((always_inline)) static inline void
compute_lanes(colour_batch &b, unsigned n, double m)
{
	for (unsigned j = 0; j < n; j += W) {
		vd max, min, a1, a2, k, v;
		__builtin_memcpy(&max, b.max + j, sizeof max);
		__builtin_memcpy(&min, b.min + j, sizeof min);
		__builtin_memcpy(&a1, b.a1 + j, sizeof a1);
		__builtin_memcpy(&a2, b.a2 + j, sizeof a2);
		__builtin_memcpy(&k, b.k + j, sizeof k);
		__builtin_memcpy(&v, b.v + j, sizeof v);

		vd s = (max - min) / max;
		vd d = max - min;
		vd h = ((max - a1) / d + k) - (max - a2) / d;
		h = h * 60;
		h = h < 0 ? h + 360 : h;

		h = h == 360 ? 0 : h;
		h = h / 60;
		vi sector = __builtin_convertvector(h, vi);
		vd f = h - __builtin_convertvector(sector, vd);
		vd p = v * (1 - s);
		vd q = v * (1 - s * f);
		vd t = v * (1 - s * (1 - f));

		vi vo = __builtin_convertvector(m * v, vi);
		vi po = __builtin_convertvector(m * p, vi);
		vi qo = __builtin_convertvector(m * q, vi);
		vi to = __builtin_convertvector(m * t, vi);
		__builtin_memcpy(b.sector + j, &sector, sizeof sector);
		__builtin_memcpy(b.cand[0] + j, &vo, sizeof vo);
		__builtin_memcpy(b.cand[1] + j, &po, sizeof po);
		__builtin_memcpy(b.cand[2] + j, &qo, sizeof qo);
		__builtin_memcpy(b.cand[3] + j, &to, sizeof to);
	}
}

__attribute__((target("avx512f"))) static void
compute_avx512(colour_batch &b, unsigned n, double m)
{
	compute_lanes<vd8, vi8, 8>(b, n, m);
}

__attribute__((target("avx2"))) static void
compute_avx2(colour_batch &b, unsigned n, double m)
{
	compute_lanes<vd4, vi4, 4>(b, n, m);
}

static void
compute_sse2(colour_batch &b, unsigned n, double m)
{
	compute_lanes<vd2, vi2, 2>(b, n, m);
}

typedef void (*compute_fn)(colour_batch &, unsigned, double);

static compute_fn compute;

int
colour_set_lanes(int lanes)
{
	__builtin_cpu_init();
	if (lanes >= 8 && __builtin_cpu_supports("avx512f")) {
		compute = compute_avx512;
		return 8;
	}
	if (lanes >= 4 && __builtin_cpu_supports("avx2")) {
		compute = compute_avx2;
		return 4;
	}
	compute = compute_sse2;
	return 2;
}

unsigned
colour_batch_run(colour_batch &b, const colour_tables &t)
{
	if (compute == nullptr)
		colour_set_lanes(8);

	/* Fill the last vector with a harmless colour; its lanes are not
	 * written back. */
	unsigned n = b.n;
	for (unsigned j = n; j % 8 != 0; j++) {
		b.max[j] = 1;
		b.min[j] = 0.5;
		b.a1[j] = b.a2[j] = 0.75;
		b.k[j] = 0;
		b.v[j] = 1;
	}
	compute(b, (n + 7) & ~7u, t.m);

	/* By sector: (v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v),
	 * and for any other (v, p, q); candidates are v, p, q, t in order. */
	static const unsigned char pick[6][3] = {{0, 3, 1}, {2, 0, 1},
	    {1, 0, 3}, {1, 2, 0}, {3, 1, 0}, {0, 1, 2}};
	for (unsigned j = 0; j < n; j++) {
		unsigned sector = (unsigned)b.sector[j];
		const unsigned char *c = pick[sector < 5 ? sector : 5];
		*b.where[j] = pixel{(sample)b.cand[c[0]][j],
		    (sample)b.cand[c[1]][j], (sample)b.cand[c[2]][j]};
	}
	b.n = 0;
	return n;
}
