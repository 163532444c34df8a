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

// ---- Ordering and linking ----

TEST(infill, order_fill_lines_sweeps_and_alternates) {
    // Lines at y = 2, 0, 1, all pointing +x.
    std::vector<Polyline> lines = {{{0, 2}, {10, 2}}, {{0, 0}, {10, 0}}, {{0, 1}, {10, 1}}};
    const std::vector<Polyline> out = order_fill_lines(lines, 0);
    const std::vector<Polyline> want = {{{0, 0}, {10, 0}}, {{10, 1}, {0, 1}}, {{0, 2}, {10, 2}}};
    EXPECT_EQ(out, want);
    EXPECT_TRUE(compare_chain_offsets({1, 0}, lines, 1, 2));
    EXPECT_FALSE(compare_chain_offsets({1, 0}, lines, 2, 1));
    EXPECT_FALSE(compare_chain_offsets({1, 0}, lines, 1, 1));
}

TEST(infill, order_fill_lines_keeps_equal_keys_and_equal_ends) {
    // All keys 0; the second line's ends lie 2 mm from (2, 0) each.
    std::vector<Polyline> lines;
    lines.push_back({{0, 0}, {2, 0}});
    lines.push_back({{1, 1}, {3, -1}});
    for (int i = 0; i < 30; ++i) lines.push_back({{10.0 + i, 0}, {11.0 + i, 0}});
    EXPECT_EQ(order_fill_lines(lines, 0), lines);
}

Region link_area() { return square(-1, -1, 11, 3); }

std::vector<Toolpath> link(const Config& cfg, std::vector<Polyline> lines, double spacing,
                           double& makeup, std::uint64_t& count, const Region& link_region = link_area(),
                           double width = 0.5) {
    std::vector<Toolpath> out;
    count = link_fill_lines(out, cfg, std::move(lines), link_area(), link_region, Role::Sparse, width,
                            spacing, 0, 0.2, makeup);
    return out;
}

TEST(infill, link_joins_neighbours_through_the_link_region) {
    const std::vector<Polyline> lines = {{{0, 0}, {10, 0}}, {{0, 1}, {10, 1}}};
    Config cfg;
    double makeup = 0;
    std::uint64_t count = 9;
    std::vector<Toolpath> out = link(cfg, lines, 1, makeup, count);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].points.front(), (Point{0, 0}));
    EXPECT_EQ(out[0].points.back(), (Point{0, 1}));
    EXPECT_GT(out[0].points.size(), 4u) << "the turn is smoothed";
    EXPECT_EQ(out[0].role, Role::Sparse);
    EXPECT_EQ(out[0].width, 0.5);
    EXPECT_EQ(out[0].width_factor, 1.0);
    EXPECT_FALSE(out[0].closed);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(makeup, 0.0);

    // A small hole around the connector's 40 % point (10, 0.4).
    Region holed = link_area();
    holed[0].push_back({{9.95, 0.35}, {9.95, 0.45}, {10.05, 0.45}, {10.05, 0.35}});
    EXPECT_EQ(link(cfg, lines, 1, makeup, count, holed).size(), 2u);
    EXPECT_EQ(link(cfg, lines, 1, makeup, count, Region{}).size(), 2u);
}

TEST(infill, link_window_and_span) {
    struct Case {
        const char* label;
        double gap;      // between the two lines, mm
        double spacing;  // generation spacing
        double span;     // turnaround_span
        std::size_t paths;
    };
    const Case cases[] = {
        {"1.7 spacings away", 1.7, 1, 3, 2},
        {"1.6 spacings away", 1.6, 1, 3, 1},
        {"2.9 mm with span 3", 2.9, 2, 3, 1},
        {"2.9 mm with span 2.9", 2.9, 2, 2.9, 1},
        {"2.9 mm with span 2.8", 2.9, 2, 2.8, 2},
    };
    for (const Case& c : cases) {
        Config cfg;
        cfg.print.turnaround_span = c.span;
        double makeup = 0;
        std::uint64_t count = 0;
        const std::vector<Polyline> lines = {{{0, 0}, {10, 0}}, {{0, c.gap}, {10, c.gap}}};
        EXPECT_EQ(link(cfg, lines, c.spacing, makeup, count).size(), c.paths) << c.label;
    }
}

TEST(infill, link_prefers_the_nearest_entry) {
    // From (10, 0) the line at y = 1 is entered at its near end, reversed; the
    // farther line at the same key is left for a chain of its own.
    const std::vector<Polyline> lines = {{{0, 0}, {10, 0}}, {{20, 1}, {30, 1}}, {{0, 1}, {10, 1}}};
    Config cfg;
    cfg.print.turnaround_smooth = true;
    double makeup = 0;
    std::uint64_t count = 0;
    std::vector<Toolpath> out = link(cfg, lines, 1, makeup, count, square(-1, -1, 31, 3));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[0].points.front(), (Point{0, 0}));
    EXPECT_EQ(out[0].points.back(), (Point{0, 1}));
    EXPECT_EQ(out[1].points.front(), (Point{20, 1}));
}

