#include "cooling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "test_shapes.hpp"

namespace {

using test_shapes::square;

Toolpath path_of(Role role, std::vector<Point> points, double factor = 1.0, bool closed = false) {
    Toolpath t;
    t.role = role;
    t.points = std::move(points);
    t.width = 0.4;
    t.speed_factor = factor;
    t.closed = closed;
    return t;
}

Toolpath square_loop(double side, Role role = Role::Outer) {
    return path_of(role, {{0, 0}, {side, 0}, {side, side}, {0, side}}, 1.0, true);
}

Layer layer_of(std::vector<Toolpath> paths, double height = 0.2) {
    Layer l;
    l.toolpaths = std::move(paths);
    l.height = height;
    return l;
}

// Every role at one speed, and a volumetric limit no bead reaches.
Config flat_speed_config(double speed) {
    Config cfg = make_default_config();
    Print& p = cfg.print;
    p.speed_outer = p.speed_inner = p.speed_solid = p.speed_infill = p.speed_top = p.speed_first = speed;
    cfg.filament.max_volumetric = 1e6;
    return cfg;
}

}  // namespace

// ---------------------------------------------------------------------------
// Lengths, speeds and layer times

TEST(cooling, path_length_leaves_out_the_closing_side) {
    EXPECT_EQ(path_length(square_loop(5)), 15.0);
    Toolpath open = square_loop(5);
    open.closed = false;
    EXPECT_EQ(path_length(open), 15.0);
    EXPECT_EQ(path_length(path_of(Role::Sparse, {{1, 1}})), 0.0);
    EXPECT_EQ(path_length(path_of(Role::Sparse, {})), 0.0);
}

TEST(cooling, planned_speed_uses_the_emitters_table_capped_and_clamped) {
    Config cfg = make_default_config();  // 500 mm/s walls, 400 top, 150 first, 32 mm³/s
    struct Case {
        std::string name;
        Role role;
        double width, width_factor, factor, height, speed;
    } cases[] = {
        // 0.4 × 0.2 mm = 0.08 mm²: 32 / 0.08 = 400 mm/s
        {"capped by the volumetric limit", Role::Outer, 0.4, 1, 1, 0.2, 400},
        {"thin bead under the cap", Role::Top, 0.4, 1, 1, 0.1, 400},
        {"width factor widens the bead", Role::Inner, 0.4, 2, 1, 0.1, 400},
        {"factor multiplies", Role::Sparse, 0.4, 1, 0.5, 0.1, 250},
        {"factor held at 0.02", Role::Sparse, 0.4, 1, 0.001, 0.1, 10},
        {"factor held at 1", Role::Sparse, 0.4, 1, 3, 0.1, 500},
        {"factor NaN counts as the lowest", Role::Sparse, 0.4, 1, std::nan(""), 0.1, 10},
        {"no cross-section: role speed", Role::Solid, 0, 1, 1, 0.2, 500},
        {"brim at the first-layer speed", Role::Brim, 0.4, 1, 1, 0.1, 150},
        {"strands at most 60", Role::Struct, 0.4, 1, 1, 0.1, 60},
    };
    for (const Case& c : cases) {
        Toolpath t = path_of(c.role, {{0, 0}, {1, 0}}, c.factor);
        t.width = c.width;
        t.width_factor = c.width_factor;
        EXPECT_DOUBLE_EQ(planned_speed(cfg, t, c.height), c.speed) << c.name;
    }
}

TEST(cooling, layer_time_sums_length_over_speed) {
    Config cfg = flat_speed_config(20);
    EXPECT_EQ(estimate_layer_time(cfg, Layer{}), 0.0);
    Layer l = layer_of({path_of(Role::Sparse, {{0, 0}, {20, 0}}),             // 1 s
                        path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.5),         // 1 s
                        square_loop(5)});                                     // 0.75 s
    EXPECT_DOUBLE_EQ(estimate_layer_time(cfg, l), 2.75);
    // A role without speed adds nothing rather than infinity.
    cfg.print.speed_infill = 0;
    EXPECT_DOUBLE_EQ(estimate_layer_time(cfg, l), 1.75);
}

// ---------------------------------------------------------------------------
// Edge slow-down and infill ramp

