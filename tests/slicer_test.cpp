#include "slicer.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline.hpp"
#include "print_coverage.hpp"
#include "test_shapes.hpp"

namespace {

using test_shapes::rect;

Contour reversed(Contour c) { return Contour(c.rbegin(), c.rend()); }

Contour circle(int n, double r, double cx = 0, double cy = 0, int start = 0) {
    Contour c;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * ((i + start) % n) / n;
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

struct Box {
    double min_x = std::numeric_limits<double>::infinity();
    double min_y = min_x;
    double max_x = -min_x;
    double max_y = -min_x;
};

Box bounds_of(const std::vector<Point>& pts) {
    Box b;
    for (const Point& p : pts) {
        b.min_x = std::min(b.min_x, p.x);
        b.min_y = std::min(b.min_y, p.y);
        b.max_x = std::max(b.max_x, p.x);
        b.max_y = std::max(b.max_y, p.y);
    }
    return b;
}

Box bounds_of(const Region& r) {
    Box b;
    for (const Polygon& poly : r)
        for (const Contour& c : poly) {
            const Box cb = bounds_of(c);
            b.min_x = std::min(b.min_x, cb.min_x);
            b.min_y = std::min(b.min_y, cb.min_y);
            b.max_x = std::max(b.max_x, cb.max_x);
            b.max_y = std::max(b.max_y, cb.max_y);
        }
    return b;
}

// The square 0..10 inset by `d` on every side.
void expect_square_inset(const Box& b, double d) {
    EXPECT_NEAR(b.min_x, d, 1e-6);
    EXPECT_NEAR(b.min_y, d, 1e-6);
    EXPECT_NEAR(b.max_x, 10 - d, 1e-6);
    EXPECT_NEAR(b.max_y, 10 - d, 1e-6);
}

// One group holding the given loops as one polygon, for seam tests.
LayerWalls walls_of(Polygon poly, Role role = Role::Outer) {
    LayerWalls w;
    w.outline = Region{poly};
    w.groups.push_back(WallGroup{Region{std::move(poly)}, role, 0.45, {}});
    return w;
}

// Seam tests pass a largest move of 0, so outer loops keep their points.
std::vector<Toolpath> loops_of(const LayerWalls& w, std::string_view rule, SeamState& seam,
                               const Region& marks = {}) {
    std::vector<Toolpath> out;
    make_wall_toolpaths(w, marks, seam, rule, 0, 0, out);
    return out;
}

Point seam_of(const Polygon& poly, std::string_view rule) {
    SeamState seam;
    const std::vector<Toolpath> out = loops_of(walls_of(poly), rule, seam);
    return out.at(0).points.at(0);
}

}  // namespace

TEST(slicer, wall_groups) {
    const Region square{Polygon{rect(0, 0, 10, 10)}};
    // Three groups at the default widths: centre lines at 0.24, 0.735 and
    // 1.245 mm, inner area at 1.5 mm.
    const LayerWalls three = build_layer_walls(square, 3, 0.48, 0.51);
    EXPECT_EQ(three.outline, square);
    ASSERT_EQ(three.groups.size(), 3u);
    const double insets[] = {0.24, 0.735, 1.245};
    for (std::size_t k = 0; k < 3; ++k) {
        SCOPED_TRACE(k);
        EXPECT_EQ(three.groups[k].role, k == 0 ? Role::Outer : Role::Inner);
        EXPECT_EQ(three.groups[k].width, k == 0 ? 0.48 : 0.51);
        ASSERT_EQ(three.groups[k].region.size(), 1u);
        expect_square_inset(bounds_of(three.groups[k].region), insets[k]);
    }
    expect_square_inset(bounds_of(three.inner), 1.5);
    EXPECT_NEAR(region_area(three.inner), 49, 1e-6);

    const LayerWalls none = build_layer_walls(square, 0, 0.48, 0.51);
    EXPECT_TRUE(none.groups.empty());
    EXPECT_EQ(none.inner, square);

    // A square 2 mm wide runs out of room in the third group.
    const LayerWalls small = build_layer_walls(Region{Polygon{rect(0, 0, 2, 2)}}, 10, 0.48, 0.51);
    EXPECT_EQ(small.groups.size(), 2u);
    EXPECT_NEAR(region_area(small.inner), 0.02 * 0.02, 1e-9);

    const LayerWalls empty = build_layer_walls(Region{}, 3, 0.48, 0.51);
    EXPECT_TRUE(empty.inner.empty());
    for (const WallGroup& g : empty.groups) EXPECT_TRUE(g.region.empty());
}

TEST(slicer, strips_too_narrow_for_a_loop_are_thin_walls) {
    // Every island narrower than two beads: no loop (its two sides would lie
    // on top of each other), the islands are the group's thin strips, and
    // nothing is left inside for the gap fill to print again.
    const Region thin{Polygon{rect(0, 0, 20, 0.4)}, Polygon{rect(0, 5, 20, 5.9)}};
    const LayerWalls a = build_layer_walls(thin, 3, 0.48, 0.51);
    ASSERT_EQ(a.groups.size(), 1u);
    EXPECT_TRUE(a.groups[0].region.empty());
    EXPECT_EQ(a.groups[0].role, Role::Outer);
    EXPECT_EQ(a.groups[0].thin.size(), 2u);
    EXPECT_NEAR(region_area(a.groups[0].thin), region_area(thin), 0.01);
    EXPECT_TRUE(a.inner.empty());

    // Beside a wide island the narrow one is a thin strip, the wide one keeps
    // its sharp-cornered loop.
    const Region mixed{Polygon{rect(0, 0, 10, 10)}, Polygon{rect(20, 0, 40, 0.4)}};
    const LayerWalls b = build_layer_walls(mixed, 1, 0.48, 0.51);
    ASSERT_EQ(b.groups.size(), 1u);
    ASSERT_EQ(b.groups[0].region.size(), 1u);
    expect_square_inset(bounds_of(b.groups[0].region), 0.24);
    EXPECT_EQ(b.groups[0].region[0][0].size(), 4u);
    ASSERT_EQ(b.groups[0].thin.size(), 1u);
    EXPECT_NEAR(region_area(b.groups[0].thin), 8, 0.01);
    ASSERT_EQ(b.inner.size(), 1u);
    expect_square_inset(bounds_of(b.inner), 0.48);

    // A fin on a block: the block's loop stops at the fin's root instead of
    // running out along it and back.
    const Region fin = overlay_regions(Region{Polygon{rect(0, 0, 10, 10)}}, Region{Polygon{rect(9, 4.7, 20, 5.3)}},
                                       BooleanRule::Union);
    const LayerWalls c = build_layer_walls(fin, 1, 0.48, 0.51);
    ASSERT_EQ(c.groups.size(), 1u);
    ASSERT_EQ(c.groups[0].thin.size(), 1u);
    EXPECT_LT(bounds_of(c.groups[0].region).max_x, 10.3);
    const Box strip = bounds_of(c.groups[0].thin);
    EXPECT_GT(strip.max_x, 19.9);
    EXPECT_LT(strip.min_x, 10.3);
}

TEST(slicer, unusable_wall_width_ends_the_walls) {
    // A width of 0 would copy the same loop group after group, a negative one
    // would grow walls outside the part; either ends the walls where it
    // stands, even with a huge wall count.
    const Region square{Polygon{rect(0, 0, 10, 10)}};
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const std::uint64_t many = std::numeric_limits<std::uint64_t>::max();
    for (double bad : {0.0, -0.5, nan, inf, 1e-10}) {
        SCOPED_TRACE(bad);
        const LayerWalls outer_bad = build_layer_walls(square, many, bad, 0.51);
        EXPECT_TRUE(outer_bad.groups.empty());
        EXPECT_EQ(outer_bad.inner, square);

        const LayerWalls inner_bad = build_layer_walls(square, many, 0.48, bad);
        ASSERT_EQ(inner_bad.groups.size(), 1u);
        expect_square_inset(bounds_of(inner_bad.inner), 0.48);
    }
}

TEST(slicer, wall_toolpaths_fields_and_order) {
    // A square with a square hole, two groups: each group gives its island
    // loop, then its hole loop.
    const Region part{Polygon{rect(0, 0, 20, 20), reversed(rect(8, 8, 12, 12))}};
    const LayerWalls walls = build_layer_walls(part, 2, 0.48, 0.51);
    std::vector<Toolpath> out{Toolpath{}};  // appended after what is there
    SeamState seam;
    make_wall_toolpaths(walls, {}, seam, "sharp", 0.02, 0.05, out);
    ASSERT_EQ(out.size(), 5u);
    const Role roles[] = {Role::Outer, Role::Shape, Role::Inner, Role::Shape};
    const double widths[] = {0.48, 0.48, 0.51, 0.51};
    const std::size_t points[] = {4, 8, 4, 8};  // the holes' corners are cut when growing
    for (std::size_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        const Toolpath& t = out[i + 1];
        EXPECT_EQ(t.role, roles[i]);
        EXPECT_EQ(t.width, widths[i]);
        EXPECT_TRUE(t.closed);
        EXPECT_FALSE(t.z.has_value());
        EXPECT_FALSE(t.widths.has_value());
        EXPECT_EQ(t.width_factor, 1.0);
        EXPECT_EQ(t.speed_factor, 1.0);
        EXPECT_EQ(t.tool, 0);
        EXPECT_EQ(t.points.size(), points[i]);
    }
    // Island loops are smoothed, but a true corner moves in by no more than
    // 0.005 mm from either side. Hole loops keep their corners.
    const Box outer = bounds_of(out[1].points);
    EXPECT_NEAR(outer.max_x, 19.76 - 0.005, 1e-6);
    const Box hole = bounds_of(out[2].points);
    EXPECT_NEAR(hole.max_x, 12.24, 1e-6);
    EXPECT_EQ(hole.max_x, bounds_of(walls.groups[0].region[0][1]).max_x);
    // Only the outer island loop sets the seam memory.
    ASSERT_TRUE(seam.set);
    EXPECT_EQ(seam.last, out[1].points[0]);
}

TEST(slicer, loops_under_three_points_are_skipped) {
    SeamState seam;
    const std::vector<Toolpath> out = loops_of(walls_of(Polygon{{{0, 0}, {1, 0}}, rect(0, 0, 1, 1)}), "rear", seam);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].role, Role::Shape);
    EXPECT_FALSE(seam.set);
}

