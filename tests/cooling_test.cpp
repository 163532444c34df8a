#include "cooling.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <array>
#include <limits>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "pipeline.hpp"
#include "replicate.hpp"
#include "sim.hpp"
#include "test_shapes.hpp"
#include "text.hpp"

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
// Speeds and layer times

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
                        square_loop(5)});  // 1 s: the side back to its start is printed too
    EXPECT_DOUBLE_EQ(estimate_layer_time(cfg, l), 3.0);
    // A role without speed adds nothing rather than infinity.
    cfg.print.speed_infill = 0;
    EXPECT_DOUBLE_EQ(estimate_layer_time(cfg, l), 2.0);
    // A loop that already ends on its start has no side left to close.
    Toolpath stored = square_loop(5);
    stored.points.push_back(stored.points.front());
    EXPECT_DOUBLE_EQ(estimate_layer_time(cfg, layer_of({stored})), 1.0);
    EXPECT_DOUBLE_EQ(printed_length(stored), 20.0);
    EXPECT_DOUBLE_EQ(printed_length(square_loop(5)), 20.0);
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
// Minimum layer time per island

namespace {

// A Job of one island on one layer: a straight Outer path `mm` long.
Job job_of(std::size_t island, std::size_t layer, double mm, double factor = 1.0) {
    Job j;
    j.island = island;
    j.layer = layer;
    j.toolpaths.push_back(path_of(Role::Outer, {{0, 0}, {mm, 0}}, factor));
    return j;
}

// The Job with a 0.2 mm strand at 4 % of its speed added.
Job with_strand(Job j) {
    j.toolpaths.push_back(path_of(Role::Sparse, {{0, 0}, {0.2, 0}}, 0.04));
    return j;
}

// The Job with `mm` of support added, which prints before its part.
Job with_support(Job j, double mm) {
    j.toolpaths.push_back(path_of(Role::Support, {{0, 2}, {mm, 2}}, 1.0));
    return j;
}

std::vector<Layer> plain_layers(std::size_t n) {
    std::vector<Layer> layers(n);
    for (Layer& l : layers) l.height = 0.2;
    return layers;
}

}  // namespace