TEST(cooling, edge_factor_by_distance_to_the_layer_below) {
    const Region below = square(0, 0, 300, 300);
    struct Case {
        std::string name;
        std::vector<Point> points;
        double factor;
    } cases[] = {
        {"71 mm from every edge", {{71, 150}}, 0.35},
        {"centre, 150 mm away", {{150, 150}}, 0.35},
        {"exactly 70 mm", {{70, 150}}, 0.4},
        {"exactly 10 mm", {{150, 10}}, 1},
        {"on the edge", {{0, 150}}, 1},
        {"outside, near", {{-5, 150}}, 1},
        {"12 mm", {{150, 288}}, 0.95},
        {"exactly 15 mm", {{285, 150}}, 0.95},
        {"just past 15 mm", {{150, 15.001}}, 0.9},
        {"one near point is enough", {{150, 150}, {150, 100}, {150, 3}}, 1},
        {"nearest of several points", {{150, 150}, {30, 150}}, 0.8},
        {"no points", {}, 0.35},
    };
    for (const Case& c : cases) {
        std::vector<Toolpath> paths{path_of(Role::Sparse, c.points)};
        apply_edge_slowdown(3, paths, below);
        EXPECT_DOUBLE_EQ(paths[0].speed_factor, c.factor) << c.name;
    }
}

TEST(cooling, edge_slowdown_over_holes_empty_outlines_and_slowed_paths) {
    // A 300 mm plate with a 10 mm hole in its middle: the hole's edges count.
    Region holed = square(0, 0, 300, 300);
    holed[0].push_back(Contour{{145, 145}, {145, 155}, {155, 155}, {155, 145}});
    std::vector<Toolpath> paths{path_of(Role::Sparse, {{150, 150}}),
                                path_of(Role::Sparse, {{150, 80}})};
    apply_edge_slowdown(1, paths, holed);
    EXPECT_EQ(paths[0].speed_factor, 1.0);
    EXPECT_DOUBLE_EQ(paths[1].speed_factor, 0.45);  // 65 mm from the hole

    // A contour's closing side counts; stored with its first point repeated
    // it adds no side back to the start.
    const Region triangle{Polygon{Contour{{0, 0}, {100, 0}, {0, 100}}}};
    const Region repeated{Polygon{Contour{{0, 0}, {100, 0}, {0, 100}, {0, 0}}}};
    for (const Region& r : {triangle, repeated}) {
        std::vector<Toolpath> p{path_of(Role::Outer, {{5, 50}})};  // 31.8 mm from the other sides
        apply_edge_slowdown(1, p, r);
        EXPECT_EQ(p[0].speed_factor, 1.0);
    }

    // Above an empty outline every path is as far as can be.
    std::vector<Toolpath> over_air{path_of(Role::Outer, {{0, 0}, {1, 0}}, 1.0, true)};
    apply_edge_slowdown(5, over_air, Region{});
    EXPECT_DOUBLE_EQ(over_air[0].speed_factor, 0.35);

    // Ironing and modifier infill keep the factor they came with; the first
    // layer is left alone.
    std::vector<Toolpath> slowed{path_of(Role::Top, {{150, 150}}, 0.3)};
    apply_edge_slowdown(1, slowed, holed);
    EXPECT_EQ(slowed[0].speed_factor, 0.3);
    std::vector<Toolpath> first{path_of(Role::Sparse, {{150, 80}})};
    apply_edge_slowdown(0, first, holed);
    EXPECT_EQ(first[0].speed_factor, 1.0);
}

TEST(cooling, edge_slowdown_agrees_with_the_plain_distance) {
    // The search stops early and skips far contours and edges; it must find
    // the same factor as the distance measured point by point.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> coord(-20, 220);
    Region below;
    for (int k = 0; k < 12; ++k) {
        const double x = coord(rng), y = coord(rng);
        Contour c;
        for (int j = 0; j < 7; ++j) {
            const double a = j * 0.9;
            c.push_back({x + 8 * std::cos(a), y + 5 * std::sin(a)});
        }
        below.push_back(Polygon{c});
    }
    below.push_back(Polygon{Contour{{300, 300}, {320, 300}}});  // two points: one side
    below.push_back(Polygon{Contour{{-20, -20}, {220, -10}, {-10, 230}}});  // long sides across many cells
    for (int n = 0; n < 2000; ++n) {
        std::vector<Point> pts;
        for (int j = 0; j < 1 + n % 5; ++j) pts.push_back({coord(rng) * 1.5, coord(rng) * 1.5});
        double d = std::numeric_limits<double>::max();
        for (const Point& p : pts) d = std::min(d, measure_contour_distance(p.x, p.y, below));
        std::vector<Toolpath> paths{path_of(Role::Sparse, pts)};
        apply_edge_slowdown(2, paths, below);
        ASSERT_EQ(paths[0].speed_factor, edge_factor(d)) << n;
    }
    // Outlines with coordinates that are not numbers or are out of scale.
    const double nan = std::nan("");
    const Region odd[] = {
        Region{Polygon{Contour{{0, 0}, {100, 0}, {nan, 50}, {0, 100}}}},
        Region{Polygon{Contour{{0, 0}, {1e300, 0}, {1e300, 1e300}, {0, 1e300}}}},
        Region{Polygon{Contour{{-1e308, 0}, {1e308, 0}, {0, 1e308}}}},
        Region{Polygon{Contour{{0, 0}, {std::numeric_limits<double>::infinity(), 0}, {0, 40}}}},
    };
    for (const Region& r : odd)
        for (const Point& p : {Point{5, 30}, Point{30, 30}, Point{60, 20}, Point{-80, 20}, Point{nan, 3}}) {
            std::vector<Toolpath> paths{path_of(Role::Sparse, {p})};
            apply_edge_slowdown(2, paths, r);
            EXPECT_EQ(paths[0].speed_factor, edge_factor(measure_contour_distance(p.x, p.y, r)))
                << p.x << " " << p.y;
        }
}