TEST(slicer, seam_rules) {
    // A house with a steep roof: the apex is the sharpest corner.
    const Contour house{{0, 0}, {10, 0}, {10, 10}, {5, 30}, {0, 10}};
    // A square with a 60 degree notch cut into its top: the notch bottom
    // scores 1.5, over the right angles' 1, but as a concave corner only
    // 0.825, so the first right angle in loop order wins.
    const double hw = 8 * std::tan(std::numbers::pi / 6);
    const Contour notched{{5 + hw, 10}, {5, 2}, {5 - hw, 10}, {0, 10}, {0, 0}, {10, 0}, {10, 10}};
    const Contour round = circle(72, 10);
    struct Case {
        const char* name;
        Contour loop;
        std::string rule;
        Point seam;
    };
    const Case cases[] = {
        {"rear: later of two back corners", rect(0, 0, 10, 5), "rear", {0, 5}},
        {"rear: single rear-most vertex", house, "rear", {5, 30}},
        {"sharp: the apex", house, "sharp", {5, 30}},
        {"corner", house, "corner", {5, 30}},
        {"sharpest", house, "sharpest", {5, 30}},
        {"sharp: concave notch loses to a right angle", notched, "sharp", {0, 10}},
        {"sharp: no corner on a circle, nearest keeps the start", round, "sharp", round[0]},
        {"nearest keeps the start", house, "nearest", {0, 0}},
        {"case differs: nearest", house, "Rear", {0, 0}},
        {"empty text: nearest", house, "", {0, 0}},
        {"unknown word: nearest", house, "Sharp", {0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(seam_of(Polygon{c.loop}, c.rule), c.seam);
    }
}

TEST(slicer, seam_rotation_keeps_the_loop) {
    SeamState seam;
    const std::vector<Toolpath> out = loops_of(walls_of(Polygon{rect(0, 0, 10, 5)}), "rear", seam);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].points, (std::vector<Point>{{0, 5}, {0, 0}, {10, 0}, {10, 5}}));
}

