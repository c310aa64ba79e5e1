/*
 * Makes the benchmark images: a washed-out "photograph" of smooth colour
 * fields with fine noise, the same bytes on every run.
 *
 *   makeimage ppm|pgm|plainpgm WIDTH HEIGHT MAXVAL > image
 */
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

int
main(int argc, char **argv)
{
	if (argc != 5) {
		fprintf(stderr, "usage: makeimage ppm|pgm|plainpgm width height maxval\n");
		return 1;
	}
	std::string kind = argv[1];
	int w = atoi(argv[2]), h = atoi(argv[3]);
	unsigned maxval = (unsigned)atoi(argv[4]);
	int depth = kind == "ppm" ? 3 : 1;
	bool plain = kind == "plainpgm";

	printf("P%c\n%d %d\n%u\n", plain ? '2' : depth == 3 ? '6' : '5', w, h,
	    maxval);
	std::vector<unsigned char> row;
	std::string line;
	for (int y = 0; y < h; y++) {
		row.clear();
		for (int x = 0; x < w; x++) {
			for (int c = 0; c < depth; c++) {
				double fx = (double)x / w, fy = (double)y / h;
				double f = sin(fx * (3 + c) * M_PI + c) *
				    cos(fy * (2 + c) * M_PI) +
				    0.5 * sin((fx + fy) * 4.5 * M_PI + 2 * c);
				/* Squeezed into the middle of the range. */
				double v = 0.49 + 0.15 * f + 0.012 * noise();
				v = v < 0 ? 0 : v > 1 ? 1 : v;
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