TEST(infill, link_rounds_a_u_turn_with_a_bezier) {
    // 10 mm lines, 0.5 mm connector: R = 0.45, m = ceil(1.4 / 0.15) = 10.
    Config cfg;
    cfg.print.arc_tolerance = 0;
    double makeup = 0;
    std::uint64_t count = 0;
    const std::vector<Polyline> lines = {{{0, 0}, {10, 0}}, {{10, 0.5}, {0, 0.5}}};
    std::vector<Toolpath> out = link(cfg, lines, 0.5, makeup, count);
    ASSERT_EQ(out.size(), 1u);
    const Polyline& p = out[0].points;
    ASSERT_EQ(p.size(), 13u);  // start, L', 9 curve points, I', end
    EXPECT_EQ(p[1], (Point{10 - 0.45, 0}));
    EXPECT_EQ(p[11], (Point{10 - 0.45, 0.5}));
    // Halfway along the curve: the middle of the two corners pulled in.
    EXPECT_NEAR(p[6].x, 0.125 * 9.55 + 0.375 * 10 + 0.375 * 10 + 0.125 * 9.55, 1e-12);
    EXPECT_NEAR(p[6].y, 0.25, 1e-12);
    for (std::size_t i = 2; i < 11; ++i) EXPECT_GT(p[i].x, 9.55);
}

TEST(infill, turns_that_are_not_smoothed) {
    // A single chain whose corners stay: a middle segment over the span, or a
    // turn that does not come back far enough (u.v above -0.3).
    const std::vector<Polyline> shapes = {
        {{0, 0}, {10, 0}, {10, 4}, {0, 4}},
        {{0, 0}, {10, 0}, {10, 1}, {8, 11}},
    };
    for (const Polyline& shape : shapes) {
        Config cfg;
        double makeup = 0;
        std::uint64_t count = 0;
        std::vector<Toolpath> out = link(cfg, {shape}, 1, makeup, count, square(-1, -1, 11, 12));
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0].points, shape);
    }
}

// Three parallel lines of `len` mm, 0.5 mm apart, printed as one zigzag.
std::vector<Polyline> zigzag(double len) {
    return {{{0, 0}, {len, 0}}, {{len, 0.5}, {0, 0.5}}, {{0, 1}, {len, 1}}};
}

TEST(infill, short_runs_are_widened) {
    Config cfg;  // short_fill_len 8, nozzle 0.4
    double makeup = 0;
    std::uint64_t count = 0;
    std::vector<Toolpath> out = link(cfg, zigzag(8), 0.5, makeup, count);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].width_factor, 1.0);
    EXPECT_EQ(makeup, 0.0);

    out = link(cfg, zigzag(5), 0.5, makeup, count);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_GT(out[0].width_factor, 1.0);
    EXPECT_LE(out[0].width_factor, 1.6);
    EXPECT_GT(makeup, 0.0);
    EXPECT_EQ(count, 0u);
    // The make-up volume is the layer height times the unfilled area, and the
    // widening spreads that area over the run.
    double len = 0;
    for (std::size_t i = 0; i + 1 < out[0].points.size(); ++i)
        len += std::hypot(out[0].points[i + 1].x - out[0].points[i].x, out[0].points[i + 1].y - out[0].points[i].y);
    EXPECT_NEAR(out[0].width_factor, makeup / 0.2 / (len * 0.5) + 1, 1e-9);

    // Adds to what is there.
    const double before = makeup;
    link(cfg, zigzag(5), 0.5, makeup, count);
    EXPECT_NEAR(makeup, 2 * before, 1e-12);
}

TEST(infill, short_runs_past_the_cap_get_make_up_loops) {
    // A huge simplification tolerance straightens the run, so most of the
    // zigzag's area is left to the make-up loops. Width 0.5 and nozzle 0.4
    // cap the widening at min(2, 1.6).
    Config cfg;
    cfg.print.arc_tolerance = 100;
    double makeup = 0;
    std::uint64_t count = 0;
    std::vector<Toolpath> out = link(cfg, zigzag(5), 0.5, makeup, count);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(out.back().width_factor, 1.6);
    EXPECT_EQ(out.back().points.size(), 2u);
    for (std::size_t i = 0; i + 1 < out.size(); ++i) {
        EXPECT_EQ(out[i].width_factor, 1.0);
        EXPECT_GT(out[i].points.size(), 2u);
        EXPECT_EQ(out[i].points.front(), out[i].points.back());
        EXPECT_FALSE(out[i].closed);
    }
    EXPECT_GT(makeup, 0.0);

    cfg.print.short_fill_flow_max = 1.2;  // now the tighter bound
    out = link(cfg, zigzag(5), 0.5, makeup, count);
    EXPECT_EQ(out.back().width_factor, 1.2);
}

TEST(infill, link_without_smoothing_passes_lines_on) {
    Config cfg;
    cfg.print.turnaround_smooth = false;
    const std::vector<Polyline> lines = {{{0, 1}, {10, 1}}, {{0, 0}, {10, 0}}, {{5, 5}}};
    double makeup = 1.5;
    std::uint64_t count = 7;
    std::vector<Toolpath> out = link(cfg, lines, 1, makeup, count);
    ASSERT_EQ(out.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(out[i].points, lines[i]);
        EXPECT_EQ(out[i].width_factor, 1.0);
    }
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(makeup, 1.5);
    EXPECT_TRUE(link(cfg, {}, 1, makeup, count).empty());
}

}  // namespace