TEST(slicer, four_point_loop_with_closing_point) {
    // A triangle stored with its first point repeated is neither smoothed nor
    // shortened and keeps its closing point after rotation.
    const Contour tri{{0, 5}, {-1, 0}, {1, 0}, {0, 5}};
    EXPECT_EQ(smooth_contour(tri, true, 0.05), tri);

    SeamState seam;
    std::vector<Toolpath> out = loops_of(walls_of(Polygon{tri}), "sharp", seam);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].points.size(), 4u);
    EXPECT_EQ(out[0].points.front(), out[0].points.back());

    // "rear" finds the closing point rear-most and last: the loop starts at
    // its first point instead of turning past its end.
    out.clear();
    seam = {};
    make_wall_toolpaths(walls_of(Polygon{tri}), {}, seam, "rear", 0.02, 0.05, out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].points, tri);

    const Contour tri_low{{-1, 0}, {1, 0}, {0, 5}, {-1, 0}};
    out.clear();
    make_wall_toolpaths(walls_of(Polygon{tri_low}), {}, seam, "rear", 0.02, 0.05, out);
    EXPECT_EQ(out[0].points, (std::vector<Point>{{0, 5}, {-1, 0}, {1, 0}, {0, 5}}));
}

TEST(slicer, seams_stay_put_from_layer_to_layer) {
    // The same circle on every layer, its points numbered from a different
    // start each time: under the nearest rule the first layer keeps its own
    // start and every later one starts where the one below did.
    SeamState seam;
    Point first{};
    for (int layer = 0; layer < 5; ++layer) {
        SCOPED_TRACE(layer);
        const Contour loop = circle(64, 10, 0, 0, 7 * layer + 3);
        const std::vector<Toolpath> out = loops_of(walls_of(Polygon{loop}), "nearest", seam);
        ASSERT_EQ(out.size(), 1u);
        if (layer == 0) {
            EXPECT_EQ(out[0].points[0], loop[0]);
            first = out[0].points[0];
        } else {
            EXPECT_NEAR(out[0].points[0].x, first.x, 1e-9);
            EXPECT_NEAR(out[0].points[0].y, first.y, 1e-9);
        }
    }
    // An inner group and a hole follow the memory but leave it alone.
    LayerWalls inner = walls_of(Polygon{circle(64, 5, 0, 0, 40), reversed(circle(64, 2, 0, 0, 40))}, Role::Inner);
    const SeamState before = seam;
    const std::vector<Toolpath> out = loops_of(inner, "nearest", seam);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(seam.last, before.last);
    EXPECT_NEAR(std::atan2(out[0].points[0].y, out[0].points[0].x), std::atan2(first.y, first.x), 1e-9);
    EXPECT_NEAR(std::atan2(out[1].points[0].y, out[1].points[0].x), std::atan2(first.y, first.x), 1e-9);
}