TEST(cooling, island_layers_come_back_no_sooner_than_the_minimum_time) {
    // 10 mm/s everywhere: a Job of 5 mm takes 0.5 s, one of 25 mm 2.5 s.
    struct Case {
        std::string name;
        std::vector<Job> jobs;  // print order
        double min_speed;
        std::vector<double> factors;  // expected, per Job
        std::vector<bool> boosted;
        std::uint64_t slowed, under;
        double added, before, after;
        // Seconds waited before each Job: what slowing left missing from the
        // start of the island's layer before, or from its end (a fast layer
        // over a slowed one covers the slowed one's last beads sooner).
        std::vector<double> waits;
    };
    const std::vector<Case> cases{
        {"one island, every layer long enough: untouched",
         {job_of(0, 0, 40), job_of(0, 1, 40), job_of(0, 2, 40)}, 8,
         {1, 1, 1}, {false, false, false}, 0, 0, 0, 0, 0, {0, 0, 0}},
        // The first layer is not slowed but is waited after; the last, 0.5 s
        // over a 3 s layer, waits for the end of the one below.
        {"a small island running up alone is slowed, first and last layers not",
         {job_of(1, 0, 5), job_of(1, 1, 5), job_of(1, 2, 5), job_of(1, 3, 5)}, 0,
         {1, 0.5 / 3, 0.5 / 3, 1}, {false, true, true, false}, 2, 0, 5, 0.5, 3, {0, 2.5, 0, 2.5}},
        {"another island's layer in between fills the gap",
         {job_of(0, 1, 5), job_of(1, 1, 25), job_of(0, 2, 5), job_of(1, 2, 25), job_of(0, 3, 5)}, 0,
         {1, 1, 1, 1, 1}, {false, false, false, false, false}, 0, 0, 0, 0, 0, {0, 0, 0, 0, 0}},
        {"part of the gap filled: the island's own Job makes up the rest",
         {job_of(0, 1, 5), job_of(1, 1, 15), job_of(0, 2, 5)}, 0,
         {0.5 / 1.5, 1, 1}, {true, false, false}, 1, 0, 1, 2, 3, {0, 0, 1}},
        {"the floor stops the slow-down: still under, the rest waited",
         {job_of(0, 1, 5), job_of(0, 2, 5)}, 5,
         {0.5, 1}, {true, false}, 1, 1, 0.5, 0.5, 1, {0, 2.5}},
        {"already at the floor: counted, nothing slowed, all waited",
         {job_of(0, 1, 5), job_of(0, 2, 5)}, 10,
         {1, 1}, {true, false}, 1, 1, 0, 0.5, 0.5, {0, 2.5}},
        // 0.5 s of wall and 0.5 s of a strand at 4 %: the strand stops at the
        // 2 % floor after 1 s, so the wall takes the other 2 s.
        {"a path held at the floor leaves the rest more to give",
         {with_strand(job_of(0, 1, 5)), job_of(0, 2, 5)}, 0,
         {0.25, 1}, {true, false}, 1, 0, 2, 1, 3, {0, 2.5}},
        // Within a fiftieth of the target a layer does not wait; past it,
        // it waits the whole rest.
        {"a fiftieth short: no wait",
         {job_of(0, 0, 29.5), job_of(0, 1, 29.5)}, 10,
         {1, 1}, {false, false}, 0, 0, 0, 0, 0, {0, 0}},
        {"more than a fiftieth short: waited",
         {job_of(0, 0, 29), job_of(0, 1, 29)}, 10,
         {1, 1}, {false, false}, 0, 0, 0, 0, 0, {0, 0.1}},
        // 4 s of support, then 0.5 s of part; the next layer is 3 s of part
        // alone: 4.5 s from start to start and 3 s from end to end, but the
        // part comes back 0.5 s after it started.
        {"support printed first does not count as the part's rest",
         {with_support(job_of(0, 0, 5), 40), job_of(0, 1, 30)}, 10,
         {1, 1}, {false, false}, 0, 0, 0, 0, 0, {0, 2.5}},
        {"support on both layers: the part's starts are as far apart as the layers'",
         {with_support(job_of(0, 0, 5), 40), with_support(job_of(0, 1, 5), 40)}, 10,
         {1, 1}, {false, false}, 0, 0, 0, 0, 0, {0, 0}},
        // Waits come in whole milliseconds, never under what is missing.
        {"a wait rounds up to the millisecond",
         {job_of(0, 0, 0.00004), job_of(0, 1, 0.00004)}, 10,
         {1, 1}, {false, false}, 0, 0, 0, 0, 0, {0, 3.0}},
    };
    for (const Case& c : cases) {
        Config cfg = flat_speed_config(10);
        cfg.print.min_layer_time = 3;
        cfg.print.min_layer_speed = c.min_speed;
        std::vector<Job> jobs = c.jobs;
        std::vector<bool> boost;
        std::vector<double> waits;
        const CoolingReport r = hold_island_layer_times(cfg, plain_layers(4), jobs, boost, waits);
        EXPECT_EQ(waits.size(), jobs.size()) << c.name;
        double waited = 0;
        std::uint64_t count = 0;
        for (std::size_t k = 0; k < jobs.size() && k < waits.size(); ++k) {
            EXPECT_NEAR(waits[k], c.waits[k], 1e-9) << c.name << " " << k;
            waited += waits[k];
            count += waits[k] > 0;
        }
        EXPECT_EQ(r.waited, count) << c.name;
        EXPECT_NEAR(r.seconds_waited, waited, 1e-9) << c.name;
        EXPECT_EQ(r.slowed, c.slowed) << c.name;
        EXPECT_EQ(r.still_under, c.under) << c.name;
        EXPECT_NEAR(r.seconds_added, c.added, 1e-9) << c.name;
        EXPECT_NEAR(r.shortest_before, c.before, 1e-9) << c.name;
        EXPECT_NEAR(r.shortest_after, c.after, 1e-9) << c.name;
        ASSERT_EQ(boost.size(), jobs.size()) << c.name;
        for (std::size_t k = 0; k < jobs.size(); ++k) {
            EXPECT_NEAR(jobs[k].toolpaths[0].speed_factor, c.factors[k], 1e-12) << c.name << " " << k;
            EXPECT_EQ(boost[k], c.boosted[k]) << c.name << " " << k;
        }
    }
}

