#include "skins.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gcode.hpp"
#include "pipeline.hpp"
#include "print_coverage.hpp"
#include "test_shapes.hpp"

namespace {

using test_shapes::rect;
using test_shapes::square;

Polygon box(double x0, double y0, double x1, double y1) { return {rect(x0, y0, x1, y1)}; }

// A rectangle with a rectangular hole (clockwise).
Region with_hole(double x0, double y0, double x1, double y1, double hx0, double hy0, double hx1,
                 double hy1) {
    return {{rect(x0, y0, x1, y1), {{hx0, hy0}, {hx0, hy1}, {hx1, hy1}, {hx1, hy0}}}};
}

Region minus(const Region& a, const Region& b) { return overlay_regions(a, b, BooleanRule::Difference); }

// Wall records whose outlines are their inner areas: walls of no width.
std::vector<LayerWalls> walls_of(const std::vector<Region>& inner) {
    std::vector<LayerWalls> walls(inner.size());
    for (std::size_t i = 0; i < inner.size(); ++i) walls[i].outline = walls[i].inner = inner[i];
    return walls;
}

// Direction of a path's first segment in degrees, 0..180.
double direction_deg(const Polyline& p) {
    double a = std::atan2(p[1].y - p[0].y, p[1].x - p[0].x) * 180 / std::numbers::pi;
    if (a < -1e-6) a += 180;
    if (a >= 180 - 1e-6) a -= 180;
    return a;
}

// Whether every point lies within the box, give or take `slack`.
bool inside_box(const std::vector<Point>& pts, double x0, double y0, double x1, double y1,
                double slack) {
    for (const Point& p : pts)
        if (p.x < x0 - slack || p.x > x1 + slack || p.y < y0 - slack || p.y > y1 + slack) return false;
    return true;
}

// Distance of a point to the nearest side of the box x0..x1, y0..y1 from
// inside it.
double inset_of(Point p, double x0, double y0, double x1, double y1) {
    return std::min({p.x - x0, p.y - y0, x1 - p.x, y1 - p.y});
}

Config unlinked_config() {
    Config c;
    c.print.turnaround_smooth = false;
    return c;
}

}  // namespace

// ---- Region helpers ----

// A ring between two circles about (cx, cy), drawn with `n` points, its
// radii wobbling by `wobble` mm around the point.
Region ring(double cx, double cy, double r_out, double r_in, int n, double wobble, double phase) {
    Contour outer, inner;
    for (int k = 0; k < n; ++k) {
        const double a = 2 * std::numbers::pi * k / n;
        const double f = wobble * std::sin(5 * a + phase);
        outer.push_back({cx + (r_out + f) * std::cos(a), cy + (r_out + f) * std::sin(a)});
        inner.push_back({cx + (r_in + f) * std::cos(-a), cy + (r_in + f) * std::sin(-a)});
    }
    return {{outer, inner}};
}

TEST(skins, holds_no_disc_cases) {
    const Region sq = square(0, 0, 10, 10);
    const Region big = square(-1, -1, 11, 11);
    const Region inset = square(0.1, 0.1, 9.9, 9.9);
    const Region shifted = square(1, 1, 11, 11);
    const Region left = square(-1, -1, 6, 11), right = square(4, -1, 11, 11);
    const Region nan_point{{{{0, 0}, {1, std::nan("")}, {0, 1}}}};
    // A strip outside the first cut, which the second cut's edge zigzags
    // across at a shallow slant: every band meets one of its edges, yet
    // being outside the first cut the strip holds the disc all the same.
    const Region strip = square(0, 0, 0.8, 5);
    const Region beside = square(5, 0, 6, 5);
    Contour zig{{-1, 0}};
    for (int k = 1; k <= 50; ++k) zig.push_back({k % 2 == 1 ? 2.0 : -1.0, 0.1 * k});
    for (const Point p : {Point{3, 5.1}, Point{3, -1}, Point{-2, -1}}) zig.push_back(p);
    const Region zigzag{{zig}};
    struct Case {
        std::string name;
        Region region;
        std::vector<const Region*> cuts;
        double radius;
        bool thin;
    };
    const std::vector<Case> cases{
        {"nothing", {}, {}, 0.2, true},
        {"a wide square", sq, {}, 0.2, false},
        {"a level strip", square(0, 0, 10, 0.1), {}, 0.2, true},
        {"an upright strip", square(0, 0, 0.1, 10), {}, 0.2, true},
        {"a slanted strip", {{{{0, 0}, {10, 10}, {10, 10.15}, {0, 0.15}}}}, {}, 0.2, true},
        {"a thin ring", ring(5, 5, 10, 9.9, 200, 0, 0), {}, 0.2, true},
        {"a ring twice as wide as the disc", ring(5, 5, 10, 9.4, 200, 0, 0), {}, 0.2, false},
        {"inside a cut with room to spare", sq, {&big}, 0.2, true},
        {"a rim left by the cut", sq, {&inset}, 0.2, true},
        {"a corner the cut leaves out", sq, {&shifted}, 0.2, false},
        {"outside one of two cuts: both sides", sq, {&left, &right}, 0.2, false},
        {"outside one of two cuts: the rim", sq, {&big, &inset}, 0.2, true},
        {"outside one cut, across the other's edges", strip, {&beside, &zigzag}, 0.2, false},
        {"a cut missing", sq, {nullptr}, 0.2, false},
        {"no radius", square(0, 0, 10, 0.1), {}, 0.0, false},
        {"a point not a number", nan_point, {}, 0.2, false},
    };
    for (const Case& c : cases) EXPECT_EQ(holds_no_disc(c.region, c.cuts, c.radius), c.thin) << c.name;
}