TEST(cooling, infill_ramp_slows_the_first_fills) {
    struct Case {
        std::string name;
        std::size_t layer;
        bool ramp;
        double factor, expected;
    } cases[] = {
        {"layer 0 at 5 %", 0, true, 1, 0.05},
        {"layer 9 at 50 %", 9, true, 1, 0.5},
        {"layer 9 on an edge factor", 9, true, 0.8, 0.4},
        {"layer 18 at 95 %", 18, true, 1, 0.95},
        {"layer 19 unchanged", 19, true, 1, 1},
        {"layer 19 keeps an edge factor", 19, true, 0.6, 0.6},
        {"never under 5 %", 0, true, 0.35, 0.05},
        {"off: unchanged", 0, false, 0.7, 0.7},
        {"off: still held to 1", 0, false, 1.5, 1},
        {"off: still held to 0.05", 0, false, 0.01, 0.05},
    };
    for (const Case& c : cases) {
        std::vector<Toolpath> paths{path_of(Role::Solid, {{0, 0}}, c.factor),
                                    path_of(Role::Sparse, {{0, 0}}, c.factor),
                                    path_of(Role::Top, {{0, 0}}, c.factor),
                                    path_of(Role::Outer, {{0, 0}}, c.factor)};
        apply_infill_ramp(c.layer, paths, c.ramp);
        EXPECT_DOUBLE_EQ(paths[0].speed_factor, c.expected) << c.name;
        EXPECT_DOUBLE_EQ(paths[1].speed_factor, c.expected) << c.name;
        EXPECT_EQ(paths[2].speed_factor, c.factor) << c.name;
        EXPECT_EQ(paths[3].speed_factor, c.factor) << c.name;
    }
}

// ---------------------------------------------------------------------------
// Small loops

TEST(cooling, small_loops_are_held) {
    std::vector<Layer> layers{layer_of({square_loop(5), square_loop(6, Role::Inner),
                                        square_loop(7), square_loop(5, Role::Sparse)}),
                              layer_of({square_loop(5, Role::Shape)})};
    // Not loops of 4 points, or not loops at all.
    layers[1].toolpaths.push_back(path_of(Role::Outer, {{0, 0}, {5, 0}, {0, 5}}, 1.0, true));
    Toolpath open = square_loop(5);
    open.closed = false;
    layers[1].toolpaths.push_back(open);
    Toolpath slowed = square_loop(5);
    slowed.speed_factor = 0.5;
    layers[1].toolpaths.push_back(slowed);

    EXPECT_EQ(hold_small_loops(layers, 20, 0.6), 4u);
    const double expected[2][5] = {{0.6, 0.6, 1, 1}, {0.6, 1, 1, 0.3}};
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (std::size_t k = 0; k < layers[i].toolpaths.size(); ++k)
            EXPECT_DOUBLE_EQ(layers[i].toolpaths[k].speed_factor, expected[i][k]) << i << " " << k;

    // Off, and the setting held to 0.05..1.
    std::vector<Layer> off{layer_of({square_loop(5)})};
    EXPECT_EQ(hold_small_loops(off, 0, 0.6), 0u);
    EXPECT_EQ(hold_small_loops(off, std::nan(""), 0.6), 0u);
    EXPECT_EQ(off[0].toolpaths[0].speed_factor, 1.0);
    EXPECT_EQ(hold_small_loops(off, 20, 0.01), 1u);
    EXPECT_DOUBLE_EQ(off[0].toolpaths[0].speed_factor, 0.05);
    EXPECT_EQ(hold_small_loops(off, 20, 2), 1u);
    EXPECT_DOUBLE_EQ(off[0].toolpaths[0].speed_factor, 0.05);
}

