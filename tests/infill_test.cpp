#include "infill.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Counter-clockwise rectangle.
Contour rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

Region square(double x0, double y0, double x1, double y1) { return {{rect(x0, y0, x1, y1)}}; }

// A square with a square hole (clockwise).
Region square_with_hole(double side, double hole) {
    const double a = (side - hole) / 2, b = a + hole;
    return {{rect(0, 0, side, side), {{a, a}, {a, b}, {b, b}, {b, a}}}};
}

// ---- Generators ----

TEST(infill, parallel_lines_cover_the_box_one_spacing_beyond) {
    // 13 lines at y = -1 .. 11; the two on the square's edges run along the
    // boundary and are dropped, as are the two outside it.
    const std::vector<Polyline> lines = make_parallel_lines(square(0, 0, 10, 10), 1, 0);
    ASSERT_EQ(lines.size(), 9u);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), 2u);
        EXPECT_EQ(lines[i][0], (Point{0, static_cast<double>(i + 1)}));
        EXPECT_EQ(lines[i][1], (Point{10, static_cast<double>(i + 1)}));
    }
}

TEST(infill, parallel_lines_give_nothing_without_area_or_spacing) {
    const Region sq = square(0, 0, 10, 10);
    EXPECT_TRUE(make_parallel_lines({}, 1, 0).empty());
    for (double s : {0.0, -1.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_TRUE(make_parallel_lines(sq, s, 0).empty()) << s;
}

TEST(infill, parallel_lines_stop_at_a_million) {
    // A strip 999,997 mm tall at spacing 1 needs K = 999,999: 1,000,000 lines.
    const Region strip = square(0, 0, 1, 999997);
    EXPECT_EQ(make_parallel_lines(strip, 1, 0).size(), 999996u);
    EXPECT_TRUE(make_parallel_lines(square(0, 0, 1, 999998), 1, 0).empty());
    EXPECT_TRUE(make_parallel_lines(square(0, 0, 20, 20), 1e-5, 45).empty());
}

TEST(infill, concentric_loops_step_inward_and_close) {
    const std::vector<Polyline> loops = make_concentric_loops(square(0, 0, 2, 2), 0.5);
    ASSERT_EQ(loops.size(), 2u);
    const double insets[] = {0.25, 0.75};
    for (std::size_t i = 0; i < 2; ++i) {
        ASSERT_GE(loops[i].size(), 4u);
        EXPECT_EQ(loops[i].front(), loops[i].back());
        for (const Point& p : loops[i]) {
            EXPECT_NEAR(std::min({p.x, p.y, 2 - p.x, 2 - p.y}), insets[i], 1e-6);
        }
    }
    // A ring gives its outer loop before its hole's loop.
    const std::vector<Polyline> ring = make_concentric_loops(square_with_hole(10, 4), 1);
    ASSERT_GE(ring.size(), 2u);
    EXPECT_GT(signed_area(ring[0]), 0);
    EXPECT_LT(signed_area(ring[1]), 0);
}

TEST(infill, concentric_loops_stop_after_64_insets) {
    EXPECT_EQ(make_concentric_loops(square(0, 0, 200, 200), 0.5).size(), 64u);
}

TEST(infill, spokes_reach_the_nearest_vertex_beyond_0_3_mm) {
    // One grid point at (0.5, 0.5); the first corner wins the four-way tie.
    const std::vector<Polyline> spokes = make_spoke_lines(square(0, 0, 1, 1), 1);
    ASSERT_EQ(spokes.size(), 1u);
    EXPECT_NEAR(spokes[0].front().x, 0.5, 1e-12);
    EXPECT_NEAR(spokes[0].front().y, 0.5, 1e-12);
    EXPECT_NEAR(spokes[0].back().x, 0, 1e-12);
    EXPECT_NEAR(spokes[0].back().y, 0, 1e-12);
    // The grid point (0.2, 0.2) lies 0.28 mm from a corner.
    EXPECT_TRUE(make_spoke_lines(square(0, 0, 0.4, 0.4), 0.4).empty());
    EXPECT_TRUE(make_spoke_lines(square(0, 0, 1, 1), 0).empty());
    // No grid point in the hole.
    for (const Polyline& s : make_spoke_lines(square_with_hole(10, 4), 1)) {
        EXPECT_FALSE(s.front().x > 3 && s.front().x < 7 && s.front().y > 3 && s.front().y < 7);
    }
}

TEST(infill, gyroid_curves_stay_inside_and_follow_the_height) {
    const Region sq = square(0, 0, 20, 20);
    const std::vector<Polyline> a = make_gyroid_lines(sq, 2, 0.2);
    const std::vector<Polyline> b = make_gyroid_lines(sq, 2, 1.2);
    ASSERT_FALSE(a.empty());
    for (const Polyline& l : a)
        for (const Point& p : l) {
            EXPECT_GE(p.x, 0);
            EXPECT_LE(p.x, 20);
            EXPECT_GE(p.y, 0);
            EXPECT_LE(p.y, 20);
        }
    EXPECT_NE(a, b);
    // A whole period higher (2 x spacing) gives the same curves.
    const std::vector<Polyline> c = make_gyroid_lines(sq, 2, 4.2);
    ASSERT_EQ(a.size(), c.size());
    for (std::size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(a[i].size(), c[i].size());
        for (std::size_t j = 0; j < a[i].size(); ++j) {
            EXPECT_NEAR(a[i][j].x, c[i][j].x, 1e-6);
            EXPECT_NEAR(a[i][j].y, c[i][j].y, 1e-6);
        }
    }
    EXPECT_TRUE(make_gyroid_lines(sq, 0, 0.2).empty());
    EXPECT_TRUE(make_gyroid_lines({}, 2, 0.2).empty());
}

}  // namespace