// The skins rely on it: an area the test finds too thin for a disc of
// kMitreCut x d (the mitre's reach at a needle's tip) shrinks by d to
// nothing.
TEST(skins, holds_no_disc_means_the_shrink_leaves_nothing) {
    std::mt19937 rng(54);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    int thin = 0, fat = 0;
    for (int k = 0; k < 300; ++k) {
        const double d = 0.1 + 0.4 * u(rng);
        const double r = 3 + 20 * u(rng);
        const double width = 1.4 * d * u(rng);
        const Region here = ring(50 * u(rng), 50 * u(rng), r, r - width, 8 + static_cast<int>(300 * u(rng)),
                                 0.5 * u(rng), 6 * u(rng));
        // Every other case, a cut over part of the ring, a little wider.
        const Region grown = offset_region(here, 0.3 * u(rng));
        const Region a = overlay_regions(grown, square(-100, -100, 200, 25 + 40 * u(rng)), BooleanRule::Intersection);
        const bool with_cut = k % 2 == 1;
        const std::vector<const Region*> cuts = with_cut ? std::vector<const Region*>{&a} : std::vector<const Region*>{};
        const Region raw = with_cut ? overlay_regions(here, overlay_regions(here, a, BooleanRule::Intersection),
                                                      BooleanRule::Difference)
                                    : here;
        if (holds_no_disc(here, cuts, kMitreCut * d - 1e-4)) {
            ++thin;
            EXPECT_TRUE(offset_region(raw, -d).empty()) << "case " << k;
        } else {
            ++fat;
        }
    }
    // Both answers come up often enough to mean something.
    EXPECT_GT(thin, 50);
    EXPECT_GT(fat, 20);
}

TEST(skins, overlap_opened_region_keeps_big_pieces_in_order) {
    const double w = 0.51;  // pieces must be above 2.3409 mm²
    // B: three pieces; A clips the third. Opening rounds nothing off a piece
    // of 2 x 2 but its corners, so it stays above the limit.
    const Region b{box(0, 0, 2, 2), box(5, 0, 6.5, 1.5), box(10, 0, 14, 4)};
    const Region a = square(-1, -1, 11, 5);
    const Region out = overlap_opened_region(w, a, b);
    ASSERT_EQ(out.size(), 2u);
    for (const Polygon& poly : out) {
        EXPECT_NEAR(region_area(poly), 4, 0.1);
        EXPECT_TRUE(inside_box(poly[0], 0, 0, 2, 2, 1e-6) || inside_box(poly[0], 10, 0, 11, 4, 1e-6));
    }
    EXPECT_TRUE(overlap_opened_region(w, a, {}).empty());
    EXPECT_TRUE(overlap_opened_region(w, {}, b).empty());
}

// ---- Skin detection ----

