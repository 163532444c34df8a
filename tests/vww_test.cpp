#include "vww.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "infill.hpp"
#include "pipeline.hpp"
#include "test_shapes.hpp"
#include "text.hpp"

namespace {

using test_shapes::add_quad;

Region quad(Point a, Point b, Point c, Point d) { return {{{a, b, c, d}}}; }

Region rect(double x0, double y0, double x1, double y1) {
    return quad({x0, y0}, {x1, y0}, {x1, y1}, {x0, y1});
}

// A strip `width` wide and `length` long along the direction `deg` degrees.
Region slanted_strip(double length, double width, double deg) {
    const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
    auto at = [&](double x, double y) { return Point{x * c - y * s, x * s + y * c}; };
    return quad(at(0, 0), at(length, 0), at(length, width), at(0, width));
}

// Narrowing from 0.55 mm at x = 0 to 0.3 mm at x = 10, both sides slanting.
Region wedge() { return quad({0, 0}, {10, 0.125}, {10, 0.425}, {0, 0.55}); }

GapFillPlan default_plan() { return plan_gap_fill(Config{}.print); }

double path_length(const std::vector<Point>& p) {
    double sum = 0;
    for (std::size_t k = 1; k < p.size(); ++k) sum += std::hypot(p[k].x - p[k - 1].x, p[k].y - p[k - 1].y);
    return sum;
}

// What every toolpath of the stage shares; beads carry one width per point
// within the bounds, loops repeat their first point and carry none.
void expect_well_formed(const std::vector<Toolpath>& paths, const GapFillPlan& plan) {
    for (const Toolpath& t : paths) {
        EXPECT_EQ(t.role, Role::Solid);
        EXPECT_FALSE(t.closed);
        EXPECT_EQ(t.width_factor, 1.0);
        EXPECT_EQ(t.speed_factor, 1.0);
        EXPECT_EQ(t.tool, 0);
        EXPECT_FALSE(t.z.has_value());
        ASSERT_GE(t.points.size(), 2u);
        if (t.widths) {
            ASSERT_EQ(t.widths->size(), t.points.size());
            for (double w : *t.widths) {
                EXPECT_GE(w, std::min(plan.min_width, 0.1));
                EXPECT_LE(w, plan.max_width);
            }
        } else {
            EXPECT_GT(t.points.size(), 3u);
            EXPECT_EQ(t.points.front(), t.points.back());
            EXPECT_EQ(t.width, plan.width);
        }
    }
}

bool all_beads(const std::vector<Toolpath>& paths) {
    return !paths.empty() && std::all_of(paths.begin(), paths.end(), [](const Toolpath& t) { return t.widths.has_value(); });
}

bool all_loops(const std::vector<Toolpath>& paths) {
    return !paths.empty() && std::none_of(paths.begin(), paths.end(), [](const Toolpath& t) { return t.widths.has_value(); });
}

}  // namespace

