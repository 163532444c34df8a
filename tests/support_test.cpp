#include "support.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "test_shapes.hpp"

namespace {

using test_shapes::square;

Region unite(std::initializer_list<Region> parts) {
    Region out;
    for (const Region& p : parts) out = overlay_regions(out, p, BooleanRule::Union);
    return out;
}

// Layer outlines from (first layer, last layer, region) pieces.
struct Piece {
    std::size_t from, to;
    Region area;
};
std::vector<Region> stack(std::size_t layers, const std::vector<Piece>& pieces) {
    std::vector<Region> out(layers);
    for (const Piece& p : pieces)
        for (std::size_t l = p.from; l <= p.to && l < layers; ++l)
            out[l] = overlay_regions(out[l], p.area, BooleanRule::Union);
    return out;
}

Config support_config(const std::string& pattern = "normal", double density = 0.2) {
    Config cfg = make_default_config();
    cfg.print.support = true;
    cfg.print.support_pattern = pattern;
    cfg.print.support_density = density;
    return cfg;
}

double length(const Toolpath& t) {
    return std::hypot(t.points[1].x - t.points[0].x, t.points[1].y - t.points[0].y);
}

// What one layer's list holds: the nodes of its crosses (a horizontal and a
// vertical 1.2 mm stroke through the node), star diameters and anything else
// (branches).
struct Kinds {
    std::vector<Point> nodes;
    std::size_t upright = 0;
    std::vector<const Toolpath*> star;
    std::vector<const Toolpath*> other;
};
Kinds sort_paths(const std::vector<Toolpath>& list) {
    Kinds k;
    for (const Toolpath& t : list) {
        if (t.points.size() == 2 && std::abs(length(t) - 1.2) < 1e-9) {
            if (t.points[0].y == t.points[1].y)
                k.nodes.push_back({(t.points[0].x + t.points[1].x) / 2, t.points[0].y});
            else if (t.points[0].x == t.points[1].x)
                ++k.upright;
            else
                k.other.push_back(&t);
        } else if (t.points.size() == 2 && std::abs(length(t) - 4.8) < 1e-9) {
            k.star.push_back(&t);
        } else {
            k.other.push_back(&t);
        }
    }
    return k;
}

std::pair<long, long> key(const Point& p) { return {std::lround(p.x * 1000), std::lround(p.y * 1000)}; }

// The lowest and highest layer on which each node has a cross.
std::map<std::pair<long, long>, std::pair<std::size_t, std::size_t>> column_spans(
    const std::vector<std::vector<Toolpath>>& lists) {
    std::map<std::pair<long, long>, std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t l = 0; l < lists.size(); ++l)
        for (const Point& p : sort_paths(lists[l]).nodes) {
            auto [it, fresh] = spans.insert({key(p), {l, l}});
            if (!fresh) {
                it->second.first = std::min(it->second.first, l);
                it->second.second = std::max(it->second.second, l);
            }
        }
    return spans;
}

std::size_t path_count(const std::vector<std::vector<Toolpath>>& lists) {
    std::size_t n = 0;
    for (const auto& l : lists) n += l.size();
    return n;
}

// A T: a 10 mm post (layers 0-9) under a 40 mm bar (layers 10-14), and a low
// block (layers 0-3) under the bar's right arm.
std::vector<Region> t_shape() {
    return stack(15, {{0, 9, square(45, 45, 55, 55)},
                      {10, 14, square(30, 45, 70, 55)},
                      {0, 3, square(56, 45, 72, 55)}});
}

const PaintedRegions kNoPaint{};

}  // namespace

TEST(support, off_empty_or_single_layer) {
    struct Case {
        const char* name;
        bool on;
        std::vector<Region> outlines;
        std::size_t lists;
    } cases[] = {
        {"support off", false, t_shape(), 15},
        {"no layers", true, {}, 0},
        {"one layer", true, {square(0, 0, 10, 10)}, 1},
        {"one empty layer", true, {Region{}}, 1},
    };
    for (const Case& c : cases) {
        Config cfg = support_config("tree");
        cfg.print.support = c.on;
        const auto lists = generate_support(cfg, c.outlines, kNoPaint);
        ASSERT_EQ(lists.size(), c.lists) << c.name;
        EXPECT_EQ(path_count(lists), 0u) << c.name;
    }
}

