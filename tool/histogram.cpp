/*
 * The luminosity histogram: how many pixels lie on each level.
 */
#include "equalize.h"

count_t *
histogram_new(sample maxval)
{
	return pm_allocrow<count_t>((int)maxval + 1);
}

/*
 * A pixmap pixel's level is (r * 0.2989 + g * 0.5866) + b * 0.1145 in
 * double, cut toward zero.  Each product depends on one sample only, so
 * it is looked up in a table holding the very same double.
 */
static count_t
count_pixmap(const image &img, bool gray_only, count_t *hist)
{
	double *wr = pm_allocrow<double>((int)img.maxval + 1);
	double *wg = pm_allocrow<double>((int)img.maxval + 1);
	double *wb = pm_allocrow<double>((int)img.maxval + 1);
	for (sample v = 0; v <= img.maxval; v++) {
		wr[v] = (double)v * 0.2989;
		wg[v] = (double)v * 0.5866;
		wb[v] = (double)v * 0.1145;
	}

	count_t counted = 0;
	for (int row = 0; row < img.rows; row++) {
		const pixel *p = img.pixels[row];
		for (int col = 0; col < img.cols; col++, p++) {
			if (gray_only && (p->r != p->g || p->g != p->b))
				continue;
			sample level = (sample)((wr[p->r] + wg[p->g]) + wb[p->b]);
			hist[level]++;
			counted++;
		}
	}
	free(wr);
	free(wg);
	free(wb);
	return counted;
}

count_t
histogram_count(const image &img, bool gray_only, count_t *hist)
{
	switch (pnm_format_type(img.format)) {
	case PBM_FORMAT:
	case PGM_FORMAT:
		for (int row = 0; row < img.rows; row++) {
			const pixel *p = img.pixels[row];
			for (int col = 0; col < img.cols; col++)
				hist[p[col].b]++;
		}
		return (count_t)img.rows * (count_t)img.cols;
	case PPM_FORMAT:
		return count_pixmap(img, gray_only, hist);
	default:
		pm_error("unknown input format");
	}
}