TEST(skins, find_skins_cases) {
    const double w = 0.51;
    const Region sq = square(0, 0, 10, 10);
    const Region wide = square(0, 0, 20, 10);
    // Corners of the wide layer cut away by the layer above.
    const Region cut_15 = minus(wide, square(18.5, 8.5, 20, 10));
    const Region cut_20 = minus(wide, square(18, 8, 20, 10));
    // A main polygon with an enclosed (overlapping) island near the top edge.
    const Region enclosing{box(0, 0, 10, 5), box(6, 4, 7, 4.8)};
    struct Case {
        const char* name;
        std::vector<Region> inner;
        std::size_t layer;
        std::uint64_t top_layers, bottom_layers;
        double top_area, bottom_area;  // -1: must be empty
    };
    const Case cases[] = {
        {"last layer is all top", {sq, sq, sq}, 2, 2, 1, 100, -1},
        {"top_layers 2 looks two up", {sq, sq, sq}, 1, 2, 1, 100, -1},
        {"covered by both above", {sq, sq, sq, sq}, 1, 2, 1, -1, -1},
        {"covered by the next only", {sq, sq, sq, square(0, 0, 5, 10)}, 1, 2, 1, 50, -1},
        {"no top layers", {sq, sq, sq}, 2, 0, 1, -1, -1},
        {"above an empty layer", {sq, {}, sq, sq}, 2, 1, 1, -1, 100},
        {"bottom_layers 2 looks two down", {sq, {}, sq, sq, sq}, 3, 1, 2, -1, 100},
        {"carried by both below", {sq, sq, sq, sq}, 2, 1, 2, -1, -1},
        {"standing on half", {sq, square(0, 0, 5, 10), sq}, 2, 1, 1, 100, 50},
        {"carried with room to spare", {sq, square(-1, -1, 11, 11), sq, sq}, 2, 1, 1, -1, -1},
        // The hole below lies wholly inside the layer: no edges meet.
        {"over a hole inside the layer below", {sq, with_hole(-1, -1, 11, 11, 3, 3, 7, 7), sq, sq}, 2, 1, 1,
         -1, 16},
        {"empty layer", {sq, {}, sq}, 1, 2, 1, -1, -1},
        {"past the plate", {sq, sq}, 5, 1, 1, -1, -1},
        {"1 mm strip survives", {wide, wide, square(0, 0, 19, 10)}, 1, 1, 1, 10, -1},
        {"0.7 mm strip is opened away", {wide, wide, square(0, 0, 19.3, 10)}, 1, 1, 1, -1, -1},
        {"1.5 x 1.5 piece is too small", {wide, wide, cut_15}, 1, 1, 1, -1, -1},
        {"2 x 2 piece is kept", {wide, wide, cut_20}, 1, 1, 1, 4, -1},
        // The island above is enclosed: the top skin keeps a bead away from
        // it (2.02 x 0.31 mm of the strip 5..10 goes); the bottom skin does not.
        {"margin from the next layer", {sq, sq, enclosing}, 1, 1, 1, 50 - 2.02 * 0.31, -1},
        {"margin on top only", {{}, {box(0, 0, 10, 10), box(4, 4, 6, 6)}}, 1, 1, 1,
         100 - 3.02 * 3.02, 100},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const LayerSkins s = find_skins(k.layer, walls_of(k.inner), k.top_layers, k.bottom_layers, w);
        if (k.top_area < 0)
            EXPECT_TRUE(s.top.empty()) << region_area(s.top);
        else
            EXPECT_NEAR(region_area(s.top), k.top_area, 0.15);
        if (k.bottom_area < 0)
            EXPECT_TRUE(s.bottom.empty()) << region_area(s.bottom);
        else
            EXPECT_NEAR(region_area(s.bottom), k.bottom_area, 0.15);
        EXPECT_NEAR(region_area(s.area), std::max({0.0, k.top_area, k.bottom_area}), 0.15);
    }
}

TEST(skins, first_layer_is_bottom_skin_as_it_is) {
    // Too thin to survive any opening, and still all of it is bottom skin.
    const Region strip = square(0, 0, 0.3, 10);
    const std::vector<LayerWalls> walls = walls_of({strip, {}, {}});
    LayerSkins s = find_skins(0, walls, 2, 1, 0.51);
    EXPECT_TRUE(s.top.empty());
    EXPECT_EQ(s.bottom, strip);
    EXPECT_EQ(s.area, strip);
    EXPECT_TRUE(sparse_area(strip, s).empty());

    s = find_skins(0, walls, 2, 0, 0.51);
    EXPECT_TRUE(s.top.empty());
    EXPECT_TRUE(s.bottom.empty());
    EXPECT_TRUE(s.area.empty());
    EXPECT_EQ(sparse_area(strip, s), strip);
}

TEST(skins, an_island_over_a_hole_keeps_its_bottom_on_any_scale) {
    // The layers below are a square with a slanted square hole; the layer
    // is a small square inside the hole, so all of it is bottom skin. At
    // coordinates of 1e155 mm the cover test's squares overflow.
    for (const double s : {1.0, 1e100, 1e155}) {
        SCOPED_TRACE(s);
        const Region ring{Polygon{{{-10 * s, -10 * s}, {10 * s, -10 * s}, {10 * s, 10 * s}, {-10 * s, 10 * s}},
                                  {{0, -5 * s}, {-5 * s, 0}, {0, 5 * s}, {5 * s, 0}}}};
        const std::vector<Region> inner{ring, ring, ring, square(-s, -s, s, s)};
        EXPECT_FALSE(find_skins(3, walls_of(inner), 0, 2, 0.45).bottom.empty());
    }
}