TEST(vww, plan_clamps_the_width_fractions) {
    struct Case {
        const char* name;
        double width, min_frac, max_frac;
        double min_width, max_width, cell;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Case cases[] = {
        {"defaults", 0.51, 0.55, 1.8, 0.55 * 0.51, 1.8 * 0.51, 0.51 / 3},
        {"min fraction raised to 0.1", 0.51, 0.05, 1.8, 0.1 * 0.51, 1.8 * 0.51, 0.51 / 3},
        {"min fraction capped at 1", 0.51, 2, 1.8, 0.51, 1.8 * 0.51, 0.51 / 3},
        {"max fraction raised to 1", 0.51, 0.55, 0.5, 0.55 * 0.51, 0.51, 0.51 / 3},
        {"fractions not numbers", 0.51, nan, nan, 0.1 * 0.51, 0.51, 0.51 / 3},
        {"cell at least 0.05", 0.12, 0.55, 1.8, 0.55 * 0.12, 1.8 * 0.12, 0.05},
    };
    for (const Case& c : cases) {
        Print p;
        p.width_infill = c.width;
        p.vww_min_frac = c.min_frac;
        p.vww_max_frac = c.max_frac;
        const GapFillPlan plan = plan_gap_fill(p);
        EXPECT_EQ(plan.width, c.width) << c.name;
        EXPECT_DOUBLE_EQ(plan.min_width, c.min_width) << c.name;
        EXPECT_DOUBLE_EQ(plan.max_width, c.max_width) << c.name;
        EXPECT_DOUBLE_EQ(plan.cell, c.cell) << c.name;
        EXPECT_TRUE(plan.variable_width) << c.name;
    }
}

TEST(vww, gap_region_is_what_the_opening_removes) {
    // w = 0.51 opens at 0.306 mm: a 0.5 mm strip vanishes whole, a 0.8 mm
    // strip survives but for slivers at its corners.
    const double w = 0.51;
    EXPECT_NEAR(region_area(find_gap_region(rect(0, 0, 10, 0.5), {}, w)), 5.0, 1e-6);
    const Region wide = find_gap_region(rect(0, 0, 10, 0.8), {}, w);
    EXPECT_LT(region_area(wide), 0.05);
    EXPECT_EQ(region_area(overlay_regions(wide, rect(0.5, -1, 9.5, 2), BooleanRule::Intersection)), 0);
    // A narrow arm on a wide block: the arm is a gap, the block only at its
    // corners.
    const Region arm = overlay_regions(rect(0, 0, 10, 10), rect(10, 4, 15, 4.4), BooleanRule::Union);
    const Region g = find_gap_region(arm, {}, w);
    const Region arm_box = rect(9.5, 3.5, 16, 5);
    EXPECT_NEAR(region_area(overlay_regions(g, arm_box, BooleanRule::Intersection)), 5 * 0.4, 0.05);
    EXPECT_LT(region_area(overlay_regions(g, arm_box, BooleanRule::Difference)), 0.05);
    // Skin is taken out first; no inner area, no gap.
    EXPECT_NEAR(region_area(find_gap_region(rect(0, 0, 10, 0.5), rect(5, -1, 11, 1), w)), 2.5, 1e-6);
    EXPECT_TRUE(find_gap_region(rect(0, 0, 10, 0.5), rect(-1, -1, 11, 1), w).empty());
    EXPECT_TRUE(find_gap_region({}, {}, w).empty());
}

TEST(vww, grid_size_over_the_region_box) {
    GapGrid g = size_gap_grid(rect(1, 2, 11, 2.4), 0.17);
    EXPECT_EQ(g.ox, 1);
    EXPECT_EQ(g.oy, 2);
    EXPECT_EQ(g.cols, 59u);  // ceil(10 / 0.17)
    EXPECT_EQ(g.rows, 3u);
    g = size_gap_grid({}, 0.17);  // the zero box: one node
    EXPECT_EQ(g.cols, 1u);
    EXPECT_EQ(g.rows, 1u);
    EXPECT_EQ(g.ox, 0);
    g = size_gap_grid(rect(0, 0, 5000, 0.1), 0.17);  // each side capped
    EXPECT_EQ(g.cols, kMaxGapGridSide);
    EXPECT_EQ(g.rows, 1u);
}

TEST(vww, distance_grid_matches_the_point_by_point_tests) {
    // The indexed field must equal, bit for bit, what the even-odd test and
    // the contour distance give node by node.
    Region star;
    {
        Contour c;
        for (int k = 0; k < 40; ++k) {
            const double a = k * M_PI / 20, r = k % 2 == 0 ? 3.0 : 1.1 + 0.01 * k;
            c.push_back({5 + r * std::cos(a), 5 + r * std::sin(a)});
        }
        star.push_back({c});
    }
    Region comb = rect(0, 0, 12, 1);
    for (int k = 0; k < 12; ++k) comb = overlay_regions(comb, rect(k + 0.2, 1, k + 0.65, 6 + 0.1 * k), BooleanRule::Union);
    // A contour stored with its first point repeated, a 2-point contour and
    // a hole.
    const Region odd{{{{0, 0}, {4, 0}, {4, 3}, {0, 3}, {0, 0}}, {{1, 1}, {1, 2}, {3, 2}, {3, 1}}},
                     {{{5, 0.5}, {7, 2.5}}}};
    const Region far = rect(2e6, 2e6, 2e6 + 3, 2e6 + 0.5);  // beyond the indexed range
    struct Case {
        const char* name;
        Region region;
        double cell;
    };
    const Case cases[] = {
        {"star", star, 0.17}, {"comb", comb, 0.05},         {"odd contours", odd, 0.1},
        {"wedge", wedge(), 0.17}, {"slanted", slanted_strip(8, 0.45, 23), 0.17}, {"far", far, 0.17},
    };
    for (const Case& c : cases) {
        GapGrid g = size_gap_grid(c.region, c.cell);
        measure_gap_grid(c.region, g);
        ASSERT_EQ(g.values.size(), g.cols * g.rows) << c.name;
        std::size_t inside = 0, mismatches = 0;
        for (std::size_t j = 0; j < g.rows; ++j)
            for (std::size_t i = 0; i < g.cols; ++i) {
                const double x = g.ox + static_cast<double>(i) * g.cell;
                const double y = g.oy + static_cast<double>(j) * g.cell;
                const double want =
                    is_point_in_region(c.region, x, y) ? measure_contour_distance(x, y, c.region) : -1.0;
                if (want >= 0) ++inside;
                if (g.values[j * g.cols + i] != want) ++mismatches;
            }
        EXPECT_GT(inside, 0u) << c.name;
        EXPECT_EQ(mismatches, 0u) << c.name;
    }
}

TEST(vww, ridge_nodes_on_small_grids) {
    // Row-major order; 2 v must reach the lower bound; a node that a
    // neighbour exceeds counts only where its row or column crosses it.
    GapGrid g;
    g.cell = 1;
    g.cols = 5;
    g.rows = 3;
    g.values = {
        -1, -1,  -1,  -1,  -1,   //
        -1, 0.2, 0.3, 0.4, -1,   // rises along the row, falls off across it
        -1, -1,  -1,  -1,  -1,
    };
    std::vector<RidgeNode> r = find_ridge_nodes(g, 0.5);
    ASSERT_EQ(r.size(), 2u);  // 2 x 0.2 is below 0.5
    EXPECT_EQ(r[0].col, 2u);
    EXPECT_EQ(r[1].col, 3u);
    EXPECT_EQ(r[0].row, 1u);
    // A plateau with nothing below it anywhere is not crossed; a plain peak
    // on a one-node grid is a ridge.
    g.values = {0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3, 0.3};
    EXPECT_EQ(find_ridge_nodes(g, 0.1).size(), 15u);
    g.values = {0.1, 0.1, 0.1, 0.1, 0.1, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2, 0.2};
    EXPECT_EQ(find_ridge_nodes(g, 0.1).size(), 10u);  // the top two rows: no neighbour above them
    g.cols = g.rows = 1;
    g.values = {0.2};
    EXPECT_EQ(find_ridge_nodes(g, 0.4).size(), 1u);
    g.values = {0};
    EXPECT_TRUE(find_ridge_nodes(g, 0).empty());
}

TEST(vww, chains_take_the_nearest_node_and_the_first_of_a_tie) {
    GapGrid g;
    g.cell = 1;
    g.cols = 10;
    g.rows = 10;
    const double link = 2.2;
    // From (2,2): (4,2) and (2,4) both lie 2 away, (2,4) first in the list;
    // then (2,5), and (4,2) is left for a chain of its own with (5,2). (9,9)
    // is too far from anything.
    const std::vector<RidgeNode> ridges{{2, 2}, {2, 4}, {4, 2}, {2, 5}, {5, 2}, {9, 9}};
    const auto chains = link_ridge_chains(g, ridges, link);
    const std::vector<std::vector<std::size_t>> want{{0, 1, 3}, {2, 4}, {5}};
    EXPECT_EQ(chains, want);

    // Against the plain scan over every node, on scattered ridge sets.
    std::uint64_t seed = 12345;
    auto next = [&] {
        seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<std::size_t>(seed >> 33);
    };
    g.cell = 0.17;
    g.ox = 3.3;
    g.oy = -7.1;
    g.cols = g.rows = 40;
    for (int round = 0; round < 20; ++round) {
        std::vector<RidgeNode> set;
        for (std::size_t j = 0; j < g.rows; ++j)
            for (std::size_t i = 0; i < g.cols; ++i)
                if (next() % 4 == 0) set.push_back({i, j});
        const double l = 2.2 * g.cell;
        std::vector<std::vector<std::size_t>> plain;
        std::vector<bool> seen(set.size());
        auto pos = [&](std::size_t k) {
            return Point{g.ox + static_cast<double>(set[k].col) * g.cell, g.oy + static_cast<double>(set[k].row) * g.cell};
        };
        for (std::size_t s = 0; s < set.size(); ++s) {
            if (seen[s]) continue;
            seen[s] = true;
            std::vector<std::size_t> chain{s};
            for (;;) {
                const Point p = pos(chain.back());
                std::size_t pick = set.size();
                double best = 0;
                for (std::size_t k = 0; k < set.size(); ++k) {
                    if (seen[k]) continue;
                    const Point q = pos(k);
                    const double d = std::hypot(q.x - p.x, q.y - p.y);
                    if (d <= l && (pick == set.size() || d < best)) {
                        pick = k;
                        best = d;
                    }
                }
                if (pick == set.size()) break;
                seen[pick] = true;
                chain.push_back(pick);
            }
            plain.push_back(chain);
        }
        EXPECT_EQ(link_ridge_chains(g, set, l), plain) << "round " << round;
    }
}

TEST(vww, a_narrow_strip_gets_one_bead) {
    const GapFillPlan plan = default_plan();
    const std::vector<Toolpath> out = make_gap_fill(plan, rect(0, 0, 10, 0.4), {});
    ASSERT_EQ(out.size(), 1u);
    expect_well_formed(out, plan);
    const Toolpath& t = out[0];
    ASSERT_TRUE(t.widths.has_value());
    for (double w : *t.widths) {
        EXPECT_GE(w, 0.2805 - 1e-12);
        EXPECT_LE(w, 0.4);
    }
    EXPECT_GE(t.width, 0.2805 - 1e-12);
    EXPECT_LE(t.width, 0.4);
    // Along the middle third of the strip, end to end but for the corners.
    for (const Point& p : t.points) {
        EXPECT_GT(p.y, 0.1);
        EXPECT_LT(p.y, 0.3);
    }
    EXPECT_GT(path_length(t.points), 9);
}

// The bead rule the gap fill gives its strips.
StripBeadRule gap_bead_rule(const GapFillPlan& plan) {
    StripBeadRule rule;
    rule.cell = plan.cell;
    rule.min_width = std::max(std::min(plan.min_width, 0.1), plan.narrowest);
    rule.max_width = plan.max_width;
    rule.drop_below = std::max(0.1, plan.narrowest / 2);
    rule.role = Role::Solid;
    return rule;
}

// The grid is measured run by run over the inside nodes only; the beads read
// it. On shapes with several runs of inside nodes per row the field must be
// the whole-grid, node-by-node one, and the gap fill's beads the strip beads
// of the gap region.
TEST(vww, beads_match_the_whole_grid_steps) {
    const GapFillPlan plan = default_plan();
    // Teeth of several widths on a bar, some leaning: several runs of
    // inside nodes on one row.
    Region teeth = rect(0, 0, 14, 0.3);
    for (int k = 0; k < 7; ++k) {
        const double x = 2.0 * k, w = 0.3 + 0.04 * k, lean = 0.2 * k;
        teeth = overlay_regions(teeth, quad({x, 0.1}, {x + w, 0.1}, {x + w + lean, 5}, {x + lean, 5}),
                                BooleanRule::Union);
    }
    Region ring = rect(20, 0, 30, 10);
    ring[0].push_back({{20.4, 0.45}, {20.4, 9.6}, {29.5, 9.6}, {29.5, 0.45}});
    ring.push_back({{{21.5, 1.5}, {28.5, 1.5}, {28.5, 8.5}, {21.5, 8.5}}});
    const Region cases[] = {teeth, ring, overlay_regions(teeth, ring, BooleanRule::Union)};
    for (const Region& inner : cases) {
        const Region gap = find_gap_region(inner, {}, plan.width);
        GapGrid grid = size_gap_grid(gap, plan.cell);
        ASSERT_LE(grid.cols * grid.rows, kMaxGapGridNodes);
        measure_gap_grid(gap, grid);
        std::size_t mismatches = 0;
        for (std::size_t j = 0; j < grid.rows; ++j)
            for (std::size_t i = 0; i < grid.cols; ++i) {
                const double x = grid.ox + static_cast<double>(i) * grid.cell;
                const double y = grid.oy + static_cast<double>(j) * grid.cell;
                const double want = is_point_in_region(gap, x, y) ? measure_contour_distance(x, y, gap) : -1.0;
                if (grid.values[j * grid.cols + i] != want) ++mismatches;
            }
        EXPECT_EQ(mismatches, 0u);
        EXPECT_FALSE(find_ridge_nodes(grid, plan.min_width).empty());

        const std::vector<Toolpath> want = make_strip_beads(gap, gap_bead_rule(plan));
        const std::vector<Toolpath> got = make_gap_fill(plan, inner, {});
        ASSERT_FALSE(want.empty());
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t b = 0; b < got.size(); ++b) {
            EXPECT_EQ(got[b].points, want[b].points) << "bead " << b;
            EXPECT_EQ(got[b].widths, want[b].widths) << "bead " << b;
        }
    }
}