TEST(slicer, painted_seam_marks) {
    const Contour house{{0, 0}, {10, 0}, {10, 10}, {5, 30}, {0, 10}};
    SeamState seam;
    // The first vertex in loop order that lies inside the marks wins over the
    // rule.
    const Region marks{Polygon{rect(9, -1, 11, 11)}};
    std::vector<Toolpath> out = loops_of(walls_of(Polygon{house}), "sharp", seam, marks);
    EXPECT_EQ(out.at(0).points[0], (Point{10, 0}));
    // Marks that no vertex falls into leave the rule in force.
    const Region elsewhere{Polygon{rect(30, 30, 31, 31)}};
    out = loops_of(walls_of(Polygon{house}), "sharp", seam, elsewhere);
    EXPECT_EQ(out.at(0).points[0], (Point{5, 30}));
}

TEST(slicer, smoothing) {
    const Contour pentagon{{0, 0}, {10, 0}, {10, 10}, {5, 14}, {0, 10}};
    // Three points are returned as they are.
    const Contour three{{0, 0}, {1, 0}, {0, 1}};
    EXPECT_EQ(smooth_contour(three, true, 1), three);
    // A closing point on a longer loop is dropped, smoothed or not.
    Contour closed = pentagon;
    closed.push_back({0, 1e-10});
    EXPECT_EQ(smooth_contour(closed, false, 1), pentagon);
    EXPECT_EQ(smooth_contour(closed, true, 0).size(), 5u);
    // Each point moves at most the largest move towards its weighted mean,
    // and never strays more than 0.005 mm from the lines of its two edges: a
    // corner stays where it is to within 0.005 mm.
    auto off_line = [](Point a, Point b, Point t) {
        return std::fabs((t.x - a.x) * (b.y - a.y) - (t.y - a.y) * (b.x - a.x)) / std::hypot(b.x - a.x, b.y - a.y);
    };
    for (double limit : {0.05, 1e9}) {
        SCOPED_TRACE(limit);
        const Contour s = smooth_contour(pentagon, true, limit);
        ASSERT_EQ(s.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            const Point& prev = pentagon[(i + 4) % 5];
            const Point& p = pentagon[i];
            const Point& next = pentagon[(i + 1) % 5];
            EXPECT_LE(std::hypot(s[i].x - p.x, s[i].y - p.y), limit + 1e-12);
            const double off = std::max(off_line(prev, p, s[i]), off_line(p, next, s[i]));
            EXPECT_NEAR(off, 0.005, 1e-9);
            // Still on the way towards the weighted mean.
            const Point t{0.175 * prev.x + 0.65 * p.x + 0.175 * next.x, 0.175 * prev.y + 0.65 * p.y + 0.175 * next.y};
            EXPECT_NEAR((s[i].x - p.x) * (t.y - p.y) - (s[i].y - p.y) * (t.x - p.x), 0, 1e-9);
        }
    }
    // A fine polygonal circle moves by less than that and is smoothed as
    // before: each point all the way to its weighted mean.
    const Contour round = circle(360, 10);
    const Contour r = smooth_contour(round, true, 0.05);
    for (std::size_t i = 0; i < round.size(); ++i) {
        const Point& prev = round[(i + round.size() - 1) % round.size()];
        const Point& next = round[(i + 1) % round.size()];
        EXPECT_NEAR(r[i].x, 0.175 * prev.x + 0.65 * round[i].x + 0.175 * next.x, 1e-12);
    }
    // A point on a straight run stays put; a limit of 0 holds every point.
    const Contour edge{{0, 0}, {5, 0}, {10, 0}, {10, 10}, {0, 10}};
    EXPECT_NEAR(smooth_contour(edge, true, 0.05)[1].x, 5, 1e-12);
    EXPECT_EQ(smooth_contour(edge, true, 0.05)[1].y, 0);
    EXPECT_EQ(smooth_contour(pentagon, true, 0), pentagon);
    EXPECT_EQ(smooth_contour(pentagon, true, -1), pentagon);
}