TEST(skins, narrow_tops_where_the_outline_above_leaves_them_open) {
    // A 0.5 mm slot in the layer above, too narrow for skin lines: it is a
    // narrow top only where the outline above is open too, also when the
    // opening lies wholly inside the layer (a hole, no edge meeting it), and
    // nowhere when walls above fill the slot.
    const double w = 0.51;
    const Region inner = square(1, 1, 11, 11);
    const Region slot = square(5.75, 3, 6.25, 9);
    const Region outline = square(0, 0, 12, 12);
    const Region slot_to_edge = square(5.75, 0, 6.25, 9);
    struct Case {
        const char* name;
        Region outline_above;
        Region inner_above;  // inside the outline above, as walls leave it
        double narrow_area;
    };
    const Case cases[] = {
        {"slot open above, a hole in the outline", minus(outline, slot), minus(inner, slot), 0.5 * 6},
        {"slot open above, reaching the edge", minus(outline, slot_to_edge), minus(inner, slot_to_edge), 0.5 * 8},
        {"slot filled by walls above", outline, minus(inner, slot), 0},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<LayerWalls> walls(3);
        walls[0].outline = walls[1].outline = outline;
        walls[0].inner = walls[1].inner = inner;
        walls[2].outline = k.outline_above;
        walls[2].inner = k.inner_above;
        const LayerSkins s = find_skins(1, walls, 1, 1, w);
        EXPECT_TRUE(s.top.empty()) << region_area(s.top);
        EXPECT_NEAR(region_area(s.narrow), k.narrow_area, 0.05);
    }
}

TEST(skins, sparse_area_is_inner_less_skin) {
    const Region sq = square(0, 0, 10, 10);
    const std::vector<Region> inner{sq, sq, square(0, 0, 5, 10)};
    const LayerSkins s = find_skins(1, walls_of(inner), 1, 1, 0.51);
    const Region sparse = sparse_area(sq, s);
    EXPECT_NEAR(region_area(sparse), 50, 0.15);
    EXPECT_NEAR(region_area(sparse) + region_area(s.area), 100, 1e-6);
}

// ---- Skin loops ----

TEST(skins, loops_step_inward_and_repeat_their_first_point) {
    const SkinLoops r = make_skin_loops(square(0, 0, 10, 10), 0.5, 2);
    ASSERT_EQ(r.loops.size(), 2u);
    const double insets[] = {0.25, 0.75};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        ASSERT_GE(r.loops[i].size(), 4u);
        EXPECT_EQ(r.loops[i].front(), r.loops[i].back());
        // Smoothing moves a point by at most tol = 0.015.
        for (const Point& p : r.loops[i]) EXPECT_NEAR(inset_of(p, 0, 0, 10, 10), insets[i], 0.0151);
    }
    EXPECT_NEAR(region_area(r.left), 64, 1e-6);
    EXPECT_TRUE(inside_box(r.left[0][0], 1, 1, 9, 9, 1e-9));
}

TEST(skins, loops_around_holes_follow_each_pass) {
    // Pass by pass: the island's loop, then the loop around the hole.
    const SkinLoops r = make_skin_loops(with_hole(0, 0, 20, 20, 8, 8, 12, 12), 0.5, 2);
    ASSERT_EQ(r.loops.size(), 4u);
    const double outer_insets[] = {0.25, 0.75};
    for (std::size_t pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass);
        const Polyline& outer = r.loops[2 * pass];
        const Polyline& hole = r.loops[2 * pass + 1];
        EXPECT_EQ(hole.front(), hole.back());
        for (const Point& p : outer) EXPECT_NEAR(inset_of(p, 0, 0, 20, 20), outer_insets[pass], 0.0151);
        // Half a bead out from the hole on the first pass, one and a half on
        // the second (the hole has grown by a bead); corners cut by the mitre.
        const double d = pass == 0 ? 0.25 : 0.75;
        for (const Point& p : hole) {
            EXPECT_TRUE(inside_box({p}, 8 - d, 8 - d, 12 + d, 12 + d, 0.0151));
            EXPECT_FALSE(inside_box({p}, 8, 8, 12, 12, 0));
        }
    }
    // The hole is still a hole of the region left.
    ASSERT_EQ(r.left.size(), 1u);
    EXPECT_EQ(r.left[0].size(), 2u);
}