TEST(support, every_path_is_an_open_support_line) {
    for (double infill_width : {0.3, 0.51}) {
        Config cfg = support_config("tree");
        cfg.print.width_infill = infill_width;
        const auto lists = generate_support(cfg, t_shape(), kNoPaint);
        ASSERT_GT(path_count(lists), 0u);
        for (const auto& list : lists)
            for (const Toolpath& t : list) {
                EXPECT_EQ(t.role, Role::Support);
                EXPECT_FALSE(t.closed);
                EXPECT_FALSE(t.z.has_value());
                EXPECT_FALSE(t.widths.has_value());
                EXPECT_EQ(t.width, std::max(infill_width, 0.4));
                EXPECT_EQ(t.width_factor, 1.0);
                EXPECT_EQ(t.speed_factor, 1.0);
                EXPECT_EQ(t.tool, 0);
                EXPECT_GE(t.points.size(), 2u);
            }
    }
}

TEST(support, t_shape_columns_stop_short_of_the_model) {
    const auto lists = generate_support(support_config(), t_shape(), kNoPaint);
    ASSERT_EQ(lists.size(), 15u);
    // Plate cells 2 mm from (24, 40): odd x, even y. Candidates under the
    // bar beyond 0.6 mm of the post: x 31..43 and 57..69, y 46..54, 70 in
    // all; density 0.2 keeps every fifth, 14 nodes.
    const auto spans = column_spans(lists);
    ASSERT_EQ(spans.size(), 14u);
    for (const auto& [node, span] : spans) {
        const double x = node.first / 1000.0, y = node.second / 1000.0;
        EXPECT_TRUE(x < 44.4 || x > 55.6) << x;
        EXPECT_GT(y, 45);
        EXPECT_LT(y, 55);
        // The bar itself is model, so the top cross is one layer below it;
        // over the block (top layer 3) the column leaves layer 4 empty and
        // ends at 5; elsewhere it reaches layer 1.
        EXPECT_EQ(span.second, 9u) << x;
        EXPECT_EQ(span.first, x > 56 ? 5u : 1u) << x;
    }
    for (std::size_t l = 1; l <= 9; ++l) {
        const Kinds k = sort_paths(lists[l]);
        EXPECT_EQ(k.upright, k.nodes.size()) << l;
        EXPECT_TRUE(k.other.empty()) << l;
    }
    // Normal pattern: nothing on the first layer; nothing at or above the bar
    // (the nodes' mean lies in the bar, so no star).
    EXPECT_TRUE(lists[0].empty());
    for (std::size_t l = 10; l < 15; ++l) EXPECT_TRUE(lists[l].empty()) << l;
}

TEST(support, tree_mode_unless_the_pattern_is_exactly_normal) {
    const std::vector<Region> outlines = t_shape();
    const std::size_t crosses = [&] {
        std::size_t n = 0;
        for (const auto& l : generate_support(support_config(), outlines, kNoPaint)) n += l.size();
        return n;
    }();
    struct Case {
        std::string pattern;
        bool tree;
    } cases[] = {{"normal", false}, {"Normal", true}, {"normal ", true}, {"tree", true}, {"", true}};
    for (const Case& c : cases) {
        const auto lists = generate_support(support_config(c.pattern), outlines, kNoPaint);
        const Kinds first = sort_paths(lists[0]);
        // Layer 0 never holds a cross; in tree mode it holds the branches.
        EXPECT_TRUE(first.nodes.empty()) << c.pattern;
        EXPECT_EQ(first.upright, 0u) << c.pattern;
        EXPECT_EQ(lists[0].empty(), !c.tree) << c.pattern;
        EXPECT_EQ(path_count(lists), crosses + lists[0].size()) << c.pattern;
        for (const Toolpath& b : lists[0]) {
            // A branch steps from cell centre to neighbouring cell centre.
            for (std::size_t j = 1; j < b.points.size(); ++j) {
                const double step = std::hypot(b.points[j].x - b.points[j - 1].x,
                                               b.points[j].y - b.points[j - 1].y);
                EXPECT_TRUE(std::abs(step - 2) < 1e-9 || std::abs(step - std::sqrt(8.0)) < 1e-9) << step;
            }
        }
        EXPECT_LE(lists[0].size(), 14u) << c.pattern;
    }
}

