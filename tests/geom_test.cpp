#include "geom.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "test_shapes.hpp"

namespace {

using test_shapes::rect;
using test_shapes::square;

Contour reversed(Contour c) { return Contour(c.rbegin(), c.rend()); }

// A polygon: counter-clockwise outer, clockwise holes.
Polygon with_holes(Contour outer, std::vector<Contour> holes = {}) {
    Polygon p{std::move(outer)};
    for (Contour& h : holes) p.push_back(reversed(std::move(h)));
    return p;
}

Polygon box(double x0, double y0, double x1, double y1) { return {rect(x0, y0, x1, y1)}; }

// Whether every point lies within the box, give or take `slack`.
bool inside_box(const std::vector<Point>& pts, double x0, double y0, double x1, double y1,
                double slack) {
    for (const Point& p : pts)
        if (p.x < x0 - slack || p.x > x1 + slack || p.y < y0 - slack || p.y > y1 + slack) return false;
    return true;
}

Contour regular(int n, double r, double cx = 0, double cy = 0) {
    Contour c;
    for (int i = 0; i < n; ++i) {
        double a = 2 * std::numbers::pi * i / n;
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

std::size_t hole_count(const Region& r) {
    std::size_t n = 0;
    for (const Polygon& p : r) n += p.empty() ? 0 : p.size() - 1;
    return n;
}

// What every region made by the library-backed operations must satisfy.
void expect_well_formed(const Region& r) {
    for (const Polygon& p : r) {
        ASSERT_FALSE(p.empty());
        for (std::size_t i = 0; i < p.size(); ++i) {
            EXPECT_GE(p[i].size(), 3u);
            if (i == 0)
                EXPECT_GT(signed_area(p[i]), 0.0) << "outer contour must run counter-clockwise";
            else
                EXPECT_LT(signed_area(p[i]), 0.0) << "hole must run clockwise";
        }
    }
}

// For inputs whose areas overflow: only shape and finiteness are checked.
void expect_finite(const Region& r) {
    for (const Polygon& p : r)
        for (const Contour& c : p) {
            EXPECT_GE(c.size(), 3u);
            for (const Point& q : c) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
        }
}

bool has_point_near(const Region& r, Point q, double tol) {
    for (const Polygon& p : r)
        for (const Contour& c : p)
            for (const Point& v : c)
                if (std::hypot(v.x - q.x, v.y - q.y) < tol) return true;
    return false;
}

}  // namespace

TEST(geom, overlay_with_an_empty_operand_returns_the_other_exactly) {
    // Overlapping and wrongly wound on purpose: the shortcut must not clean it.
    const Region odd{with_holes(reversed(rect(0, 0, 4, 4))), with_holes(rect(2, 2, 6, 6))};
    const Region none;
    EXPECT_EQ(overlay_regions(none, odd, BooleanRule::Union), odd);
    EXPECT_TRUE(overlay_regions(none, odd, BooleanRule::Difference).empty());
    EXPECT_TRUE(overlay_regions(none, odd, BooleanRule::Intersection).empty());
    EXPECT_EQ(overlay_regions(odd, none, BooleanRule::Union), odd);
    EXPECT_EQ(overlay_regions(odd, none, BooleanRule::Difference), odd);
    EXPECT_TRUE(overlay_regions(odd, none, BooleanRule::Intersection).empty());
}

TEST(geom, overlay_rules) {
    const Region a{with_holes(rect(0, 0, 10, 10))};
    const Region b{with_holes(rect(5, 5, 15, 15))};
    const Region far{with_holes(rect(20, 0, 30, 10))};
    const Region inner{with_holes(rect(4, 4, 6, 6))};
    // Two overlapping squares in one operand: non-zero fill reads them as
    // their union (even-odd would leave the overlap out).
    const Region doubled{with_holes(rect(0, 0, 10, 10)), with_holes(rect(5, 0, 15, 10))};
    const Region cover{with_holes(rect(-1, -1, 20, 20))};
    struct Case {
        const char* name;
        const Region& s;
        const Region& c;
        BooleanRule rule;
        double area;
        std::size_t polygons;
        std::size_t holes;
    };
    const Case cases[] = {
        {"union of overlapping squares", a, b, BooleanRule::Union, 175, 1, 0},
        {"intersection", a, b, BooleanRule::Intersection, 25, 1, 0},
        {"difference", a, b, BooleanRule::Difference, 75, 1, 0},
        {"difference making a hole", a, inner, BooleanRule::Difference, 96, 1, 1},
        {"union of disjoint squares", a, far, BooleanRule::Union, 200, 2, 0},
        {"intersection of disjoint squares", a, far, BooleanRule::Intersection, 0, 0, 0},
        {"overlapping polygons in one operand", doubled, cover, BooleanRule::Intersection, 150, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region r = overlay_regions(c.s, c.c, c.rule);
        expect_well_formed(r);
        EXPECT_NEAR(region_area(r), c.area, 1e-9);
        EXPECT_EQ(r.size(), c.polygons);
        EXPECT_EQ(hole_count(r), c.holes);
    }
}

TEST(geom, overlays_of_rectangles_sharing_their_rows_match_a_cell_count) {
    // Rectangles on a whole-millimetre lattice: many start on the same row
    // (local minima at one height), others end where more begin, so the
    // sweep meets repeated and coinciding rows. Each result's area must be
    // the number of unit cells the rule keeps.
    constexpr int kSide = 16;
    std::uint64_t state = 0x853C49E6748FEA9Bu;
    auto next = [&](int below) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        return static_cast<int>((state >> 33) % static_cast<std::uint64_t>(below));
    };
    for (int round = 0; round < 60; ++round) {
        SCOPED_TRACE(round);
        Region a, b;
        std::vector<int> in_a(kSide * kSide, 0), in_b(kSide * kSide, 0);
        for (int k = 0; k < 12; ++k) {
            // Few distinct rows, so that bottoms and tops coincide often.
            const int y0 = 2 * next(kSide / 2 - 1), y1 = std::min(kSide, y0 + 2 + 2 * next(3));
            const int x0 = next(kSide - 1), x1 = x0 + 1 + next(kSide - x0 - 1);
            Region& into = k % 2 == 0 ? a : b;
            std::vector<int>& cells = k % 2 == 0 ? in_a : in_b;
            into = overlay_regions(into, Region{{rect(x0, y0, x1, y1)}}, BooleanRule::Union);
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) cells[y * kSide + x] = 1;
        }
        const BooleanRule rules[] = {BooleanRule::Union, BooleanRule::Intersection, BooleanRule::Difference};
        for (const BooleanRule rule : rules) {
            int want = 0;
            for (int c = 0; c < kSide * kSide; ++c) {
                const bool ina = in_a[c] != 0, inb = in_b[c] != 0;
                want += rule == BooleanRule::Union ? (ina || inb)
                        : rule == BooleanRule::Intersection ? (ina && inb)
                                                            : (ina && !inb);
            }
            EXPECT_NEAR(region_area(overlay_regions(a, b, rule)), want, 1e-9)
                << "rule " << static_cast<int>(rule);
        }
    }
}

TEST(geom, simplify_shapes_resolves_loops) {
    const Contour outer = rect(0, 0, 10, 10);
    const Contour inner = rect(3, 3, 7, 7);
    // A figure eight: two lobes of opposite winding, both filled by non-zero.
    const Contour eight{{0, 0}, {4, 4}, {4, 0}, {0, 4}};
    struct Case {
        const char* name;
        std::vector<Contour> loops;
        double area;
        std::size_t polygons;
        std::size_t holes;
    };
    const Case cases[] = {
        {"inner loop wound the other way is a hole", {outer, reversed(inner)}, 84, 1, 1},
        {"inner loop wound the same way is filled", {outer, inner}, 100, 1, 0},
        {"self-crossing loop", {eight}, 8, 2, 0},
        {"loops of one and two points", {{{1, 1}}, {{0, 0}, {5, 5}}}, 0, 0, 0},
        {"island inside a hole", {outer, reversed(inner), rect(4, 4, 6, 6)}, 88, 2, 1},
        {"no loops", {}, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region r = simplify_shapes(c.loops);
        expect_well_formed(r);
        EXPECT_NEAR(region_area(r), c.area, 1e-9);
        EXPECT_EQ(r.size(), c.polygons);
        EXPECT_EQ(hole_count(r), c.holes);
    }
}

TEST(geom, results_land_on_the_operation_grid) {
    // A square of half-extent h around c with a notch whose tip lies between
    // grid points: the tip must come back as round((x - c) * s) / s + c with
    // s = 2^(29 - k), k = log2(h) truncated toward zero.
    auto expected_k = [](double h) {
        int k = 0;
        if (h >= 1) {
            while (std::ldexp(1.0, k + 1) <= h) ++k;
        } else {
            while (std::ldexp(1.0, k - 1) >= h) --k;
        }
        return k;
    };
    struct Case {
        const char* name;
        double h;
        Point c;
    };
    const Case cases[] = {
        {"just below 1024", std::nextafter(1024.0, 0.0), {0, 0}},
        {"exactly 1024", 1024, {0, 0}},
        {"just above 1024", std::nextafter(1024.0, 2048.0), {0, 0}},
        {"just below 2^40", std::nextafter(std::ldexp(1.0, 40), 0.0), {0, 0}},
        {"just above 2^-10", std::nextafter(std::ldexp(1.0, -10), 1.0), {0, 0}},
        {"exactly 2^-10", std::ldexp(1.0, -10), {0, 0}},
        {"just below 2^-10", std::nextafter(std::ldexp(1.0, -10), 0.0), {0, 0}},
        {"0.7 rounds toward zero", 0.7, {0, 0}},
        {"3.5 off-centre", 3.5, {7.25, -3.5}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const double s = std::ldexp(1.0, 29 - expected_k(c.h));
        auto on_grid = [&](double v, double centre) { return std::round((v - centre) * s) / s + centre; };
        // Three quarters of a grid step (and a bit) right of the centre.
        const Point tip{c.c.x + 0.75 / s + 0.3 / s / 1024, c.c.y + 0.375 * c.h};
        const Contour notched{{c.c.x - c.h, c.c.y - c.h}, {c.c.x + c.h, c.c.y - c.h}, {c.c.x + c.h, c.c.y + c.h},
                              tip, {c.c.x - c.h, c.c.y + c.h}};
        Region r = simplify_shapes({notched});
        ASSERT_EQ(r.size(), 1u);
        bool found = false;
        for (const Point& v : r[0][0]) found = found || (v.x == on_grid(tip.x, c.c.x) && v.y == on_grid(tip.y, c.c.y));
        EXPECT_TRUE(found) << "tip expected at " << on_grid(tip.x, c.c.x) << "," << on_grid(tip.y, c.c.y);
    }
}

TEST(geom, offset_shortcuts_return_a_copy) {
    const Region cw{Polygon{reversed(rect(0, 0, 3, 3)), rect(1, 1, 2, 2)}};
    EXPECT_EQ(offset_region(cw, 5e-10), cw);
    EXPECT_EQ(offset_region(cw, -5e-10), cw);
    EXPECT_EQ(offset_region(cw, std::nan("")), cw);
    EXPECT_TRUE(offset_region(Region{}, 2).empty());
}

TEST(geom, offset_areas) {
    const double cut = 1.0 / std::tan(1.0);               // prolongation past a cut corner, per mm of d
    const double corner = (1 - cut) * (1 - cut) / 2;      // area a cut takes from a full 1 mm mitre
    const Contour hexagon = regular(6, 5);
    const double apothem = 5 * std::cos(std::numbers::pi / 6);
    struct Case {
        const char* name;
        Region region;
        double d;
        double area;
        std::size_t polygons;
        std::size_t holes;
    };
    const Case cases[] = {
        {"square grown, corners cut", {with_holes(rect(0, 0, 10, 10))}, 1, 144 - 4 * corner, 1, 0},
        {"square shrunk", {with_holes(rect(0, 0, 10, 10))}, -1, 64, 1, 0},
        {"hexagon grown with full mitres", {with_holes(hexagon)}, 1,
         2 * std::sqrt(3.0) * (apothem + 1) * (apothem + 1), 1, 0},
        {"strip narrower than 2|d| vanishes", {with_holes(rect(0, 0, 20, 1.5))}, -1, 0, 0, 0},
        {"1.5 mm hole closes when growing by 1", {with_holes(rect(0, 0, 10, 10), {rect(4, 4, 5.5, 5.5)})}, 1,
         144 - 4 * corner, 1, 0},
        {"hole shrinks when growing", {with_holes(rect(0, 0, 20, 20), {rect(7, 7, 13, 13)})}, 1,
         484 - 4 * corner - 16, 1, 1},
        {"hole grows with cut corners when shrinking", {with_holes(rect(0, 0, 20, 20), {rect(8, 8, 12, 12)})}, -1,
         324 - (36 - 4 * corner), 1, 1},
        {"shrinking drops the thin neck of a dumbbell",
         {with_holes(rect(0, 0, 10, 10)), with_holes(rect(10, 4.5, 20, 5.5)), with_holes(rect(20, 0, 30, 10))}, -1,
         128, 2, 0},
        {"nearby squares merge when grown",
         {with_holes(rect(0, 0, 10, 10)), with_holes(rect(11, 0, 21, 10))}, 1, 23 * 12 - 4 * corner, 1, 0},
        // A region put together by hand is read as the union of its polygons.
        {"abutting squares shrink as their union",
         {with_holes(rect(0, 0, 10, 10)), with_holes(rect(10, 0, 20, 10))}, -1, 144, 1, 0},
        {"overlapping squares shrink as their union",
         {with_holes(rect(0, 0, 12, 10)), with_holes(rect(8, 0, 20, 10))}, -1, 144, 1, 0},
        {"disjoint squares shrink each on its own",
         {with_holes(rect(0, 0, 10, 10)), with_holes(rect(10.5, 0, 20.5, 10))}, -1, 128, 2, 0},
        {"island in a hole keeps its place",
         {with_holes(rect(0, 0, 20, 20), {rect(5, 5, 15, 15)}), with_holes(rect(8, 8, 12, 12))}, -1,
         324 - (144 - 4 * corner) + 4, 2, 1},
        {"zero-area contour is skipped", {with_holes(rect(0, 0, 10, 10)), Polygon{{{20, 0}, {25, 0}, {30, 0}}}},
         1, 144 - 4 * corner, 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region r = offset_region(c.region, c.d);
        expect_well_formed(r);
        EXPECT_NEAR(region_area(r), c.area, 1e-6);
        EXPECT_EQ(r.size(), c.polygons);
        EXPECT_EQ(hole_count(r), c.holes);
    }
}

TEST(geom, islands_and_holes_near_vanishing) {
    // Islands (shrunk by 1) and holes (grown by 1) just either side of the
    // size where they vanish: beside a square that survives, a vanishing one
    // leaves that square's result exactly, a surviving one keeps about the
    // area its inscribed circle predicts.
    const double thin = 2 / std::tan(1.0);  // box width below which everything goes
    const double hex_inradius = std::cos(std::numbers::pi / 6);
    auto strip = [](double w) { return rect(20, 0, 20 + w, 8); };
    struct Case {
        const char* name;
        Contour shape;  // counter-clockwise, placed at x >= 20
        double survivor;  // expected area left of the shape alone (0 = vanishes)
    };
    const Case cases[] = {
        {"strip just narrower than 2|d|/tan 1", strip(thin * 0.99), 0},
        {"strip just wider than 2|d|/tan 1", strip(thin * 1.01), 0},
        {"strip just narrower than 2|d|", strip(1.99), 0},
        {"circle of radius 0.99", regular(256, 0.99, 25, 4), 0},
        {"circle of radius 1.02", regular(256, 1.02, 25, 4), std::numbers::pi * 0.02 * 0.02},
        {"hexagon of inradius 0.99", regular(6, 0.99 / hex_inradius, 25, 4), 0},
        {"hexagon of inradius 1.05", regular(6, 1.05 / hex_inradius, 25, 4),
         2 * std::sqrt(3.0) * 0.05 * 0.05},
        {"thin triangle", Contour{{20, 0}, {30, 0}, {20, 1.5}}, 0},
        {"bent strip, not convex", Contour{{20, 0}, {30, 0}, {30, 1.2}, {21.2, 1.2}, {21.2, 8}, {20, 8}}, 0},
    };
    const Region square{with_holes(rect(0, 0, 10, 10))};
    const Region square_alone = offset_region(square, -1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // As an island.
        const Region island = offset_region(Region{with_holes(c.shape)}, -1);
        EXPECT_NEAR(region_area(island), c.survivor, c.survivor * 0.05 + 1e-12);
        Region both = square;
        both.push_back(with_holes(c.shape));
        const Region r = offset_region(both, -1);
        if (c.survivor == 0) {
            EXPECT_EQ(r, square_alone);
        } else {
            EXPECT_NEAR(region_area(r), region_area(square_alone) + region_area(island), 1e-9);
        }
        // The same shape as a hole in a large square, grown by 1.
        const Region frame{with_holes(rect(10, -10, 40, 20), {c.shape})};
        const Region grown = offset_region(frame, 1);
        expect_well_formed(grown);
        EXPECT_EQ(hole_count(grown), c.survivor == 0 ? 0u : 1u);
        EXPECT_NEAR(region_area(grown), region_area(offset_region(Region{with_holes(rect(10, -10, 40, 20))}, 1)) - c.survivor,
                    c.survivor * 0.05 + 1e-9);
    }
}

namespace {

// A quarter turn (x, y) -> (-y, x) is exact in floating point.
Point quarter_turn(Point p) { return {-p.y, p.x}; }

Region turned(const Region& r) {
    Region out = r;
    for (Polygon& poly : out)
        for (Contour& c : poly)
            for (Point& p : c) p = quarter_turn(p);
    return out;
}

// Each contour started at its smallest point and the polygons sorted, so two
// regions compare by their points alone, bit for bit.
Region canonical(Region r) {
    auto less = [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); };
    for (Polygon& poly : r)
        for (Contour& c : poly) std::rotate(c.begin(), std::min_element(c.begin(), c.end(), less), c.end());
    std::sort(r.begin(), r.end(), [&](const Polygon& a, const Polygon& b) {
        return std::lexicographical_compare(a[0].begin(), a[0].end(), b[0].begin(), b[0].end(), less);
    });
    return r;
}

}  // namespace

TEST(geom, offset_of_many_separate_strips_is_not_resolved_first) {
    // Strips stacked in y share one x-range, so a sweep along x alone compares
    // every pair. The same strips turned a quarter are separated at once; the
    // operation is symmetric under that turn, so the two results must agree
    // point for point. Resolving the stacked strips first would snap their
    // corners to a coarser grid and move them.
    for (int count : {100, 400}) {
        for (double d : {-0.1, 0.1}) {
            SCOPED_TRACE(std::to_string(count) + " strips, d " + std::to_string(d));
            Region stacked;
            for (int i = 0; i < count; ++i) {
                const double y = 0.7 * i + 0.1;
                stacked.push_back(with_holes(rect(0.3, y, 30.3, y + 0.45)));
            }
            const Region side_by_side = turned(stacked);
            const Region a = offset_region(stacked, d);
            const Region b = offset_region(side_by_side, d);
            ASSERT_EQ(a.size(), static_cast<std::size_t>(count));
            EXPECT_TRUE(canonical(turned(a)) == canonical(b));
        }
    }
}

TEST(geom, abutting_pair_past_the_comparison_budget_is_resolved) {
    // The pair that touches comes last in a column of 400 strips: the exact
    // search must still find it, or each would lose its shared side.
    Region stacked;
    for (int i = 0; i < 400; ++i) stacked.push_back(with_holes(rect(0, 0.7 * i, 30, 0.7 * i + 0.45)));
    const double top = 0.7 * 400;
    stacked.push_back(with_holes(rect(0, top, 30, top + 0.5)));
    stacked.push_back(with_holes(rect(0, top + 0.5, 30, top + 1)));
    const Region r = offset_region(stacked, -0.1);
    EXPECT_EQ(r.size(), 401u);
    EXPECT_TRUE(is_point_in_region(r, 15, top + 0.5));
    EXPECT_NEAR(region_area(r), 400 * 29.8 * 0.25 + 29.8 * 0.8, 0.01);  // resolving snaps every strip a little
}

TEST(geom, clockwise_square_among_many_stays_a_hole) {
    // A column of 100 separate squares, one of them wound clockwise: alone it
    // covers nothing, and offsetting must not turn it into material.
    Region column;
    for (int i = 0; i < 100; ++i) {
        Contour sq = rect(0, 2.0 * i, 1.2, 2.0 * i + 1.2);
        column.push_back(Polygon{i == 37 ? reversed(sq) : sq});
    }
    for (double d : {0.2, -0.2}) {
        SCOPED_TRACE(d);
        const Region r = offset_region(column, d);
        expect_well_formed(r);
        EXPECT_EQ(r.size(), 99u);
        EXPECT_FALSE(is_point_in_region(r, 0.6, 2.0 * 37 + 0.6));
        EXPECT_TRUE(is_point_in_region(r, 0.6, 2.0 * 36 + 0.6));
    }
}

TEST(geom, bent_thin_island_still_counts_beside_a_neighbour) {
    // A thin L whose box says it vanishes: its mitred offset loop still
    // reaches into the neighbour's shrunk area and takes part of it away.
    const Contour l_shape{{0, 0}, {1, 0}, {1, 0.05}, {0.05, 0.05}, {0.05, 3}, {0, 3}};
    struct Case {
        double gap;
        double area;
    };
    for (const Case& c : {Case{0.01, 3349.394387637}, Case{0.2, 3349.441562993}}) {
        SCOPED_TRACE(c.gap);
        const double e = -c.gap * std::sqrt(2.0);  // the square's edge: x + y = e
        Contour square{{e + 30, -30}, {e - 30, 30}, {e - 60, 0}, {e, -60}};
        if (signed_area(square) < 0) std::reverse(square.begin(), square.end());
        const Region r{with_holes(square), with_holes(l_shape)};
        EXPECT_NEAR(region_area(offset_region(r, -1)), c.area, 1e-6);
    }
}

TEST(geom, offset_cuts_right_angles_where_a_two_radian_mitre_ends) {
    const double cut = 1.0 / std::tan(1.0);
    Region r = offset_region(Region{with_holes(rect(0, 0, 10, 10))}, 1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][0].size(), 8u);
    for (Point corner : {Point{10, 10}, Point{0, 10}, Point{0, 0}, Point{10, 0}}) {
        const double sx = corner.x > 5 ? 1 : -1, sy = corner.y > 5 ? 1 : -1;
        EXPECT_TRUE(has_point_near(r, {corner.x + sx, corner.y + sy * cut}, 1e-6));
        EXPECT_TRUE(has_point_near(r, {corner.x + sx * cut, corner.y + sy}, 1e-6));
    }
    // A full right-angle mitre (corner point at distance sqrt 2) is not made.
    EXPECT_FALSE(has_point_near(r, {11, 11}, 0.1));
}

TEST(geom, offset_with_closing_closes_then_grows) {
    EXPECT_TRUE(offset_with_closing({}, 0.2, 5).empty());

    // Two squares 8 mm apart: closing by 5 joins them, by 3 it does not.
    Region pair = square(0, 0, 10, 10);
    pair.push_back({rect(18, 0, 28, 10)});
    const Region joined = offset_with_closing(pair, 0.2, 5);
    EXPECT_EQ(joined.size(), 1u);
    EXPECT_TRUE(is_point_in_region(joined, 14, 5));
    const Region apart = offset_with_closing(pair, 0.2, 3);
    EXPECT_EQ(apart.size(), 2u);
    EXPECT_FALSE(is_point_in_region(apart, 14, 5));
    EXPECT_TRUE(is_point_in_region(apart, 10.15, 5));
    EXPECT_FALSE(is_point_in_region(apart, 10.25, 5));

    // No closing: a plain grow.
    EXPECT_EQ(offset_with_closing(pair, 0.2, 0), offset_region(pair, 0.2));
    EXPECT_EQ(offset_with_closing(pair, 0.2, -1), offset_region(pair, 0.2));

    // A closing that leaves nothing is skipped: a sliver of no area comes back
    // as given.
    const Region sliver{{{{0, 0}, {5, 0}, {10, 0}}}};
    EXPECT_EQ(offset_with_closing(sliver, 0, 1), sliver);
}

TEST(geom, a_closing_taken_on_from_a_growth_made_apart) {
    // Two squares 8 mm apart and a notched one: grown by the first step
    // (half a millimetre, or the whole closing when smaller) by hand, the
    // rest of the closing gives what the stepped closing gives, bit for bit.
    Region shapes = square(0, 0, 10, 10);
    shapes.push_back({rect(18, 0, 28, 10)});
    shapes.push_back({{{40, 0}, {50, 0}, {50, 10}, {46, 10}, {45, 3}, {44, 10}, {40, 10}}});
    for (double close : {0.3, 2.5, 5.0}) {
        const double done = std::min(close, 0.5);
        const Region first = offset_region(shapes, done);
        EXPECT_EQ(close_grown(first, done, close), close_region(shapes, close, Growth::InSteps)) << close;
    }
    EXPECT_TRUE(close_grown({}, 0.5, 5).empty());
    EXPECT_EQ(close_grown(shapes, 0.5, 0), shapes);
    // Grown further by hand, the closing still joins the squares 8 mm apart
    // and fills the notch.
    const Region wider = close_grown(offset_region(shapes, 1.5), 1.5, 5);
    EXPECT_TRUE(is_point_in_region(wider, 14, 5));
    EXPECT_TRUE(is_point_in_region(wider, 45, 8));
}

TEST(geom, edge_bars_lie_in_the_stroke) {
    // An L of two 10 mm edges, a repeated point and a point off the grid of
    // numbers: two bars, wound counter-clockwise, whose union is the stroke
    // less its round corner and ends.
    const Polyline line{{0, 0}, {10, 0}, {10, 0}, {10, 10}, {std::nan(""), 3}};
    std::vector<Contour> bars;
    add_edge_bars(line, 1.0, bars);
    ASSERT_EQ(bars.size(), 2u);
    for (const Contour& c : bars) EXPECT_NEAR(signed_area(c), 20.0, 1e-9);
    const Region united = simplify_shapes(bars);
    EXPECT_NEAR(region_area(united), 39.0, 1e-6);
    const Region stroke = stroke_polyline({{0, 0}, {10, 0}, {10, 10}}, 2.0);
    EXPECT_LT(region_area(overlay_regions(united, stroke, BooleanRule::Difference)), 1e-6);
    // No reach, no bars.
    bars.clear();
    add_edge_bars(line, 0.0, bars);
    add_edge_bars(line, std::nan(""), bars);
    EXPECT_TRUE(bars.empty());
}

TEST(geom, region_edges_answer_as_every_edge_does) {
    // The tests over every edge, as the index must answer them.
    const auto meets_all = [](const Region& r, Point a, Point b) {
        if (is_point_in_region(r, a.x, a.y) || is_point_in_region(r, b.x, b.y)) return true;
        const auto side = [](Point o, Point u, Point v) { return (u.x - o.x) * (v.y - o.y) - (u.y - o.y) * (v.x - o.x); };
        for (const Polygon& poly : r)
            for (const Contour& c : poly)
                for (std::size_t i = 0, n = c.size(); i < n; ++i) {
                    const Point& p = c[i];
                    const Point& q = c[i + 1 < n ? i + 1 : 0];
                    if (std::max(p.x, q.x) < std::min(a.x, b.x) || std::min(p.x, q.x) > std::max(a.x, b.x) ||
                        std::max(p.y, q.y) < std::min(a.y, b.y) || std::min(p.y, q.y) > std::max(a.y, b.y))
                        continue;
                    if (side(a, b, p) * side(a, b, q) <= 0 && side(p, q, a) * side(p, q, b) <= 0) return true;
                }
        return false;
    };
    // A star of 300 points on whole millimetres with a square hole, a lone
    // point, a two-point contour and a second island: points and short
    // segments on the same lattice land on vertices and edges.
    Contour star;
    for (int k = 0; k < 300; ++k) {
        const double a = 2 * std::numbers::pi * k / 300, r = k % 2 ? 40 : 25;
        star.push_back({std::round(50 + r * std::cos(a)), std::round(50 + r * std::sin(a))});
    }
    const Region region{{star, {{45, 45}, {45, 55}, {55, 55}, {55, 45}}},
                        {{{120, 10}}, {{130, 10}, {140, 20}}},
                        {{{100, 80}, {110, 80}, {110, 95}}}};
    const RegionEdges edges(region);
    ASSERT_TRUE(edges.ready());
    const auto nearest_edge = [&](const Point& p) {
        double best = std::numeric_limits<double>::infinity();
        for (const Polygon& poly : region)
            for (const Contour& c : poly)
                for (std::size_t j = 0; j < c.size(); ++j)
                    best = std::min(best, measure_segment_distance(p.x, p.y, c[j], c[(j + 1) % c.size()]));
        return best;
    };
    std::uint64_t state = 7;
    const auto draw = [&](int n) {
        state = state * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>((state >> 33) % static_cast<std::uint64_t>(n));
    };
    for (int k = 0; k < 20000; ++k) {
        const Point a{draw(160) - 10 + (k % 3 == 0 ? 0.5 : 0.0), draw(120) - 10};
        const Point b{a.x + draw(11) - 5, a.y + draw(11) - 5};
        ASSERT_EQ(edges.contains(a), is_point_in_region(region, a.x, a.y)) << a.x << " " << a.y;
        ASSERT_EQ(edges.meets(a, b), meets_all(region, a, b)) << a.x << " " << a.y << " " << b.x << " " << b.y;
        ASSERT_EQ(segment_meets_region(region, a, b), meets_all(region, a, b))
            << a.x << " " << a.y << " " << b.x << " " << b.y;
        const double d = 0.25 * (k % 8);
        ASSERT_EQ(edges.clear_of(a, d), !is_point_in_region(region, a.x, a.y) && !(nearest_edge(a) < d))
            << a.x << " " << a.y << " " << d;
    }
    // Far outside, and regions that cannot be indexed: those walk every edge.
    EXPECT_FALSE(edges.meets({-500, -500}, {-400, -500}));
    const Region not_a_number{{{{0, 0}, {std::nan(""), 1}, {1, 1}}}, {rect(0, 0, 4, 4)}};
    EXPECT_FALSE(RegionEdges(not_a_number).ready());
    EXPECT_TRUE(RegionEdges(not_a_number).contains({2, 3}));
    EXPECT_FALSE(RegionEdges(not_a_number).clear_of({4.5, 2}, 1.0));
    EXPECT_TRUE(RegionEdges(not_a_number).clear_of({5.5, 2}, 1.0));
    EXPECT_FALSE(RegionEdges(Region{}).ready());
    EXPECT_TRUE(RegionEdges(Region{}).clear_of({0, 0}, 1.0));
    // Segments the index cannot place (an end not finite) and regions it
    // cannot index: meets walks every edge too.
    const double inf = std::numeric_limits<double>::infinity();
    const Region none;
    struct Walked {
        const char* name;
        const Region& region;
        Point a, b;
    } walked[] = {
        {"an end at infinity across the star", region, {50, 50}, {inf, 50}},
        {"an end at infinity past the star", region, {-5, 200}, {inf, 200}},
        {"an end not a number", region, {50, 50}, {std::nan(""), 50}},
        {"an unindexed region, crossed", not_a_number, {-1, 2}, {5, 2}},
        {"an unindexed region, missed", not_a_number, {-1, 6}, {5, 6}},
        {"no region", none, {0, 0}, {1, 1}},
    };
    for (const Walked& w : walked)
        EXPECT_EQ(RegionEdges(w.region).meets(w.a, w.b), meets_all(w.region, w.a, w.b)) << w.name;
}

TEST(geom, open_region) {
    EXPECT_TRUE(open_region({}, 0.5).empty());
    // Narrower than 2d: the shrink leaves nothing.
    EXPECT_TRUE(open_region(square(0, 0, 0.9, 10), 0.5).empty());
    // A wide piece keeps its shape, give or take its mitred corners; a thin
    // arm sticking out of it is cut off (but for a mitre's stub at its root).
    const Region sq = square(0, 0, 10, 10);
    EXPECT_NEAR(region_area(open_region(sq, 0.5)), 100, 0.2);
    const Region arm = overlay_regions(sq, square(10, 4, 15, 4.8), BooleanRule::Union);
    const Region opened = open_region(arm, 0.5);
    EXPECT_NEAR(region_area(opened), 100, 0.2);
    for (const Polygon& poly : opened)
        for (const Contour& c : poly) EXPECT_TRUE(inside_box(c, 0, 0, 10, 10, 0.5));
}

TEST(geom, keep_main_polygon) {
    struct Case {
        const char* name;
        Region region;
        std::size_t kept;  // polygons in the result
        Point kept_corner; // first point of the first kept polygon
    };
    const Case cases[] = {
        {"nothing", {}, 0, {}},
        {"one polygon", square(0, 0, 10, 10), 0, {}},
        {"side by side", {box(0, 0, 10, 10), box(11, 0, 15, 4)}, 0, {}},
        {"in the ring's hole",
         {with_holes(rect(0, 0, 10, 10), {reversed(rect(2, 2, 8, 8))}), box(4, 4, 6, 6)}, 0, {}},
        // Regions made by concatenation may overlap: the small one is inside.
        {"overlapping", {box(1, 1, 2, 2), box(0, 0, 10, 10), box(20, 0, 21, 1)}, 1, {1, 1}},
        // Equal areas: the first is the main polygon.
        {"first of equals", {box(0, 0, 10, 10), box(4, 4, 14, 14), box(6, 6, 7, 7)}, 2, {4, 4}},
        // Only the first contour's points count, not the far-off second one.
        {"mean of the first contour",
         {box(0, 0, 10, 10), {rect(2, 2, 4, 4), {{50, 50}, {50, 51}, {51, 51}, {51, 50}}}}, 1, {2, 2}},
        // A polygon without contours sits at the origin.
        {"no contour, inside", {box(-1, -1, 10, 10), Polygon{}}, 1, {}},
        {"no contour, outside", {box(1, 1, 10, 10), Polygon{}}, 0, {}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        const Region out = keep_main_polygon(k.region);
        ASSERT_EQ(out.size(), k.kept);
        if (k.kept > 0 && !out[0].empty()) {
            EXPECT_EQ(out[0][0][0], k.kept_corner);
        }
    }
}

TEST(geom, box_and_point_helpers) {
    EXPECT_EQ(bounds_area(Bounds{{0, 0}, {-1, 5}}), 0.0);
    EXPECT_TRUE(bounds_contain(Bounds{{0, 0}, {1, 1}}, Point{1, 0}));
    EXPECT_FALSE(bounds_contain(Bounds{{0, 0}, {1, 1}}, Point{1.0000001, 0}));
    EXPECT_EQ(box_iou(Bounds{{0, 0}, {1, 1}}, Bounds{{1, 0}, {2, 1}}), 0.0);  // edge contact
    EXPECT_EQ(box_centre(Bounds{{1, 2}, {4, 8}}), (Point{2.5, 5}));
    EXPECT_EQ(point_distance({1, 1}, {4, 5}), 5.0);
    EXPECT_EQ(squared_distance({1, 1}, {4, 5}), 25.0);
    EXPECT_EQ(polyline_length(Polyline{{1, 1}, {4, 5}, {4, 7}}), 7.0);
    EXPECT_EQ(polyline_length(Polyline{{1, 1}}), 0.0);
    EXPECT_EQ(polyline_length(Polyline{}), 0.0);
}

TEST(geom, region_box_grown_and_meeting_boxes) {
    const double nan = std::nan("");
    EXPECT_EQ(region_box(Region{}), Bounds{});
    const Region two = {{{{3, 1}, {5, 1}, {5, 2}}}, {{{-1, 4}, {0, 7}, {0, 4}}, {{-0.5, 4.5}, {-0.2, 5}, {-0.4, 5}}}};
    EXPECT_EQ(region_box(two), (Bounds{{-1, 1}, {5, 7}}));
    // A point that is not a number is passed over after the first, but a
    // first one stays in the box.
    EXPECT_EQ(region_box(Region{{{{1, 1}, {nan, 9}, {2, 3}}}}), (Bounds{{1, 1}, {2, 9}}));
    EXPECT_TRUE(std::isnan(region_box(Region{{{{nan, 1}, {2, 3}}}}).min.x));
    EXPECT_FALSE(bounds_finite(region_box(Region{{{{nan, 1}, {2, 3}}}})));
    EXPECT_TRUE(bounds_finite(region_box(two)));

    EXPECT_EQ(grown_bounds(Bounds{{0, 0}, {1, 2}}, 0.5), (Bounds{{-0.5, -0.5}, {1.5, 2.5}}));
    const Bounds unit{{0, 0}, {1, 1}};
    EXPECT_TRUE(bounds_meet(unit, Bounds{{1, 1}, {2, 2}}));  // a shared corner
    EXPECT_FALSE(bounds_meet(unit, Bounds{{1.0000001, 0}, {2, 1}}));
    EXPECT_FALSE(bounds_meet(Bounds{{1.0000001, 0}, {2, 1}}, unit));
    EXPECT_FALSE(bounds_meet(unit, Bounds{{nan, 0}, {2, 1}}));
}

TEST(geom, stroke_bands) {
    const double pi = std::numbers::pi;
    struct Case {
        const char* name;
        Polyline path;
        double width;
        double area;
        std::size_t polygons;
    };
    const Case cases[] = {
        {"one point", {{0, 0}}, 1, 0, 0},
        {"zero width", {{0, 0}, {5, 0}}, 0, 0, 0},
        {"negative width", {{0, 0}, {5, 0}}, -1, 0, 0},
        {"not-a-number width", {{0, 0}, {5, 0}}, std::nan(""), 0, 0},
        {"segment: a stadium", {{0, 0}, {10, 0}}, 2, 20 + pi, 1},
        {"turning back on itself", {{0, 0}, {10, 0}, {0, 0}}, 2, 20 + pi, 1},
        {"right-angle turn with a round join", {{0, 0}, {10, 0}, {10, 10}}, 2, 39 + 1.25 * pi, 1},
        {"half width under one grid unit", {{0, 0}, {1000, 0}}, 2e-16, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Region r = stroke_polyline(c.path, c.width);
        expect_well_formed(r);
        // Arcs are drawn as chords of about 0.05 rad: a little under the true area.
        EXPECT_NEAR(region_area(r), c.area, c.area * 1e-3);
        EXPECT_LE(region_area(r), c.area + 1e-9);
        EXPECT_EQ(r.size(), c.polygons);
    }
}

TEST(geom, stroke_end_caps_have_62_pieces) {
    Region r = stroke_polyline({{0, 0}, {10, 0}}, 2);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 1u);
    // Two half circles of 62 pieces: 63 points each, nothing else.
    EXPECT_EQ(r[0][0].size(), 126u);
    for (const Point& p : r[0][0]) {
        const double cx = p.x < 5 ? 0 : 10;
        EXPECT_NEAR(std::hypot(p.x - cx, p.y), 1.0, 1e-6);
    }
}

TEST(geom, stroke_of_a_crossing_path_merges_the_overlap) {
    Region r = stroke_polyline({{0, 0}, {10, 10}, {10, 0}, {0, 10}}, 1);
    expect_well_formed(r);
    ASSERT_EQ(r.size(), 1u);
    // The crossing is covered once, not twice.
    Region overlap = overlay_regions(r, Region{with_holes(rect(4, 4, 6, 6))}, BooleanRule::Intersection);
    EXPECT_LT(region_area(overlap), 4.0);
    EXPECT_TRUE(is_point_in_region(r, 5, 5));
}

// The quick make-up measure against the same area built step by step: the
// zigzag's band inside the fill, less the band of its smoothed run. Fills
// that are their own hull, that are not, and that have a hole take the
// measure's different ways; a fill clear of the band gives nothing.
TEST(geom, band_cover_matches_the_overlays) {
    const Polyline zigzag{{1, 1}, {9, 1}, {9, 1.4}, {1, 1.4}, {1, 1.8}, {9, 1.8}, {9, 2.2}, {1, 2.2}};
    const Polyline run{{1, 1}, {8.6, 1}, {8.9, 1.1}, {8.9, 1.3}, {8.6, 1.4}, {1.4, 1.4}, {1.1, 1.5},
                       {1.1, 1.7}, {1.4, 1.8}, {8.6, 1.8}, {8.9, 1.9}, {8.9, 2.1}, {8.6, 2.2}, {1, 2.2}};
    const double width = 0.4;
    struct Case {
        const char* name;
        Region fill;
        bool covers;  // whether some of the band is left to make up
    };
    const Case cases[] = {
        {"square", Region{box(0.8, 0.8, 9.2, 2.4)}, true},
        {"square the band sticks out of", Region{box(0.9, 0.9, 8.8, 2.0)}, true},
        {"tilted quad", Region{Polygon{{{0.8, 0.8}, {9.2, 0.9}, {8.9, 2.4}, {1.2, 2.3}}}}, true},
        {"notched", Region{Polygon{{{0.8, 0.8}, {9.2, 0.8}, {9.2, 2.4}, {5, 2.4}, {5, 1.6}, {0.8, 1.6}}}}, true},
        {"with a hole", Region{with_holes(rect(0.8, 0.8, 9.2, 2.4), {rect(8.7, 1.5, 8.95, 1.7)})}, true},
        {"two squares", Region{box(0.8, 0.8, 4, 2.4), box(6, 0.8, 9.2, 2.4)}, true},
        // Round the left half twice, with spikes out to the right-hand
        // corners: as large as its hull, but not the hull.
        {"wound twice with spikes",
         Region{Polygon{{{0.8, 0.8}, {5, 0.8}, {9.2, 0.8}, {5, 0.8}, {5, 2.4}, {0.8, 2.4}, {0.8, 0.8}, {5, 0.8},
                         {5, 2.4}, {9.2, 2.4}, {5, 2.4}, {0.8, 2.4}}}},
         true},
        {"clear of the band", Region{box(12, 12, 14, 14)}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Contour> loops;
        for (const Polygon& poly : c.fill)
            for (const Contour& contour : poly) loops.push_back(contour);
        const Region covered = overlay_regions(c.fill, stroke_polyline(zigzag, width), BooleanRule::Intersection);
        const double expected = region_area(overlay_regions(covered, stroke_polyline(run, width), BooleanRule::Difference));
        double area = -1;
        ASSERT_TRUE(measure_band_cover(loops, zigzag, run, width, {5, 1.6}, std::ldexp(1.0, 26), area));
        EXPECT_NEAR(area, expected, 1e-6);
        EXPECT_EQ(expected > 0.01, c.covers);
    }
}

TEST(geom, clip_lines) {
    const Region square{with_holes(rect(0, 0, 10, 10))};
    const Region ring{with_holes(rect(0, 0, 10, 10), {rect(4, 4, 6, 6)})};
    const Region halves{with_holes(rect(0, 0, 5, 10)), with_holes(rect(5, 0, 10, 10))};
    const Region overlapping{with_holes(rect(0, 0, 6, 10)), with_holes(rect(4, 0, 10, 10))};
    const Region stacked{with_holes(rect(0, 0, 10, 6)), with_holes(rect(0, 4, 10, 10))};
    // A line grazing a hole's lowest vertex: the two edges meeting there
    // must end and start the crossing at the very same place.
    const double h = 3.9758320032706251;
    const Point v{87.253697471925989, -44.462455822620541};
    const double up = 1.0000001 * h;
    const Region grazed{with_holes(rect(v.x - 95, v.y - 95, v.x + 95, v.y + 95),
                                   {{v, {v.x + h, v.y + up}, {v.x, v.y + 2 * h}, {v.x - h, v.y + up}}})};
    const Point graze_a{127.01201750463224, -45.608688787058782}, graze_b{63.398705452302238, -43.774716043957596};
    using Lines = std::vector<Polyline>;
    struct Case {
        const char* name;
        Lines lines;
        const Region& region;
        Lines expected;
    };
    const Case cases[] = {
        {"line on an edge", {{{0, 0}, {10, 0}}}, square, {}},
        {"line on an edge, reversed and longer", {{{15, 10}, {-5, 10}}}, square, {}},
        {"line crossing", {{{-5, 5}, {15, 5}}}, square, {{{0, 5}, {10, 5}}}},
        {"one-point line", {{{5, 5}}}, square, {}},
        {"line through a corner only", {{{-5, 5}, {5, -5}}}, square, {}},
        {"inside, along the boundary, inside again", {{{2, 5}, {2, 0}, {8, 0}, {8, 5}}}, square,
         {{{2, 5}, {2, 0}}, {{8, 0}, {8, 5}}}},
        {"across a hole", {{{-1, 5}, {11, 5}}}, ring, {{{0, 5}, {4, 5}}, {{6, 5}, {10, 5}}}},
        {"along a hole's edge", {{{4, 4}, {6, 4}}}, ring, {}},
        {"along an edge shared by two polygons", {{{5, 2}, {5, 8}}}, halves, {{{5, 2}, {5, 8}}}},
        {"through overlapping polygons", {{{-1, 5}, {11, 5}}}, overlapping, {{{0, 5}, {10, 5}}}},
        // An edge of one polygon running inside another is no boundary of the region.
        {"along an inner edge, upwards", {{{6, 2}, {6, 8}}}, overlapping, {{{6, 2}, {6, 8}}}},
        {"along an inner edge, downwards", {{{4, 8}, {4, 2}}}, overlapping, {{{4, 8}, {4, 2}}}},
        {"along an inner edge, in +x", {{{2, 6}, {8, 6}}}, stacked, {{{2, 6}, {8, 6}}}},
        {"along an inner edge, in -x", {{{8, 4}, {2, 4}}}, stacked, {{{8, 4}, {2, 4}}}},
        {"along an outer edge, upwards", {{{10, 2}, {10, 8}}}, overlapping, {}},
        {"along an outer edge, downwards", {{{0, 8}, {0, 2}}}, overlapping, {}},
        {"pieces of the first line first", {{{-1, 2}, {11, 2}}, {{-1, 8}, {11, 8}}}, square,
         {{{0, 2}, {10, 2}}, {{0, 8}, {10, 8}}}},
        {"empty region", {{{-1, 2}, {11, 2}}}, Region{}, {}},
        {"touching a hole's vertex", {{graze_a, graze_b}}, grazed, {{graze_a, graze_b}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines got = clip_lines_to_region(c.lines, c.region);
        ASSERT_EQ(got.size(), c.expected.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].size(), c.expected[i].size()) << "piece " << i;
            for (std::size_t j = 0; j < got[i].size(); ++j) {
                EXPECT_NEAR(got[i][j].x, c.expected[i][j].x, 1e-12);
                EXPECT_NEAR(got[i][j].y, c.expected[i][j].y, 1e-12);
            }
        }
    }
}

TEST(geom, clip_lines_across_a_comb_of_tall_teeth) {
    // Every tooth's long edges span the whole height: the edge index must
    // stay small and still find every crossing.
    const int teeth = 3000;
    Contour comb{{0, 0}, {2.0 * teeth - 1, 0}};
    for (int i = teeth; i-- > 0;) {
        comb.push_back({2.0 * i + 1, 100});
        comb.push_back({2.0 * i, 100});
        if (i > 0) {
            comb.push_back({2.0 * i, 1});
            comb.push_back({2.0 * i - 1, 1});
        }
    }
    const Region region{Polygon{comb}};
    std::vector<Polyline> pieces = clip_lines_to_region({{{-1, 50.25}, {2.0 * teeth, 50.75}}}, region);
    ASSERT_EQ(pieces.size(), static_cast<std::size_t>(teeth));
    for (int i = 0; i < teeth; ++i) {
        ASSERT_EQ(pieces[i].size(), 2u);
        EXPECT_NEAR(std::min(pieces[i][0].x, pieces[i][1].x), 2.0 * i, 1e-9) << i;
        EXPECT_NEAR(std::max(pieces[i][0].x, pieces[i][1].x), 2.0 * i + 1, 1e-9) << i;
    }
    // Along a tooth's side nothing is kept; up through a tooth's middle all of it.
    EXPECT_TRUE(clip_lines_to_region({{{1001, 10}, {1001, 90}}}, region).empty());
    pieces = clip_lines_to_region({{{1000.5, -5}, {1000.5, 105}}}, region);
    ASSERT_EQ(pieces.size(), 1u);
    EXPECT_NEAR(std::fabs(pieces[0].back().y - pieces[0].front().y), 100, 1e-9);
}

TEST(geom, point_in_region_is_even_odd) {
    const Region ring{with_holes(rect(0, 0, 10, 10), {rect(4, 4, 6, 6)})};
    const Region overlapping{with_holes(rect(0, 0, 6, 10)), with_holes(rect(4, 0, 10, 10))};
    const Region degenerate{Polygon{{{0, 0}}, {{0, 0}, {0, 10}}}};
    struct Case {
        const char* name;
        const Region& region;
        double x, y;
        bool inside;
    };
    const Case cases[] = {
        {"in the material", ring, 2, 5, true},
        {"in the hole", ring, 5, 5, false},
        {"outside", ring, 12, 5, false},
        {"in two overlapping polygons", overlapping, 5, 5, false},
        {"in one of them only", overlapping, 2, 5, true},
        {"empty region", Region{}, 0, 0, false},
        {"contours of one and two points", degenerate, -1, 5, false},
    };
    for (const Case& c : cases) EXPECT_EQ(is_point_in_region(c.region, c.x, c.y), c.inside) << c.name;
}

TEST(geom, contour_distance) {
    const Region square{with_holes(rect(0, 0, 10, 10))};
    Contour closed_twice = rect(0, 0, 10, 10);
    closed_twice.push_back(closed_twice.front());
    const Region repeated{Polygon{closed_twice}};
    // Open-looking contour: without the closing edge the point at (0, 5) would be 5 away.
    const Region three{Polygon{{{0, 0}, {10, 0}, {10, 10}}}};
    const Region two{Polygon{{{0, 0}, {10, 0}}}};
    struct Case {
        const char* name;
        const Region& region;
        double x, y, distance;
    };
    const Case cases[] = {
        {"centre of a square", square, 5, 5, 5},
        {"beyond a corner", square, 13, 14, 5},
        {"repeated closing point, centre", repeated, 5, 5, 5},
        {"repeated closing point, beyond a corner", repeated, 13, 14, 5},
        {"closing edge of a three-point contour", three, 2, 2, 0},
        {"two-point contour", two, 5, 3, 3},
    };
    for (const Case& c : cases) EXPECT_NEAR(measure_contour_distance(c.x, c.y, c.region), c.distance, 1e-12) << c.name;
    EXPECT_EQ(measure_contour_distance(0, 0, Region{}), 1.7976931348623157e308);
    EXPECT_EQ(measure_contour_distance(0, 0, Region{Polygon{{{1, 1}}}}), std::numeric_limits<double>::max());
    // A NaN vertex never hides the real nearest edge.
    const Region with_nan{Polygon{{{std::nan(""), 0}, {0, 0}, {0, 10}}}, with_holes(rect(20, 0, 30, 10))};
    EXPECT_NEAR(measure_contour_distance(17, 5, with_nan), 3, 1e-12);
}

TEST(geom, simplify_polyline_cases) {
    using Pts = std::vector<Point>;
    struct Case {
        const char* name;
        Pts in;
        double tolerance;
        Pts out;
    };
    const Case cases[] = {
        {"empty", {}, 1, {}},
        {"three collinear points stay", {{0, 0}, {1, 0}, {2, 0}}, 0.1, {{0, 0}, {1, 0}, {2, 0}}},
        {"four collinear points", {{0, 0}, {1, 0}, {2, 0}, {3, 0}}, 0.1, {{0, 0}, {3, 0}}},
        {"exactly at the tolerance is dropped", {{0, 0}, {1, 0.5}, {2, 0}, {3, 0}}, 0.5, {{0, 0}, {3, 0}}},
        {"just over the tolerance is kept", {{0, 0}, {1, 0.5}, {2, 0}, {3, 0}}, 0.49, {{0, 0}, {1, 0.5}, {3, 0}}},
        {"next point on the last kept one, near it", {{0, 0}, {0.1, 0}, {0, 0}, {5, 0}}, 0.2, {{0, 0}, {5, 0}}},
        {"next point on the last kept one, far from it", {{0, 0}, {0.1, 0}, {0, 0}, {5, 0}}, 0.05,
         {{0, 0}, {0.1, 0}, {5, 0}}},
        {"closed contour keeps both stored ends", {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, 0.1,
         {{0, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}},
    };
    for (const Case& c : cases) EXPECT_EQ(simplify_polyline(c.in, c.tolerance), c.out) << c.name;
}

TEST(geom, region_area_is_net) {
    const Region ring{with_holes(rect(0, 0, 10, 10), {rect(4, 4, 6, 6)})};
    EXPECT_EQ(region_area(ring), 96);
    EXPECT_EQ(region_area(ring[0]), 96);
    EXPECT_EQ(region_area(Region{Polygon{reversed(rect(0, 0, 2, 3))}}), 6);
    EXPECT_EQ(region_area(Region{Polygon{{{0, 0}, {1, 1}}}}), 0);
    EXPECT_EQ(region_area(Region{}), 0);
}

TEST(geom, hostile_coordinates_do_not_break_the_operations) {
    const double nan = std::nan(""), inf = std::numeric_limits<double>::infinity();
    const Region bad{Polygon{{{nan, 0}, {10, 0}, {10, 10}, {0, 10}}}, with_holes(rect(-1e300, -1e300, 1e300, 1e300)),
                     Polygon{{{inf, 0}, {1, 1}, {-inf, 5}}}};
    const Region square{with_holes(rect(0, 0, 10, 10))};
    for (BooleanRule rule : {BooleanRule::Union, BooleanRule::Intersection, BooleanRule::Difference}) {
        expect_finite(overlay_regions(bad, square, rule));
        expect_finite(overlay_regions(square, bad, rule));
    }
    // An infinite growth keeps the region as given (NaN included).
    EXPECT_EQ(offset_region(square, inf), square);
    for (double d : {1.0, -1.0, 1e300, -1e300, -inf}) {
        SCOPED_TRACE(d);
        Region r = offset_region(bad, d);
        expect_finite(r);
        expect_finite(offset_region(square, d));
    }
    EXPECT_TRUE(offset_region(square, -inf).empty());
    expect_finite(stroke_polyline({{nan, 0}, {1e300, 5}, {inf, -inf}}, 1));
    expect_finite(stroke_polyline({{0, 0}, {1, 0}}, 1e300));
    EXPECT_TRUE(stroke_polyline({{0, 0}, {1, 0}}, inf).empty());
    (void)clip_lines_to_region({{{nan, 0}, {1e300, 5}, {inf, -inf}}, {{-5, 5}, {15, 5}}}, bad);
    auto pieces = clip_lines_to_region({{{-1e300, 5}, {1e300, 5}}}, square);
    for (const Polyline& p : pieces)
        for (const Point& q : p) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
}

// ---- Properties on random polygons ----

namespace {

// A random star-shaped polygon around (cx, cy); may be wound either way once
// resolved, which `simplify_shapes` takes care of.
Contour random_star(std::mt19937& rng, double cx, double cy, int n) {
    std::uniform_real_distribution<double> radius(1.0, 8.0);
    Contour c;
    for (int i = 0; i < n; ++i) {
        double a = 2 * std::numbers::pi * i / n;
        double r = radius(rng);
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

Region random_region(std::mt19937& rng) {
    std::uniform_real_distribution<double> pos(-4.0, 4.0);
    std::uniform_int_distribution<int> count(3, 40);
    std::vector<Contour> loops;
    std::uniform_int_distribution<int> shapes(1, 3);
    for (int i = shapes(rng); i > 0; --i) {
        Contour c = random_star(rng, pos(rng), pos(rng), count(rng));
        if (rng() % 2) c = reversed(c);  // some loops as holes
        loops.push_back(std::move(c));
    }
    return simplify_shapes(loops);
}

// Area error of one operation on the 32-bit grid of a ~25 mm box: vertices
// move by at most 2^-25 mm.
constexpr double kAreaTol = 1e-4;

}  // namespace

TEST(geom, property_union_plus_intersection_is_sum) {
    std::mt19937 rng(1234);
    for (int iter = 0; iter < 200; ++iter) {
        SCOPED_TRACE(iter);
        Region a = random_region(rng), b = random_region(rng);
        Region u = overlay_regions(a, b, BooleanRule::Union);
        Region i = overlay_regions(a, b, BooleanRule::Intersection);
        expect_well_formed(u);
        expect_well_formed(i);
        EXPECT_NEAR(region_area(u) + region_area(i), region_area(a) + region_area(b), kAreaTol);
    }
}

TEST(geom, property_difference_and_intersection_do_not_overlap) {
    std::mt19937 rng(99);
    for (int iter = 0; iter < 200; ++iter) {
        SCOPED_TRACE(iter);
        Region a = random_region(rng), b = random_region(rng);
        Region d = overlay_regions(a, b, BooleanRule::Difference);
        Region i = overlay_regions(a, b, BooleanRule::Intersection);
        expect_well_formed(d);
        EXPECT_LT(region_area(overlay_regions(d, i, BooleanRule::Intersection)), kAreaTol);
        EXPECT_NEAR(region_area(d) + region_area(i), region_area(a), kAreaTol);
    }
}

TEST(geom, property_grow_then_shrink_convex_never_enlarges) {
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> angle(0.0, 2 * std::numbers::pi);
    std::uniform_real_distribution<double> axis(1.0, 10.0);
    std::uniform_real_distribution<double> dist(0.1, 3.0);
    for (int iter = 0; iter < 100; ++iter) {
        SCOPED_TRACE(iter);
        // Points on an ellipse, sorted by angle: a convex polygon with sharp
        // and blunt corners alike.
        std::vector<double> angles(3 + rng() % 20);
        for (double& a : angles) a = angle(rng);
        std::sort(angles.begin(), angles.end());
        const double ax = axis(rng), ay = axis(rng);
        Contour c;
        for (double a : angles) c.push_back({ax * std::cos(a), ay * std::sin(a)});
        Region convex = simplify_shapes({c});
        const double d = dist(rng);
        Region back = offset_region(offset_region(convex, d), -d);
        expect_well_formed(back);
        EXPECT_LE(region_area(back), region_area(convex) + kAreaTol);
        EXPECT_LT(region_area(overlay_regions(back, convex, BooleanRule::Difference)), kAreaTol);
    }
}

TEST(geom, property_offset_keeps_points_by_their_distance) {
    // Growing by d takes in the region and every point within d / tan 1 of it
    // (a cut mitre at a spike lies that close to the tip), and nothing beyond
    // the longest mitre, d / sin 1. Shrinking is the same seen from outside.
    const double reach = 1.0 / std::sin(1.0);
    const double near = 1.0 / std::tan(1.0);
    std::mt19937 rng(2024);
    std::uniform_real_distribution<double> pos(-15.0, 15.0);
    std::uniform_real_distribution<double> dist(0.2, 2.0);
    for (int iter = 0; iter < 60; ++iter) {
        SCOPED_TRACE(iter);
        Region r = random_region(rng);
        const double d = (iter % 2 ? 1 : -1) * dist(rng);
        Region o = offset_region(r, d);
        expect_well_formed(o);
        for (int k = 0; k < 300; ++k) {
            const double x = pos(rng), y = pos(rng);
            const double to_edge = measure_contour_distance(x, y, r);
            const bool inside = is_point_in_region(r, x, y);
            const bool kept = is_point_in_region(o, x, y);
            if (d > 0) {
                if (inside || to_edge < d * near - 1e-6) {
                    EXPECT_TRUE(kept) << x << "," << y;
                }
                if (!inside && to_edge > d * reach + 1e-6) {
                    EXPECT_FALSE(kept) << x << "," << y;
                }
            } else {
                if (!inside || to_edge < -d * near - 1e-6) {
                    EXPECT_FALSE(kept) << x << "," << y;
                }
                if (inside && to_edge > -d * reach + 1e-6) {
                    EXPECT_TRUE(kept) << x << "," << y;
                }
            }
        }
    }
}

TEST(geom, property_clipped_lines_cover_exactly_the_inside) {
    // Sample points along random lines (any direction, horizontal and vertical
    // ones included): a point well inside the region must lie on a kept piece,
    // a point well outside on none.
    std::mt19937 rng(77);
    std::uniform_real_distribution<double> pos(-14.0, 14.0);
    auto on_piece = [](const std::vector<Polyline>& pieces, Point p) {
        for (const Polyline& piece : pieces)
            for (std::size_t i = 0; i + 1 < piece.size(); ++i) {
                Region seg{Polygon{{piece[i], piece[i + 1]}}};
                if (measure_contour_distance(p.x, p.y, seg) < 1e-9) return true;
            }
        return false;
    };
    for (int iter = 0; iter < 60; ++iter) {
        SCOPED_TRACE(iter);
        Region r = random_region(rng);
        std::vector<Polyline> lines;
        for (int k = 0; k < 6; ++k) {
            Point a{pos(rng), pos(rng)}, b{pos(rng), pos(rng)};
            if (k == 1) b.y = a.y;
            if (k == 2) b.x = a.x;
            Polyline line{a, b};
            if (k == 3) line.push_back({pos(rng), pos(rng)});
            lines.push_back(line);
        }
        std::vector<Polyline> pieces = clip_lines_to_region(lines, r);
        for (const Polyline& piece : pieces) ASSERT_GE(piece.size(), 2u);
        for (const Polyline& line : lines)
            for (std::size_t i = 0; i + 1 < line.size(); ++i)
                for (int j = 1; j < 200; ++j) {
                    const double t = j / 200.0;
                    Point p{line[i].x + t * (line[i + 1].x - line[i].x), line[i].y + t * (line[i + 1].y - line[i].y)};
                    if (measure_contour_distance(p.x, p.y, r) < 1e-6) continue;
                    EXPECT_EQ(on_piece(pieces, p), is_point_in_region(r, p.x, p.y)) << p.x << "," << p.y;
                }
    }
}

TEST(geom, property_clipping_a_line_alone_or_among_others_gives_the_same_pieces) {
    // Lines inside the region's box share its grid and are clipped through
    // one index of the whole region; a line alone is clipped against the
    // edges near it. Lines from vertex to vertex run through vertices and
    // along edges, where the two must still agree to the last bit.
    std::mt19937 rng(4242);
    for (int iter = 0; iter < 150; ++iter) {
        SCOPED_TRACE(iter);
        // Boxes on whole millimetres put many edges on one row or column.
        Region boxes;
        std::uniform_int_distribution<int> at(-4, 4);
        for (int k = 0; k < 4; ++k) {
            const int x = at(rng), y = at(rng);
            boxes.push_back(with_holes(rect(x, y, x + 1 + at(rng) + 4, y + 1 + at(rng) + 4)));
        }
        const Region r = iter % 2 ? random_region(rng) : simplify_shapes({boxes[0][0], boxes[1][0], boxes[2][0],
                                                                          reversed(boxes[3][0])});
        std::vector<Point> vertices;
        for (const Polygon& poly : r)
            for (const Contour& c : poly) vertices.insert(vertices.end(), c.begin(), c.end());
        if (vertices.empty()) continue;
        std::uniform_int_distribution<std::size_t> pick(0, vertices.size() - 1);
        std::vector<Polyline> lines;
        for (int k = 0; k < 8; ++k) {
            Polyline line{vertices[pick(rng)], vertices[pick(rng)]};
            // Rows and columns through a vertex meet the ray tests' ties.
            if (k % 4 == 1) line[1].y = line[0].y;
            if (k % 4 == 2) line[1].x = line[0].x;
            // Some lines of many points, which the near edges are indexed for.
            if (k % 4 == 3)
                for (int j = 0; j < 6; ++j) line.push_back(vertices[pick(rng)]);
            lines.push_back(std::move(line));
        }
        std::vector<Polyline> alone;
        for (const Polyline& line : lines)
            for (Polyline& piece : clip_lines_to_region({line}, r)) alone.push_back(std::move(piece));
        EXPECT_EQ(clip_lines_to_region(lines, r), alone);
    }
}

namespace {

// Every point dropped since the last kept one, checked one by one against the
// next chord: what the bounded simplification's shortcut must agree with.
Polyline simplify_checking_every_point(const Polyline& points, double tolerance) {
    const std::size_t n = points.size();
    if (n <= 3) return points;
    auto within = [&](const Point& p, const Point& a, const Point& b) {
        const double ex = b.x - a.x, ey = b.y - a.y;
        const double len2 = ex * ex + ey * ey;
        const double t = std::clamp(len2 > 1e-24 ? ((p.x - a.x) * ex + (p.y - a.y) * ey) / len2 : 0.0, 0.0, 1.0);
        return std::hypot(p.x - (a.x + t * ex), p.y - (a.y + t * ey)) <= tolerance;
    };
    Polyline out{points[0]};
    std::size_t first_dropped = 1;
    for (std::size_t j = 1; j + 1 < n; ++j) {
        const Point& q = out.back();
        const Point& r = points[j + 1];
        const Point& p = points[j];
        const double rx = r.x - q.x, ry = r.y - q.y;
        const double chord = std::hypot(rx, ry);
        bool keep = chord < 1e-12 ? std::hypot(p.x - q.x, p.y - q.y) > tolerance
                                  : std::fabs((p.x - q.x) * ry - (p.y - q.y) * rx) / chord > tolerance;
        if (!keep && j + 1 - first_dropped > 64) keep = true;
        for (std::size_t m = first_dropped; !keep && m <= j; ++m)
            if (!within(points[m], q, r)) keep = true;
        if (keep) {
            out.push_back(p);
            first_dropped = j + 1;
        }
    }
    out.push_back(points[n - 1]);
    return out;
}

}  // namespace

// The bounded simplification keeps exactly the points of checking every
// dropped point: long straight runs (past its cap on dropped points), arcs,
// wobbles close to the tolerance, hairpins and repeated points, at tolerances
// on and off its shortcut.
TEST(geom, bounded_simplification_skips_only_checks_a_bound_settles) {
    std::uint64_t seed = 12345;
    auto noise = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(seed >> 11) / 9007199254740992.0 - 0.5;
    };
    std::vector<Polyline> paths;
    for (const double wobble : {0.0, 0.004, 0.02, 0.045, 0.05}) {
        Polyline line, arc, walk;
        for (int k = 0; k < 300; ++k) {
            line.push_back({120 + 0.14 * k, 80 + wobble * noise()});
            const double a = 0.07 * k;
            arc.push_back({100 + (2 + wobble * noise()) * std::cos(a), 100 + (2 + wobble * noise()) * std::sin(a)});
            walk.push_back({(walk.empty() ? 50 : walk.back().x) + 0.14 + wobble * noise(),
                            (walk.empty() ? 50 : walk.back().y) + 0.3 * wobble * noise() + 0.01});
        }
        paths.push_back(line);
        paths.push_back(arc);
        paths.push_back(walk);
    }
    // Back and forth over one line, and points repeated in place.
    Polyline hairpin;
    for (int k = 0; k < 80; ++k) hairpin.push_back({10 + 0.1 * (k < 40 ? k : 80 - k), 10 + 0.001 * k});
    paths.push_back(hairpin);
    Polyline repeated;
    for (int k = 0; k < 120; ++k) repeated.push_back({5 + 0.14 * (k / 3), 5.0});
    paths.push_back(repeated);
    for (const Polyline& path : paths)
        for (const double tol : {0.02, 0.025, 0.0467, 1e-4})
            EXPECT_EQ(simplify_polyline_bounded(path, tol), simplify_checking_every_point(path, tol))
                << path.size() << " points, tolerance " << tol;
}

// The bounded simplification keeps a point exactly when it lies farther than
// the tolerance from the chord, at everyday sizes and at tolerances whose
// square underflows.
TEST(geom, bounded_simplification_keeps_points_beyond_the_tolerance_at_any_scale) {
    for (double tol : {0.01, 1e-160}) {
        for (double off : {0.5, 0.999999, 1.000001, 2.0}) {
            const Polyline line{{0, 0}, {1, 0}, {2, 0}, {3, off * tol}, {4, 0}, {5, 0}};
            const Polyline kept = simplify_polyline_bounded(line, tol);
            const bool has_bump = std::any_of(kept.begin(), kept.end(), [](const Point& p) { return p.y != 0; });
            EXPECT_EQ(has_bump, off > 1) << "tolerance " << tol << ", offset " << off;
        }
    }
}

TEST(geom, a_contour_cut_to_a_box_keeps_its_area_inside_the_box) {
    // A U open to the right, cut by boxes that leave its arms (the cut joins
    // them along the box's side), take one arm only, or hold it all; and a
    // hole, clockwise, whose cut keeps its negative winding.
    const Contour u{{0, 0}, {10, 0}, {10, 3}, {3, 3}, {3, 7}, {10, 7}, {10, 10}, {0, 10}};
    const Contour hole{{4, 4}, {4, 6}, {6, 6}, {6, 4}};
    struct Case {
        const char* name;
        const Contour& c;
        Bounds box;
    };
    const Case cases[] = {
        {"arms cut off", u, {{-1, -1}, {5, 11}}},
        {"across an arm and the gap", u, {{4, 1}, {12, 9}}},
        {"whole", u, {{-1, -1}, {11, 11}}},
        {"off the box", u, {{20, 20}, {30, 30}}},
        {"hole cut", hole, {{5, 0}, {12, 12}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        Contour out, scratch;
        cut_contour_to_box(k.c, k.box, out, scratch);
        const Region box = square(k.box.min.x, k.box.min.y, k.box.max.x, k.box.max.y);
        // The signed area inside the box: the clockwise hole counts negative.
        Contour whole = k.c;
        const double sign = signed_area(whole) < 0 ? -1.0 : 1.0;
        if (sign < 0) std::reverse(whole.begin(), whole.end());
        const double want = sign * region_area(overlay_regions({{whole}}, box, BooleanRule::Intersection));
        EXPECT_NEAR(out.size() < 3 ? 0.0 : signed_area(out), want, 1e-9);
    }
}

TEST(geom, a_region_cut_to_a_box_drops_what_lies_off_it) {
    // A square with a hole off the box loses the hole; a square off the box
    // goes whole; a square across the box's side keeps its part inside.
    const Region r{Polygon{{{0, 0}, {10, 0}, {10, 10}, {0, 10}}, {{6, 6}, {6, 8}, {8, 8}, {8, 6}}},
                   Polygon{{{20, 20}, {22, 20}, {22, 22}, {20, 22}}},
                   Polygon{{{-4, 0}, {1, 0}, {1, 2}, {-4, 2}}}};
    const Region cut = cut_region_to_box(r, Bounds{{-1, -1}, {5, 11}});
    ASSERT_EQ(cut.size(), 2u);
    EXPECT_EQ(cut[0].size(), 1u);
    EXPECT_NEAR(region_area(cut), 5 * 10 + 2 * 2, 1e-9);
}

TEST(geom, vector_length_keeps_far_and_tiny_vectors) {
    // The plain root of the squares overflows past about 1e154 and underflows
    // below about 1e-154; the length must not.
    struct Case {
        double x, y;
    };
    const Case cases[] = {{3, 4}, {0.1, 0.2}, {-7.5, 1e-3}, {0, 0}, {1e200, 1e200}, {-3e-200, 4e-200}, {1e-160, 0}};
    for (const Case& c : cases) {
        const double want = std::hypot(c.x, c.y);
        EXPECT_NEAR(vector_length(c.x, c.y), want, want * 1e-15) << c.x << " " << c.y;
    }
}