// The gap fill worked out in full: the gap region, then its beads, else its
// loops.
std::vector<Toolpath> full_gap_fill(const GapFillPlan& plan, const Region& inner, const Region& skin) {
    const Region gap = find_gap_region(inner, skin, plan.width);
    if (gap.empty()) return {};
    if (plan.variable_width) {
        std::vector<Toolpath> beads = make_strip_beads(gap, gap_bead_rule(plan));
        if (!beads.empty()) return beads;
    }
    std::vector<Toolpath> loops;
    for (Polyline& loop : make_concentric_loops(gap, plan.width))
        if (loop.size() > 2) {
            Toolpath t;
            t.points = std::move(loop);
            t.width = plan.width;
            loops.push_back(std::move(t));
        }
    return loops;
}

Region regular_polygon(Point c, double r, int n, double turn, bool hole = false) {
    Contour out;
    for (int k = 0; k < n; ++k) {
        const double a = (hole ? -1 : 1) * (2 * M_PI * k / n + turn);
        out.push_back({c.x + r * std::cos(a), c.y + r * std::sin(a)});
    }
    return {{out}};
}

// Layers whose opening gives the inner area back but for rounding and small
// corner tips skip the search for the gap; on every shape, with or without a
// skin over a corner, the fill is the full search's. The shapes mix those
// that skip (right angles, blunt corners, round parts, holes, parts close
// together) with those that must not (thin arms, sharp and re-entrant
// corners, a cut corner whose short edge vanishes in the shrink).
TEST(vww, skipped_layers_match_the_full_search) {
    Region ring = regular_polygon({0, 0}, 10, 90, 0.1);
    ring[0].push_back(regular_polygon({0, 0}, 4, 60, 0.2, true)[0][0]);
    Region cut_corner = {{{{0, 0}, {9.95, 0}, {10, 0.05}, {10, 8}, {0, 8}}}};
    Region notched = {{{{0, 0}, {10, 0}, {10, 8}, {5.2, 8}, {5.2, 3}, {4.8, 3}, {4.8, 8}, {0, 8}}}};
    Region two = rect(0, 0, 5, 5);
    two.push_back(rect(5.2, 0, 10, 5)[0]);
    Region comb = rect(0, 0, 10, 2);
    for (int k = 0; k < 4; ++k)
        comb = overlay_regions(comb, rect(2.5 * k, 2, 2.5 * k + 0.45, 6), BooleanRule::Union);
    // Round ends joined by a waist 0.5 mm wide: no corner, but thinner
    // than the opening.
    Contour peanut;
    for (int k = 0; k < 240; ++k) {
        const double t = 2 * M_PI * k / 240, x = 6 * std::cos(t);
        peanut.push_back({x, std::sin(t) * (0.25 + x * x / 12)});
    }
    // One corner of 65 degrees, its tip larger than a grid cell.
    const double tip = 65 * M_PI / 180;
    const Region sharp = {{{{0, 0}, {10, 0}, {10, 6}, {6 / std::tan(tip), 6}}}};
    const struct {
        const char* name;
        Region inner;
    } shapes[] = {
        {"peanut", {{peanut}}},
        {"sharp corner", sharp},
        {"rectangle", rect(0, 0, 20, 10)},
        {"turned square", slanted_strip(8, 8, 30)},
        {"disc", regular_polygon({3, 3}, 8, 64, 0.3)},
        {"hexagon", regular_polygon({0, 0}, 5, 6, 0.0)},
        {"ring", ring},
        {"two blocks", two},
        {"L", overlay_regions(rect(0, 0, 10, 3), rect(0, 0, 3, 10), BooleanRule::Union)},
        {"triangle", {{{{0, 0}, {10, 0}, {0, 4}}}}},
        {"thin bar", rect(0, 0, 10, 0.5)},
        {"comb", comb},
        {"cut corner", cut_corner},
        {"notched", notched},
    };
    const double widths[] = {0.42, 0.51, 0.62};
    std::size_t filled = 0, empty = 0;
    for (const auto& s : shapes)
        for (double w : widths)
            for (int skin = 0; skin < 2; ++skin) {
                GapFillPlan plan = default_plan();
                plan.width = w;
                plan.cell = std::max(w / 3, 0.05);
                plan.min_width = 0.5 * w;
                plan.max_width = 1.5 * w;
                // A skin over the lower left corner of each shape.
                const Region sk = skin == 1 ? rect(-20, -20, 0.08, 0.06) : Region{};
                const std::vector<Toolpath> want = full_gap_fill(plan, s.inner, sk);
                const std::vector<Toolpath> got = make_gap_fill(plan, s.inner, sk);
                (want.empty() ? empty : filled)++;
                ASSERT_EQ(got.size(), want.size()) << s.name << " w " << w << " skin " << skin;
                for (std::size_t k = 0; k < got.size(); ++k) {
                    EXPECT_EQ(got[k].points, want[k].points) << s.name << " w " << w << " path " << k;
                    EXPECT_EQ(got[k].widths, want[k].widths) << s.name << " w " << w << " path " << k;
                    EXPECT_EQ(got[k].width, want[k].width) << s.name << " w " << w << " path " << k;
                }
            }
    // Both kinds of layer are met.
    EXPECT_GT(filled, 10u);
    EXPECT_GT(empty, 10u);
}