TEST(support, closed_hollow_gets_nothing) {
    // A 20 mm box: floor, 2 mm walls up to layer 10, a lid (layers 11-12) on
    // the closed variants; standing on the bed, or raised on a thin post so
    // that the cavity is not over the footprint and branches could leave
    // it. An enforcer is painted inside the cavity at layer 8. Below a raised
    // box the paint reaches down into open air, as paint at layer 2 would;
    // inside the closed cavity it must add nothing.
    auto paint_at = [](std::size_t layer) {
        PaintedRegions paint;
        paint.any_paint = true;
        paint.support_enforce.assign(13, Region{});
        paint.support_block.assign(13, Region{});
        paint.support_enforce[layer] = square(44, 44, 47, 56);
        return paint;
    };
    for (bool lid : {true, false})
        for (bool raised : {false, true}) {
            const std::size_t floor = raised ? 3 : 0;
            std::vector<Piece> pieces{
                {floor, floor + 1, square(40, 40, 60, 60)},
                {floor + 2, 10,
                 overlay_regions(square(40, 40, 60, 60), square(42, 42, 58, 58), BooleanRule::Difference)}};
            if (lid) pieces.push_back({11, 12, square(40, 40, 60, 60)});
            if (raised) pieces.push_back({0, 2, square(52, 48, 56, 52)});
            const std::vector<Region> outlines = stack(13, pieces);
            const auto reference = raised ? generate_support(support_config("tree"), outlines, paint_at(2))
                                          : generate_support(support_config("tree"), outlines, kNoPaint);
            const auto lists = generate_support(support_config("tree"), outlines, paint_at(8));
            const std::string name = std::string(lid ? "closed" : "open") + (raised ? " raised" : "");
            if (lid) {
                for (std::size_t l = 0; l < 13; ++l) EXPECT_EQ(lists[l].size(), reference[l].size()) << name << l;
                if (!raised) {
                    EXPECT_EQ(path_count(lists), 0u) << name;
                }
            } else {
                // Open at the top the same cavity is reachable air.
                EXPECT_GT(path_count(lists), path_count(reference)) << name;
            }
        }
}

TEST(support, density_thins_candidates_by_stride) {
    // A 4 mm post (layers 0-1) and at layer 2 a strip whose cells hold the
    // ten candidates x = 11, 13, ..., 29 at y = 1. Crosses land on layer 1.
    const std::vector<Region> outlines =
        stack(3, {{0, 2, square(0, 0, 4, 4)}, {2, 2, square(10, 0.5, 30, 1.5)}});
    struct Case {
        double density;
        std::vector<double> xs;
    } cases[] = {
        {0.0, {11}},
        {0.05, {11}},
        {0.2, {11, 21}},
        {0.5, {11, 15, 19, 23, 27}},
        {1.0, {11, 13, 15, 17, 19, 21, 23, 25, 27}},
        {std::numeric_limits<double>::quiet_NaN(), {11}},
    };
    for (const Case& c : cases) {
        const auto lists = generate_support(support_config("normal", c.density), outlines, kNoPaint);
        std::vector<double> xs;
        for (const Point& p : sort_paths(lists[1]).nodes) {
            EXPECT_NEAR(p.y, 1, 1e-12);
            xs.push_back(std::round(p.x * 1000) / 1000);
        }
        EXPECT_EQ(xs, c.xs) << c.density;
        EXPECT_TRUE(lists[0].empty());
    }
}