TEST(cooling, island_rule_leaves_what_the_plate_rule_counted_and_can_be_off) {
    Config cfg = flat_speed_config(10);
    cfg.print.min_layer_time = 3;
    cfg.print.min_layer_speed = 10;
    // A layer the plate's rule flagged at the floor is its count, not ours.
    std::vector<Layer> layers = plain_layers(3);
    layers[1].fan_boost = true;
    std::vector<Job> jobs{job_of(0, 1, 5), job_of(0, 2, 5)};
    std::vector<bool> boost;
    std::vector<double> waits;
    CoolingReport r = hold_island_layer_times(cfg, layers, jobs, boost, waits);
    EXPECT_EQ(r.slowed, 0u);
    EXPECT_EQ(boost, (std::vector<bool>{false, false}));

    // Rule off: nothing changes, nothing waits.
    cfg.print.min_layer_time = 0;
    cfg.print.min_layer_speed = 0;
    r = hold_island_layer_times(cfg, plain_layers(3), jobs, boost, waits);
    EXPECT_EQ(r.slowed, 0u);
    EXPECT_EQ(r.waited, 0u);
    EXPECT_EQ(waits, (std::vector<double>{0, 0}));
    EXPECT_EQ(jobs[0].toolpaths[0].speed_factor, 1.0);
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
    cfg.filament.max_volumetric = 1e6;
    // Strands run at 60 mm/s, walls at 500 (the first layer has speeds of
    // its own).
    std::vector<Layer> layers{Layer{},
                              layer_of({path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.2),        // 100
                                        path_of(Role::Struct, {{0, 0}, {10, 0}}, 0.4)}),      // 24
                              layer_of({path_of(Role::Struct, {{0, 0}, {10, 0}}, 2.0 / 60),   // 2
                                        path_of(Role::Struct, {{0, 0}, {30, 0}}, 40.0 / 60),  // 40
                                        path_of(Role::Outer, {{0, 0}, {10, 0}}, 1.0)})};      // 500
    HushReport r = apply_hush_ladder(cfg, layers);
    const std::vector<double> rungs = hush_rungs(cfg.print);
    EXPECT_DOUBLE_EQ(layers[1].toolpaths[0].speed_factor, 90.0 / 500);
    EXPECT_DOUBLE_EQ(layers[1].toolpaths[1].speed_factor, rungs[4] / 60);  // 16.20
    EXPECT_DOUBLE_EQ(layers[2].toolpaths[0].speed_factor, 2.0 / 60);
    EXPECT_DOUBLE_EQ(layers[2].toolpaths[1].speed_factor, rungs[6] / 60);  // 24.87
    EXPECT_EQ(layers[2].toolpaths[2].speed_factor, 1.0);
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
    std::vector<Layer> off{Layer{}, layer_of({path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.2)})};
    r = apply_hush_ladder(cfg, off);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(r.tones_before, 0u);
    EXPECT_EQ(off[1].toolpaths[0].speed_factor, 0.2);
}

TEST(cooling, hush_passes_over_roles_without_speed) {
    Config cfg = make_default_config();
    cfg.print.hush = true;
    cfg.print.speed_infill = 0;
    std::vector<Layer> layers{Layer{}, layer_of({path_of(Role::Sparse, {{0, 0}, {10, 0}}, 0.5),
                                                 path_of(Role::Support, {}, 0.5)})};
    HushReport r = apply_hush_ladder(cfg, layers);
    EXPECT_EQ(r.moved, 0u);
    EXPECT_EQ(r.tones_before, 0u);
    EXPECT_EQ(r.band_before, 0.0);  // no bead length: shares 0
    EXPECT_EQ(layers[1].toolpaths[0].speed_factor, 0.5);
}

TEST(cooling, hush_ladder_works_on_the_speed_the_writer_prints) {
    // 0.45 x 0.28 mm beads: 32 mm3/s caps every role at 253.97 mm/s.
    const double cap = 32 / (0.45 * 0.28);
    Toolpath varying = path_of(Role::Inner, {{0, 0}, {10, 0}, {20, 0}}, 0.5);
    varying.widths = std::vector<double>{0.4, 0.7, 1.0};  // segments 0.55 and 0.85 mm wide
    const double fast = 32 / (0.55 * 0.28), slow = 32 / (0.85 * 0.28);
    struct Case {
        std::string name;
        std::size_t layer;
        Toolpath path;
        double printed;  // mm/s of its fastest segment afterwards
    };
    auto wide = [](Toolpath t) {
        t.width = 0.45;
        return t;
    };
    const std::vector<Case> cases{
        // 500 x 0.2 = 100 went to the 90 rung, which the cap made 45.7 mm/s.
        {"capped speed in the band moves under it", 1, wide(path_of(Role::Outer, {{0, 0}, {10, 0}}, 0.2)), 24.87},
        {"capped speed onto the rung under it", 1, wide(path_of(Role::Outer, {{0, 0}, {10, 0}}, 1.0)), 212.13},
        {"first layer at its own speed", 0, wide(path_of(Role::Outer, {{0, 0}, {10, 0}}, 1.0)), 138.17},
        // 0.5 x 204.9 = 102.4 would take the 90 rung and put the wider
        // segment at 57.5: down the rungs until no segment is in the band.
        {"varying widths: no segment in the band", 1, varying, 24.87},
    };
    for (const Case& c : cases) {
        Config cfg = make_default_config();
        cfg.print.hush = true;
        std::vector<Layer> layers{layer_of({}, 0.28), layer_of({}, 0.28)};
        layers[c.layer].toolpaths.push_back(c.path);
        const HushReport r = apply_hush_ladder(cfg, layers);
        const Toolpath& t = layers[c.layer].toolpaths[0];
        const double top = c.path.widths ? fast : c.layer == 0 ? 150 : cap;
        EXPECT_NEAR(top * t.speed_factor, c.printed, 0.005) << c.name;
        EXPECT_EQ(r.band_after, 0.0) << c.name;
        if (c.path.widths) {
            EXPECT_LT(slow * t.speed_factor, 25) << c.name;
        }
    }
}

