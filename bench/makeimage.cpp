/*
 * Makes the benchmark images: a washed-out "photograph" of smooth colour
 * fields with fine noise, the same bytes on every run.  The bitmap (pbm) is
 * the grey picture dithered to black and white by error diffusion (MAXVAL is
 * then ignored).  The PAM image (pam) is the pixmap's very pixels with an
 * opacity after each: a transparent band down the left side that fades in.
 *
 *   makeimage ppm|pam|pgm|plainpgm|pbm WIDTH HEIGHT MAXVAL > image
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

static uint64_t state = 0x9e3779b97f4a7c15u;

/* Roughly normal noise, standard deviation about 1. */
static double
noise()
{
	double sum = 0;
	for (int i = 0; i < 4; i++) {
		state ^= state << 13;
		state ^= state >> 7;
		state ^= state << 17;
		sum += (double)(state >> 11) / 9007199254740992.0;
	}
	return (sum - 2) * 1.7320508;
}

/* The picture at (x, y), channel c: a value in [0, 1] near the middle. */
static double
picture(int x, int y, int w, int h, int c)
{
	double fx = (double)x / w, fy = (double)y / h;
	double f = sin(fx * (3 + c) * M_PI + c) * cos(fy * (2 + c) * M_PI) +
	    0.5 * sin((fx + fy) * 4.5 * M_PI + 2 * c);
	/* Squeezed into the middle of the range. */
	double v = 0.49 + 0.15 * f + 0.012 * noise();
	return v < 0 ? 0 : v > 1 ? 1 : v;
}

/* Floyd-Steinberg: the error of each pixel goes to its unvisited neighbours. */
static void
bitmap(int w, int h)
{
	printf("P4\n%d %d\n", w, h);
	std::vector<double> err(w + 2, 0), next(w + 2, 0);
	std::vector<unsigned char> row((w + 7) / 8);
	for (int y = 0; y < h; y++) {
		std::fill(row.begin(), row.end(), 0);
		std::fill(next.begin(), next.end(), 0);
		for (int x = 0; x < w; x++) {
			double v = picture(x, y, w, h, 0) + err[x + 1];
			bool white = v >= 0.5;
			if (!white)
				row[x / 8] |= (unsigned char)(0x80 >> (x % 8));
			double e = v - (white ? 1 : 0);
			err[x + 2] += e * 7 / 16;
			next[x] += e * 3 / 16;
			next[x + 1] += e * 5 / 16;
			next[x + 2] += e * 1 / 16;
		}
		err.swap(next);
		fwrite(row.data(), 1, row.size(), stdout);
	}
}

int
main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: makeimage ppm|pam|pgm|plainpgm|pbm width height maxval\n");
		return 1;
	}
	std::string kind = argv[1];
	int w = atoi(argv[2]), h = atoi(argv[3]);
	unsigned maxval = (unsigned)atoi(argv[4]);
	if (kind == "pbm") {
		bitmap(w, h);
		return fflush(stdout) != 0;
	}
	bool pam = kind == "pam";
	int depth = kind == "ppm" || pam ? 3 : 1;
	bool plain = kind == "plainpgm";

	if (pam)
		printf("P7\nWIDTH %d\nHEIGHT %d\nDEPTH 4\nMAXVAL %u\n"
		       "TUPLTYPE RGB_ALPHA\nENDHDR\n", w, h, maxval);
	else
		printf("P%c\n%d %d\n%u\n", plain ? '2' : depth == 3 ? '6' : '5',
		    w, h, maxval);
	std::vector<unsigned char> row;
	std::string line;
	for (int y = 0; y < h; y++) {
		row.clear();
		for (int x = 0; x < w; x++) {
			for (int c = 0; c < depth; c++) {
				double v = picture(x, y, w, h, c);
				unsigned s = (unsigned)lround(v * maxval);
				if (plain) {
					std::string tok = std::to_string(s);
					if (!line.empty() &&
					    line.size() + 1 + tok.size() > 70) {
						puts(line.c_str());
						line.clear();
					}
					line += (line.empty() ? "" : " ") + tok;
				} else {
					if (maxval > 255)
						row.push_back((unsigned char)(s >> 8));
					row.push_back((unsigned char)s);
				}
			}
			if (pam) {
				/* No noise is drawn for it: the colour stays the
				 * pixmap's. */
				int edge = w / 8, fade = 64;
				unsigned a = x < edge ? 0 : x < edge + fade ?
				    (unsigned)((x - edge) * maxval / fade) : maxval;
				if (maxval > 255)
					row.push_back((unsigned char)(a >> 8));
				row.push_back((unsigned char)a);
			}
		}
		if (plain) {
			puts(line.c_str());
			line.clear();
		} else {
			fwrite(row.data(), 1, row.size(), stdout);
		}
	}
	return fflush(stdout) != 0;
}