TEST(support, painted_enforcers_and_blockers) {
    // Enforcers: a block (layers 0-9) and paint beside it at layer 8, within
    // the plate grid (6 mm around the outlines); the paint's four candidate
    // cells keep one node.
    const std::vector<Region> block = stack(10, {{0, 9, square(0, 0, 10, 10)}});
    auto painted = [](std::size_t layers, std::size_t at, Region area, bool enforce, bool any = true) {
        PaintedRegions p;
        p.any_paint = any;
        p.support_enforce.assign(layers, Region{});
        p.support_block.assign(layers, Region{});
        (enforce ? p.support_enforce : p.support_block)[at] = std::move(area);
        return p;
    };
    {
        const auto lists = generate_support(support_config(), block,
                                            painted(10, 8, square(11.5, 0, 15.5, 4), true));
        // A column starts at every layer up to the paint; each layer also
        // gets the star of its node (it lies in open air).
        for (std::size_t l = 1; l <= 8; ++l) {
            const Kinds k = sort_paths(lists[l]);
            EXPECT_EQ(k.nodes.size(), 9 - l) << l;
            EXPECT_EQ(k.star.size(), 8u) << l;
        }
        EXPECT_TRUE(lists[0].empty());
        EXPECT_TRUE(lists[9].empty());
    }
    for (bool any : {true, false}) {
        // Paint inside the outlines, or paint the painted stage did not flag.
        const Region area = any ? square(2, 2, 8, 8) : square(11.5, 0, 15.5, 4);
        const auto lists = generate_support(support_config(), block, painted(10, 8, area, true, any));
        EXPECT_EQ(path_count(lists), 0u) << any;
    }

    // Blockers over the T's bar, which overhangs at layer 10.
    const std::vector<Region> t = t_shape();
    const std::size_t unpainted = path_count(generate_support(support_config(), t, kNoPaint));
    ASSERT_GT(unpainted, 0u);
    struct Case {
        std::size_t layer;
        bool blocks;
    } cases[] = {{10, true}, {12, true}, {5, false}};
    for (const Case& c : cases) {
        const auto lists =
            generate_support(support_config(), t, painted(15, c.layer, square(28, 43, 72, 57), false));
        EXPECT_EQ(path_count(lists), c.blocks ? 0u : unpainted) << c.layer;
    }
}

TEST(support, branches_run_to_the_roots_or_the_centre_cell) {
    // A T (post layers 0-4, bar 5-7) on the left; on the right a tower
    // (layers 0-11, the top layer). The plate grid runs from (-6, -6) over
    // 68 x 21 cells; its centre cell (34, 10) is at (63, 15).
    struct Case {
        const char* name;
        bool slab;         // a slab under the tower covers its 8 mm reach
        bool centre_block; // a low block over the centre cell
        bool branches;
    } cases[] = {
        {"roots near the tower", false, false, true},
        {"no root: the centre cell", true, false, true},
        {"centre cell under the model: no branch", true, true, false},
    };
    for (const Case& c : cases) {
        std::vector<Piece> pieces{{0, 4, square(0, 10, 10, 20)},
                                  {5, 7, square(0, 10, 30, 20)},
                                  {0, 11, square(100, 13, 104, 17)}};
        if (c.slab) pieces.push_back({0, 1, square(80, 0, 124, 30)});
        else pieces.push_back({0, 0, square(123.5, 0, 124, 30)});  // the same plate box
        if (c.centre_block) pieces.push_back({0, 1, square(55, 0, 71, 30)});
        const auto lists = generate_support(support_config("tree"), stack(12, pieces), kNoPaint);
        const Kinds first = sort_paths(lists[0]);
        EXPECT_TRUE(first.nodes.empty()) << c.name;
        // One branch per node, or none.
        ASSERT_EQ(lists[0].size(), c.branches ? column_spans(lists).size() : 0u) << c.name;
        EXPECT_EQ(column_spans(lists).size(), 10u) << c.name;
        for (const Toolpath& b : lists[0]) {
            const Point end = b.points.back();
            if (c.slab) {
                EXPECT_EQ(end, (Point{63, 15})) << c.name;
            } else {
                // The first free cells, row by row, within 8 mm of the tower.
                EXPECT_EQ(end.y, 5) << c.name;
                EXPECT_GE(end.x, 93) << c.name;
                EXPECT_LE(end.x, 107) << c.name;
            }
        }
    }
}