// ---------------------------------------------------------------------------
// End to end: sliced parts, timed by the motion model from their own file

namespace {

// A prism of `sides` sides and radius r, standing on z = 0, its outline
// turned by `twist` radians per mm of height: a cylinder at twist 0, a
// screw-like spiral otherwise.
Mesh prism(double cx, double cy, double r, double height, std::size_t sides, double twist = 0) {
    Mesh m;
    const std::size_t rings = twist == 0 ? 1 : static_cast<std::size_t>(height / 0.5);
    auto at = [&](std::size_t i, std::size_t ring) {
        const double z = height * static_cast<double>(ring) / static_cast<double>(rings);
        const double a = 2 * std::numbers::pi * static_cast<double>(i % sides) /
                             static_cast<double>(sides) + twist * z;
        return Vec3{cx + r * std::cos(a), cy + r * std::sin(a), z};
    };
    for (std::size_t i = 0; i < sides; ++i) {
        m.triangles.push_back(make_triangle({cx, cy, 0}, at(i + 1, 0), at(i, 0)));
        m.triangles.push_back(make_triangle({cx, cy, height}, at(i, rings), at(i + 1, rings)));
        for (std::size_t k = 0; k < rings; ++k) {
            m.triangles.push_back(make_triangle(at(i, k), at(i + 1, k), at(i + 1, k + 1)));
            m.triangles.push_back(make_triangle(at(i, k), at(i + 1, k + 1), at(i, k + 1)));
        }
    }
    return m;
}

// One Job of the written file: its text from its ";LAYER:" marker on, its
// layer (from 0), whether its fan runs boosted, where its beads lie and how
// long the motion model takes over it where it stands in the file.
struct FileJob {
    std::vector<std::string> lines;
    std::size_t layer = 0;
    bool boosted = false;
    bool helix = false;
    Bounds box{{std::numeric_limits<double>::infinity(), std::numeric_limits<double>::infinity()},
               {-std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}};
    std::size_t first_bead = 0, last_bead = 0;  // line indices; no bead when first > last
    double wait = 0.0;  // s of its dwells (G4)
    std::size_t part_bead = 0;  // line index of its first bead of the part itself (not support, brim or web)
    double lead = 0.0;  // s of its moves before its first bead
    double before_part = 0.0;  // s from its first bead to its first bead of the part
    double body = 0.0;  // s from its first bead to the end of its last
    double tail = 0.0;  // s of its moves after its last bead
    double bead_mm = 0.0, bead_secs = 0.0;  // extruded length and its length over its feeds
    std::size_t island = 0;  // linked to the layer below by bead boxes
};

std::vector<FileJob> file_jobs(const std::string& gcode, const std::string& boosted_fan) {
    std::vector<FileJob> jobs;
    std::string fan, feature;
    double x = 0, y = 0, feed = 1000;
    std::size_t pos = gcode.find(";LAYER:");
    const std::size_t end = gcode.find("; EXECUTABLE_BLOCK_END");
    while (pos < end) {
        std::size_t eol = gcode.find('\n', pos);
        const std::string line = gcode.substr(pos, eol - pos);
        pos = eol + 1;
        if (line.starts_with(";LAYER:")) {
            jobs.emplace_back();
            jobs.back().boosted = fan == boosted_fan;
            jobs.back().first_bead = 1;
        }
        if (jobs.empty()) continue;
        FileJob& job = jobs.back();
        job.lines.push_back(line);
        if (line.starts_with("M106 ")) fan = line;
        if (line.starts_with("; GEOM_LAYER: "))
            job.layer = static_cast<std::size_t>(std::stoul(line.substr(14))) - 1;
        if (line.starts_with("; HELIX")) job.helix = true;
        if (line.starts_with("; FEATURE: ")) feature = line.substr(11);
        if (line.starts_with("G4 "))
            job.wait += read_gcode_word(line, 'P').value_or(0) / 1000 + read_gcode_word(line, 'S').value_or(0);
        if (!is_gcode_move_line(line)) continue;
        // The move this line makes, timed from where the nozzle stands.
        const std::string from = "G1 X" + fmt_fixed(x, 3) + " Y" + fmt_fixed(y, 3) + " F" +
                                 fmt_fixed(feed, 0) + "\n";
        const MoveList one = parse_gcode_moves(from + line);
        const std::optional<double> e = read_gcode_word(line, 'E');
        const double nx = read_gcode_word(line, 'X').value_or(x), ny = read_gcode_word(line, 'Y').value_or(y);
        if (e && *e > 0 && one.moves.size() == 2 && one.moves[1].direction != std::array<double, 2>{}) {
            const std::size_t at = job.lines.size() - 1;
            if (job.first_bead > job.last_bead) job.first_bead = at;
            if (job.part_bead == 0 && !feature.starts_with("Support") && feature != "Brim" &&
                feature != "Structing web")
                job.part_bead = at;
            job.last_bead = at;
            job.bead_mm += one.moves[1].length;
            job.bead_secs += one.moves[1].length / one.moves[1].speed;
            for (const Point p : {Point{x, y}, Point{nx, ny}}) {
                job.box.min = {std::min(job.box.min.x, p.x), std::min(job.box.min.y, p.y)};
                job.box.max = {std::max(job.box.max.x, p.x), std::max(job.box.max.y, p.y)};
            }
        }
        x = nx;
        y = ny;
        feed = read_gcode_word(line, 'F').value_or(feed);
        if (!one.moves.empty() && line[1] >= '2') feed = one.moves.back().speed * 60;
    }
    // Each Job timed where it stands in the whole file (from where the last
    // one left the nozzle, with the acceleration in force): its moves carry
    // the feature names "lead {n}", "body {n}" and "tail {n}".
    std::string timed = gcode.substr(0, gcode.find(";LAYER:"));
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        const FileJob& job = jobs[n];
        const std::string id = " " + std::to_string(n) + "\n";
        timed += "; FEATURE: lead" + id;
        for (std::size_t k = 0; k < job.lines.size(); ++k) {
            if (k == job.first_bead && job.first_bead <= job.last_bead) timed += "; FEATURE: body" + id;
            if (k == job.part_bead && job.part_bead > job.first_bead) timed += "; FEATURE: part" + id;
            if (k == job.last_bead + 1 && job.first_bead <= job.last_bead) timed += "; FEATURE: tail" + id;
            if (!job.lines[k].starts_with("; FEATURE:")) (timed += job.lines[k]) += '\n';
        }
    }
    const MoveList moves = parse_gcode_moves(timed);
    for (const FeatureTime& f : estimate_print_time(moves.moves, moves.names).per_feature) {
        const std::size_t blank = f.name.find(' ');
        const std::string kind = f.name.substr(0, blank);
        if (blank == std::string::npos || (kind != "lead" && kind != "body" && kind != "part" && kind != "tail"))
            continue;
        FileJob& job = jobs[std::stoul(f.name.substr(blank + 1))];
        // A body whose part starts later is timed in two pieces: up to the
        // part's first bead, and from it.
        const bool split = job.part_bead > job.first_bead;
        if (kind == "body" && split) job.before_part = f.secs;
        (kind == "lead" ? job.lead : kind == "tail" ? job.tail : job.body) += f.secs;
    }
    // Islands: a Job continues the island of the Job of the layer below
    // whose bead box it overlaps most, by more than an eighth of their union.
    std::size_t islands = 0;
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        double best = 0.125;
        std::optional<std::size_t> below;
        for (std::size_t m = 0; m < n; ++m) {
            if (jobs[m].layer + 1 != jobs[n].layer) continue;
            const Bounds& a = jobs[m].box;
            const Bounds& b = jobs[n].box;
            const double w = std::min(a.max.x, b.max.x) - std::max(a.min.x, b.min.x);
            const double h = std::min(a.max.y, b.max.y) - std::max(a.min.y, b.min.y);
            if (!(w > 0 && h > 0)) continue;
            const double both = w * h;
            const double iou = both / ((a.max.x - a.min.x) * (a.max.y - a.min.y) +
                                       (b.max.x - b.min.x) * (b.max.y - b.min.y) - both);
            if (iou > best) {
                best = iou;
                below = jobs[m].island;
            }
        }
        jobs[n].island = below ? *below : islands++;
    }
    return jobs;
}