TEST(skins, loops_of_narrow_areas) {
    struct Case {
        const char* name;
        double width_of_strip;
        double w;
        std::size_t passes;
        std::size_t loops;
        bool left;
    };
    const Case cases[] = {
        {"narrower than w", 0.4, 0.5, 2, 0, false},
        {"runs out before the last pass", 0.8, 0.5, 2, 1, false},
        {"room for one pass only", 0.8, 0.5, 1, 1, false},
        {"room for two and lines", 3, 0.5, 2, 2, true},
        {"no width", 3, 0, 2, 0, true},
        {"negative width", 3, -0.5, 2, 0, true},
        {"width not a number", 3, std::nan(""), 2, 0, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Region area = square(0, 0, 20, k.width_of_strip);
        const SkinLoops r = make_skin_loops(area, k.w, k.passes);
        EXPECT_EQ(r.loops.size(), k.loops);
        EXPECT_EQ(!r.left.empty(), k.left);
        if (!(k.w > 0)) {
            EXPECT_EQ(r.left, area);
        }
    }
}

// ---- Skin lines ----

TEST(skins, lines_split_bottom_then_top_at_the_solid_angle) {
    const Config cfg = unlinked_config();
    const double w = 0.5;
    const Region left = square(0, 0, 10, 10);
    for (double angle : {0.0, 90.0}) {
        SCOPED_TRACE(angle);
        std::vector<Toolpath> out;
        double makeup = 0;
        const std::uint64_t n =
            fill_skin_lines(out, cfg, left, square(-5, -5, 5, 15), w, angle, 0.2, makeup);
        EXPECT_EQ(n, 0u);
        ASSERT_FALSE(out.empty());
        std::size_t bottoms = 0;
        for (const Toolpath& t : out) {
            ASSERT_EQ(t.points.size(), 2u);
            EXPECT_NEAR(direction_deg(t.points), angle, 1e-9);
            EXPECT_EQ(t.width, w);
            EXPECT_FALSE(t.closed);
            ASSERT_TRUE(t.role == Role::Bottom || t.role == Role::Top);
            if (t.role == Role::Bottom) {
                // Every Bottom line comes before the first Top line.
                EXPECT_EQ(bottoms, static_cast<std::size_t>(&t - out.data()));
                ++bottoms;
                EXPECT_TRUE(inside_box(t.points, 0, 0, 5, 10, 1e-9));
            } else {
                EXPECT_TRUE(inside_box(t.points, 5, 0, 10, 10, 1e-9));
            }
        }
        EXPECT_GT(bottoms, 0u);
        EXPECT_LT(bottoms, out.size());
        // Evenly apart across the fill direction, at most 0.92 w, the
        // outermost half a bead in from the edges, so no stripe stays open
        // along an edge that runs with the lines.
        std::vector<double> offsets;
        for (const Toolpath& t : out)
            if (t.role == Role::Top) offsets.push_back(angle == 0 ? t.points[0].y : t.points[0].x);
        std::sort(offsets.begin(), offsets.end());
        ASSERT_GE(offsets.size(), 2u);
        const double gap = offsets[1] - offsets[0];
        EXPECT_LE(gap, 0.46 + 1e-9);
        EXPECT_GT(gap, 0.42);
        for (std::size_t i = 1; i < offsets.size(); ++i) EXPECT_NEAR(offsets[i] - offsets[i - 1], gap, 1e-9);
        if (angle == 0) {
            EXPECT_NEAR(offsets.front(), w / 2, 1e-9);
            EXPECT_NEAR(offsets.back(), 10 - w / 2, 1e-9);
        }
    }
}

TEST(skins, monotonic_orders_the_lines_before_linking) {
    // Unlinked, so the order the lines were handed on shows: ordered lines
    // alternate in direction, the generator's all point one way.
    Config cfg = unlinked_config();
    const Region left = square(0, 0, 10, 10);
    for (bool monotonic : {true, false}) {
        SCOPED_TRACE(monotonic);
        cfg.print.monotonic = monotonic;
        std::vector<Toolpath> out;
        double makeup = 0;
        fill_skin_lines(out, cfg, left, {}, 0.5, 0, 0.2, makeup);
        ASSERT_GE(out.size(), 3u);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].role, Role::Top);
            const bool forward = out[i].points[1].x > out[i].points[0].x;
            EXPECT_EQ(forward, !monotonic || i % 2 == 0) << i;
            if (i > 0) {
                EXPECT_GT(out[i].points[0].y, out[i - 1].points[0].y);
            }
        }
    }
}

