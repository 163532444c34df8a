#include "infill.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_shapes.hpp"

namespace {

using test_shapes::rect;
using test_shapes::square;

// A square with a square hole (clockwise).
Region square_with_hole(double side, double hole) {
    const double a = (side - hole) / 2, b = a + hole;
    return {{rect(0, 0, side, side), {{a, a}, {a, b}, {b, b}, {b, a}}}};
}

double key_of(const Polyline& line, double angle) {
    const double a = angle * std::numbers::pi / 180;
    const double mx = (line.front().x + line.back().x) / 2, my = (line.front().y + line.back().y) / 2;
    return my * std::cos(a) - mx * std::sin(a);
}

// Distinct offset keys of the paths at `angle`, ascending.
std::vector<double> distinct_keys(const std::vector<Toolpath>& paths, double angle) {
    std::vector<double> keys;
    for (const Toolpath& t : paths) keys.push_back(key_of(t.points, angle));
    std::sort(keys.begin(), keys.end());
    std::vector<double> out;
    for (double k : keys)
        if (out.empty() || k - out.back() > 1e-6) out.push_back(k);
    return out;
}

// Every gap between neighbouring keys equals `gap`.
void expect_gaps(const std::vector<double>& keys, double gap) {
    ASSERT_GE(keys.size(), 2u);
    for (std::size_t i = 1; i < keys.size(); ++i) EXPECT_NEAR(keys[i] - keys[i - 1], gap, 1e-6) << "gap " << i;
}

// Direction of a path's first segment in degrees, 0..180.
double direction_deg(const Polyline& p) {
    double a = std::atan2(p[1].y - p[0].y, p[1].x - p[0].x) * 180 / std::numbers::pi;
    if (a < -1e-6) a += 180;
    if (a >= 180 - 1e-6) a -= 180;
    return a;
}

// A piece clipped off where a line grazes a corner.
bool is_crumb(const Polyline& p) { return std::hypot(p.back().x - p.front().x, p.back().y - p.front().y) < 1e-3; }

Config unlinked_config() {
    Config c;
    c.print.turnaround_smooth = false;
    return c;
}

struct LayerRun {
    std::vector<Toolpath> paths;
    FillCounters counters;
};

LayerRun run_layer(const Config& cfg, const Region& sparse, std::size_t layer = 5,
                   const std::vector<Region>& modifiers = {}, double top = 1.2) {
    LayerRun r;
    const Region skin;
    const InfillPlan plan = plan_infill(cfg.print);
    r.paths = plan_layer_infill(cfg, plan, InfillInput{sparse, sparse, skin, modifiers, layer, top, 0.2},
                                r.counters);
    return r;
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

namespace {

// Lines passing beside a region are left out before clipping; what remains
// must be exactly the clip of the whole family (every line of the box, one
// spacing beyond it), for plain and fitted lines.
void expect_whole_family(const Region& region, double angle, double s) {
    SCOPED_TRACE(testing::Message() << region[0][0][0].x << " " << angle << " " << s);
    double lo_x = 1e300, lo_y = 1e300, hi_x = -1e300, hi_y = -1e300;
    for (const Point& p : region[0][0]) {
        lo_x = std::min(lo_x, p.x), lo_y = std::min(lo_y, p.y);
        hi_x = std::max(hi_x, p.x), hi_y = std::max(hi_y, p.y);
    }
    const double a = angle * std::numbers::pi / 180, dx = std::cos(a), dy = std::sin(a);
    double d_min = 1e300, d_max = -1e300, n_min = 1e300, n_max = -1e300;
    for (const Point& c : {Point{lo_x, lo_y}, Point{hi_x, lo_y}, Point{hi_x, hi_y}, Point{lo_x, hi_y}}) {
        d_min = std::min(d_min, c.x * dx + c.y * dy), d_max = std::max(d_max, c.x * dx + c.y * dy);
        n_min = std::min(n_min, c.y * dx - c.x * dy), n_max = std::max(n_max, c.y * dx - c.x * dy);
    }
    auto family = [&](double first, double step, std::size_t count, double reach) {
        std::vector<Polyline> lines;
        const double from = d_min - reach, to = d_max + reach;
        for (std::size_t k = 0; k < count; ++k) {
            const double o = first + static_cast<double>(k) * step;
            lines.push_back({{from * dx - o * dy, from * dy + o * dx}, {to * dx - o * dy, to * dy + o * dx}});
        }
        return clip_lines_to_region(lines, region);
    };
    const auto count = static_cast<std::size_t>(std::ceil((2 * s + n_max - n_min) / s)) + 1;
    const std::vector<Polyline> plain = make_parallel_lines(region, s, angle);
    EXPECT_FALSE(plain.empty());
    EXPECT_EQ(plain, family(n_min - s, s, count, s));
    double used = 0;
    const double width = 0.45, across = n_max - n_min - width;
    if (!(across > 0)) return;
    const auto gaps = static_cast<std::size_t>(std::ceil(across / s));
    const std::vector<Polyline> fitted = make_fitted_lines(region, s, angle, width, used);
    EXPECT_FALSE(fitted.empty());
    EXPECT_EQ(fitted, family(n_min + width / 2, across / static_cast<double>(gaps), gaps + 1, s));
}

}  // namespace

TEST(infill, parallel_lines_are_the_whole_family_clipped) {
    // At slants where the box's corners lie well outside the region.
    Contour disc, diamond = {{5, 0}, {10, 5}, {5, 10}, {0, 5}};
    for (int k = 0; k < 90; ++k) {
        const double a = 2 * std::numbers::pi * k / 90;
        disc.push_back({3 + 7 * std::cos(a), -2 + 7 * std::sin(a)});
    }
    const Region regions[] = {Region{{disc}}, Region{{diamond}}, square_with_hole(10, 4)};
    for (const Region& region : regions)
        for (double angle : {0.0, 30.0, 45.0, 90.0, 135.0, -60.0}) expect_whole_family(region, angle, 0.7);
    // Some 10^12 mm off the origin the rounding of the lines' places
    // outgrows a fixed margin for the lines passing beside: close lines over
    // small polygons there, many passing a hair beside a corner.
    std::mt19937 rng(57);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int k = 0; k < 300; ++k) {
        const double scale = std::pow(10.0, 11 + 2 * u(rng)), size = 0.2 + 2 * u(rng);
        const double cx = scale * (2 * u(rng) - 1), cy = scale * (2 * u(rng) - 1);
        Contour c;
        for (int j = 0; j < 5; ++j) {
            const double a = 2 * std::numbers::pi * (j + 0.5 * u(rng)) / 5;
            c.push_back({cx + size * std::cos(a), cy + size * std::sin(a)});
        }
        const double angle = 180 * u(rng);
        expect_whole_family(Region{{c}}, angle, 1e-3 + 2e-3 * u(rng));
    }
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

// The make-up area is (fill area ∩ chain's band) − run's band, whatever the
// slant of the lines and however the fill area cuts the zigzag: built step by
// step from the chain and the run printed, it matches the widening and the
// make-up volume up to the clipping grid.
TEST(infill, short_run_make_up_is_the_unfilled_area_at_every_slant) {
    auto turned = [](Point p, double deg) {
        const double a = deg * std::numbers::pi / 180, c = std::cos(a), s = std::sin(a);
        return Point{c * p.x - s * p.y, s * p.x + c * p.y};
    };
    struct Area {
        const char* label;
        Region region;
    };
    const Area areas[] = {
        {"all round", link_area()},
        {"turns cut off", square(-1, -1, 4.7, 3)},
        {"a hole at a turn", {{rect(-1, -1, 11, 3), {{4.9, -0.3}, {4.9, 0.1}, {5.4, 0.1}, {5.4, -0.3}}}}},
        {"a part far away too", {link_area()[0], {rect(40, 40, 50, 50)}}},
    };
    const double width = 0.5, height = 0.2;
    for (const Area& area : areas)
        for (double deg : {0.0, 30.0, 45.0, 90.0, 135.0, -60.0}) {
            Config cfg;
            std::vector<Polyline> lines = zigzag(5);
            Polyline chain;
            for (Polyline& line : lines) {
                for (Point& p : line) p = turned(p, deg);
                chain.insert(chain.end(), line.begin(), line.end());
            }
            Region fill = area.region, link_region = link_area();
            for (Region* r : {&fill, &link_region})
                for (Polygon& poly : *r)
                    for (Contour& c : poly)
                        for (Point& p : c) p = turned(p, deg);
            std::vector<Toolpath> out;
            double makeup = 0;
            link_fill_lines(out, cfg, lines, fill, link_region, Role::Sparse, width, 0.5, deg, height, makeup);
            ASSERT_EQ(out.size(), 1u) << area.label << " " << deg;
            const Polyline& run = out[0].points;
            const double expected = region_area(overlay_regions(
                overlay_regions(fill, stroke_polyline(chain, width), BooleanRule::Intersection),
                stroke_polyline(run, width), BooleanRule::Difference));
            ASSERT_GT(expected, 0.01) << area.label << " " << deg;
            EXPECT_NEAR(makeup / height, expected, 1e-6 * expected) << area.label << " " << deg;
            double len = 0;
            for (std::size_t i = 0; i + 1 < run.size(); ++i)
                len += std::hypot(run[i + 1].x - run[i].x, run[i + 1].y - run[i].y);
            EXPECT_NEAR(out[0].width_factor, expected / (len * width) + 1, 1e-6) << area.label << " " << deg;
            EXPECT_LT(out[0].width_factor, 1.6) << area.label << " " << deg;
        }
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

// ---- The infill of one layer ----

TEST(infill, density_and_spacing_per_layer) {
    struct Case {
        const char* label;
        double infill;
        double spacing;  // print.infill_spacing
        bool ramp;
        std::size_t layer;
        double want;  // line spacing
    };
    const double w = 0.51;
    const Case cases[] = {
        {"explicit spacing, layer 0", 0.3, 2, true, 0, 2},
        {"explicit spacing, layer 10", 0.3, 2, true, 10, 2},
        {"0.6 ignores the spacing (ramp start)", 0.6, 2, true, 0, w / 0.5},
        {"0.6 ignores the spacing (full)", 0.6, 2, true, 10, w / 0.6},
        {"0.8 without the ramp is 0.5", 0.8, 0, false, 0, 2 * w},
        {"0.8 without the ramp, layer 10", 0.8, 0, false, 10, 2 * w},
        {"ramp layer 0", 0.8, 0, true, 0, w / 0.5},
        {"ramp layer 2", 0.8, 0, true, 2, w / 0.5},
        {"ramp layer 3", 0.8, 0, true, 3, w / (0.5 + 0.125 * (0.8 - 0.5))},
        {"ramp layer 10", 0.8, 0, true, 10, w / 0.8},
        {"ramp layer 40", 0.8, 0, true, 40, w / 0.8},
        {"no ramp at 0.3", 0.3, 0, true, 0, w / 0.3},
        {"default 5 %", 0.05, 0, true, 0, w / 0.05},
        {"full density", 1.5, 0, true, 12, w},
        {"density floor", 0.001, 0, true, 0, w / 0.01},
    };
    for (const Case& c : cases) {
        Print p;
        p.infill = c.infill;
        p.infill_spacing = c.spacing;
        p.infill_ramp = c.ramp;
        EXPECT_DOUBLE_EQ(layer_infill_spacing(plan_infill(p), p, c.layer), c.want) << c.label;
    }
    Print p;
    p.infill = 0.9;
    EXPECT_DOUBLE_EQ(layer_infill_density(plan_infill(p), 3), 0.55);
    EXPECT_EQ(layer_infill_density(plan_infill(p), 10), 0.9);
}

TEST(infill, patterns_space_their_line_families) {
    struct Case {
        const char* pattern;
        std::vector<double> angles;  // one line family each, in output order
        double gap;
    };
    const Case cases[] = {
        {"lines", {45}, 2},
        {"linear", {45}, 2},
        {"grid", {45, 135}, 4},
        {"honeycomb", {0, 60, 120}, 2 * 3.0},
    };
    const Region areas[] = {square(0, 0, 20, 20), square_with_hole(20, 6)};
    for (const Region& area : areas)
        for (const Case& c : cases) {
            Config cfg = unlinked_config();
            cfg.print.infill = 0.3;
            cfg.print.infill_spacing = 2;
            cfg.print.infill_pattern = c.pattern;
            const LayerRun r = run_layer(cfg, area);
            // Split the output into its families by direction; they come one
            // after the other. Crumbs clipped off at a corner have no
            // direction worth reading.
            std::vector<std::vector<Toolpath>> families(c.angles.size());
            std::size_t current = 0;
            for (const Toolpath& t : r.paths) {
                if (is_crumb(t.points)) continue;
                while (current < c.angles.size() &&
                       std::fabs(direction_deg(t.points) - c.angles[current]) > 1e-6)
                    ++current;
                ASSERT_LT(current, c.angles.size()) << c.pattern << ": direction " << direction_deg(t.points);
                families[current].push_back(t);
            }
            for (std::size_t f = 0; f < families.size(); ++f)
                expect_gaps(distinct_keys(families[f], c.angles[f]), c.gap);
            for (const Toolpath& t : r.paths) {
                EXPECT_EQ(t.role, Role::Sparse);
                EXPECT_EQ(t.width, 0.51);
                EXPECT_EQ(t.speed_factor, 1.0);
            }
        }
}

TEST(infill, sparse_lines_stand_on_the_layer_below_whatever_its_outline) {
    // A layer whose outline is smaller and off-centre against the layer
    // below: each family's lines lie on the lines of the same family below.
    // Offsets taken from each layer's own box would land between them.
    const Region below = {{rect(-7.3, 2.1, 31, 26), {{21, 8}, {21, 12}, {25, 12}, {25, 8}}}};
    const Region above = {{{{1.7, 4.9}, {17.2, 6.3}, {15, 19}, {3.1, 17.4}}}};
    struct Case {
        const char* pattern;
        std::vector<double> angles;  // its line families
    };
    const Case cases[] = {
        {"lines", {45}},
        {"grid", {45, 135}},
        {"honeycomb", {0, 60, 120}},
        {"cubic", {120}},  // layer 5
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        Config cfg = unlinked_config();
        cfg.print.infill = 0.3;
        cfg.print.infill_spacing = 1.3;
        cfg.print.infill_pattern = c.pattern;
        const LayerRun lower = run_layer(cfg, below), upper = run_layer(cfg, above);
        for (double angle : c.angles) {
            auto family = [angle](const std::vector<Toolpath>& paths) {
                std::vector<Toolpath> out;
                for (const Toolpath& t : paths)
                    if (!is_crumb(t.points) && std::fabs(direction_deg(t.points) - angle) < 1e-6) out.push_back(t);
                return distinct_keys(out, angle);
            };
            const std::vector<double> under = family(lower.paths), over = family(upper.paths);
            ASSERT_GE(over.size(), 3u) << angle;
            for (double k : over) {
                const auto at = std::lower_bound(under.begin(), under.end(), k - 1e-6);
                EXPECT_TRUE(at != under.end() && *at < k + 1e-6) << angle << ": line at " << k << " stands on none";
            }
        }
    }

    // Gyroid curves of one height: the upper layer's points (its clipped
    // ends aside) are points of the curves below.
    Config cfg = unlinked_config();
    cfg.print.infill = 0.3;
    cfg.print.infill_pattern = "gyroid";
    const LayerRun lower = run_layer(cfg, below), upper = run_layer(cfg, above);
    std::vector<Point> under;
    for (const Toolpath& t : lower.paths) under.insert(under.end(), t.points.begin(), t.points.end());
    auto less = [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    std::sort(under.begin(), under.end(), less);
    std::size_t checked = 0;
    for (const Toolpath& t : upper.paths)
        for (std::size_t i = 1; i + 1 < t.points.size(); ++i, ++checked)
            EXPECT_TRUE(std::binary_search(under.begin(), under.end(), t.points[i], less))
                << t.points[i].x << " " << t.points[i].y;
    EXPECT_GT(checked, 50u);
}

TEST(infill, cubic_turns_sixty_degrees_a_layer) {
    Config cfg;
    cfg.print.infill_pattern = "cubic";
    cfg.print.infill_angle = 45;
    const double want[] = {0, 60, 120, 0};
    for (std::size_t layer = 0; layer < 4; ++layer) {
        const LayerRun r = run_layer(cfg, square(0, 0, 20, 20), layer);
        ASSERT_FALSE(r.paths.empty());
        for (const Toolpath& t : r.paths) {
            if (is_crumb(t.points)) continue;
            EXPECT_NEAR(direction_deg(t.points), want[layer], 1e-6) << layer;
        }
    }
}

TEST(infill, unknown_names_take_the_grid) {
    Config cfg;
    const LayerRun grid = run_layer(cfg, square_with_hole(20, 6));
    ASSERT_FALSE(grid.paths.empty());
    for (const char* name : {"Grid", "honeycombs", "", "Lines"}) {
        cfg.print.infill_pattern = name;
        const LayerRun r = run_layer(cfg, square_with_hole(20, 6));
        ASSERT_EQ(r.paths.size(), grid.paths.size()) << name;
        for (std::size_t i = 0; i < r.paths.size(); ++i) EXPECT_EQ(r.paths[i].points, grid.paths[i].points) << name;
    }
}

TEST(infill, minimum_cells_narrow_the_spacing) {
    // 20 x 10 mm, width 0.5, spacing 5, 4 cells: the grid runs each family at
    // 2 x 1.25 mm, "lines" at 2.5 mm.
    struct Case {
        const char* pattern;
        double angle;
        double gap;
    };
    for (const Case& c : {Case{"grid", 0, 2.5}, Case{"lines", 0, 2.5}, Case{"cubic", 0, 2.5}}) {
        Config cfg = unlinked_config();
        cfg.print.infill = 0.3;
        cfg.print.infill_spacing = 5;
        cfg.print.width_infill = 0.5;
        cfg.print.infill_min_cells = 4;
        cfg.print.infill_angle = 0;
        cfg.print.infill_pattern = c.pattern;
        const LayerRun r = run_layer(cfg, square(0, 0, 20, 10), 0);
        std::vector<Toolpath> family;
        for (const Toolpath& t : r.paths)
            if (!is_crumb(t.points) && std::fabs(direction_deg(t.points) - c.angle) < 1e-6) family.push_back(t);
        expect_gaps(distinct_keys(family, c.angle), c.gap);
    }
    // Never below the bead width.
    Config cfg = unlinked_config();
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 5;
    cfg.print.width_infill = 0.5;
    cfg.print.infill_min_cells = 100;
    cfg.print.infill_angle = 0;
    cfg.print.infill_pattern = "lines";
    expect_gaps(distinct_keys(run_layer(cfg, square(0, 0, 20, 10), 0).paths, 0), 0.5);
}

// The 10 mm square with `extra` more vertices along its bottom edge; at
// spacing 10 / 22 it holds 22 x 22 grid points.
Region square_with_vertices(int extra) {
    Contour c{{0, 0}};
    for (int i = 1; i <= extra; ++i) c.push_back({10.0 * i / (extra + 1), 0});
    for (const Point& p : std::vector<Point>{{10, 0}, {10, 10}, {0, 10}}) c.push_back(p);
    return {{c}};
}

bool touches_vertex(const Point& p, const Region& r) {
    for (const Point& v : r[0][0])
        if (std::hypot(p.x - v.x, p.y - v.y) < 1e-6) return true;
    return false;
}

TEST(infill, tree_up_to_500_points_then_spokes) {
    for (int extra : {12, 13}) {  // 500 and 501 points
        const Region area = square_with_vertices(extra);
        Config cfg;
        cfg.print.infill = 0.3;
        cfg.print.infill_spacing = 10.0 / 22;
        cfg.print.infill_pattern = "tree";
        const LayerRun r = run_layer(cfg, area);
        ASSERT_FALSE(r.paths.empty());
        std::size_t grid_to_grid = 0, towards_vertex = 0;
        for (const Toolpath& t : r.paths) {
            ASSERT_EQ(t.points.size(), 2u);
            if (!touches_vertex(t.points.front(), area) && !touches_vertex(t.points.back(), area)) ++grid_to_grid;
            const Point g = t.points.front(), e = t.points.back();
            for (const Point& v : area[0][0]) {
                const double cross = (e.x - g.x) * (v.y - g.y) - (e.y - g.y) * (v.x - g.x);
                const double dot = (e.x - g.x) * (v.x - g.x) + (e.y - g.y) * (v.y - g.y);
                if (std::fabs(cross) < 1e-6 * std::hypot(v.x - g.x, v.y - g.y) && dot > 0) {
                    ++towards_vertex;
                    break;
                }
            }
        }
        if (extra == 12)
            EXPECT_GT(grid_to_grid, 400u) << "a tree joins grid points to each other";
        else
            EXPECT_EQ(towards_vertex, r.paths.size()) << "spokes head for outline vertices (merged ones end early)";
    }
}

TEST(infill, tree_joins_each_grid_point_once) {
    // 4 x 4 grid points at spacing 1 in a 4 mm square: 16 segments of 0.707
    // (corner points to corners) or 1 mm.
    Config cfg;
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 1;
    cfg.print.infill_pattern = "tree";
    const LayerRun r = run_layer(cfg, square(0, 0, 4, 4));
    ASSERT_EQ(r.paths.size(), 16u);
    EXPECT_EQ(r.paths[0].points, (Polyline{{0, 0}, {0.5, 0.5}}));
}

TEST(infill, concentric_and_spoke_patterns) {
    Config cfg;
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 2;
    cfg.print.infill_pattern = "concentric";
    const LayerRun loops = run_layer(cfg, square(0, 0, 20, 20));
    ASSERT_EQ(loops.paths.size(), 5u);  // insets 1, 3, 5, 7, 9
    for (const Toolpath& t : loops.paths) {
        EXPECT_FALSE(t.closed);
        EXPECT_EQ(t.points.front(), t.points.back());
    }
    cfg.print.infill_pattern = "lightning";
    const LayerRun spokes = run_layer(cfg, square(0, 0, 20, 20));
    EXPECT_EQ(spokes.paths.size(), 100u);
}

bool on_or_inside(const Region& r, const Point& p) {
    return is_point_in_region(r, p.x, p.y) || measure_contour_distance(p.x, p.y, r) < 1e-6;
}

TEST(infill, modifier_volumes_get_their_own_infill) {
    const Region area = square(0, 0, 20, 20);
    const std::vector<Region> modifiers = {square(10, 0, 20, 20), square(10, 0, 20, 20)};
    const Region normal = square(0, 0, 10, 20);
    for (const char* pattern : {"cubic", "grid", "gyroid"}) {
        Config cfg;
        cfg.print.infill_pattern = pattern;
        cfg.print.modifier_infill = 0.2;
        const LayerRun r = run_layer(cfg, area, 1, modifiers);
        bool in_modifier = false;
        std::size_t modifier_paths = 0;
        for (const Toolpath& t : r.paths) {
            const Point mid{(t.points[0].x + t.points[1].x) / 2, (t.points[0].y + t.points[1].y) / 2};
            if (mid.x > 10) {
                in_modifier = true;
                ++modifier_paths;
                EXPECT_DOUBLE_EQ(t.speed_factor, 0.1);  // 0.05 x (1 + 1)
            } else {
                EXPECT_FALSE(in_modifier) << pattern << ": modifier infill comes last";
                for (const Point& p : t.points) EXPECT_TRUE(on_or_inside(normal, p)) << pattern;
                EXPECT_EQ(t.speed_factor, 1.0);
            }
        }
        EXPECT_GT(modifier_paths, 0u) << pattern;
    }
}

TEST(infill, modifier_speed_ramp) {
    struct Case {
        bool ramp;
        std::size_t layer;
        double want;
    };
    const Case cases[] = {{true, 0, 0.05}, {true, 9, 0.5}, {true, 19, 1}, {true, 40, 1}, {false, 0, 1}, {false, 9, 1}};
    for (const Case& c : cases) {
        Config cfg;
        cfg.print.infill = 0;  // the modifier part runs all the same
        cfg.print.modifier_infill = 0.2;
        cfg.print.infill_ramp = c.ramp;
        const std::vector<Region> modifiers(50, square(10, 0, 20, 20));
        const LayerRun r = run_layer(cfg, square(0, 0, 20, 20), c.layer, modifiers);
        ASSERT_FALSE(r.paths.empty());
        for (const Toolpath& t : r.paths) {
            EXPECT_DOUBLE_EQ(t.speed_factor, c.want) << c.layer;
            for (const Point& p : t.points) EXPECT_GE(p.x, 10 - 1e-9);
        }
    }
}

TEST(infill, modifier_infill_zero_and_minus_one) {
    const Region area = square(0, 0, 20, 20);
    const std::vector<Region> modifiers = {square(10, 0, 20, 20)};
    Config cfg;
    cfg.print.infill_pattern = "cubic";
    cfg.print.modifier_infill = 0;
    for (const Toolpath& t : run_layer(cfg, area, 0, modifiers).paths)
        for (const Point& p : t.points) EXPECT_LE(p.x, 10 + 1e-9);
    cfg.print.modifier_infill = -1;
    const LayerRun ignored = run_layer(cfg, area, 0, modifiers);
    const LayerRun none = run_layer(cfg, area, 0);
    ASSERT_EQ(ignored.paths.size(), none.paths.size());
    for (std::size_t i = 0; i < none.paths.size(); ++i) EXPECT_EQ(ignored.paths[i].points, none.paths[i].points);
    // A layer past the end of the modifier list has no modifier volume.
    cfg.print.modifier_infill = 0.2;
    const LayerRun past = run_layer(cfg, area, 3, modifiers);
    for (const Toolpath& t : past.paths) EXPECT_EQ(t.speed_factor, 1.0);
}

TEST(infill, nothing_to_fill) {
    Config cfg;
    EXPECT_TRUE(run_layer(cfg, Region{}).paths.empty());
    cfg.print.infill = 0;
    EXPECT_TRUE(run_layer(cfg, square(0, 0, 20, 20)).paths.empty());
    // More than a million lines: none, and nothing counted.
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 1e-5;
    cfg.print.infill_pattern = "lines";
    const LayerRun r = run_layer(cfg, square(0, 0, 20, 20));
    EXPECT_TRUE(r.paths.empty());
    EXPECT_EQ(r.counters.short_fill_runs, 0u);
    EXPECT_EQ(r.counters.makeup_mm3, 0.0);
}

TEST(infill, linked_infill_stays_inside_and_counts_short_runs) {
    // Small islands make short runs; a huge tolerance makes them need make-up.
    Region islands;
    for (int i = 0; i < 3; ++i) islands.push_back({rect(10.0 * i, 0, 10.0 * i + 4, 4)});
    Config cfg;
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 1;
    cfg.print.infill_pattern = "lines";
    LayerRun r = run_layer(cfg, islands);
    ASSERT_FALSE(r.paths.empty());
    const Region grown = offset_region(islands, 0.05);
    for (const Toolpath& t : r.paths)
        for (const Point& p : t.points) EXPECT_TRUE(on_or_inside(grown, p));
    EXPECT_GT(r.counters.makeup_mm3, 0.0);
    EXPECT_EQ(r.counters.short_fill_runs, 0u);

    cfg.print.arc_tolerance = 100;
    r = run_layer(cfg, islands);
    EXPECT_EQ(r.counters.short_fill_runs, 3u);
}

TEST(infill, corner_crumbs_are_not_short_runs) {
    // A line through a corner clips to a piece of (nearly) no length; it must
    // not count as a short run nor add make-up volume.
    Config cfg;
    double makeup = 0;
    std::uint64_t count = 0;
    const std::vector<Polyline> crumbs = {{{0, 0}, {0, 0}}, {{5, 5}, {5 + 1e-14, 5}}};
    EXPECT_TRUE(link(cfg, crumbs, 1, makeup, count).empty());
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(makeup, 0.0);

    // The default grid over a 20 mm box's inner area, layer after layer.
    const Region inner = offset_region(square(0, 0, 20, 20), -(0.48 + 0.51));
    FillCounters counters;
    const InfillPlan plan = plan_infill(cfg.print);
    const Region skin;
    const std::vector<Region> modifiers;
    for (std::size_t layer = 0; layer < 20; ++layer) {
        const std::vector<Toolpath> paths = plan_layer_infill(
            cfg, plan, InfillInput{inner, inner, skin, modifiers, layer, 0.2 * (layer + 1), 0.2}, counters);
        EXPECT_FALSE(paths.empty()) << layer;
    }
    EXPECT_EQ(counters.short_fill_runs, 0u);
    // Lines lie where the plate puts them, not at the box's corners: one
    // passes a few mm from a corner as a short single line, whose make-up is
    // nothing but the grids' noise.
    EXPECT_LT(counters.makeup_mm3, 1e-6);
}

}  // namespace

TEST(infill, patterns_lay_the_density_set) {
    // Plastic laid over a 40 mm square, summed over layers spanning a whole
    // gyroid period: 30 % infill must lay 30 % of the area, within 5 %, for
    // every pattern (the gyroid winds, the honeycomb has three families).
    const Region area = square(0, 0, 40, 40);
    for (const char* pattern : {"gyroid", "honeycomb", "lines", "grid", "cubic"}) {
        SCOPED_TRACE(pattern);
        Config cfg = unlinked_config();
        cfg.print.infill = 0.3;
        cfg.print.infill_pattern = pattern;
        double laid = 0;
        const std::size_t layers = 40;
        for (std::size_t i = 0; i < layers; ++i) {
            const LayerRun r = run_layer(cfg, area, i, {}, 0.2 + 0.2 * static_cast<double>(i));
            for (const Toolpath& t : r.paths)
                for (std::size_t k = 1; k < t.points.size(); ++k)
                    laid += std::hypot(t.points[k].x - t.points[k - 1].x, t.points[k].y - t.points[k - 1].y) * t.width;
        }
        const double density = laid / (region_area(area) * layers);
        EXPECT_NEAR(density, 0.3, 0.015);
    }
}

TEST(infill, lightning_lays_no_spot_twice) {
    // The sparse area of a 20 mm cube at 30 %: every grid point's spoke runs
    // to one of four corners, and unmerged they piled up to dozens of beads
    // at each. Beads may touch (a hundredth of a millimetre is forgiven),
    // never overlap; the tree falls back to the same spokes above 500 points.
    for (const auto& [pattern, side] : {std::pair{"lightning", 19.04}, std::pair{"tree", 39.04}}) {
        SCOPED_TRACE(pattern);
        const Region area = square(0, 0, side, side);
        Config cfg = unlinked_config();
        cfg.print.infill = 0.3;
        cfg.print.infill_pattern = pattern;
        const LayerRun r = run_layer(cfg, area);
        ASSERT_FALSE(r.paths.empty());
        const double px = 0.02;
        const auto n = static_cast<std::size_t>(std::ceil(side / px));
        std::vector<unsigned char> count(n * n, 0);
        double laid = 0;
        for (const Toolpath& t : r.paths) {
            ASSERT_EQ(t.points.size(), 2u);
            const Point a = t.points[0], b = t.points[1];
            laid += std::hypot(b.x - a.x, b.y - a.y);
            const double h = t.width / 2 - 0.01;
            const auto lo = [&](double v) { return static_cast<std::size_t>(std::clamp(std::floor((v - h) / px), 0.0, double(n - 1))); };
            const auto hi = [&](double v) { return static_cast<std::size_t>(std::clamp(std::ceil((v + h) / px), 0.0, double(n - 1))); };
            for (std::size_t row = lo(std::min(a.y, b.y)); row <= hi(std::max(a.y, b.y)); ++row)
                for (std::size_t col = lo(std::min(a.x, b.x)); col <= hi(std::max(a.x, b.x)); ++col) {
                    const double x = (col + 0.5) * px, y = (row + 0.5) * px;
                    if (measure_segment_distance(x, y, a, b) <= h) ++count[row * n + col];
                }
        }
        EXPECT_LE(*std::max_element(count.begin(), count.end()), 1);
        EXPECT_GT(laid, side * 4);  // still reaches across the area
    }
}

TEST(infill, sparse_connectors_keep_to_the_walls_inner_edge_grown_by_a_hair) {
    // Horizontal lines over a 20 mm square turn at x = 0 and x = 20. The
    // layer must link exactly as the linking does through the inner edge
    // grown by 0.05 mm, whether the turns run well inside the inner edge, on
    // it, a hair outside or too far outside, across a hole in it, round an
    // edge wound the wrong way (which grows to nothing) or one with a point
    // that is not a number.
    const Region sparse = square(0, 0, 20, 20);
    Contour backwards = rect(-1, -1, 21, 21);
    std::reverse(backwards.begin(), backwards.end());
    Contour broken = rect(-1, -1, 21, 21);
    broken.insert(broken.begin() + 2, Point{std::nan(""), 10});
    enum Linked { kAll, kNotAll, kEither };
    struct Case {
        const char* name;
        Region inner;
        Linked linked;
    };
    const Case cases[] = {
        {"well inside", square(-1, -1, 21, 21), kAll},
        {"on the edge", square(0, 0, 20, 20), kAll},
        {"a hair outside", square(0.03, 0, 19.97, 20), kAll},
        {"too far outside", square(0.08, 0, 19.92, 20), kNotAll},
        {"across a hole", Region{{rect(-1, -1, 21, 21), {{19.5, 5}, {19.5, 15}, {20.5, 15}, {20.5, 5}}}}, kNotAll},
        {"wound backwards", Region{{backwards}}, kNotAll},
        {"not a number", Region{{broken}}, kEither},
    };
    Config cfg;
    cfg.print.infill_pattern = "lines";
    cfg.print.infill_angle = 0;
    cfg.print.infill = 0.3;
    const InfillPlan plan = plan_infill(cfg.print);
    const std::size_t layer = 5;
    const double spacing = layer_infill_spacing(plan, cfg.print, layer);
    const Region skin;
    const std::vector<Region> modifiers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FillCounters counters;
        const std::vector<Toolpath> got =
            plan_layer_infill(cfg, plan, InfillInput{c.inner, sparse, skin, modifiers, layer, 1.2, 0.2}, counters);
        std::vector<Toolpath> want;
        double makeup = 0;
        const std::vector<Polyline> lines = make_anchored_lines(sparse, spacing, 0);
        link_fill_lines(want, cfg, lines, sparse, offset_region(c.inner, 0.05), Role::Sparse, cfg.print.width_infill,
                        spacing, 0, 0.2, makeup);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].points, want[i].points) << i;
            EXPECT_EQ(got[i].width_factor, want[i].width_factor) << i;
        }
        EXPECT_EQ(counters.makeup_mm3, makeup);
        if (c.linked == kAll) {
            EXPECT_EQ(got.size(), 1u);
        } else if (c.linked == kNotAll) {
            EXPECT_GT(got.size(), 1u);
        }
    }
}