TEST(vww, bead_widths_follow_a_tapering_gap) {
    // Straight along the grid, and turned 37 degrees, the widths shrink with
    // the gap and never exceed it.
    for (double deg : {0.0, 37.0}) {
        SCOPED_TRACE(deg);
        const double c = std::cos(deg * M_PI / 180), s = std::sin(deg * M_PI / 180);
        Region g = wedge();
        for (Point& p : g[0][0]) p = {p.x * c - p.y * s, p.x * s + p.y * c};
        const GapFillPlan plan = default_plan();
        const std::vector<Toolpath> out = make_gap_fill(plan, g, {});
        ASSERT_FALSE(out.empty());
        ASSERT_TRUE(all_beads(out));
        expect_well_formed(out, plan);
        double wide_end = 0, narrow_end = 1;
        for (const Toolpath& t : out)
            for (std::size_t k = 0; k < t.points.size(); ++k) {
                const Point& p = t.points[k];
                const double along = p.x * c + p.y * s;  // 0 at the wide end
                const double gap = 0.55 - 0.025 * along;
                const double w = (*t.widths)[k];
                // Measured straight across from one side, a little more
                // than the gap where both sides slant.
                EXPECT_LE(w, gap + 0.01) << along;
                if (along < 2) wide_end = std::max(wide_end, w);
                if (along > 4) narrow_end = std::min(narrow_end, w);
            }
        EXPECT_GT(wide_end, 0.33);
        EXPECT_LT(narrow_end, 0.31);
        EXPECT_GT(wide_end - narrow_end, 0.05);
    }
}