// Start-to-start and end-to-end seconds from one layer of an island to its
// next, by the motion model and the file's dwells: how soon the next layer
// lands on a spot of the one below, at the least.
struct Comeback {
    std::size_t island = 0, layer = 0;  // the later layer
    double from_start = 0.0, from_end = 0.0;
};

std::vector<Comeback> island_comebacks(const std::vector<FileJob>& jobs) {
    std::vector<Comeback> out;
    std::vector<std::optional<std::pair<double, double>>> last;  // per island: first and last bead, s
    double clock = 0;
    for (const FileJob& job : jobs) {
        const double start = clock + job.lead + job.wait, end = start + job.body;
        clock = end + job.tail;
        if (job.first_bead > job.last_bead) continue;
        if (last.size() <= job.island) last.resize(job.island + 1);
        if (last[job.island])
            out.push_back({job.island, job.layer, start - last[job.island]->first, end - last[job.island]->second});
        last[job.island] = {start, end};
    }
    return out;
}

// Average extrusion speed of a Job in mm/s.
double bead_speed(const FileJob& job) { return job.bead_secs > 0 ? job.bead_mm / job.bead_secs : 0.0; }

// The number after `before` in the cooling note, 0 when it is not there.
std::uint64_t note_count(const std::vector<std::string>& notes, const std::string& before) {
    std::uint64_t sum = 0;
    for (const std::string& n : notes) {
        if (!n.starts_with("cooling: ")) continue;
        for (std::size_t at = n.find(before); at != std::string::npos; at = n.find(before, at + 1)) {
            std::size_t start = at;
            while (start > 0 && n[start - 1] >= '0' && n[start - 1] <= '9') --start;
            if (start < at) sum += std::stoull(n.substr(start, at - start));
        }
    }
    return sum;
}