// ---------------------------------------------------------------------------
// Short layers

namespace {

// A 1 s first layer and a 1.5 s layer, both at 20 mm/s.
std::vector<Layer> one_and_a_half_seconds() {
    return {layer_of({path_of(Role::Sparse, {{0, 0}, {20, 0}})}),
            layer_of({path_of(Role::Sparse, {{0, 0}, {20, 0}}), path_of(Role::Outer, {{0, 0}, {10, 0}})})};
}

}  // namespace

TEST(cooling, short_layers_slow_down_to_the_target_or_the_floor) {
    struct Case {
        std::string name;
        double min_speed;
        double factor, added;
        std::uint64_t under;
        double after;
    } cases[] = {
        {"time factor 0.5 wins over floor 0.4", 8, 0.5, 1.5, 0, 1},
        {"floor 0.75 wins: still under", 15, 0.75, 0.5, 1, 1},
        {"already at the floor: kept, still under", 25, 1, 0, 1, 1},
        {"no floor", 0, 0.5, 1.5, 0, 1},
    };
    for (const Case& c : cases) {
        Config cfg = flat_speed_config(20);
        cfg.print.min_layer_time = 3;
        cfg.print.min_layer_speed = c.min_speed;
        std::vector<Layer> layers = one_and_a_half_seconds();
        CoolingReport r = slow_short_layers(cfg, layers);
        EXPECT_EQ(r.slowed, 1u) << c.name;
        EXPECT_EQ(r.still_under, c.under) << c.name;
        EXPECT_DOUBLE_EQ(r.seconds_added, c.added) << c.name;
        // The 1 s first layer is never slowed but is the shortest both times.
        EXPECT_DOUBLE_EQ(r.shortest_before, 1) << c.name;
        EXPECT_DOUBLE_EQ(r.shortest_after, c.after) << c.name;
        EXPECT_FALSE(layers[0].fan_boost) << c.name;
        EXPECT_EQ(layers[0].toolpaths[0].speed_factor, 1.0) << c.name;
        EXPECT_TRUE(layers[1].fan_boost) << c.name;
        for (const Toolpath& t : layers[1].toolpaths) EXPECT_DOUBLE_EQ(t.speed_factor, c.factor) << c.name;
        EXPECT_NEAR(estimate_layer_time(cfg, layers[1]), 1.5 / c.factor, 1e-12) << c.name;
    }
}

TEST(cooling, short_layer_bookkeeping) {
    Config cfg = flat_speed_config(20);
    cfg.print.min_layer_time = 3;
    // Empty layers and a long one are passed over; the shortest time after
    // comes from a slowed layer when that is the shortest.
    std::vector<Layer> layers{layer_of({path_of(Role::Sparse, {{0, 0}, {100, 0}})}),  // 5 s
                              Layer{},
                              layer_of({path_of(Role::Sparse, {{0, 0}, {40, 0}})}),   // 2 s
                              layer_of({path_of(Role::Sparse, {{0, 0}, {80, 0}})}),   // 4 s
                              layer_of({path_of(Role::Sparse, {{0, 0}, {50, 0}})})};  // 2.5 s
    CoolingReport r = slow_short_layers(cfg, layers);
    EXPECT_EQ(r.slowed, 2u);
    EXPECT_EQ(r.still_under, 0u);
    EXPECT_DOUBLE_EQ(r.seconds_added, 1.5);
    EXPECT_DOUBLE_EQ(r.shortest_before, 2);
    EXPECT_DOUBLE_EQ(r.shortest_after, 3);
    const bool boosted[] = {false, false, true, false, true};
    for (std::size_t i = 0; i < layers.size(); ++i) EXPECT_EQ(layers[i].fan_boost, boosted[i]) << i;

    // Off: nothing slowed, both shortest times the shortest layer.
    cfg.print.min_layer_time = 0;
    std::vector<Layer> again = one_and_a_half_seconds();
    r = slow_short_layers(cfg, again);
    EXPECT_EQ(r.slowed, 0u);
    EXPECT_DOUBLE_EQ(r.shortest_before, 1);
    EXPECT_DOUBLE_EQ(r.shortest_after, 1);
    EXPECT_FALSE(again[1].fan_boost);

    // No time anywhere: zeros.
    cfg.print.min_layer_time = 3;
    std::vector<Layer> none{Layer{}, layer_of({path_of(Role::Sparse, {{0, 0}})})};
    r = slow_short_layers(cfg, none);
    EXPECT_EQ(r.slowed, 0u);
    EXPECT_EQ(r.shortest_before, 0.0);
    EXPECT_EQ(r.shortest_after, 0.0);
}