TEST(vww, slanted_strips_get_one_bead_along_them) {
    // A strip aslant the grid is no local maximum along its middle; it must
    // still get a bead its own length, not a second one beside it.
    const GapFillPlan plan = default_plan();
    for (double deg : {10.0, 30.0, 45.0, 60.0}) {
        for (double width : {0.45, 0.55}) {
            SCOPED_TRACE(std::to_string(deg) + " deg, " + std::to_string(width) + " mm");
            const std::vector<Toolpath> out = make_gap_fill(plan, slanted_strip(10, width, deg), {});
            ASSERT_TRUE(all_beads(out));
            expect_well_formed(out, plan);
            double length = 0;
            for (const Toolpath& t : out) length += path_length(t.points);
            EXPECT_GT(length, 9);
            EXPECT_LT(length, 11);
        }
    }
}

TEST(vww, gap_loops_when_there_is_no_bead) {
    struct Case {
        const char* name;
        Region region;
        bool variable_width;
        double min_frac;
        std::size_t loops;  // 0: nothing at all
    };
    // A 0.58 mm strip is a gap; with beads off, half a bead in leaves a thin
    // loop. A 0.25 mm strip with beads off has no room for a loop.
    const Case cases[] = {
        {"beads off", rect(0, 0, 10, 0.58), false, 0.55, 1},
        {"beads off, too narrow for a loop", rect(0, 0, 10, 0.25), false, 0.55, 0},
    };
    for (const Case& c : cases) {
        Print p;
        p.variable_width = c.variable_width;
        p.vww_min_frac = c.min_frac;
        const GapFillPlan plan = plan_gap_fill(p);
        const std::vector<Toolpath> out = make_gap_fill(plan, c.region, {});
        EXPECT_EQ(out.size(), c.loops) << c.name;
        if (c.loops > 0) {
            EXPECT_TRUE(all_loops(out)) << c.name;
        }
        expect_well_formed(out, plan);
    }
    // The same 0.58 strip with beads on and the default bounds: beads; so
    // also with the lower bound at the full width. A strip narrower than the
    // lower bound gets one bead of its own width down to the narrowest bead
    // a 0.4 nozzle lays (0.26), below that one of that width, and below half
    // of it none: a thinner bead is a thread that breaks into dots.
    EXPECT_TRUE(all_beads(make_gap_fill(default_plan(), rect(0, 0, 10, 0.58), {})));
    Print full;
    full.vww_min_frac = 1.0;
    EXPECT_TRUE(all_beads(make_gap_fill(plan_gap_fill(full), rect(0, 0, 10, 0.58), {})));
    EXPECT_DOUBLE_EQ(default_plan().narrowest, 0.26);
    const struct {
        double strip;
        double bead;  // 0: nothing
    } narrow_cases[] = {{0.27, 0.27}, {0.25, 0.26}, {0.18, 0.26}, {0.12, 0}};
    for (const auto& c : narrow_cases) {
        SCOPED_TRACE(c.strip);
        const std::vector<Toolpath> narrow = make_gap_fill(default_plan(), rect(0, 0, 10, c.strip), {});
        if (c.bead == 0) {
            EXPECT_TRUE(narrow.empty());
            continue;
        }
        ASSERT_EQ(narrow.size(), 1u);
        ASSERT_TRUE(narrow[0].widths.has_value());
        for (double w : *narrow[0].widths) EXPECT_NEAR(w, c.bead, 1e-6);
        EXPECT_GT(path_length(narrow[0].points), 9.5);
    }
}

