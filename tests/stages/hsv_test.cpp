/* The RGB and HSV conversions, on their awkward cases. */
#include <gtest/gtest.h>

#include "stages.h"

namespace {

struct hsv_case {
	const char *what;
	double r, g, b;
	double h, s, v;    /* exactly; h is -1 when there is no hue */
	double r2, g2, b2; /* the way back, exactly */
};

/* The conversions are fixed sequences of double operations, so their
 * results are pinned to the last bit; the way back must also land close
 * to where it started.  The sector each case takes on the way back is in
 * its name. */
TEST(Hsv, KnownAnswers)
{
	const hsv_case cases[] = {
		{"black", 0, 0, 0, -1, 0, 0, 0, 0, 0},
		{"neutral", 0.4, 0.4, 0.4, -1, 0, 0.4, 0.4, 0.4, 0.4},
		{"red branch, sector 0", 0.7, 0.3, 0.1,
		    20.000000000000004, 0.85714285714285721, 0.7,
		    0.7, 0.3, 0.09999999999999995},
		{"red and green tie, sector 1", 0.7, 0.7, 0.1,
		    60, 0.85714285714285721, 0.7,
		    0.7, 0.7, 0.09999999999999995},
		{"green branch, sector 2", 0.2, 0.8, 0.5,
		    150, 0.75000000000000011, 0.8,
		    0.19999999999999993, 0.8, 0.5},
		{"blue branch, sector 3", 0.1, 0.3, 0.7,
		    220.00000000000003, 0.85714285714285721, 0.7,
		    0.09999999999999995, 0.29999999999999977, 0.7},
		{"blue alone, sector 4", 0, 0, 1, 240, 1, 1, 0, 0, 1},
		{"negative raw hue, sector 5", 0.7, 0.1, 0.3,
		    340, 0.85714285714285721, 0.7,
		    0.7, 0.09999999999999995, 0.29999999999999977},
	};
	for (const hsv_case &c : cases) {
		SCOPED_TRACE(c.what);
		hsv got = rgb_to_hsv(c.r, c.g, c.b);
		EXPECT_EQ(got.h, c.h);
		EXPECT_EQ(got.s, c.s);
		EXPECT_EQ(got.v, c.v);

		double r, g, b;
		hsv_to_rgb(got, &r, &g, &b);
		EXPECT_EQ(r, c.r2);
		EXPECT_EQ(g, c.g2);
		EXPECT_EQ(b, c.b2);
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
