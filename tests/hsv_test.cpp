/* The RGB and HSV conversions, on their awkward cases. */
#include <gtest/gtest.h>

#include "equalize.h"

namespace {

struct hsv_case {
	const char *what;
	double r, g, b;
	double h, s, v;   /* expected, h within 1e-9 */
	int sector;       /* of the way back, -1 when there is no hue */
};

TEST(Hsv, KnownAnswers)
{
	const hsv_case cases[] = {
		{"black", 0, 0, 0, -1, 0, 0, -1},
		{"neutral", 0.4, 0.4, 0.4, -1, 0, 0.4, -1},
		{"red branch", 0.7, 0.3, 0.1, 20, 0.6 / 0.7, 0.7, 0},
		{"red and green tie", 0.7, 0.7, 0.1, 60, 0.6 / 0.7, 0.7, 1},
		{"green branch", 0.2, 0.8, 0.5, 150, 0.75, 0.8, 2},
		{"blue branch", 0, 0, 1, 240, 1, 1, 4},
		{"negative raw hue", 0.7, 0.1, 0.3, 340, 0.6 / 0.7, 0.7, 5},
	};
	for (const hsv_case &c : cases) {
		SCOPED_TRACE(c.what);
		hsv got = rgb_to_hsv(c.r, c.g, c.b);
		EXPECT_NEAR(got.h, c.h, 1e-9);
		EXPECT_DOUBLE_EQ(got.s, c.s);
		EXPECT_EQ(got.v, c.v);
		if (c.sector >= 0) {
			EXPECT_EQ((int)(got.h / 60), c.sector);
		}

		double r, g, b;
		hsv_to_rgb(got, &r, &g, &b);
		EXPECT_NEAR(r, c.r, 1e-12);
		EXPECT_NEAR(g, c.g, 1e-12);
		EXPECT_NEAR(b, c.b, 1e-12);
	}
}

TEST(Hsv, ExactTiesAndSectorEdges)
{
	/* A red-green tie takes the red branch: bc - gc = 1 exactly. */
	EXPECT_EQ(rgb_to_hsv(0.7, 0.7, 0.1).h, 60.0);
	/* Green-blue tie without red at the top goes to green. */
	EXPECT_EQ(rgb_to_hsv(0.1, 0.7, 0.7).h, 180.0);
	/* Blue alone at the top, with f = 0 on the way back. */
	double r, g, b;
	hsv_to_rgb(hsv{240, 1, 1}, &r, &g, &b);
	EXPECT_EQ(r, 0.0);
	EXPECT_EQ(g, 0.0);
	EXPECT_EQ(b, 1.0);
	/* A hue of exactly 360 is 0. */
	hsv_to_rgb(hsv{360, 0.5, 1}, &r, &g, &b);
	EXPECT_EQ(r, 1.0);
	EXPECT_EQ(g, 0.5);
	EXPECT_EQ(b, 0.5);
	/* With no saturation the hue is not looked at. */
	hsv_to_rgb(hsv{-1, 0, 0.25}, &r, &g, &b);
	EXPECT_EQ(r, 0.25);
	EXPECT_EQ(g, 0.25);
	EXPECT_EQ(b, 0.25);
}

} // namespace