// ---------------------------------------------------------------------------
// Hush ladder

TEST(cooling, hush_rungs_of_the_default_speeds) {
    const std::vector<double> rungs = hush_rungs(make_default_config().print);
    const double expected[] = {2.92, 4.48, 6.87, 10.55, 16.20, 24.25, 24.87,
                               90, 138.17, 212.13, 325.68, 500};
    ASSERT_EQ(rungs.size(), std::size(expected));
    for (std::size_t k = 0; k < rungs.size(); ++k) EXPECT_NEAR(rungs[k], expected[k], 0.005) << k;
    EXPECT_EQ(rungs[5], 24.25);

    // Slow speeds: the top speed is at least 20 and the lowest main rung 12.
    Config slow = flat_speed_config(5);
    const std::vector<double> low = hush_rungs(slow.print);
    EXPECT_NEAR(low.back(), 20, 1e-9);
    EXPECT_TRUE(std::find(low.begin(), low.end(), 12.0) != low.end());
    for (std::size_t k = 1; k < low.size(); ++k) EXPECT_GE(low[k], low[k - 1] + 0.5);
    EXPECT_GT(low.front(), 2);
}

TEST(cooling, hush_moves_speeds_down_onto_the_ladder) {
    Config cfg = make_default_config();
    cfg.print.hush = true;
    // Strands run at 60 mm/s, walls at 500.
    std::vector<Layer> layers{layer_of({path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.2),        // 100
                                        path_of(Role::Struct, {{0, 0}, {10, 0}}, 0.4)}),      // 24
                              layer_of({path_of(Role::Struct, {{0, 0}, {10, 0}}, 2.0 / 60),   // 2
                                        path_of(Role::Struct, {{0, 0}, {30, 0}}, 40.0 / 60),  // 40
                                        path_of(Role::Outer, {{0, 0}, {10, 0}}, 1.0)})};      // 500
    HushReport r = apply_hush_ladder(cfg, layers);
    const std::vector<double> rungs = hush_rungs(cfg.print);
    EXPECT_DOUBLE_EQ(layers[0].toolpaths[0].speed_factor, 90.0 / 500);
    EXPECT_DOUBLE_EQ(layers[0].toolpaths[1].speed_factor, rungs[4] / 60);  // 16.20
    EXPECT_DOUBLE_EQ(layers[1].toolpaths[0].speed_factor, 2.0 / 60);
    EXPECT_DOUBLE_EQ(layers[1].toolpaths[1].speed_factor, rungs[6] / 60);  // 24.87
    EXPECT_EQ(layers[1].toolpaths[2].speed_factor, 1.0);
    EXPECT_EQ(r.moved, 3u);
    EXPECT_EQ(r.tones_before, 5u);  // 400, 96, 8, 160, 2000 quarter mm/s
    EXPECT_EQ(r.tones_after, 5u);   // 360, 65, 8, 99, 2000
    EXPECT_DOUBLE_EQ(r.band_before, 30.0 / 70);
    EXPECT_EQ(r.band_after, 0.0);

    // Every path already on a rung: nothing moves, so no note follows.
    r = apply_hush_ladder(cfg, layers);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(r.tones_before, r.tones_after);

    // Off: untouched.
    cfg.print.hush = false;
    std::vector<Layer> off{layer_of({path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.2)})};
    r = apply_hush_ladder(cfg, off);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(r.tones_before, 0u);
    EXPECT_EQ(off[0].toolpaths[0].speed_factor, 0.2);
}

TEST(cooling, hush_passes_over_roles_without_speed) {
    Config cfg = make_default_config();
    cfg.print.hush = true;
    cfg.print.speed_infill = 0;
    std::vector<Layer> layers{layer_of({path_of(Role::Sparse, {{0, 0}, {10, 0}}, 0.5),
                                        path_of(Role::Support, {}, 0.5)})};
    HushReport r = apply_hush_ladder(cfg, layers);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(r.tones_before, 0u);
    EXPECT_EQ(r.band_before, 0.0);  // no bead length: shares 0
    EXPECT_EQ(layers[0].toolpaths[0].speed_factor, 0.5);
}