TEST(slicer, fuzzy_skin) {
    auto square_loop = [](Role role, bool closed) {
        Toolpath t;
        t.points = rect(0, 0, 2, 2);
        t.role = role;
        t.closed = closed;
        t.width = 0.42;
        return t;
    };
    // Pinned output of a 2 mm square at z 0.2, amplitude 0.3, spacing 0.8:
    // 12 points from the fixed hash, then the first again.
    const std::vector<Point> expected{
        {0.084526761711405843, 0.16905352342281171}, {0.80000000000000004, 0.091689924454438673},
        {1.6000000000000001, 0.048027091131999967},  {2.1393377503936577, -0.069668875196828808},
        {2.1831652842558831, 0.80000000000000004},   {1.9292298971022965, 1.6000000000000001},
        {1.9738996170082987, 1.9477992340165975},    {1.2, 1.7555599639792532},
        {0.39999999999999991, 1.9606830187891493},   {0.26718125641781776, 1.8664093717910912},
        {0.26172515825659332, 1.2},                  {-0.058804578806933849, 0.39999999999999991},
    };
    std::vector<Toolpath> layer{square_loop(Role::Outer, true), square_loop(Role::Inner, true),
                                square_loop(Role::Outer, false)};
    apply_fuzzy_skin(layer, 0.2, 0.3, 0.8);
    ASSERT_EQ(layer[0].points.size(), 13u);
    for (std::size_t i = 0; i < 12; ++i) {
        SCOPED_TRACE(i);
        EXPECT_NEAR(layer[0].points[i].x, expected[i].x, 1e-12);
        EXPECT_NEAR(layer[0].points[i].y, expected[i].y, 1e-12);
    }
    EXPECT_EQ(layer[0].points.back(), layer[0].points.front());
    EXPECT_EQ(layer[0].width, 0.42);
    EXPECT_EQ(layer[1].points, rect(0, 0, 2, 2));  // not an outer wall
    EXPECT_EQ(layer[2].points, rect(0, 0, 2, 2));  // not closed

    // Two runs, and two layers with equal tops, give identical points; another
    // top gives other jitter.
    std::vector<Toolpath> again{square_loop(Role::Outer, true)};
    apply_fuzzy_skin(again, 0.2, 0.3, 0.8);
    EXPECT_EQ(again[0].points, layer[0].points);
    std::vector<Toolpath> higher{square_loop(Role::Outer, true)};
    apply_fuzzy_skin(higher, 0.4, 0.3, 0.8);
    EXPECT_NE(higher[0].points, layer[0].points);

    // A spacing of 0 counts as 0.1: 20 points per 2 mm edge.
    std::vector<Toolpath> fine{square_loop(Role::Outer, true)};
    apply_fuzzy_skin(fine, 0.2, 0.3, 0);
    EXPECT_EQ(fine[0].points.size(), 81u);

    // Off at 0 or below; a loop closed by a repeated point that leaves fewer
    // than 4 points after resampling stays as it is.
    for (double amp : {0.0, -1.0, std::nan("")}) {
        std::vector<Toolpath> off{square_loop(Role::Outer, true)};
        apply_fuzzy_skin(off, 0.2, amp, 0.8);
        EXPECT_EQ(off[0].points, rect(0, 0, 2, 2));
    }
    Toolpath tiny;
    tiny.points = {{0, 0}, {0.5, 0}, {0, 0.5}, {0, 0}};
    tiny.role = Role::Outer;
    tiny.closed = true;
    std::vector<Toolpath> small{tiny};
    apply_fuzzy_skin(small, 0.2, 0.3, 0.8);
    EXPECT_EQ(small[0].points, tiny.points);
}