// The seconds written as "+{}s" right after `after` in the cooling note, 0
// when it is not there.
double note_seconds(const std::vector<std::string>& notes, const std::string& after) {
    for (const std::string& n : notes) {
        const std::size_t at = n.find(after);
        if (!n.starts_with("cooling: ") || at == std::string::npos) continue;
        const std::size_t from = at + after.size();
        EXPECT_EQ(n.substr(from, 1), "+") << n;
        return std::stod(n.substr(from + 1, n.find('s', from) - from - 1));
    }
    return 0.0;
}

constexpr const char* kWaitedPiece = " island layer(s) still short wait off the part, retracted, until ";

// The default profile with a fan of 50 %, so the boosted fan shows in the file.
Config visible_fan_config() {
    Config cfg = make_default_config();
    cfg.filament.fan = 50;
    return cfg;
}

// A 5 x 5 mm column 35 mm beside a square block of side `block`, both
// `height` mm tall.
Mesh column_beside_block(double block, double height) {
    Mesh m = test_shapes::box(0, 0, 0, block, block, height);
    const double column = block + 35;
    test_shapes::add_box(m, column, block / 2 - 2.5, 0, column + 5, block / 2 + 2.5, height);
    return m;
}

}  // namespace

TEST(cooling, sliced_islands_never_come_back_onto_their_own_layer_sooner_than_the_minimum_time) {
    // Every island's layer lands on the one below it no sooner than the
    // minimum layer time, by the motion model and the dwells of the file
    // itself: slowed, with other islands' layers in between, or waiting off
    // the part for the rest. The note counts the waits the file makes.
    Config vase = visible_fan_config();
    vase.print.walls = 1;
    vase.print.infill = 0;
    vase.print.top_layers = 0;
    vase.print.bottom_layers = 0;
    struct Case {
        std::string name;
        Config config;
        Mesh mesh;
        bool one_island;       // every slowed layer is one boosted Job
        std::size_t helices;   // at least this many helix Jobs
        bool waits;            // some layer waits off the part
    };
    std::vector<Case> cases;
    // The first layers of these are quicker than the minimum time.
    cases.push_back({"10 mm cube", visible_fan_config(), test_shapes::box(0, 0, 0, 10, 10, 10), true, 6, true});
    cases.push_back({"single-wall vase", vase, prism(0, 0, 4, 12, 48), true, 6, true});
    // A screw's thread: too small to take 3 s at 8 mm/s.
    cases.push_back({"screw-like spiral", visible_fan_config(), prism(0, 0, 2, 6, 6, 0.5), true, 0, true});
    // Posts in step with each other: each post's layer comes back after the
    // three others', not after its own.
    cases.push_back({"four posts on a plate", visible_fan_config(), test_shapes::four_posts(), false, 6, false});
    // A column beside a block whose layers are short as well.
    cases.push_back({"column beside a 60 mm block", visible_fan_config(), column_beside_block(60, 8), false, 0,
                     false});
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result<SliceOutput> r = slice_object(c.config, std::move(c.mesh), c.name);
        ASSERT_TRUE(r.ok()) << r.error();
        const double target = c.config.print.min_layer_time;
        const std::vector<FileJob> jobs = file_jobs(r->gcode, "M106 S255");
        const std::vector<Comeback> comebacks = island_comebacks(jobs);
        ASSERT_GE(comebacks.size(), 10u);
        std::size_t soon = 0;
        for (const Comeback& b : comebacks) {
            // A layer may end a fiftieth short without waiting (within the
            // estimate's own accuracy), and the motion model rounds feeds and
            // arcs its own way.
            if (std::min(b.from_start, b.from_end) >= target * 0.98) continue;
            if (++soon <= 3)
                ADD_FAILURE() << "island " << b.island << " layer " << b.layer << " back after " << b.from_start
                              << " s from its start, " << b.from_end << " s from its end";
        }
        EXPECT_EQ(soon, 0u);

        std::size_t waited = 0, helices = 0, boosted = 0;
        double seconds = 0;
        for (const FileJob& job : jobs) {
            waited += job.wait > 0;
            seconds += job.wait;
            helices += job.helix;
            boosted += job.layer > 0 && job.boosted;
        }
        EXPECT_EQ(note_count(r->stats.notes, kWaitedPiece), waited);
        EXPECT_NEAR(note_seconds(r->stats.notes, std::string(kWaitedPiece) + "3s have passed, "), seconds, 1e-9);
        EXPECT_EQ(waited > 0, c.waits);
        EXPECT_GE(helices, c.helices);
        EXPECT_EQ(helices, r->stats.spiralled_layers);
        // The note tells what the file does: every slowed layer.
        if (c.one_island) {
            EXPECT_EQ(note_count(r->stats.notes, " layer(s) slowed"), boosted);
        }
        // The estimate counts the dwells.
        const MoveList moves = parse_gcode_moves(r->gcode);
        EXPECT_NEAR(r->stats.secs, estimate_print_time(moves.moves, moves.names).total + seconds, 1e-6);
        // As the score counts them.
        EXPECT_NEAR(dwell_seconds(r->gcode), seconds, 1e-9);
    }
}