TEST(skins, linked_lines_stay_in_the_link_region_and_count_short_runs) {
    Config cfg;
    const Region left = square(0, 0, 10, 10);
    std::vector<Toolpath> out;
    double makeup = 0;
    EXPECT_EQ(fill_skin_lines(out, cfg, left, {}, 0.5, 0, 0.2, makeup), 0u);
    ASSERT_FALSE(out.empty());
    for (const Toolpath& t : out) {
        EXPECT_EQ(t.role, Role::Top);
        EXPECT_TRUE(inside_box(t.points, 0, 0, 10, 10, 0.05 + 1e-9));
    }
    EXPECT_EQ(makeup, 0.0);

    // Every run short and a tight widening cap: each run gets make-up loops.
    cfg.print.short_fill_len = 1000;
    cfg.print.short_fill_flow_max = 1.0;
    cfg.print.arc_tolerance = 100;
    out.clear();
    const std::uint64_t n = fill_skin_lines(out, cfg, square(0, 0, 3, 3), {}, 0.5, 0, 0.2, makeup);
    EXPECT_GT(n, 0u);
    EXPECT_GT(makeup, 0.0);

    out.clear();
    EXPECT_EQ(fill_skin_lines(out, cfg, {}, left, 0.5, 0, 0.2, makeup), 0u);
    EXPECT_TRUE(out.empty());
}

// ---- One layer's skin toolpaths ----

TEST(skins, layer_toolpaths) {
    Config cfg;
    const Region sq = square(0, 0, 20, 20);
    const std::vector<Region> inner{sq, sq, sq};
    struct Case {
        std::size_t layer;
        double width;
        std::size_t loops;
        Role lines;
    };
    const Case cases[] = {{0, 0.5, 3, Role::Bottom}, {2, 0.51, 2, Role::Top}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.layer);
        FillCounters counters;
        const LayerSkins s = find_skins(k.layer, walls_of(inner), 2, 1, cfg.print.width_infill);
        const std::vector<Toolpath> out = make_skin_toolpaths(k.layer, s, cfg, 0, 0.2, counters);
        ASSERT_GT(out.size(), k.loops);
        for (std::size_t i = 0; i < out.size(); ++i) {
            const Toolpath& t = out[i];
            EXPECT_EQ(t.width, k.width);
            EXPECT_EQ(t.tool, 0);
            EXPECT_NE(t.role, Role::Solid);
            if (i < k.loops) {
                EXPECT_EQ(t.role, Role::Shape);
                EXPECT_TRUE(t.closed);
                EXPECT_EQ(t.points.front(), t.points.back());
                EXPECT_EQ(t.width_factor, 1.0);
                EXPECT_EQ(t.speed_factor, 1.0);
            } else {
                EXPECT_EQ(t.role, k.lines);
                EXPECT_FALSE(t.closed);
            }
        }
        EXPECT_EQ(counters.short_fill_runs, 0u);
    }
}

TEST(skins, no_skin_no_toolpaths) {
    Config cfg;
    FillCounters counters;
    const Region sq = square(0, 0, 10, 10);
    // The middle layer of three with one top and one bottom layer.
    LayerSkins s = find_skins(1, walls_of({sq, sq, sq}), 1, 1, 0.51);
    EXPECT_TRUE(s.area.empty());
    EXPECT_TRUE(make_skin_toolpaths(1, s, cfg, 0, 0.2, counters).empty());
    EXPECT_EQ(sparse_area(sq, s), sq);

    // A skin narrower than a bead: neither loops nor lines.
    s = LayerSkins{square(0, 0, 10, 0.45), {}, square(0, 0, 10, 0.45), {}};
    EXPECT_TRUE(make_skin_toolpaths(1, s, cfg, 0, 0.2, counters).empty());
}