TEST(slicer, brim_loops) {
    const std::array<double, 2> bed{256, 256};
    const Region square{Polygon{rect(0, 0, 10, 10)}};
    // 5 mm at 0.5: ten loops, innermost first, centre lines 0.25 .. 4.75 mm out.
    std::vector<Toolpath> out{Toolpath{}};
    make_brim_loops(square, 5, 0.5, bed, out);
    ASSERT_EQ(out.size(), 11u);
    for (std::size_t p = 1; p <= 10; ++p) {
        SCOPED_TRACE(p);
        const Toolpath& t = out[p];
        EXPECT_EQ(t.role, Role::Brim);
        EXPECT_EQ(t.width, 0.5);
        EXPECT_EQ(t.width_factor, 1.0);
        EXPECT_EQ(t.speed_factor, 1.0);
        EXPECT_TRUE(t.closed);
        EXPECT_FALSE(t.z.has_value());
        EXPECT_FALSE(t.widths.has_value());
        EXPECT_EQ(t.tool, 0);
        EXPECT_NE(t.points.front(), t.points.back());
        expect_square_inset(bounds_of(t.points), -(static_cast<double>(p) - 0.5) * 0.5);
    }

    struct Case {
        const char* name;
        Region outline;
        double brim;
        double width;
        std::size_t loops;
    };
    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    const Case cases[] = {
        {"0.1 mm gives one pass", square, 0.1, 0.5, 1},
        {"no brim at 0", square, 0, 0.5, 0},
        {"no brim below 0", square, -1, 0.5, 0},
        {"no brim at NaN", square, nan, 0.5, 0},
        {"empty first layer", Region{}, 5, 0.5, 0},
        // A hole's loops shrink with each pass: 2 + 2.
        {"hole loops", Region{Polygon{rect(0, 0, 20, 20), reversed(rect(8, 8, 12, 12))}}, 1, 0.5, 4},
        // A 1 mm hole is gone after the first pass: 2 + 1 + 1 + 1.
        {"hole closes", Region{Polygon{rect(0, 0, 20, 20), reversed(rect(9.5, 9.5, 10.5, 10.5))}}, 2, 0.5, 5},
        // Two squares 1 mm apart merge from the second pass: 2 + 1 + 1 + 1.
        {"neighbours merge", Region{Polygon{rect(0, 0, 10, 10)}, Polygon{rect(11, 0, 21, 10)}}, 2, 0.5, 5},
        // A width that is no usable length would repeat the same loops.
        {"width 0", square, 5, 0, 0},
        {"negative width", square, 5, -0.5, 0},
        {"NaN width", square, 5, nan, 0},
        {"infinite width", square, 5, inf, 0},
        {"width too small to move an offset", square, 5, 1e-10, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Toolpath> loops;
        make_brim_loops(c.outline, c.brim, c.width, bed, loops);
        EXPECT_EQ(loops.size(), c.loops);
    }
}

TEST(slicer, brim_stops_at_the_bed_diagonal) {
    // A brim wider than the bed ends with the last pass whose centre line
    // lies within the bed's diagonal (here 20 mm): 39.5 x 0.5 = 19.75.
    const Region square{Polygon{rect(0, 0, 10, 10)}};
    for (double brim : {1e300, std::numeric_limits<double>::infinity()}) {
        std::vector<Toolpath> loops;
        make_brim_loops(square, brim, 0.5, {20, 0}, loops);
        ASSERT_EQ(loops.size(), 40u);
        expect_square_inset(bounds_of(loops.back().points), -19.75);
    }
}

namespace {

// A wall `thick` mm thick, 20 mm long and 3 mm tall, turned `deg` degrees
// about the origin.
Mesh wall_mesh(double thick, double deg) {
    const double c = std::cos(deg * std::numbers::pi / 180), s = std::sin(deg * std::numbers::pi / 180);
    Contour q;
    for (const Point& p : rect(0, 0, 20, thick)) q.push_back({p.x * c - p.y * s, p.x * s + p.y * c});
    Mesh m;
    test_shapes::add_prism(m, q, 0, 3);
    return m;
}

}  // namespace

TEST(slicer, thin_and_narrow_walls_print_solid_with_their_own_plastic) {
    // Rebuilt from the written G-code, a layer halfway up each wall must carry
    // about the plastic its area needs (no bead laid twice over the same
    // strip) and leave no gap wider than 0.15 mm, whether the wall runs along
    // an axis or aslant: below two beads one centred bead of the wall's
    // width, above it a loop and one bead down the middle.
    struct Case {
        double thick;
        double deg;
    };
    std::vector<Case> cases;
    for (double thick : {0.3, 0.45, 0.6, 0.9, 1.2, 1.3})
        for (double deg : {0.0, 30.0}) cases.push_back({thick, deg});
    Config cfg = make_default_config();
    cfg.print.slope = false;
    for (const Case& k : cases) {
        SCOPED_TRACE(std::to_string(k.thick) + " mm at " + std::to_string(k.deg) + " deg");
        Result<SliceOutput> r = slice_object(cfg, wall_mesh(k.thick, k.deg), "wall");
        ASSERT_TRUE(r.ok()) << r.error();
        const auto beads = print_coverage::read_beads(r->gcode, cfg.filament, r->layer_tops);
        const std::size_t mid = r->layer_tops.size() / 2;
        ASSERT_LT(mid, r->outlines.size());
        const print_coverage::Coverage cov = print_coverage::measure(beads[mid], r->outlines[mid]);
        EXPECT_GE(cov.plastic, 0.9);
        EXPECT_LE(cov.plastic, 1.15);
        EXPECT_LE(cov.widest_void, 0.15);
        // Bead ends reach a little past half their width to close the
        // strip's corners; nothing stands farther out.
        EXPECT_LE(cov.outside, 0.1);
    }
}

TEST(slicer, a_cube_prints_its_own_size) {
    // Smoothing may not pull the corners of a straight-sided part in: the
    // beads of a 20 mm cube's middle layer span 20.00 +- 0.02 mm both ways.
    Config cfg = make_default_config();
    Result<SliceOutput> r = slice_object(cfg, test_shapes::box(0, 0, 0, 20, 20, 20), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    const auto beads = print_coverage::read_beads(r->gcode, cfg.filament, r->layer_tops);
    const std::vector<print_coverage::Bead>& mid = beads[beads.size() / 2];
    ASSERT_FALSE(mid.empty());
    double x0 = 1e9, x1 = -1e9, y0 = 1e9, y1 = -1e9;
    for (const print_coverage::Bead& b : mid) {
        x0 = std::min({x0, b.a.x - b.width / 2, b.b.x - b.width / 2});
        x1 = std::max({x1, b.a.x + b.width / 2, b.b.x + b.width / 2});
        y0 = std::min({y0, b.a.y - b.width / 2, b.b.y - b.width / 2});
        y1 = std::max({y1, b.a.y + b.width / 2, b.b.y + b.width / 2});
    }
    EXPECT_NEAR(x1 - x0, 20, 0.02);
    EXPECT_NEAR(y1 - y0, 20, 0.02);
    // On its first layer the skin lines meet the skin loops along the edges
    // that run with them (a 0.21 mm stripe stayed open along one); what is
    // left are the small corners at the lines' turns.
    const print_coverage::Coverage first = print_coverage::measure(beads[0], r->outlines[0]);
    EXPECT_LE(first.widest_void, 0.18);
}