TEST(vww, width_bounds_clamp_the_beads) {
    // A 0.6 mm strip (still a gap) measures 0.52 across its row of ridge
    // nodes: with the upper fraction at 0.5 (acting as 1) widths stop at w,
    // exactly as with 1.
    const Region strip = rect(0, 0, 10, 0.6);
    Print p;
    p.vww_max_frac = 1.8;
    const std::vector<Toolpath> free = make_gap_fill(plan_gap_fill(p), strip, {});
    ASSERT_TRUE(all_beads(free));
    double widest = 0;
    for (const Toolpath& t : free) widest = std::max(widest, *std::max_element(t.widths->begin(), t.widths->end()));
    EXPECT_GT(widest, 0.51);

    p.vww_max_frac = 0.5;
    const std::vector<Toolpath> capped = make_gap_fill(plan_gap_fill(p), strip, {});
    p.vww_max_frac = 1.0;
    const std::vector<Toolpath> at_one = make_gap_fill(plan_gap_fill(p), strip, {});
    ASSERT_EQ(capped.size(), at_one.size());
    for (std::size_t k = 0; k < capped.size(); ++k) {
        EXPECT_EQ(capped[k].points, at_one[k].points);
        EXPECT_EQ(capped[k].widths, at_one[k].widths);
        EXPECT_EQ(capped[k].width, at_one[k].width);
        for (double w : *capped[k].widths) EXPECT_LE(w, 0.51);
    }

    // Crossed bounds (a lower fraction of 1 above an upper one cannot come
    // from the clamps; set them by hand): the upper bound wins.
    GapFillPlan crossed = default_plan();
    crossed.min_width = 0.45;
    crossed.max_width = 0.3;
    const std::vector<Toolpath> out = make_gap_fill(crossed, rect(0, 0, 10, 0.58), {});
    ASSERT_TRUE(all_beads(out));
    for (const Toolpath& t : out) {
        EXPECT_NEAR(t.width, 0.3, 1e-12);
        for (double w : *t.widths) EXPECT_EQ(w, 0.3);
    }

    // vww_min_frac 0.05 acts as 0.1.
    p = Print{};
    p.vww_min_frac = 0.05;
    const GapFillPlan low = plan_gap_fill(p);
    p.vww_min_frac = 0.1;
    EXPECT_EQ(low.min_width, plan_gap_fill(p).min_width);
}

TEST(vww, regions_too_big_for_the_grid_get_loops) {
    // A square frame of 0.58 mm bars: 700 x 700 nodes (above 400,000) gives
    // loops; 600 x 600 gives beads.
    for (const auto& [nodes, beads] : {std::pair{700.0, false}, std::pair{600.0, true}}) {
        const double side = nodes * (0.51 / 3) - 0.01;
        const Region outer = rect(0, 0, side, side);
        const Region frame = overlay_regions(outer, rect(0.58, 0.58, side - 0.58, side - 0.58), BooleanRule::Difference);
        const std::vector<Toolpath> out = make_gap_fill(default_plan(), frame, {});
        if (beads)
            EXPECT_TRUE(all_beads(out)) << nodes;
        else
            EXPECT_TRUE(all_loops(out)) << nodes;
        expect_well_formed(out, default_plan());
    }
}