TEST(support, star_only_where_its_centre_is_open_air) {
    // Two posts with caps reaching outward: the nodes' mean lies in the air
    // between them.
    const std::vector<Region> pair = stack(6, {{0, 5, square(0, 0, 6, 6)},
                                               {0, 5, square(24, 0, 30, 6)},
                                               {5, 5, square(-6, 0, 6, 6)},
                                               {5, 5, square(24, 0, 36, 6)}});
    const auto lists = generate_support(support_config("normal", 0.9), pair, kNoPaint);
    const Kinds below = sort_paths(lists[4]);
    ASSERT_FALSE(below.nodes.empty());
    Point mean{0, 0};
    for (const Point& p : below.nodes) {
        mean.x += p.x / static_cast<double>(below.nodes.size());
        mean.y += p.y / static_cast<double>(below.nodes.size());
    }
    const Kinds top = sort_paths(lists[5]);
    ASSERT_EQ(top.star.size(), 8u);
    for (std::size_t s = 0; s < 8; ++s) {
        const Toolpath& d = *top.star[s];
        EXPECT_NEAR((d.points[0].x + d.points[1].x) / 2, mean.x, 1e-9);
        EXPECT_NEAR((d.points[0].y + d.points[1].y) / 2, mean.y, 1e-9);
        // Diameters n and n + 4 are the same line run the other way.
        if (s < 4) {
            EXPECT_NEAR(d.points[0].x, top.star[s + 4]->points[1].x, 1e-9);
            EXPECT_NEAR(d.points[0].y, top.star[s + 4]->points[1].y, 1e-9);
        }
    }
    // On the T the mean falls inside the bar: no star.
    for (const auto& l : generate_support(support_config(), t_shape(), kNoPaint))
        EXPECT_TRUE(sort_paths(l).star.empty());
}

TEST(support, an_empty_layer_moves_the_grids_to_take_in_the_origin) {
    // A post with a cap overhanging to one side. The plate grid starts 6 mm
    // before the lowest point: nodes sit on even x from (95, 95), on odd x
    // once an empty layer adds the point (0, 0).
    for (bool empty_top : {false, true}) {
        std::vector<Region> outlines =
            stack(4, {{0, 3, square(101, 101, 105, 111)}, {3, 3, square(101, 101, 111, 111)}});
        if (empty_top) outlines.push_back(Region{});
        const auto lists = generate_support(support_config("normal", 0.9), outlines, kNoPaint);
        ASSERT_EQ(lists.size(), empty_top ? 5u : 4u);
        const Kinds k = sort_paths(lists[2]);
        ASSERT_FALSE(k.nodes.empty());
        for (const Point& p : k.nodes) {
            const long x = std::lround(p.x);
            EXPECT_EQ(p.x, static_cast<double>(x));
            EXPECT_EQ(x % 2, empty_top ? 1 : 0) << p.x;
        }
        EXPECT_TRUE(lists.back().empty());
    }
}

TEST(support, cell_lookups) {
    SupportGrid g;
    g.origin = {0, 0};
    g.layers = 2;
    g.nx = 2;
    g.ny = 1;
    // Layer 0: model, reachable air. Layer 1: enclosed air, reachable air.
    g.solid = {1, 0, 0, 0};
    g.reach = {0, 1, 0, 1};
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        double x, y;
        std::size_t layer;
        bool enclosed, open;
    } cases[] = {
        {"model", 0.5, 0.5, 0, false, false},
        {"reachable", 1.5, 0.5, 0, false, true},
        {"enclosed", 0.5, 0.5, 1, true, false},
        {"layer clamped to the top", 0.5, 0.5, 7, true, false},
        {"left of the grid", -0.1, 0.5, 0, false, true},
        {"past the last column", 2.4, 0.5, 0, false, true},
        {"past the last row", 0.5, 1.2, 0, false, true},
        {"far away saturates", 1e300, 0.5, 1, false, true},
        {"far below saturates", 0.5, -1e300, 1, false, true},
        {"not a number is cell 0", nan, 0.5, 1, true, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(lookup_support_cell(g, c.x, c.y, c.layer), c.enclosed) << c.name;
        EXPECT_EQ(test_support_cell(g, c.x, c.y, c.layer), c.open) << c.name;
    }
    for (SupportGrid empty : {SupportGrid{}, [&] {
                                  SupportGrid e = g;
                                  e.layers = 0;
                                  return e;
                              }()}) {
        EXPECT_FALSE(lookup_support_cell(empty, 0.5, 0.5, 0));
        EXPECT_TRUE(test_support_cell(empty, 0.5, 0.5, 0));
    }
}