TEST(skins, loops_keep_off_the_sparse_area_below) {
    // A slope's tread: the top skin runs 3 mm in from the edge, the layer
    // below is sparse from x = 2 on. No loop stretch lies over that sparse
    // area (0.6 of a bead in), and lines close the tread out to its edge.
    Config cfg;
    const double w = cfg.print.width_infill;
    const LayerSkins s{square(0, 0, 3, 20), {}, square(0, 0, 3, 20), {}};
    const Region below = square(2, -5, 30, 25);
    FillCounters counters;
    const std::vector<Toolpath> out = make_skin_toolpaths(4, s, cfg, 90, 0.2, counters, &below);
    double loops = 0, reach = 0;
    for (const Toolpath& t : out) {
        if (t.role == Role::Shape) {
            for (const Point& p : t.points) EXPECT_LE(p.x, 2 + 0.6 * w + 1e-6) << p.x << " " << p.y;
            loops += t.points.size();
        }
        if (t.role == Role::Top)
            for (const Point& p : t.points) reach = std::max(reach, p.x);
    }
    EXPECT_GT(loops, 0.0);  // along the edges that stand on the layer below
    EXPECT_GE(reach, 3 - w / 2 - 1e-6);

    // Nothing sparse below, or the first layer: closed loops as ever.
    const Region none;
    for (const auto& [layer, given] : {std::pair{std::size_t{4}, &none}, std::pair{std::size_t{0}, &below}}) {
        const std::vector<Toolpath> plain = make_skin_toolpaths(layer, s, cfg, 90, 0.2, counters, given);
        const std::vector<Toolpath> bare = make_skin_toolpaths(layer, s, cfg, 90, 0.2, counters);
        ASSERT_EQ(plain.size(), bare.size()) << layer;
        for (std::size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(plain[i].points, bare[i].points) << layer;
    }
}

// ---- Ironing ----

TEST(skins, ironing_crosses_the_top_skin) {
    Config cfg;
    cfg.print.ironing = true;
    // The top layer of a 20 mm cube with two walls.
    const Region top = square(0.9, 0.9, 19.1, 19.1);
    const std::vector<Toolpath> out = make_ironing_passes(99, top, nullptr, cfg.print, 0);
    ASSERT_GT(out.size(), 100u);
    for (const Toolpath& t : out) {
        EXPECT_EQ(t.role, Role::Top);
        EXPECT_FALSE(t.closed);
        EXPECT_EQ(t.width, 0.51);
        EXPECT_EQ(t.width_factor, 0.1);
        EXPECT_EQ(t.speed_factor, 30.0 / 400.0);
        EXPECT_NEAR(direction_deg(t.points), 90, 1e-9);
        EXPECT_TRUE(inside_box(t.points, 0.9, 0.9, 19.1, 19.1, 1e-9));
    }
    for (std::size_t i = 1; i < out.size(); ++i)
        EXPECT_NEAR(out[i - 1].points[0].x - out[i].points[0].x, 0.15, 1e-9);

    // Written out: 0.51 x 0.1 wide, at 30 of the top speed's 400 mm/s.
    GcodeWriter writer = make_gcode_writer(cfg);
    emit_toolpath(writer, out[0], 20, 0.2, false);
    EXPECT_NE(writer.text.find("; FEATURE: Top surface\n; LINE_WIDTH: 0.05100\n"), std::string::npos);
    EXPECT_NE(writer.text.find(" F1800\n"), std::string::npos) << writer.text;
}

TEST(skins, ironing_only_where_nothing_lies_above) {
    Config cfg;
    cfg.print.ironing = true;
    const Region top = square(0, 0, 10, 10);
    const Region half = square(0, 0, 5, 10);
    const std::vector<Toolpath> out = make_ironing_passes(3, top, &half, cfg.print, 90);
    ASSERT_FALSE(out.empty());
    for (const Toolpath& t : out) {
        EXPECT_NEAR(direction_deg(t.points), 0, 1e-9);
        EXPECT_TRUE(inside_box(t.points, 5, 0, 10, 10, 1e-9));
    }
    // Nothing off, on the first layer, without top skin, or when the layer
    // above covers it.
    EXPECT_TRUE(make_ironing_passes(0, top, nullptr, cfg.print, 0).empty());
    EXPECT_TRUE(make_ironing_passes(3, {}, nullptr, cfg.print, 0).empty());
    EXPECT_TRUE(make_ironing_passes(3, top, &top, cfg.print, 0).empty());
    // A sliver left uncovered is opened away.
    const Region most = square(0, 0, 9.5, 10);
    EXPECT_TRUE(make_ironing_passes(3, top, &most, cfg.print, 0).empty());
    cfg.print.ironing = false;
    EXPECT_TRUE(make_ironing_passes(3, top, nullptr, cfg.print, 0).empty());
}

TEST(skins, ironing_settings_are_kept_in_range) {
    const double nan = std::nan("");
    struct Case {
        double flow, spacing, speed, speed_top;
        double width_factor, speed_factor, gap;
    };
    const Case cases[] = {
        {2, 0.15, 30, 400, 1, 30.0 / 400.0, 0.15},
        {-1, 0.15, 30, 400, 0, 30.0 / 400.0, 0.15},
        {nan, 0.15, 30, 400, 0, 30.0 / 400.0, 0.15},
        {0.1, 0.01, 30, 400, 0.1, 30.0 / 400.0, 0.05},
        {0.1, nan, 30, 400, 0.1, 30.0 / 400.0, 0.05},
        {0.1, 0.5, 1, 400, 0.1, 0.05, 0.5},
        {0.1, 0.5, 1000, 400, 0.1, 1, 0.5},
        {0.1, 0.5, 0.5, 0, 0.1, 0.5, 0.5},  // speed_top below 1 divides by 1
        {0.1, 0.5, nan, 400, 0.1, 0.05, 0.5},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(testing::Message() << k.flow << " " << k.spacing << " " << k.speed << " " << k.speed_top);
        Print p;
        p.ironing = true;
        p.ironing_flow = k.flow;
        p.ironing_spacing = k.spacing;
        p.ironing_speed = k.speed;
        p.speed_top = k.speed_top;
        const std::vector<Toolpath> out = make_ironing_passes(1, square(0, 0, 5, 5), nullptr, p, 0);
        ASSERT_GE(out.size(), 2u);
        EXPECT_EQ(out[0].width_factor, k.width_factor);
        EXPECT_EQ(out[0].speed_factor, k.speed_factor);
        EXPECT_NEAR(std::fabs(out[1].points[0].x - out[0].points[0].x), k.gap, 1e-9);
    }
}

TEST(skins, layers_of_a_cube) {
    // The inner areas of a 20 mm cube with two walls, 100 layers: Bottom lines
    // on the first layer, Top lines on the last two, no skin between, and
    // every skin line at the one solid angle.
    Config cfg = unlinked_config();
    const std::vector<Region> inner(100, square(0.9, 0.9, 19.1, 19.1));
    const std::vector<LayerWalls> walls = walls_of(inner);
    for (double angle : {0.0, 90.0}) {
        SCOPED_TRACE(angle);
        FillCounters counters;
        for (std::size_t i = 0; i < inner.size(); ++i) {
            SCOPED_TRACE(i);
            const LayerSkins s = find_skins(i, walls, cfg.print.top_layers, cfg.print.bottom_layers,
                                            cfg.print.width_infill);
            const std::vector<Toolpath> out = make_skin_toolpaths(i, s, cfg, angle, 0.2, counters);
            const Role expected = i == 0 ? Role::Bottom : Role::Top;
            const bool skin = i == 0 || i + 2 >= inner.size();
            std::size_t lines = 0;
            for (const Toolpath& t : out) {
                if (t.role == Role::Shape) continue;
                EXPECT_EQ(t.role, expected);
                EXPECT_NEAR(direction_deg(t.points), angle, 1e-9);
                ++lines;
            }
            EXPECT_EQ(lines > 0, skin);
            if (!skin) {
                EXPECT_TRUE(out.empty());
                EXPECT_EQ(sparse_area(inner[i], s), inner[i]);
            }
        }
    }
}

namespace {

Mesh pin_mesh(double diameter, double height) {
    Contour c;
    for (int k = 0; k < 64; ++k) {
        const double a = 2 * std::numbers::pi * k / 64;
        c.push_back({diameter / 2 * std::cos(a), diameter / 2 * std::sin(a)});
    }
    Mesh m;
    test_shapes::add_prism(m, c, 0, height);
    return m;
}

}  // namespace

TEST(skins, narrow_tops_are_closed) {
    // Tops too narrow or too small for skin lines (a pin's, a narrow wall's)
    // were left to sparse infill: on both top layers no spot inside the
    // outline may stay open wider than 0.15 mm.
    struct Case {
        const char* name;
        Mesh mesh;
    };
    Mesh wall;
    test_shapes::add_prism(wall, rect(0, 0, 20, 1.6), 0, 3);
    Case cases[] = {{"2 mm pin", pin_mesh(2, 5)}, {"2.5 mm pin", pin_mesh(2.5, 5)}, {"1.6 mm wall", wall}};
    Config cfg = make_default_config();
    cfg.print.slope = false;
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        Result<SliceOutput> r = slice_object(cfg, k.mesh, k.name);
        ASSERT_TRUE(r.ok()) << r.error();
        const auto beads = print_coverage::read_beads(r->gcode, cfg.filament, r->layer_tops);
        const std::size_t n = r->layer_tops.size();
        ASSERT_GE(n, 3u);
        for (std::size_t layer : {n - 2, n - 1}) {
            const print_coverage::Coverage cov = print_coverage::measure(beads[layer], r->outlines[layer]);
            EXPECT_LE(cov.widest_void, 0.15) << layer;
            EXPECT_GE(cov.plastic, 0.9) << layer;
            EXPECT_LE(cov.plastic, 1.25) << layer;
        }
    }
}