TEST(vww, nothing_without_a_gap_or_a_usable_width) {
    const GapFillPlan plan = default_plan();
    EXPECT_TRUE(make_gap_fill(plan, rect(0, 0, 20, 20), {}).empty());
    EXPECT_TRUE(make_gap_fill(plan, {}, {}).empty());
    for (double w : {0.0, -0.51, std::numeric_limits<double>::quiet_NaN()}) {
        Print p;
        p.width_infill = w;
        EXPECT_TRUE(make_gap_fill(plan_gap_fill(p), rect(0, 0, 10, 0.4), {}).empty()) << w;
    }
}

namespace {

// A closed prism over a counter-clockwise quadrilateral.
void add_prism(Mesh& m, const std::vector<Point>& q, double z0, double z1) {
    add_quad(m, {q[0].x, q[0].y, z0}, {q[3].x, q[3].y, z0}, {q[2].x, q[2].y, z0}, {q[1].x, q[1].y, z0});
    add_quad(m, {q[0].x, q[0].y, z1}, {q[1].x, q[1].y, z1}, {q[2].x, q[2].y, z1}, {q[3].x, q[3].y, z1});
    for (std::size_t k = 0; k < 4; ++k) {
        const Point& a = q[k];
        const Point& b = q[(k + 1) % 4];
        add_quad(m, {a.x, a.y, z0}, {b.x, b.y, z0}, {b.x, b.y, z1}, {a.x, a.y, z1});
    }
}

struct Extrusion {
    Point mid;
    double e_per_mm = 0;
};

// Every extruding move of the feature, per printed layer.
std::vector<std::vector<Extrusion>> feature_extrusions(const std::string& gcode, const std::string& feature) {
    std::vector<std::vector<Extrusion>> layers;
    bool in_feature = false, have_pos = false;
    Point pos;
    std::size_t at = 0;
    while (at < gcode.size()) {
        std::size_t end = gcode.find('\n', at);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(at, end - at);
        at = end + 1;
        if (line.rfind("M991 S0 P", 0) == 0) {
            if (line.rfind("M991 S0 P-", 0) != 0) layers.emplace_back();
            in_feature = false;
        } else if (line.rfind("; FEATURE: ", 0) == 0) {
            in_feature = line.substr(11) == feature;
        } else if (line.rfind("G1 ", 0) == 0 || line.rfind("G0 ", 0) == 0) {
            Point next = pos;
            bool has_x = false, has_y = false;
            double e = 0;
            std::size_t k = 3;
            while (k < line.size()) {
                std::size_t stop = line.find(' ', k);
                if (stop == std::string::npos) stop = line.size();
                const std::string word = line.substr(k, stop - k);
                k = stop + 1;
                if (word.size() < 2) continue;
                double v = 0;
                if (!parse_double(word.substr(1), v)) continue;
                if (word[0] == 'X') {
                    next.x = v;
                    has_x = true;
                } else if (word[0] == 'Y') {
                    next.y = v;
                    has_y = true;
                } else if (word[0] == 'E') {
                    e = v;
                }
            }
            const double len = std::hypot(next.x - pos.x, next.y - pos.y);
            if (in_feature && have_pos && e > 0 && len > 0 && !layers.empty())
                layers.back().push_back({{(pos.x + next.x) / 2, (pos.y + next.y) / 2}, e / len});
            if (has_x || has_y) {
                pos = next;
                have_pos = true;
            }
        }
    }
    return layers;
}

}  // namespace

TEST(vww, a_tapering_slot_prints_beads_of_varying_extrusion) {
    // A block with a fin at 30 degrees whose inner area (one 0.48 mm wall in)
    // tapers from 0.55 mm at the block to 0.3 mm 20 mm out. Between the skins
    // the fin's inner strip is a gap: its beads must carry more plastic per
    // mm at the wide end than at the narrow one.
    Config cfg = make_default_config();
    cfg.print.slope = false;
    ASSERT_EQ(cfg.print.walls, 1u);
    const double wall = 2 * cfg.print.width_outer;
    const double c = std::cos(M_PI / 6), s = std::sin(M_PI / 6), s0 = 10 / c;
    auto half = [&](double t) { return (0.55 + wall - (t - s0) / 20 * 0.25) / 2; };
    auto at = [&](double t, double across) { return Point{10 + t * c - across * s, 10 + t * s + across * c}; };
    Mesh m;
    add_prism(m, {{0, 0}, {20, 0}, {20, 20}, {0, 20}}, 0, 3);
    add_prism(m, {at(5, -half(5)), at(s0 + 20, -half(s0 + 20)), at(s0 + 20, half(s0 + 20)), at(5, half(5))}, 0, 3);
    Result<SliceOutput> r = slice_object(cfg, m, "fin");
    ASSERT_TRUE(r.ok()) << r.error();

    std::size_t layers_with_beads = 0;
    for (const std::vector<Extrusion>& moves : feature_extrusions(r->gcode, "Internal solid infill")) {
        if (moves.empty()) continue;
        ++layers_with_beads;
        // Position along the fin, outward.
        auto along = [&](const Extrusion& x) { return x.mid.x * c + x.mid.y * s; };
        double lo = along(moves[0]), hi = lo, least = moves[0].e_per_mm, most = least;
        for (const Extrusion& x : moves) {
            lo = std::min(lo, along(x));
            hi = std::max(hi, along(x));
            least = std::min(least, x.e_per_mm);
            most = std::max(most, x.e_per_mm);
        }
        EXPECT_GT(hi - lo, 10);  // the beads run along the slot
        double wide = 0, narrow = 0;
        std::size_t n_wide = 0, n_narrow = 0;
        for (const Extrusion& x : moves) {
            if (along(x) < lo + (hi - lo) / 3) {
                wide += x.e_per_mm;
                ++n_wide;
            }
            if (along(x) > hi - (hi - lo) / 3) {
                narrow += x.e_per_mm;
                ++n_narrow;
            }
        }
        ASSERT_GT(n_wide, 0u);
        ASSERT_GT(n_narrow, 0u);
        EXPECT_GT(wide / n_wide, 1.15 * (narrow / n_narrow));
        EXPECT_GT(most, 1.3 * least);
    }
    EXPECT_GE(layers_with_beads, 5u);
}