TEST(support, grid_finds_enclosed_air_and_footprint_components) {
    const std::vector<Region> outlines = stack(
        6, {// A closed 30 mm box, the largest component, with a cavity.
            {0, 1, square(0, 0, 30, 30)},
            {2, 4, overlay_regions(square(0, 0, 30, 30), square(3, 3, 27, 27), BooleanRule::Difference)},
            {5, 5, square(0, 0, 30, 30)},
            // Small: under 41 cells.
            {0, 5, square(50, 0, 52, 2)},
            // A thin L over two layers: many cells, little of its box.
            {0, 1, unite({square(80, 0, 120, 1), square(80, 0, 81, 40)})},
            // A dense slab over two layers.
            {0, 1, square(60, 0, 72, 12)}});
    const SupportGrid g = build_support_grid(make_default_config(), outlines);
    ASSERT_EQ(g.layers, 6u);
    auto solid_at = [&](double x, double y, std::size_t l) {
        const auto ix = static_cast<std::size_t>(std::floor((x - g.origin.x) / 1.2));
        const auto iy = static_cast<std::size_t>(std::floor((y - g.origin.y) / 1.2));
        return g.solid[(l * static_cast<std::size_t>(g.ny) + iy) * static_cast<std::size_t>(g.nx) + ix];
    };
    EXPECT_EQ(solid_at(15, 15, 0), 1);   // the largest stays 1
    EXPECT_EQ(solid_at(1, 15, 3), 1);
    EXPECT_EQ(solid_at(51, 1, 4), 2);    // small
    EXPECT_EQ(solid_at(100, 0.5, 1), 1); // sparse
    EXPECT_EQ(solid_at(80.5, 20, 0), 1);
    EXPECT_EQ(solid_at(66, 6, 1), 2);    // dense
    EXPECT_TRUE(lookup_support_cell(g, 15, 15, 3));   // the cavity
    EXPECT_FALSE(test_support_cell(g, 15, 15, 3));
    EXPECT_TRUE(test_support_cell(g, 40, 15, 3));     // outside, reachable
    EXPECT_TRUE(test_support_cell(g, 66, 6, 3));      // above the slab
    EXPECT_FALSE(test_support_cell(g, 66, 6, 0));
    EXPECT_TRUE(test_support_cell(g, -100, 0, 0));    // off the grid

    // The grid takes in the grown outlines plus 6 mm.
    const double grow = 1.15 * 0.48 * 0.5;
    EXPECT_NEAR(g.origin.x, -grow - 6, 1e-6);
    EXPECT_NEAR(g.origin.y, -grow - 6, 1e-6);
    EXPECT_TRUE(build_support_grid(make_default_config(), {}).solid.empty());
}

TEST(support, unite_regions_folds_from_the_top) {
    const std::vector<Region> in{square(0, 0, 1, 1), Region{}, square(2, 0, 3, 1), square(0, 0, 3, 1)};
    const std::vector<Region> out = unite_regions(in);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(region_area(out[3]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[2]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[1]), 3, 1e-9);
    EXPECT_NEAR(region_area(out[0]), 3, 1e-9);
    const std::vector<Region> apart = unite_regions({square(0, 0, 1, 1), square(5, 5, 7, 7), Region{}});
    EXPECT_NEAR(region_area(apart[0]), 5, 1e-9);
    EXPECT_NEAR(region_area(apart[1]), 4, 1e-9);
    EXPECT_TRUE(apart[2].empty());
    EXPECT_TRUE(unite_regions({}).empty());
}

TEST(support, extra_extrude_grows_the_outlines_by_at_most_ten) {
    // Past 10 the growth is that of 10, so a hostile value cannot blow up
    // the grid; below it the value still counts.
    auto paths_with = [](double extra) {
        Config cfg = support_config();
        cfg.print.extra_extrude = extra;
        return std::pair{build_support_grid(cfg, t_shape()).origin, generate_support(cfg, t_shape(), kNoPaint)};
    };
    const auto ten = paths_with(10);
    const auto five = paths_with(5);
    EXPECT_LT(ten.first.x, five.first.x);
    for (double extra : {10.5, 1e6, std::numeric_limits<double>::infinity()}) {
        SCOPED_TRACE(extra);
        const auto big = paths_with(extra);
        EXPECT_EQ(big.first.x, ten.first.x);
        EXPECT_EQ(big.first.y, ten.first.y);
        ASSERT_EQ(big.second.size(), ten.second.size());
        for (std::size_t l = 0; l < big.second.size(); ++l) {
            ASSERT_EQ(big.second[l].size(), ten.second[l].size());
            for (std::size_t i = 0; i < big.second[l].size(); ++i)
                EXPECT_EQ(big.second[l][i].points, ten.second[l][i].points);
        }
    }
}