TEST(infill, linked_runs_keep_to_a_ring_around_a_hole) {
    // Top lines on a narrow ring around a hole (a tube's top) link into short
    // runs whose turns are smoothed into finely sampled curves; simplifying
    // them must not cut across the turns, out over the hole or the outside.
    struct Case {
        double hole_radius, ring, angle;
    };
    const Case cases[] = {{3, 0.8, 30}, {5, 1.2, 30}, {5, 1.2, 45}, {2, 1.2, 45}, {1, 0.5, 0}};
    Config cfg;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.hole_radius << " " << c.ring << " " << c.angle);
        Contour outer, hole;
        for (int k = 0; k < 128; ++k) {
            const double a = 2 * M_PI * k / 128;
            const double ro = c.hole_radius + c.ring;
            outer.push_back({ro * std::cos(a), ro * std::sin(a)});
            hole.push_back({c.hole_radius * std::cos(-a), c.hole_radius * std::sin(-a)});
        }
        const Region area{{outer, hole}};
        std::vector<Toolpath> out;
        double makeup = 0;
        link_fill_lines(out, cfg, make_parallel_lines(area, 0.42, c.angle), area, offset_region(area, 0.05),
                        Role::Top, 0.42, 0.42, c.angle, 0.2, makeup);
        ASSERT_FALSE(out.empty());
        double worst = 0;
        for (const Toolpath& t : out)
            for (std::size_t i = 0; i + 1 < t.points.size(); ++i)
                for (int s = 0; s <= 10; ++s) {
                    const Point& a = t.points[i];
                    const Point& b = t.points[i + 1];
                    const double x = a.x + s * (b.x - a.x) / 10, y = a.y + s * (b.y - a.y) / 10;
                    if (!is_point_in_region(area, x, y))
                        worst = std::max(worst, measure_contour_distance(x, y, area));
                }
        EXPECT_LE(worst, 0.02);
    }
}
