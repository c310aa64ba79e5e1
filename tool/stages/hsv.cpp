/*
 * Conversions between RGB and the HSV hexcone, all channels in 0..1 and
 * hue in degrees (-1 when there is none).  Every step is one double
 * operation in the order written: results must not depend on the compiler.
 */
#include "stages.h"

hsv
rgb_to_hsv(double r, double g, double b)
{
	double max = r > g ? r : g;
	max = b > max ? b : max;
	double min = r < g ? r : g;
	min = b < min ? b : min;

	hsv c;
	c.v = max;
	c.s = max != 0 ? (max - min) / max : 0;
	if (c.s == 0) {
		c.h = -1;
		return c;
	}

	/* Ties for the maximum go to red, then green. */
	double d = max - min;
	if (r == max)
		c.h = (max - b) / d - (max - g) / d;
	else if (g == max)
		c.h = ((max - r) / d + 2) - (max - b) / d;
	else
		c.h = ((max - g) / d + 4) - (max - r) / d;
	c.h = c.h * 60;
	if (c.h < 0)
		c.h = c.h + 360;
	return c;
}

void
hsv_to_rgb(hsv c, double *r, double *g, double *b)
{
	if (c.s == 0) {
		*r = *g = *b = c.v;
		return;
	}
	double h = c.h == 360 ? 0 : c.h;
	h = h / 60;
	int i = (int)h;
	double f = h - i;
	double p = c.v * (1 - c.s);
	double q = c.v * (1 - c.s * f);
	double t = c.v * (1 - c.s * (1 - f));

	const double cand[4] = {c.v, p, q, t};
	const unsigned char *k = hsv_sector_row((unsigned)i);
	*r = cand[k[0]];
	*g = cand[k[1]];
	*b = cand[k[2]];
}