TEST(cooling, a_part_lands_on_the_part_below_no_sooner_than_the_minimum_time_whatever_island_it_is) {
    // On the empty layer under the bar of a supported T the stem stands
    // alone: an island of its own over the stem and support of the layer
    // below. Wherever a Job's beads cover half the box of an earlier Job of
    // the layer below (or it theirs), its part starts no sooner than the
    // minimum time after that Job's part.
    Config cfg = visible_fan_config();
    cfg.print.support = true;
    Mesh tee = test_shapes::box(21, 11, 0, 29, 19, 30);
    test_shapes::add_box(tee, 0, 0, 30, 50, 30, 34);
    Result<SliceOutput> r = slice_object(cfg, std::move(tee), "T");
    ASSERT_TRUE(r.ok()) << r.error();
    const double target = cfg.print.min_layer_time;
    const std::vector<FileJob> jobs = file_jobs(r->gcode, "M106 S255");
    std::vector<double> part_start(jobs.size(), 0.0);
    double clock = 0;
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        const FileJob& job = jobs[n];
        part_start[n] = clock + job.lead + job.wait + job.before_part;
        clock += job.lead + job.wait + job.body + job.tail;
    }
    auto area = [](const Bounds& b) {
        return std::max(0.0, b.max.x - b.min.x) * std::max(0.0, b.max.y - b.min.y);
    };
    std::size_t pairs = 0, across = 0;
    for (std::size_t n = 0; n < jobs.size(); ++n) {
        if (jobs[n].first_bead > jobs[n].last_bead || jobs[n].part_bead == 0) continue;
        for (std::size_t m = 0; m < n; ++m) {
            if (jobs[m].layer + 1 != jobs[n].layer || jobs[m].part_bead == 0) continue;
            const Bounds& a = jobs[m].box;
            const Bounds& b = jobs[n].box;
            const Bounds meet{{std::max(a.min.x, b.min.x), std::max(a.min.y, b.min.y)},
                              {std::min(a.max.x, b.max.x), std::min(a.max.y, b.max.y)}};
            if (!(area(meet) > 0 && area(meet) >= 0.5 * std::min(area(a), area(b)))) continue;
            ++pairs;
            across += jobs[m].island != jobs[n].island;
            EXPECT_GE(part_start[n] - part_start[m], target * 0.93) << "layer " << jobs[n].layer;
        }
    }
    EXPECT_GT(pairs, 100u);
    EXPECT_GE(across, 1u);
}