TEST(vww, thin_tubes_get_one_centred_bead_all_round) {
    // A thin tube's wall is a ring: one bead along its middle, all the way
    // round, whose chords keep to the middle however gently the ring bends
    // and however wide the tube (up to the plate's size).
    for (const double diameter : {10.0, 80.0, 200.0}) {
        SCOPED_TRACE(diameter);
        const double r = diameter / 2, t = 0.4;
        Contour outer, hole;
        for (int k = 0; k < 720; ++k) {
            const double a = 2 * M_PI * k / 720;
            outer.push_back({r * std::cos(a), r * std::sin(a)});
            hole.push_back({(r - t) * std::cos(-a), (r - t) * std::sin(-a)});
        }
        const std::vector<Toolpath> beads =
            make_strip_beads(Region{{outer, hole}}, thin_wall_rule(Role::Outer, 0.42, 0.4));
        ASSERT_EQ(beads.size(), 1u);
        const Polyline& p = beads[0].points;
        double length = 0, worst = 0;
        for (std::size_t i = 0; i + 1 < p.size(); ++i) {
            length += std::hypot(p[i + 1].x - p[i].x, p[i + 1].y - p[i].y);
            const Point mid{(p[i].x + p[i + 1].x) / 2, (p[i].y + p[i + 1].y) / 2};
            for (const Point& q : {p[i], mid}) worst = std::max(worst, std::fabs(std::hypot(q.x, q.y) - (r - t / 2)));
        }
        const double middle = 720 * 2 * (r - t / 2) * std::sin(M_PI / 720);
        EXPECT_NEAR(length, middle, 0.005 * middle);
        EXPECT_LE(worst, 0.03);
        ASSERT_TRUE(beads[0].widths.has_value());
        for (double w : *beads[0].widths) EXPECT_NEAR(w, t, 0.02);
    }
}

TEST(vww, beads_of_coarse_rings_lie_midway_between_their_sides) {
    // Rings of few to many sides: outlines searched whole and through buckets
    // both for the field and for centring. Each bead point is moved to the
    // middle along its nearest foot, so it must lie as far from the outer
    // side as from the hole (but for a little near the corners of coarse ones).
    const double r = 6, t = 0.4;
    for (const int sides : {12, 20, 40, 100}) {
        SCOPED_TRACE(sides);
        Contour outer, hole;
        for (int k = 0; k < sides; ++k) {
            const double a = 2 * M_PI * (k + 0.3) / sides;
            outer.push_back({r * std::cos(a), r * std::sin(a)});
            hole.push_back({(r - t) * std::cos(-a), (r - t) * std::sin(-a)});
        }
        const std::vector<Toolpath> beads =
            make_strip_beads(Region{{outer, hole}}, thin_wall_rule(Role::Outer, 0.42, 0.4));
        ASSERT_FALSE(beads.empty());
        const Region out_side{{outer}}, in_side{{hole}};
        double worst = 0;
        for (const Toolpath& bead : beads)
            for (const Point& q : bead.points)
                worst = std::max(worst, std::fabs(measure_contour_distance(q.x, q.y, out_side) -
                                                  measure_contour_distance(q.x, q.y, in_side)));
        EXPECT_LE(worst, 0.03);
    }
}

TEST(vww, narrow_tops_close_the_middle_of_every_lobe) {
    // Two discs joined by a bar: the small one's rings end a step before the
    // big one's, and its middle must be closed all the same.
    const GapFillPlan plan = default_plan();
    auto disc = [](double cx, double r) {
        Contour c;
        for (int k = 0; k < 96; ++k) c.push_back({cx + r * std::cos(k * M_PI / 48), r * std::sin(k * M_PI / 48)});
        return Region{{c}};
    };
    const Region shape = overlay_regions(overlay_regions(disc(0, 0.6), disc(3, 1.3), BooleanRule::Union),
                                         rect(0, -0.35, 3, 0.35), BooleanRule::Union);
    const std::vector<Toolpath> out = make_narrow_skin_fill(plan, shape);
    for (const double cx : {0.0, 3.0}) {
        SCOPED_TRACE(cx);
        // How far the centre lies outside every bead.
        double open = std::numeric_limits<double>::max();
        for (const Toolpath& t : out)
            for (std::size_t i = 0; i + 1 < t.points.size(); ++i) {
                const double half = (t.widths ? std::min((*t.widths)[i], (*t.widths)[i + 1]) : t.width) / 2;
                open = std::min(open, measure_segment_distance(cx, 0, t.points[i], t.points[i + 1]) - half);
            }
        EXPECT_LE(open, 0.0);
    }
}