TEST(cooling, a_column_beside_a_long_block_prints_between_its_layers) {
    // The block's layers take longer than the minimum, so the column's come
    // back late enough with one of the block's in between: nothing of the
    // column is slowed and nothing waits.
    const Config cfg = visible_fan_config();
    Result<SliceOutput> r = slice_object(cfg, column_beside_block(80, 8), "column and block");
    ASSERT_TRUE(r.ok()) << r.error();
    for (const std::string& n : r->stats.notes) EXPECT_EQ(n.find(" island layer(s) "), std::string::npos) << n;
    const std::vector<FileJob> jobs = file_jobs(r->gcode, "M106 S255");
    std::size_t column = 0, after_block = 0;
    for (std::size_t k = 1; k < jobs.size(); ++k) {
        if (jobs[k].box.max.x - jobs[k].box.min.x > 10) continue;
        ++column;
        after_block += jobs[k - 1].box.max.x - jobs[k - 1].box.min.x > 10;
        EXPECT_FALSE(jobs[k].boosted) << k;
        EXPECT_GT(bead_speed(jobs[k]), cfg.print.min_layer_speed * 2) << k;
    }
    EXPECT_GT(column, 20u);
    EXPECT_EQ(after_block, column);
}

TEST(cooling, slice_and_re_slice_of_a_cube_plan_the_same_layer_times) {
    // Read back, a loop's closing side is a move like any other; the slice
    // must count it too, or it slows its layers more than they need and
    // the two files' times part.
    Result<Mesh> mesh = load_mesh(std::string(QUORVANE_TEST_DATA) + "/models/cube10.stl");
    ASSERT_TRUE(mesh.ok()) << mesh.error();
    const Config cfg = make_default_config();
    Result<SliceOutput> first = slice_object(cfg, std::move(*mesh), "cube10.stl");
    ASSERT_TRUE(first.ok()) << first.error();
    Result<SliceOutput> again = reslice_gcode(cfg, first->gcode, "cube10.gcode");
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_NEAR(first->stats.secs, again->stats.secs, 0.02 * again->stats.secs);
}

TEST(cooling, one_island_where_no_rule_fires_is_written_as_before) {
    // A block whose every layer takes longer than the minimum: the plate's
    // rule and the island rule both find nothing, so the file is the one
    // written with the rule switched off.
    const Mesh block = test_shapes::box(0, 0, 0, 80, 80, 2);
    Config on = make_default_config();
    Config off = make_default_config();
    off.print.min_layer_time = 0;
    Result<SliceOutput> a = slice_object(on, clone_mesh(block), "block");
    Result<SliceOutput> b = slice_object(off, clone_mesh(block), "block");
    ASSERT_TRUE(a.ok() && b.ok());
    for (const std::string& n : a->stats.notes) EXPECT_FALSE(n.starts_with("cooling: ")) << n;
    EXPECT_TRUE(a->gcode == b->gcode);
}

TEST(cooling, hushed_file_keeps_every_extrusion_feed_out_of_the_band) {
    Config cfg = make_default_config();
    cfg.print.hush = true;
    Mesh plate = test_shapes::box(0, 0, 0, 30, 20, 4);
    Mesh post = prism(50, 10, 6, 6, 48);
    plate.triangles.insert(plate.triangles.end(), post.triangles.begin(), post.triangles.end());
    // A column running up alone, slowed per island after the ladder was laid.
    Mesh column = test_shapes::box(0, 0, 0, 80, 80, 3);
    test_shapes::add_box(column, 115, 37.5, 0, 120, 42.5, 3);
    std::vector<std::pair<std::string, Mesh>> plates;
    plates.emplace_back("box and post", std::move(plate));
    plates.emplace_back("column beside a block", std::move(column));
    for (auto& [name, mesh] : plates) {
        Result<SliceOutput> r = slice_object(cfg, std::move(mesh), name);
        ASSERT_TRUE(r.ok()) << r.error();
        std::string note;
        for (const std::string& n : r->stats.notes)
            if (n.starts_with("hush: ")) note = n;
        EXPECT_TRUE(note.ends_with(", now 0%")) << name << ": " << note;
        const std::string& g = r->gcode;
        double feed = 0;
        std::size_t extrusions = 0, in_band = 0;
        std::size_t pos = g.find("\n;LAYER:");
        const std::size_t end = g.find("; EXECUTABLE_BLOCK_END");
        while (pos < end) {
            const std::size_t eol = g.find('\n', pos + 1);
            const std::string line = g.substr(pos + 1, eol - pos - 1);
            pos = eol;
            if (!is_gcode_move_line(line)) continue;
            feed = read_gcode_word(line, 'F').value_or(feed);
            const std::optional<double> e = read_gcode_word(line, 'E');
            if (!e || !(*e > 0) || !read_gcode_word(line, 'X')) continue;
            ++extrusions;
            // 25 to 62.5 mm/s: stepper tones of 2000 to 5000 Hz.
            if (feed >= 1500 && feed <= 3750 && ++in_band <= 3) ADD_FAILURE() << name << ": " << line;
        }
        EXPECT_GT(extrusions, 500u) << name;
        EXPECT_EQ(in_band, 0u) << name;
    }
}
