/*
 * Exercises the slicing pipeline in four parts: layer-top planning (uniform and adaptive),
 * placement of objects on the bed, the text of the notes added to the slice statistics, and whole
 * slices through slice_plate and slice_object. The whole-slice tests read the produced G-code back
 * as text, finding layers by their "M991 S0 P", ";LAYER:" or "; GEOM_LAYER:" lines and features by
 * their "; FEATURE: " lines. They then compare the extruding moves, feeds and fan values with
 * figures worked out from the box sizes and the default profile. Most cases are tables that pair
 * an input with an expected count, position or exact message.
 */
#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <regex>
#include <string>

#include "test_shapes.hpp"
#include "text.hpp"

namespace {

using test_shapes::add_quad;
using test_shapes::box;

// Bad inputs handed to the planners and placers; NaN compares false against everything, so these
// cases show whether a range check lets it slip through.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A side of zero or less gives an empty Region, which the adaptive cases use for an empty probe;
// any other side gives one square centred on the origin.
Region centred_square(double side) {
    if (side <= 0) return {};
    double h = side / 2;
    return Region{Polygon{Contour{{-h, -h}, {h, -h}, {h, h}, {-h, h}}}};
}

// Minimum z_min over every triangle, and infinity for a mesh with none; the placement tests use it
// to see that an object was set down on the bed.
double lowest_z(const Mesh& m) {
    double lo = kInf;
    for (const Triangle& t : m.triangles) lo = std::min(lo, t.z_min);
    return lo;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer heights

TEST(pipeline, uniform_layer_tops) {
    // Plate height, first-layer height and layer height in, then the expected number of tops and
    // the last one. Each bad layer or plate height falls back to the first layer alone.
    struct Case {
        std::string name;
        double plate, first, layer;
        std::size_t count;
        double last;
    } cases[] = {
        {"10 mm part", 10, 0.28, 0.28, 36, 0.28 + 35 * 0.28},
        {"part lower than the first layer", 0.2, 0.28, 0.28, 1, 0.28},
        {"part as high as the first layer", 0.28, 0.28, 0.28, 1, 0.28},
        {"first layer above a thin part, finer layers", 1.0, 0.3, 0.2, 5, 0.3 + 4 * 0.2},
        {"zero layer height", 10, 0.28, 0, 1, 0.28},
        {"negative layer height", 10, 0.28, -0.2, 1, 0.28},
        {"NaN layer height", 10, 0.28, kNaN, 1, 0.28},
        {"infinite layer height", 10, 0.28, kInf, 1, 0.28},
        {"NaN plate height", kNaN, 0.28, 0.2, 1, 0.28},
        {"tiny layer height is capped", 10, 0.28, 1e-9, kMaxLayerTops, 0.28 + 20000 * 1e-9},
    };
    // front and back are compared exactly, so the planner has to produce the very same double as
    // first + k × layer, not merely a close one.
    for (const Case& c : cases) {
        std::vector<double> tops = uniform_layer_tops(c.plate, c.first, c.layer);
        ASSERT_EQ(tops.size(), c.count) << c.name;
        EXPECT_EQ(tops.front(), c.first) << c.name;
        EXPECT_EQ(tops.back(), c.last) << c.name;
    }
    // Each top from its own index, not by repeated addition.
    std::vector<double> tops = uniform_layer_tops(10, 0.28, 0.28);
    // Thirty-six tops: the first at 0.28 and 35 more steps, 0.28 + 35 × 0.28 = 10.08, the first
    // top at or above the 10 mm plate.
    EXPECT_NEAR(tops.back(), 10.08, 1e-12);
    // Exact equality for every k pins each top to its index: k = 35 must give the double that 0.28
    // + 35 × 0.28 gives, with no drift carried over from k = 34.
    for (std::size_t k = 0; k < tops.size(); ++k) EXPECT_EQ(tops[k], 0.28 + k * 0.28);
}

TEST(pipeline, adaptive_box_keeps_thick_layers_and_ends_on_the_top) {
    Config cfg;
    cfg.print.adaptive_layers = true;
    std::vector<Mesh> meshes{box(0, 0, 0, 20, 20, 10)};
    // Vertical walls ask for no thinner layer, so every step stays 0.28 and only the last one
    // changes: tops[34] = 0.28 + 34 × 0.28 = 9.8, and the plan ends exactly on the 10.0 plate, a
    // 0.2 step, where the uniform plan would go to 10.08.
    std::vector<double> tops = plan_layer_tops(meshes, index_meshes_by_z(meshes), 10.0, cfg);
    ASSERT_EQ(tops.size(), 36u);
    EXPECT_EQ(tops.front(), 0.28);
    EXPECT_EQ(tops.back(), 10.0);
    for (std::size_t i = 1; i + 1 < tops.size(); ++i) EXPECT_NEAR(tops[i] - tops[i - 1], 0.28, 1e-9);
    EXPECT_NEAR(tops[35] - tops[34], 0.2, 1e-9);
}

TEST(pipeline, adaptive_top_layers_use_the_last_probe_pair) {
    // 10.1 / 0.28 = 36.07: the last probe (10.22) lies above the plate, so
    // the layers measured against it see the whole top face as a gentle
    // slope and take the lower bound.
    Config cfg;
    cfg.print.adaptive_layers = true;
    std::vector<Mesh> meshes{box(0, 0, 0, 20, 20, 10.1)};
    std::vector<double> tops = plan_layer_tops(meshes, index_meshes_by_z(meshes), 10.1, cfg);
    ASSERT_GE(tops.size(), 5u);
    // From 9.8 up, the steps are 0.08, the lower bound seen in the slope cases below, until the
    // last top is clipped to the plate: 10.04 + 0.06 = 10.1.
    const double tail[] = {9.8, 9.88, 9.96, 10.04, 10.1};
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(tops[tops.size() - 5 + j], tail[j], 1e-9) << j;
    EXPECT_EQ(tops.back(), 10.1);

    // Three probes (walls, then a slope asking 0.13); layers above the second
    // probe keep measuring probes 1 and 2, and a probe past the count is
    // never read.
    std::vector<Region> probes{centred_square(10), centred_square(10), centred_square(10 - 0.308 / 0.13),
                               Region{}};
    // Plate 1.0, probe spacing 0.28 and a probe count of 3, so only probes 0 to 2 count; the empty
    // fourth region lies past that count.
    tops = plan_adaptive_layers(Config{}, 1.0, 0.28, 3, probes);
    ASSERT_GE(tops.size(), 3u);
    EXPECT_EQ(tops.back(), 1.0);
    // Every interior step comes out at 0.12, the snapped 0.13 of the slope between probes 1 and 2,
    // which also lands exactly on the plate: 0.28 + 6 × 0.12 = 1.0.
    for (std::size_t i = 1; i + 1 < tops.size(); ++i) EXPECT_NEAR(tops[i] - tops[i - 1], 0.12, 1e-9) << i;
}

TEST(pipeline, adaptive_probe_count) {
    // The counts agree with ceil(plate / spacing), held to at least 2: 0.3 / 0.28 = 1.07 gives 2,
    // and 10 / 0.28 = 35.7 gives 36.
    EXPECT_EQ(adaptive_probe_count(0.3, 0.28), 2u);
    EXPECT_EQ(adaptive_probe_count(10, 0.28), 36u);
    // NaN and negative plate heights fall to the floor of 2 probes.
    EXPECT_EQ(adaptive_probe_count(kNaN, 0.28), 2u);
    EXPECT_EQ(adaptive_probe_count(-4, 0.28), 2u);
    // A ratio of 2.56e11 probes stops at one above the cap on layer tops.
    EXPECT_EQ(adaptive_probe_count(256, 1e-9), kMaxLayerTops + 1);
    Config cfg;
    EXPECT_EQ(adaptive_probe_spacing(cfg), 0.28);
    // With adaptive_max NaN, the spacing falls back to the plain layer height; by default it is
    // adaptive_max, 0.28.
    cfg.print.adaptive_max = kNaN;
    cfg.print.layer_height = 0.2;
    EXPECT_EQ(adaptive_probe_spacing(cfg), 0.2);
}

TEST(pipeline, adaptive_height_from_the_slope_between_probes) {
    // Probe 0 a square of side a, probe 1 one of side b inside it: the
    // difference is a frame, and r = (a - b) / 2 / 0.28, so with the default
    // quality 0.55 the wanted height is 0.308 / (a - b).
    struct Case {
        // Case name, the two probe square sides, and the expected height of the step above the
        // first layer.
        std::string name;
        // Probe 0 is the lower square and probe 1 the upper; an upper square larger than the lower
        // one is the overhang case.
        double lower, upper;  // square sides; 0: an empty probe
        // Expected tops[1] - tops[0]; the bounds are 0.08 and adaptive_max, and wanted heights
        // snap to 0.04 steps (the last case calls 0.3 7.5 Z steps).
        double height;
        // The two quality cases show it is held within [0.05, 2] before use.
        double quality = 0.55;
        // Also the upper bound on a step; an off-grid value such as 0.3 is kept as given after
        // snapping.
        double max = 0.28;  // print.adaptive_max
    } cases[] = {
        {"wanted 0.13 snaps down to 0.12", 10, 10 - 0.308 / 0.13, 0.12},
        {"wanted 0.15 snaps up to 0.16", 10, 10 - 0.308 / 0.15, 0.16},
        {"wanted 0.05 is raised to the lower bound", 20, 20 - 0.308 / 0.05, 0.08},
        {"a flat step gets the upper bound", 100, 10, 0.28},
        {"an overhang gets the upper bound", 10, 20, 0.28},
        {"a difference under 0.5 mm² counts as a wall", 10, 9.99, 0.28},
        // A lone square as the difference: r = side / 0.56, and at quality
        // 0.05 the layer would come out at the lower bound if measured.
        {"a difference of 0.45 mm² counts as a wall", std::sqrt(0.45), 0, 0.28, 0.05},
        {"a difference of 0.55 mm² is measured", std::sqrt(0.55), 0, 0.08, 0.05},
        // tan = 0.08: wanted 0.16 at quality 2, the upper bound at 5.
        {"quality above 2 counts as 2", 20, 13, 0.16, 5},
        // tan = 2.24: wanted 0.112 at quality 0.05, the lower bound at 0.01.
        {"quality below 0.05 counts as 0.05", 20, 19.75, 0.12, 0.01},
        // 0.3 is 7.5 Z steps: it snaps to 0.32 and is clamped back.
        {"an upper bound off the Z grid is kept after snapping", 10, 10, 0.3, 0.55, 0.3},
    };
    // Each case gets a fresh default Config, so only quality and the upper bound differ between
    // cases.
    for (const Case& c : cases) {
        Config cfg;
        cfg.print.adaptive_quality = c.quality;
        cfg.print.adaptive_max = c.max;
        // Two probes only: the step above the first layer is measured between them.
        std::vector<Region> probes{centred_square(c.lower), centred_square(c.upper)};
        // Plate 1.0, spacing 0.28, probe count 2. For example, 10 - 0.308 / 0.13 leaves a 2.369 mm
        // frame, which asks for 0.308 / 2.369 = 0.13; that is 3.25 steps of 0.04, which round to
        // 3, so 0.12.
        std::vector<double> tops = plan_adaptive_layers(cfg, 1.0, 0.28, 2, probes);
        ASSERT_GE(tops.size(), 2u) << c.name;
        // The first top is the fixed first layer whatever the slope.
        EXPECT_EQ(tops[0], 0.28) << c.name;
        EXPECT_NEAR(tops[1] - tops[0], c.height, 1e-9) << c.name;
        // Whatever the step taken, the plan still ends on the 1.0 mm plate.
        EXPECT_NEAR(tops.back(), 1.0, 1e-9) << c.name;
    }
}

TEST(pipeline, layer_tops_with_bad_settings_stay_bounded) {
    // One 10 mm box and its Z index, shared by every case below.
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 10)};
    std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
    struct Case {
        std::string name;
        // Spoils one setting of an otherwise default Config.
        void (*change)(Config&);
        // For example, any bad layer height leaves the first layer alone (1 top), while a bad Z
        // step or NaN bounds still give the 36 tops of the default 0.28 mm plan.
        std::size_t count;  // 0: only check the bounds
    } cases[] = {
        {"zero layer height", [](Config& c) { c.print.layer_height = 0; }, 1},
        {"NaN layer height", [](Config& c) { c.print.layer_height = kNaN; }, 1},
        {"negative layer height", [](Config& c) { c.print.layer_height = -1; }, 1},
        {"NaN Z step", [](Config& c) { c.machine.z_step = kNaN; }, 36},
        {"zero Z step", [](Config& c) { c.machine.z_step = 0; }, 36},
        {"NaN quality", [](Config& c) { c.print.adaptive_quality = kNaN; }, 0},
        {"NaN bounds", [](Config& c) { c.print.adaptive_min = c.print.adaptive_max = kNaN; }, 36},
        {"tiny heights",
         [](Config& c) { c.print.layer_height = c.print.adaptive_min = c.print.adaptive_max = 1e-9; }, 0},
    };
    // Each spoiled setting is tried on both the uniform and the adaptive planner.
    for (const Case& c : cases) {
        for (bool adaptive : {false, true}) {
            Config cfg;
            cfg.print.adaptive_layers = adaptive;
            c.change(cfg);
            std::vector<double> tops = plan_layer_tops(meshes, ix, 10.0, cfg);
            // Not empty, at most kMaxLayerTops long, and starting on the configured first-layer
            // height, whatever setting was spoiled.
            ASSERT_FALSE(tops.empty()) << c.name;
            EXPECT_LE(tops.size(), kMaxLayerTops) << c.name;
            EXPECT_EQ(tops.front(), cfg.print.first_layer_height) << c.name;
            if (c.count != 0) {
                EXPECT_EQ(tops.size(), c.count) << c.name << " adaptive " << adaptive;
            }
            // Strictly rising: a zero or NaN step would repeat a top or put tops out of order.
            for (std::size_t i = 1; i < tops.size(); ++i)
                ASSERT_GT(tops[i], tops[i - 1]) << c.name << " adaptive " << adaptive;
        }
    }
}

// ---------------------------------------------------------------------------
// Plate placement

namespace {

// A 256 × 256 mm bed with a 6 mm gap between objects. The error texts and positions below show a
// 236 × 236 mm printable area from (10, 10) to (246, 246).
Config placement_config() {
    Config cfg;
    cfg.machine.bed = {256, 256};
    cfg.print.object_gap = 6;
    return cfg;
}

}  // namespace

TEST(pipeline, row_layout_from_the_printable_corner) {
    // A 100 × 50 mm object lying off the bed at z 2, and a 100 × 80 mm object.
    std::vector<Mesh> meshes{box(-50, 300, 2, 50, 350, 7), box(0, 0, 0, 100, 80, 5)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // The deeper object goes first.
    EXPECT_EQ((*r)[0].min, (Point{10, 10}));
    // The 80 mm deep box starts at the printable corner: (10, 10) to (110, 90).
    EXPECT_EQ((*r)[0].max, (Point{110, 90}));
    // The next one starts one gap to the right, 110 + 6 = 116, and at the same row front y = 10.
    EXPECT_EQ((*r)[1].min, (Point{116, 10}));
    EXPECT_EQ((*r)[1].max, (Point{216, 60}));
    // Its bottom at z 2 is set down to 0.
    EXPECT_EQ(lowest_z((*r)[1].mesh), 0.0);
}

TEST(pipeline, row_layout_opens_rows_and_keeps_a_wide_first_object) {
    // A 236 mm wide object fills the printable width exactly.
    std::vector<Mesh> meshes{box(0, 0, 0, 236, 10, 1), box(0, 0, 0, 10, 10, 1)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0].min, (Point{10, 10}));
    // 10 + 236 = 246, the right edge, so it is accepted.
    EXPECT_EQ((*r)[0].max, (Point{246, 20}));
    // 246 + 6 + 10 would pass the right edge, so a new row opens one gap behind the first: 20 + 6
    // = 26.
    EXPECT_EQ((*r)[1].min, (Point{10, 26}));
}

TEST(pipeline, row_layout_rows_start_behind_the_deepest_and_edges_still_fit) {
    struct Case {
        std::string name;
        std::vector<Mesh> meshes;
        std::vector<Point> mins;  // in placing order
    } cases[] = {
        // The third opens a row behind the 50 mm object, not the 30 mm one
        // placed last.
        {"deepest of the row",
         {box(0, 0, 0, 100, 30, 1), box(0, 0, 0, 100, 50, 1), box(0, 0, 0, 100, 20, 1)},
         {{10, 10}, {116, 10}, {10, 66}}},
        // 10 + 118 + 6 + 112 ends exactly at the right edge, 246.
        {"right edge", {box(0, 0, 0, 118, 20, 1), box(0, 0, 0, 112, 10, 1)}, {{10, 10}, {134, 10}}},
        // 10 + 130 + 6 + 100 ends exactly at the back edge, 246.
        {"back edge", {box(0, 0, 0, 150, 100, 1), box(0, 0, 0, 150, 130, 1)}, {{10, 10}, {10, 146}}},
    };
    // Objects are placed deepest first and are allowed to end exactly on an edge. For example, in
    // the first case the order is 50, 30, 20 deep; the third would end at 222 + 100 = 322, so it
    // opens a row at 10 + 50 + 6 = 66.
    for (const Case& c : cases) {
        Result<std::vector<PlacedObject>> r = place_objects(c.meshes, placement_config());
        ASSERT_TRUE(r.ok()) << c.name << ": " << r.error();
        ASSERT_EQ(r->size(), c.mins.size()) << c.name;
        for (std::size_t i = 0; i < c.mins.size(); ++i) EXPECT_EQ((*r)[i].min, c.mins[i]) << c.name << " " << i;
    }
}

TEST(pipeline, row_layout_failures) {
    Mesh endless = box(0, 0, 0, 10, 10, 1);
    // One infinite X makes the footprint infinitely wide; the message then prints "inf".
    endless.triangles[0].a.x = kInf;
    struct Case {
        std::string name;
        std::vector<Mesh> meshes;
        std::string error;
    } cases[] = {
        {"three 200 x 100 objects",
         {box(0, 0, 0, 200, 100, 1), box(0, 0, 0, 200, 100, 1), box(0, 0, 0, 200, 100, 1)},
         "3 objects do not fit the plate; the arrangement ran off the back"},
        {"236.5 mm wide",
         {box(0, 0, 0, 236.5, 10, 1), box(0, 0, 0, 10, 10, 1)},
         "an object is 236.5 x 10.0 mm and does not fit the 236 x 236 mm printable area"},
        {"too deep, tested in sorted order",
         {box(0, 0, 0, 10, 10, 1), box(0, 0, 0, 10, 240, 1)},
         "an object is 10.0 x 240.0 mm and does not fit the 236 x 236 mm printable area"},
        {"infinite footprint",
         {box(0, 0, 0, 10, 10, 1), endless},
         "an object is inf x 10.0 mm and does not fit the 236 x 236 mm printable area"},
    };
    // Each case is 200 mm wide, so it gets a row of its own: the rows open at y 10, 116 and 222,
    // and the third would end at 322, past the back edge. The message counts every object on the
    // plate. In the other cases the too-big object is named by its size before anything is placed;
    // the 240 mm deep one sorts first.
    for (const Case& c : cases) {
        Result<std::vector<PlacedObject>> r = place_objects(c.meshes, placement_config());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

TEST(pipeline, row_layout_with_objects_without_a_footprint) {
    // No usable X at all (every X is NaN), but 50 mm deep: it sorts first and
    // must not push the cursor to minus infinity.
    Mesh no_x = box(0, 0, 0, 10, 50, 1);
    for (Triangle& t : no_x.triangles) t.a.x = t.b.x = t.c.x = kNaN;
    // The no-X object sorts first for its 50 mm depth, the 20 mm box comes second, and the empty
    // mesh comes last.
    std::vector<Mesh> meshes{Mesh{}, box(0, 0, 0, 20, 20, 1), no_x};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    // The box still starts at the printable corner, so the object before it moved the row cursor
    // neither by a width nor by a gap.
    EXPECT_EQ((*r)[1].min, (Point{10, 10}));
    EXPECT_EQ((*r)[1].max, (Point{30, 30}));
    const double big = std::numeric_limits<double>::max();
    // An empty mesh keeps the starting bounds of a measurement, max() and -max(), and is not
    // moved.
    EXPECT_EQ((*r)[2].min, (Point{big, big}));  // the empty mesh, sorted last
    EXPECT_EQ((*r)[2].max, (Point{-big, -big}));
}

TEST(pipeline, keep_mode_drops_objects_to_the_bed_only) {
    struct Case {
        std::string name;
        bool keep_xy;
        std::vector<std::uint64_t> modifiers;
    } cases[] = {
        {"keep_xy", true, {}},
        {"a modifier entry that names no mesh", false, {7}},
    };
    // Both settings keep each object where it lies in X and Y: keep_xy itself, and a non-empty
    // modifier list even when its one entry names no mesh.
    for (const Case& c : cases) {
        Config cfg = placement_config();
        cfg.print.keep_xy = c.keep_xy;
        cfg.print.modifier_objects = c.modifiers;
        // The first box sits off the bed at x 300 and y -40 and floats at z 5; the second sits
        // 5e-13 above the bed.
        std::vector<Mesh> meshes{box(300, -40, 5, 310, -30, 6), box(1, 2, 5e-13, 3, 4, 1)};
        Result<std::vector<PlacedObject>> r = place_objects(meshes, cfg);
        ASSERT_TRUE(r.ok()) << c.name;
        ASSERT_EQ(r->size(), 2u) << c.name;
        EXPECT_EQ((*r)[0].min, (Point{300, -40})) << c.name;
        EXPECT_EQ((*r)[0].max, (Point{310, -30})) << c.name;
        EXPECT_EQ(lowest_z((*r)[0].mesh), 0.0) << c.name;
        // Triangle 0 is a bottom face, so once set down its cached z_max becomes 0, not just its
        // vertices.
        EXPECT_EQ((*r)[0].mesh.triangles[0].z_max, 0.0) << c.name;  // bottom face
        // Within 1e-12 of the bed: not touched at all.
        EXPECT_EQ(lowest_z((*r)[1].mesh), 5e-13) << c.name;
        EXPECT_EQ((*r)[1].min, (Point{1, 2})) << c.name;
    }
}

TEST(pipeline, keep_mode_lifts_an_object_below_the_bed) {
    Config cfg = placement_config();
    cfg.print.keep_xy = true;
    // One box 5 mm below the bed and one only 1e-12 below it.
    std::vector<Mesh> meshes{box(20, 30, -5, 40, 50, 5), box(60, 30, -1e-12, 70, 40, 1)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, cfg);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(lowest_z((*r)[0].mesh), 0.0);
    EXPECT_EQ((*r)[0].min, (Point{20, 30}));
    // The 1e-12 tolerance spares only objects just above the bed; one below it by that much is
    // still raised to 0.
    EXPECT_EQ((*r)[1].mesh.triangles[0].z_min, 0.0);  // 1e-12 below: lifted too
}

TEST(pipeline, single_object_is_centred_on_the_bed) {
    // A 20 × 10 mm box far off the bed and 7 mm up.
    std::vector<Mesh> meshes{box(500, -300, 7, 520, -290, 9)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok());
    // Centred on the middle of the 256 mm bed: 128 - 10 = 118 and 128 - 5 = 123.
    EXPECT_EQ((*r)[0].min, (Point{118, 123}));
    EXPECT_EQ((*r)[0].max, (Point{138, 133}));
    EXPECT_EQ(lowest_z((*r)[0].mesh), 0.0);
    // Every triangle's cached z_min and z_max must match its vertices after the move.
    for (const Triangle& t : (*r)[0].mesh.triangles) {
        EXPECT_EQ(t.z_min, std::min({t.a.z, t.b.z, t.c.z}));
        EXPECT_EQ(t.z_max, std::max({t.a.z, t.b.z, t.c.z}));
    }
}

TEST(pipeline, centre_on_plate_moves_footprint_and_sets_down) {
    std::vector<Triangle> none;
    // An empty list is a no-op and does not fail.
    centre_on_plate(none, 128, 128);
    EXPECT_TRUE(none.empty());

    // 40 × 20 mm in X and Y, and from -3 to 4 in Z.
    std::vector<Triangle> tris = box(-10, -10, -3, 30, 10, 4).triangles;
    tris[0].a.y = kNaN;  // ignored when measuring
    // Centred on (128, 64): 128 ± 20 gives x 108..148, and 64 ± 10 gives y 54..74.
    centre_on_plate(tris, 128, 64);
    Point lo, hi;
    xy_bounds(tris, lo, hi);
    EXPECT_EQ(lo, (Point{108, 54}));
    EXPECT_EQ(hi, (Point{148, 74}));
    // Set down by +3, so a side face spanning the whole height runs 0 to 7.
    EXPECT_EQ(tris[2].z_min, 0.0);
    EXPECT_EQ(tris[2].z_max, 7.0);
}

// ---------------------------------------------------------------------------
// Slice driver

namespace {

// Runs of spaces that the note texts contain in the middle of their lines.
std::string blanks(std::size_t n) { return std::string(n, ' '); }

// Every counter set, so that every note appears.
PlanCounters full_counters() {
    // Values with extra decimals check the rounding in the notes: 12.34 prints as 12.3 and 1.234
    // as 1.23.
    PlanCounters c;
    c.short_fill_runs = 4;
    c.makeup_mm3 = 1.5;
    c.slopes = 2;
    c.structing.woven = 3;
    c.structing.strands = 17;
    c.structing.too_wide = 1;
    c.structing.gap_before = 12.34;
    c.structing.gap_after = 4.26;
    c.cooling.slowed = 6;
    c.cooling.still_under = 2;
    c.small_loops = 9;
    c.cooling.seconds_added = 12.75;
    c.cooling.shortest_before = 1.234;
    c.cooling.shortest_after = 4.5;
    c.hush.moved = 11;
    c.hush.tones_before = 7;
    c.hush.tones_after = 3;
    c.hush.band_before = 0.25;
    c.hush.band_after = 0.125;
    c.midair.seams_moved = 1;
    c.midair.tails_walked = 2;
    c.midair.midair_banned = 3;
    c.midair.steep_banned = 4;
    return c;
}

// These settings show up in the note texts: 4.5 s, 8 mm/s, 0.6 as "60% of role speed" and 55 as
// the degree limit.
Config notes_config() {
    Config cfg;
    cfg.print.min_layer_time = 4.5;
    cfg.print.min_layer_speed = 8;
    cfg.print.small_perimeter_speed = 0.6;
    cfg.print.max_overhang = 55;
    return cfg;
}

// 1.234 s and 4.5 s print with two decimals; the added 12.75 s prints as it is.
const std::string kSlowed =
    "6 layer(s) slowed to reach 4.5s so the next one does not land on liquid" + blanks(18) +
    "(shortest layer 1.23s -> 4.50s), +12.75s";
const std::string kStillShort = "2 of those hit the 8 mm/s floor and are still under it";
const std::string kSmallLoops = "9 small loop(s) held to 60% of role speed, which is nearer what they" +
                                blanks(18) + "were reaching anyway";

// Appends the notes for c to an empty list under notes_config().
std::vector<std::string> notes_of(const PlanCounters& c, std::uint64_t collisions = 0) {
    std::vector<std::string> notes;
    append_pipeline_notes(c, notes_config(), collisions, notes);
    return notes;
}

// The points of the extruding moves of each layer's sections of one feature,
// one list per layer; sections of other features and the start and end
// G-code are skipped.
std::vector<std::vector<Point>> feature_points(const std::string& gcode, const std::string& feature) {
    std::vector<std::vector<Point>> layers;
    bool in_layer = false, in_feature = false;
    std::size_t pos = 0;
    // Parses the number right after the first " <key>" in the line; false when the key is missing
    // or the text there does not start with a number.
    auto number_after = [](const std::string& line, char key, double& out) {
        std::size_t at = line.find(std::string(" ") + key);
        if (at == std::string::npos) return false;
        const char* first = line.data() + at + 2;
        return std::from_chars(first, line.data() + line.size(), out).ec == std::errc{};
    };
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(pos, end - pos);
        pos = end + 1;
        // A layer line with a negative P number is outside every layer, so moves after it are
        // dropped; any other one opens a new list and clears the feature.
        if (line.rfind("M991 S0 P", 0) == 0) {
            in_layer = line.rfind("M991 S0 P-", 0) != 0;
            in_feature = false;
            if (in_layer) layers.emplace_back();
        } else if (line.rfind("; FEATURE: ", 0) == 0) {
            // substr(11) skips the 11 characters of "; FEATURE: ".
            in_feature = line.substr(11) == feature;
        } else if (in_layer && in_feature && line.rfind("G1 ", 0) == 0) {
            double x = 0, y = 0, e = 0;
            // Only moves carrying X, Y and a positive E count: travels and retractions are left
            // out.
            if (number_after(line, 'X', x) && number_after(line, 'Y', y) && number_after(line, 'E', e) &&
                e > 0)
                layers.back().push_back({x, y});
        }
    }
    return layers;
}

Config driver_config() {
    Config cfg = make_default_config();
    // Slope mode off, so the plain planar slice is tested; slope mode has its own test with a fake
    // run.
    cfg.print.slope = false;
    return cfg;
}

}  // namespace

TEST(pipeline, notes_in_order_with_their_exact_texts) {
    std::vector<std::string> notes{"the emitter's own note"};
    // Notes already in the list stay in front; the pipeline's own go after them in a fixed order.
    append_pipeline_notes(full_counters(), notes_config(), 5, notes);
    // Collisions 5 gives the "do not send" note. The gaps round to 12.3 and 4.3, the hush bands
    // 0.25 and 0.125 print as 25% and 12.5%, and the cooling note joins its three parts with "; ".
    const std::vector<std::string> expected{
        "the emitter's own note",
        "4 short fill runs needed more material than one widened bead can hold, so the leftover got a "
        "second pass",
        "planar walls + tilted infill on 2 slope(s): one uphill fill pass, not stacked infill layers",
        "structing: 3 void(s) woven with 17 strand(s), widest unsupported gap 12.3 mm -> 4.3 mm; 1 "
        "void(s) still too wide to print on; switch support on with --set print.support=true",
        "5 job(s) drive the toolhead through plastic that is already standing. This is the failure "
        "that breaks a nozzle; do not send this file",
        "cooling: " + kSlowed + "; " + kStillShort + "; " + kSmallLoops,
        "hush: 11 path(s) moved onto the speed ladder, 7 distinct tones down to 3;" + blanks(14) +
            "25% of the bead had its ripple in the band hearing is best at, now 12.5%",
        "mid-air rule: 1 seam(s) moved onto ground, 2 overhanging tail(s) walked back, 3 mid-air "
        "path(s) banned, 4 path(s) banned for sitting on a wall steeper than 55 degrees",
    };
    ASSERT_EQ(notes.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(notes[i], expected[i]) << i;
}

// What the mid-air rule printed over air: the height where it starts and the
// setting that switches support on, or that the support does not reach it.
TEST(pipeline, notes_name_where_the_print_needs_support) {
    // overhang and air are the heights where the mid-air rule saw paths over air or a body
    // starting on nothing.
    struct Case {
        const char* name;
        std::optional<double> overhang, air;
        bool support;
        double max_overhang;
        std::vector<std::string> notes;
        // Heights where the support planner met each obstacle. A set one names its cause after
        // "does not reach it"; in the two-cause case "no room" comes before the blockers.
        std::optional<double> blocked = std::nullopt, no_room = std::nullopt, lower = std::nullopt,
                              enclosed = std::nullopt;
    };
    // The Z heights print with two decimals. With max_overhang 0 the clause about the degree limit
    // is left out. With support on, the advice to switch it on becomes "the support does not reach
    // it".
    const Case cases[] = {
        {"overhang", 1.4, std::nullopt, false, 55,
         {"unsupported overhang from z=1.40 mm: paths print out over air, past the 55 degree overhang "
          "limit; switch support on with --set print.support=true"}},
        {"overhang, steep test off", 0.56, std::nullopt, false, 0,
         {"unsupported overhang from z=0.56 mm: paths print out over air; switch support on with --set "
          "print.support=true"}},
        {"floating body", std::nullopt, 3.5, false, 55,
         {"a body starts over air at z=3.50 mm and prints on nothing; switch support on with --set "
          "print.support=true"}},
        {"both, support on", 2.24, 7.0, true, 60,
         {"unsupported overhang from z=2.24 mm: paths print out over air, past the 60 degree overhang "
          "limit; the support does not reach it",
          "a body starts over air at z=7.00 mm and prints on nothing; the support does not reach it"}},
        {"support on, both causes named",
         1.12,
         std::nullopt,
         true,
         55,
         {"unsupported overhang from z=1.12 mm: paths print out over air, past the 55 degree overhang "
          "limit; the support does not reach it: no support fits between the overhang and the part below "
          "it; painted support blockers keep support away"},
         1.12,
         1.12},
        {"support on, support sunk under the wall",
         1.12,
         std::nullopt,
         true,
         55,
         {"unsupported overhang from z=1.12 mm: paths print out over air, past the 55 degree overhang "
          "limit; the support does not reach it: the part below leaves room for support only a layer or "
          "more under the wall"},
         std::nullopt,
         std::nullopt,
         1.12},
        {"support on, sealed air below: a body starts over it",
         std::nullopt,
         9.8,
         true,
         55,
         {"a body starts over air at z=9.80 mm and prints on nothing; the support does not reach it: the "
          "part closes in the air under it, where support is never put"},
         std::nullopt,
         std::nullopt,
         std::nullopt,
         9.8},
    };
    // Each case starts from empty counters and collisions 0, so only the mid-air and support
    // fields can make notes.
    for (const Case& c : cases) {
        PlanCounters counters;
        counters.midair.overhang_z = c.overhang;
        counters.midair.air_z = c.air;
        counters.support_blocked_z = c.blocked;
        counters.support_no_room_z = c.no_room;
        counters.support_lower_z = c.lower;
        counters.support_enclosed_z = c.enclosed;
        Config cfg = notes_config();
        cfg.print.support = c.support;
        cfg.print.max_overhang = c.max_overhang;
        std::vector<std::string> notes;
        append_pipeline_notes(counters, cfg, 0, notes);
        EXPECT_EQ(notes, c.notes) << c.name;
    }
}

TEST(pipeline, notes_only_where_their_counts_are_not_zero) {
    // 2^63, so two of them add to 0 in 64-bit arithmetic.
    const std::uint64_t half = std::uint64_t{1} << 63;
    struct Case {
        std::string name;
        PlanCounters counters;
        std::uint64_t collisions;
        std::vector<std::string> notes;
    };
    std::vector<Case> cases;
    cases.push_back({"nothing found", PlanCounters{}, 0, {}});
    {
        PlanCounters c;
        c.makeup_mm3 = 3;            // a statistic, never a note
        c.structing.strands = 5;     // strands without a void make no note
        c.cooling.still_under = 2;
        c.hush.tones_before = 9;
        // still_under without slowed layers and tones_before without moved paths make no note
        // either.
        cases.push_back({"counts that make no note alone", c, 0, {}});
    }
    // Collisions alone make their note even with every counter at zero.
    cases.push_back({"collisions alone", PlanCounters{}, 2,
                     {"2 job(s) drive the toolhead through plastic that is already standing. This is "
                      "the failure that breaks a nozzle; do not send this file"}});
    {
        PlanCounters c;
        c.structing.too_wide = 2;
        // too_wide alone is enough for the structing note, which then shows zeros for the rest.
        cases.push_back({"only voids too wide", c, 0,
                         {"structing: 0 void(s) woven with 0 strand(s), widest unsupported gap 0.0 mm -> "
                          "0.0 mm; 2 void(s) still too wide to print on; switch support on with --set "
                          "print.support=true"}});
        c = PlanCounters{};
        c.structing.woven = 1;
        c.structing.strands = 2;
        c.structing.gap_before = 9.96;
        c.structing.gap_after = 3;
        // With nothing left too wide, the note ends after the gap; 9.96 rounds to 10.0.
        cases.push_back({"every void woven: no suffix", c, 0,
                         {"structing: 1 void(s) woven with 2 strand(s), widest unsupported gap 10.0 mm "
                          "-> 3.0 mm"}});
        c = PlanCounters{};
        c.structing.woven = half;
        c.structing.too_wide = half;  // the two sum to 0 modulo 2^64
        // The note appears although woven + too_wide wraps to 0, and each count prints as its full
        // value.
        cases.push_back({"counts whose sum wraps",
                         c,
                         0,
                         {"structing: 9223372036854775808 void(s) woven with 0 strand(s), widest "
                          "unsupported gap 0.0 mm -> 0.0 mm; 9223372036854775808 void(s) still too wide "
                          "to print on; switch support on with --set print.support=true"}});
    }
    {
        PlanCounters c = full_counters();
        PlanCounters only_cooling;
        only_cooling.cooling = c.cooling;
        only_cooling.cooling.still_under = 0;
        // Slowed layers with none left under the floor make the first part only.
        cases.push_back({"cooling: slowed layers only", only_cooling, 0, {"cooling: " + kSlowed}});
        only_cooling.cooling.still_under = 2;
        // The second part is added only while still_under is not zero.
        cases.push_back({"cooling: slowed, some still short", only_cooling, 0,
                         {"cooling: " + kSlowed + "; " + kStillShort}});
        PlanCounters loops;
        loops.small_loops = 9;
        // Small loops alone still make a cooling note, with just their part.
        cases.push_back({"cooling: small loops only", loops, 0, {"cooling: " + kSmallLoops}});
    }
    {
        PlanCounters c;
        c.midair.steep_banned = 1;
        // One mid-air counter is enough: all four counts print, zeros included.
        cases.push_back({"mid-air: one counter", c, 0,
                         {"mid-air rule: 0 seam(s) moved onto ground, 0 overhanging tail(s) walked back, "
                          "0 mid-air path(s) banned, 1 path(s) banned for sitting on a wall steeper than "
                          "55 degrees"}});
    }
    for (const Case& c : cases) EXPECT_EQ(notes_of(c.counters, c.collisions), c.notes) << c.name;

    // A void too wide gets the overhang's advice only while support is off.
    PlanCounters wide;
    wide.structing.too_wide = 1;
    Config supported = notes_config();
    supported.print.support = true;
    std::vector<std::string> notes;
    // With support on, the too-wide note loses its advice to switch support on.
    append_pipeline_notes(wide, supported, 0, notes);
    EXPECT_EQ(notes, std::vector<std::string>{"structing: 0 void(s) woven with 0 strand(s), widest unsupported "
                                              "gap 0.0 mm -> 0.0 mm; 1 void(s) still too wide to print on"});
}

TEST(pipeline, solid_fill_angle) {
    // setting is the profile's solid angle; size is the plate's width, depth and height.
    struct Case {
        std::string name;
        std::optional<double> setting;
        std::array<double, 3> size;
        double angle;
    } cases[] = {
        {"deeper than wide", std::nullopt, {50, 80, 10}, 90},
        {"wider than deep", std::nullopt, {80, 50, 10}, 0},
        {"square", std::nullopt, {50, 50, 10}, 0},
        {"width not a number", std::nullopt, {kNaN, 50, 10}, 90},
        {"depth not a number", std::nullopt, {50, kNaN, 10}, 90},
        {"set: taken as it is", 45.0, {50, 80, 10}, 45},
        {"set to 0 on a deep plate", 0.0, {50, 80, 10}, 0},
    };
    // The cases agree with 0 only when width >= depth holds, which a NaN on either side makes
    // false, so both NaN cases give 90. A set angle is returned as it is, even 0 on a deep plate.
    for (const Case& c : cases) {
        Print p;
        p.solid_angle = c.setting;
        EXPECT_EQ(choose_solid_angle(p, c.size), c.angle) << c.name;
    }
}

TEST(pipeline, plate_must_fit_the_machine) {
    struct Case {
        std::string name;
        bool keep_xy;
        Mesh mesh;
        std::string error;  // empty: the slice succeeds
    };
    // The machine name comes from the default profile.
    const std::string tail = " mm and does not fit the Bambu Lab A1 0.4 bed";
    Case cases[] = {
        {"too wide", false, box(0, 0, 0, 300, 20, 20), "the plate is 300.0 x 20.0 x 20.0" + tail},
        {"too deep", false, box(0, 0, 0, 20, 256.04, 20), "the plate is 20.0 x 256.0 x 20.0" + tail},
        {"too tall", false, box(0, 0, 0, 20, 20, 30.5), "the plate is 20.0 x 20.0 x 30.5" + tail},
        {"exactly as wide as the bed", false, box(0, 0, 0, 256, 20, 20), ""},
        {"exactly as tall as the machine", false, box(0, 0, 0, 20, 20, 30), ""},
        // The size check passes a plate kept partly off the bed; no file is
        // written with its moves there all the same.
        {"kept partly off the bed", true, box(-5, -5, 0, 5, 5, 2),
         "refusing to write this file: the move \"G1 X-4.265 Y4.265 E0.42809 F9000\" on layer 1 extrudes at "
         "X -4.265 Y 4.265, outside the 256 x 256 mm bed"},
    };
    // Machine height 30; each plate is one box run through the whole slice. A depth of 256.04
    // prints as 256.0 and is refused, while exactly 256 wide or 30 tall passes.
    for (Case& c : cases) {
        Config cfg = driver_config();
        cfg.machine.height = 30;
        // With keep_xy the box stays half off the bed; without it, it is centred.
        cfg.print.keep_xy = c.keep_xy;
        std::vector<Mesh> plate;
        plate.push_back(std::move(c.mesh));
        Result<SliceOutput> r = slice_plate(cfg, std::move(plate), "plate", {});
        if (c.error.empty()) {
            EXPECT_TRUE(r.ok()) << c.name << ": " << (r.ok() ? "" : r.error());
        } else {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        }
    }
}

// A plate that slices to nothing of its own (no wall, no fill) would give a
// file of the purge line alone; it is refused with its size.
TEST(pipeline, a_plate_that_slices_to_nothing_is_refused) {
    const struct {
        const char* label;
        std::vector<Mesh> (*plate)();
        std::string error;
    } cases[] = {
        {"a bearing saved in metres", [] { return std::vector<Mesh>{box(0, 0, 0, 0.10, 0.12, 0.03)}; },
         "the model is 0.10 x 0.12 x 0.03 mm; nothing of it is thicker than a layer: was it saved in metres?"},
        {"a 10 micrometre cube", [] { return std::vector<Mesh>{box(0, 0, 0, 0.01, 0.01, 0.01)}; },
         "the model is 0.01 x 0.01 x 0.01 mm; nothing of it is thicker than a layer: was it saved in metres?"},
        {"a flat sheet", [] { return std::vector<Mesh>{box(0, 0, 0, 50, 40, 0)}; },
         "the model is 50.00 x 40.00 x 0.00 mm; nothing of it is thicker than a layer"},
        {"a needle thinner than a bead", [] { return std::vector<Mesh>{box(0, 0, 0, 0.05, 0.05, 5)}; },
         "the model is 0.05 x 0.05 x 5.00 mm; nothing of it is wide enough for a bead"},
        {"two specks", [] {
             // Two 0.02 mm specks are placed in a row with the 6 mm gap: 0.02 + 6 + 0.02 = 6.04 mm
             // wide.
             std::vector<Mesh> plate;
             plate.push_back(box(0, 0, 0, 0.02, 0.02, 0.02));
             plate.push_back(box(0, 0, 0, 0.02, 0.02, 0.02));
             return plate;
         },
         "the plate is 6.04 x 0.02 x 0.02 mm; nothing of it is thicker than a layer: was it saved in metres?"},
    };
    for (const auto& c : cases) {
        // Only tiny models get the "saved in metres" question; a flat sheet or a needle gets its
        // own reason.
        Result<SliceOutput> r = slice_plate(driver_config(), c.plate(), "plate", {});
        ASSERT_FALSE(r.ok()) << c.label;
        EXPECT_EQ(r.error(), c.error) << c.label;
    }
    // A small part that does print is not refused.
    std::vector<Mesh> small{box(0, 0, 0, 2, 2, 0.4)};
    // A 2 × 2 × 0.4 mm part is small but has a layer and a bead, so it slices.
    EXPECT_TRUE(slice_plate(driver_config(), std::move(small), "plate", {}).ok());
}

TEST(pipeline, modifier_meshes_are_split_off) {
    const std::string nothing = "every object on the plate is a modifier; there is nothing to print";
    Config cfg = driver_config();

    // An empty plate, and plates whose every mesh is a modifier.
    Result<SliceOutput> r = slice_plate(cfg, {}, "empty", {});
    // An empty plate gets the same message as a plate of modifiers only.
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), nothing);
    cfg.print.modifier_objects = {0};
    // Index 0 names the single object, so nothing is left to print.
    r = slice_object(cfg, box(0, 0, 0, 10, 10, 10), "one modifier");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), nothing);
    // 5 names no mesh; 0 and 1 cover both meshes.
    cfg.print.modifier_objects = {1, 0, 5};
    r = slice_plate(cfg, {box(0, 0, 0, 10, 10, 10), box(20, 0, 0, 30, 10, 10)}, "two modifiers", {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), nothing);

    // Object 1 is a modifier far wider than the bed; 7 names no mesh. The
    // modifier counts among the triangles but not among the objects, and is
    // neither measured nor cut into the outlines.
    cfg.print.modifier_objects = {7, 1};
    Mesh second = box(40, 10, 3, 50, 20, 8);
    // A duplicate triangle, which the triangle count includes.
    second.triangles.push_back(second.triangles[0]);  // 13 triangles
    std::vector<Mesh> plate{box(10, 10, 0, 20, 20, 5), box(-200, 0, 2, 400, 30, 4), second};
    r = slice_plate(cfg, std::move(plate), "with a modifier", {});
    ASSERT_TRUE(r.ok()) << r.error();
    // The modifier's 12 triangles count: 12 + 12 + 13.
    EXPECT_EQ(r->stats.triangles, 12u + 12u + 13u);
    EXPECT_EQ(r->stats.objects, 2u);
    // A modifier entry keeps positions, so the two objects span x 10..50 and y 10..20, and the
    // second is set down from z 3..8 to 0..5: 40 × 10 × 5.
    EXPECT_EQ(r->stats.size, (std::array<double, 3>{40, 10, 5}));
    ASSERT_FALSE(r->outlines.empty());
    // Two 10 × 10 squares on layer 0, with nothing of the 600 mm modifier added.
    EXPECT_NEAR(region_area(r->outlines[0]), 200, 1e-6);
}

TEST(pipeline, second_run_without_slope_mode) {
    struct Call {
        bool slope;
        std::size_t meshes;
        std::vector<Triangle> first_triangles;
        std::vector<FacetPaint> first_paint;
    };
    struct Outcome {
        bool ok;
        std::uint64_t collisions;
    };
    // Builds a fake slicing run: it records what it was given, then fails or succeeds by the next
    // entry of outcomes.
    auto make_run = [](std::vector<Call>& calls, std::vector<Outcome> outcomes) {
        return [&calls, outcomes](const Config& cfg, std::vector<Mesh> meshes, const std::string& source,
                                  const std::vector<PlateBox>& boxes) -> Result<SliceOutput> {
            // Records the slope flag, the mesh count, and the first mesh's triangles and paint, so
            // the test can check what each run received.
            Call call{cfg.print.slope, meshes.size(), {}, {}};
            if (!meshes.empty()) {
                call.first_triangles = meshes[0].triangles;
                call.first_paint = meshes[0].paint;
            }
            calls.push_back(call);
            // at() throws if a case makes more runs than it lists outcomes.
            const Outcome& o = outcomes.at(calls.size() - 1);
            const std::string run = "run " + std::to_string(calls.size());
            if (!o.ok) return fail(run + " failed");
            SliceOutput out;
            // The G-code names the run number, the source name and the count of extra boxes, so
            // "run 1 part 1" shows that source and boxes were passed through.
            out.gcode = run + " " + source + " " + std::to_string(boxes.size());
            out.stats.collisions = o.collisions;
            out.stats.notes = {run + "'s own note"};
            return out;
        };
    };
    Mesh painted = box(0, 0, 0, 10, 10, 10);
    // Every facet painted with colour 3, so the check on facet 5 shows the paint arrives with each
    // run.
    painted.paint.assign(painted.triangles.size(), FacetPaint{1, 0, 1, 3});
    const std::vector<PlateBox> extra{{0, 0, 1, 1}};
    const std::string slope_note =
        "slope mode put the toolhead through standing plastic on 3 job(s), so this plate was sliced "
        "again without it. Its tilted pass dips below its own layer and a neighbour is allowed to run "
        "ahead; on one object it is safe and stays on";

    struct Case {
        std::string name;
        bool slope;
        std::vector<Outcome> outcomes;
        std::size_t calls;
        std::string gcode;  // empty: the slice fails with `error`
        std::string error;
        std::vector<std::string> notes;
    } cases[] = {
        {"slope off: one run", false, {{true, 3}}, 1, "run 1 part 1", "", {"run 1's own note"}},
        {"no collisions: one run", true, {{true, 0}}, 1, "run 1 part 1", "", {"run 1's own note"}},
        {"first run fails", true, {{false, 0}}, 1, "", "run 1 failed", {}},
        {"equal collisions keep the first", true, {{true, 3}, {true, 3}}, 2, "run 1 part 1", "",
         {"run 1's own note"}},
        {"more collisions keep the first", true, {{true, 3}, {true, 4}}, 2, "run 1 part 1", "",
         {"run 1's own note"}},
        {"fewer collisions keep the second", true, {{true, 3}, {true, 2}}, 2, "run 2 part 1", "",
         {"run 2's own note", slope_note}},
        {"none left keeps the second", true, {{true, 3}, {true, 0}}, 2, "run 2 part 1", "",
         {"run 2's own note", slope_note}},
        {"second run fails", true, {{true, 3}, {false, 0}}, 2, "", "run 2 failed", {}},
    };
    // The expected behaviour: a second run only when slope mode is on and the first run found
    // collisions. The second run is kept only with strictly fewer collisions, and then its own
    // notes come first, followed by the slope note. A failure in either run is returned as its
    // error.
    for (const Case& c : cases) {
        Config cfg = driver_config();
        cfg.print.slope = c.slope;
        std::vector<Call> calls;
        // A clone of the painted mesh is handed in, so painted itself stays intact for the
        // comparisons below.
        Result<SliceOutput> r = slice_plate_using(make_run(calls, c.outcomes), cfg,
                                                  {clone_mesh(painted)}, "part", extra);
        ASSERT_EQ(calls.size(), c.calls) << c.name;
        // The caller's Config is not changed; the second run gets slope off on its own copy.
        EXPECT_EQ(cfg.print.slope, c.slope) << c.name;  // the caller's profile stays
        EXPECT_EQ(calls[0].slope, c.slope) << c.name;
        for (const Call& call : calls) {
            // Both runs get the whole plate, the second a copy of it as given.
            ASSERT_EQ(call.meshes, 1u) << c.name;
            EXPECT_EQ(call.first_triangles.size(), painted.triangles.size()) << c.name;
            EXPECT_EQ(call.first_triangles[5].a.z, painted.triangles[5].a.z) << c.name;
            EXPECT_EQ(call.first_triangles[5].c.x, painted.triangles[5].c.x) << c.name;
            ASSERT_EQ(call.first_paint.size(), painted.paint.size()) << c.name;
            EXPECT_EQ(call.first_paint[5].color, 3) << c.name;
        }
        if (c.calls == 2) {
            // The second run is always without slope mode.
            EXPECT_FALSE(calls[1].slope) << c.name;
        }
        if (c.gcode.empty()) {
            ASSERT_FALSE(r.ok()) << c.name;
            EXPECT_EQ(r.error(), c.error) << c.name;
        } else {
            ASSERT_TRUE(r.ok()) << c.name;
            EXPECT_EQ(r->gcode, c.gcode) << c.name;
            EXPECT_EQ(r->stats.notes, c.notes) << c.name;
        }
    }
}

TEST(pipeline, every_layer_of_a_cube_has_the_same_square_outer_wall) {
    // Placement centres the cube on the 256 mm bed; smoothing pulls each
    // corner of the 4-point loop 0.05 mm along its diagonal.
    Result<SliceOutput> r = slice_object(driver_config(), box(0, 0, 0, 10, 10, 10), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::size_t n = 36;  // ceil((10 - 0.28) / 0.28) layers above the first
    ASSERT_EQ(r->layer_tops.size(), n);
    ASSERT_EQ(r->outlines.size(), n);
    // The last of the 36 tops is 0.28 + 35 × 0.28 = 10.08, the first top at or above the 10 mm
    // cube.
    EXPECT_EQ(r->layer_tops.back(), 0.28 + 35 * 0.28);
    // Placing it on the bed moves it but does not change its size.
    EXPECT_EQ(r->stats.size, (std::array<double, 3>{10, 10, 10}));
    EXPECT_EQ(r->stats.triangles, 12u);
    EXPECT_EQ(r->stats.objects, 1u);
    // Every layer of so small a cube is quick: the cooling note is the only one.
    ASSERT_EQ(r->stats.notes.size(), 1u);
    EXPECT_EQ(r->stats.notes[0].rfind("cooling: ", 0), 0u) << r->stats.notes[0];
    for (std::size_t i = 0; i < n; ++i) {
        ASSERT_EQ(r->outlines[i].size(), 1u) << i;
        // Each layer is one 10 × 10 mm loop, with no smoothing in the outline itself.
        EXPECT_NEAR(region_area(r->outlines[i]), 100, 1e-6) << i;
    }
    // The stages' stopwatches cover parts of the whole run.
    const SliceStats& s = r->stats;
    for (double ms : {s.ms_slice, s.ms_walls, s.ms_fill, s.ms_emit}) EXPECT_GE(ms, 0.0);
    // The stages may leave time uncounted but never add up to more than the total; 1e-9 allows for
    // rounding.
    EXPECT_LE(s.ms_slice + s.ms_walls + s.ms_fill + s.ms_emit, s.ms_total + 1e-9);

    std::vector<std::vector<Point>> outer = feature_points(r->gcode, "Outer wall");
    ASSERT_EQ(outer.size(), n);
    // Smoothing moves a true corner in by at most 0.005 mm from either side.
    const double c = 5 - 0.24 - 0.005;
    ASSERT_EQ(outer[0].size(), 4u);  // the closing move ends where the loop began
    for (const Point& p : outer[0]) {
        EXPECT_NEAR(std::abs(p.x - 128), c, 6e-4) << p.x;
        EXPECT_NEAR(std::abs(p.y - 128), c, 6e-4) << p.y;
    }
    // Exact equality: every layer's outer wall has the same points as the first one's.
    for (std::size_t i = 1; i < n; ++i) EXPECT_EQ(outer[i], outer[0]) << "layer " << i;
}

TEST(pipeline, a_stack_of_one_shell_slices_as_the_shell_alone) {
    // 1000 tetrahedra in one place (4000 triangles) took seconds, a square
    // law in the copies; the slice is now the one tetrahedron's, bar its
    // triangle count.
    Result<SliceOutput> one = slice_object(driver_config(), test_shapes::stacked_tetrahedra(1), "tet");
    Result<SliceOutput> stack = slice_object(driver_config(), test_shapes::stacked_tetrahedra(1000), "tet");
    ASSERT_TRUE(one.ok()) << one.error();
    ASSERT_TRUE(stack.ok()) << stack.error();
    EXPECT_EQ(stack->stats.triangles, 4000u);
    // The 1000 copies in one place give the same outlines and the same G-code as a single copy.
    EXPECT_EQ(stack->outlines, one->outlines);
    EXPECT_EQ(stack->gcode, one->gcode);
}

TEST(pipeline, a_slice_past_its_deadline_fails_and_a_far_one_changes_nothing) {
    auto slice_with = [](const SliceDeadline& deadline) {
        std::vector<Mesh> plate;
        plate.push_back(box(0, 0, 0, 10, 10, 10));
        return slice_plate(driver_config(), std::move(plate), "cube", {}, deadline);
    };
    // A default SliceDeadline sets no deadline.
    Result<SliceOutput> free = slice_with(SliceDeadline{});
    Result<SliceOutput> timed = slice_with(deadline_after(std::chrono::hours(1)));
    ASSERT_TRUE(free.ok()) << free.error();
    ASSERT_TRUE(timed.ok()) << timed.error();
    // A deadline an hour away changes no byte of the output.
    EXPECT_EQ(timed->gcode, free->gcode);
    Result<SliceOutput> late = slice_with(deadline_after(std::chrono::milliseconds(0)));
    ASSERT_FALSE(late.ok());
    // A deadline of 0 ms has passed before the slice is done, and the message gives the limit in
    // seconds.
    EXPECT_EQ(late.error(), "slicing took longer than 0 s and was stopped");
}

TEST(pipeline, three_walls_on_a_cube_give_inset_loops) {
    Config cfg = driver_config();
    cfg.print.walls = 3;
    // Walls alone: skin loops around the bottom and top would join the inner ones.
    cfg.print.top_layers = 0;
    cfg.print.bottom_layers = 0;
    Result<SliceOutput> r = slice_object(cfg, box(0, 0, 0, 10, 10, 10), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::vector<Point>> outer = feature_points(r->gcode, "Outer wall");
    std::vector<std::vector<Point>> inner = feature_points(r->gcode, "Inner wall");
    ASSERT_EQ(outer.size(), 36u);
    ASSERT_EQ(inner.size(), 36u);
    const double pull = 0.005;  // smoothing keeps true corners to 0.005 mm
    for (std::size_t i = 0; i < inner.size(); ++i) {
        ASSERT_EQ(outer[i].size(), 4u) << i;
        // The outer wall sits as in the one-wall cube: 5 - 0.24 - 0.005 from the centre.
        EXPECT_NEAR(std::abs(outer[i][0].x - 128), 5 - 0.24 - pull, 6e-4) << i;
        // Two inner loops, 0.735 and 1.245 mm in: every corner on one of them.
        ASSERT_EQ(inner[i].size(), 8u) << i;
        std::size_t at_second = 0, at_third = 0;
        for (const Point& p : inner[i]) {
            const double dx = std::abs(p.x - 128), dy = std::abs(p.y - 128);
            // Each corner lies on the square's diagonal, so its X and Y offsets are equal.
            EXPECT_NEAR(dx, dy, 1e-9) << i;
            if (std::abs(dx - (5 - 0.735 - pull)) < 6e-4) ++at_second;
            if (std::abs(dx - (5 - 1.245 - pull)) < 6e-4) ++at_third;
        }
        // Four corners per inner loop: two loops, 5 - 0.735 - 0.005 and 5 - 1.245 - 0.005 from the
        // centre, 0.51 mm apart.
        EXPECT_EQ(at_second, 4u) << i;
        EXPECT_EQ(at_third, 4u) << i;
    }
}

TEST(pipeline, empty_layers_stay_in_the_plan) {
    // One mesh of two boxes with 1.5 mm of air between them: the layers in
    // the gap keep their tops and come out with empty outlines and no walls.
    Mesh m = box(0, 0, 0, 10, 10, 2);
    // Both boxes go into one mesh, so they slice as one object.
    for (const Triangle& t : box(0, 0, 3.5, 10, 10, 5).triangles) m.triangles.push_back(t);
    Result<SliceOutput> r = slice_object(driver_config(), std::move(m), "gap");
    ASSERT_TRUE(r.ok()) << r.error();
    const std::vector<double>& tops = r->layer_tops;
    // The top at 5 mm needs ceil(5 / 0.28) = 18 tops.
    ASSERT_EQ(tops.size(), 18u);
    ASSERT_EQ(r->outlines.size(), tops.size());
    std::size_t empty = 0;
    for (std::size_t i = 0; i < tops.size(); ++i) {
        // Middle of layer i: its top less half its height, where the first layer's height is its
        // own top.
        const double mid = tops[i] - (i == 0 ? tops[0] : tops[i] - tops[i - 1]) / 2;
        // The gap is 2 to 3.5; the 0.2 mm margins keep layers that straddle an edge out of the
        // check.
        const bool in_gap = mid > 2.2 && mid < 3.3;
        EXPECT_EQ(r->outlines[i].empty(), in_gap) << i;
        empty += in_gap;
    }
    EXPECT_GE(empty, 3u);
    std::size_t walled = 0;
    for (const std::vector<Point>& layer : feature_points(r->gcode, "Outer wall")) walled += !layer.empty();
    // The first layer over the gap has nothing below it but the strands
    // woven under it: the mid-air rule prints its walls all the same.
    EXPECT_EQ(walled, tops.size() - empty);
    // The structing note of the strands woven under the floating box, the
    // cooling note of the small boxes' quick layers, the mid-air note (the
    // box's loops start on the strands), and the line that the box's first
    // layer hangs between the strands, with its top.
    ASSERT_EQ(r->stats.notes.size(), 4u);
    EXPECT_EQ(r->stats.notes[0].rfind("structing: 1 void(s) woven with ", 0), 0u) << r->stats.notes[0];
    EXPECT_EQ(r->stats.notes[1].rfind("cooling: ", 0), 0u) << r->stats.notes[1];
    EXPECT_EQ(r->stats.notes[2].rfind("mid-air rule: ", 0), 0u) << r->stats.notes[2];
    std::size_t first_over = 0;
    while (first_over < tops.size() && !r->outlines[first_over].empty()) ++first_over;
    while (first_over < tops.size() && r->outlines[first_over].empty()) ++first_over;
    ASSERT_LT(first_over, tops.size());
    // The overhang height is that layer's top, printed with two decimals.
    EXPECT_EQ(r->stats.notes[3], "unsupported overhang from z=" + fmt_fixed(tops[first_over], 2) +
                                     " mm: paths print out over air, past the 55 degree overhang limit; "
                                     "switch support on with --set print.support=true");

    // Without the strands the box starts on nothing at all.
    Config flat = driver_config();
    // Structing off: no strands are woven under the upper box.
    flat.print.structing = false;
    Mesh again = box(0, 0, 0, 10, 10, 2);
    for (const Triangle& t : box(0, 0, 3.5, 10, 10, 5).triangles) again.triangles.push_back(t);
    Result<SliceOutput> bare = slice_object(flat, std::move(again), "gap");
    ASSERT_TRUE(bare.ok()) << bare.error();
    ASSERT_FALSE(bare->stats.notes.empty());
    // Without strands, the last note says the body starts on nothing, at the same height.
    EXPECT_EQ(bare->stats.notes.back(), "a body starts over air at z=" + fmt_fixed(tops[first_over], 2) +
                                            " mm and prints on nothing; switch support on with --set "
                                            "print.support=true");
    walled = 0;
    for (const std::vector<Point>& layer : feature_points(bare->gcode, "Outer wall")) walled += !layer.empty();
    // Its walls are printed all the same.
    EXPECT_EQ(walled, tops.size() - empty);
}

TEST(pipeline, a_cube_gets_skins_below_and_above_and_sparse_infill_between) {
    Result<SliceOutput> r = slice_object(driver_config(), box(0, 0, 0, 20, 20, 20), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    // One chunk of G-code per printed layer.
    std::vector<std::string> layers;
    // Each chunk runs to the next ";LAYER:", and the last one to the end of the G-code.
    for (std::size_t at = r->gcode.find(";LAYER:"); at != std::string::npos;) {
        std::size_t next = r->gcode.find(";LAYER:", at + 1);
        layers.push_back(r->gcode.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    // A 20 mm cube with 0.28 mm layers: ceil(20 / 0.28) = 72 layers.
    ASSERT_EQ(layers.size(), 72u);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        const std::string& l = layers[i];
        // The test expects a "Bottom surface" feature only on layer 0 and a "Top surface" feature
        // only on the last two layers, 70 and 71.
        const bool bottom = i == 0, top = i >= 70;
        EXPECT_NE(l.find("; FEATURE: Outer wall"), std::string::npos) << i;
        EXPECT_EQ(l.find("; FEATURE: Bottom surface") != std::string::npos, bottom) << i;
        EXPECT_EQ(l.find("; FEATURE: Top surface") != std::string::npos, top) << i;
        // Sparse infill on every other layer.
        EXPECT_EQ(l.find("; FEATURE: Sparse infill") != std::string::npos, !bottom && !top) << i;
    }
}

TEST(pipeline, short_fill_runs_put_material_back) {
    Config cfg = driver_config();
    cfg.print.infill = 0.3;
    cfg.print.infill_spacing = 1;
    cfg.print.infill_pattern = "lines";
    Result<SliceOutput> r = slice_object(cfg, box(0, 0, 0, 5, 5, 2), "pad");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_GT(r->stats.makeup_mm3, 0.0);
}

namespace {

// The G-code of every printed layer, split at its ";LAYER:" marker.
std::vector<std::string> layer_chunks(const std::string& gcode) {
    std::vector<std::string> layers;
    // Same splitting as in the skin test above.
    for (std::size_t at = gcode.find(";LAYER:"); at != std::string::npos;) {
        std::size_t next = gcode.find(";LAYER:", at + 1);
        layers.push_back(gcode.substr(at, next == std::string::npos ? next : next - at));
        at = next;
    }
    return layers;
}

// Direction of the longest extruding move under a feature in a layer: true
// when it runs along Y.
bool longest_skin_move_runs_along_y(const std::string& layer, const std::string& feature) {
    // best starts at -1 so the first extruding move is always taken, even one of zero length.
    double best = -1, dx = 0, dy = 0;
    double x = 0, y = 0;
    bool inside = false;
    std::size_t pos = 0;
    // Tracks the head over every G1 line, travels included, so each extruding move is measured
    // from where the head really was.
    while (pos < layer.size()) {
        std::size_t end = layer.find('\n', pos);
        if (end == std::string::npos) end = layer.size();
        std::string line = layer.substr(pos, end - pos);
        pos = end + 1;
        // Only a feature line changes inside, so a chunk starting within a feature is not counted
        // until that feature is named.
        if (line.rfind("; FEATURE: ", 0) == 0) inside = line == "; FEATURE: " + feature;
        if (line.rfind("G1 ", 0) != 0) continue;
        double nx = x, ny = y;
        std::size_t xi = line.find(" X"), yi = line.find(" Y");
        // A coordinate missing from a move keeps its previous value.
        if (xi != std::string::npos) nx = std::stod(line.substr(xi + 2));
        if (yi != std::string::npos) ny = std::stod(line.substr(yi + 2));
        // A move counts as extruding when it has an E word that is not a retraction.
        if (inside && line.find(" E") != std::string::npos && line.find(" E-") == std::string::npos) {
            double len = std::hypot(nx - x, ny - y);
            if (len > best) best = len, dx = nx - x, dy = ny - y;
        }
        x = nx, y = ny;
    }
    // With no extruding move, dx and dy stay 0 and the answer is false.
    return std::abs(dy) > std::abs(dx);
}

// The part-cooling fan's last "M106 S" value as each layer starts.
std::vector<int> fan_at_layer_starts(const std::string& gcode) {
    std::vector<int> fan;
    // -1 for layers that start before any "M106 S" line.
    int current = -1;
    std::size_t pos = 0;
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(pos, end - pos);
        pos = end + 1;
        // Parses the value after "M106 S"; a later M106 in the same layer replaces it.
        if (line.rfind("M106 S", 0) == 0) current = std::stoi(line.substr(6));
        if (line.rfind(";LAYER:", 0) == 0) fan.push_back(current);
    }
    return fan;
}

}  // namespace

TEST(pipeline, brim_ironing_and_skin_direction_in_a_slice) {
    Config cfg = driver_config();
    cfg.print.brim = 2;
    cfg.print.ironing = true;
    Result<SliceOutput> r = slice_object(cfg, box(0, 0, 0, 20, 20, 20), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    std::vector<std::string> layers = layer_chunks(r->gcode);
    ASSERT_EQ(layers.size(), 72u);
    for (std::size_t i = 0; i < layers.size(); ++i) {
        // The brim only on the first layer.
        EXPECT_EQ(layers[i].find("; FEATURE: Brim") != std::string::npos, i == 0) << i;
        // Ironing: Top lines at 0.51 x 0.1 wide, on the last layer only.
        EXPECT_EQ(layers[i].find("; LINE_WIDTH: 0.05100") != std::string::npos, i == 71) << i;
    }
    // The solid fill angle follows the plate's longer side, on every skin layer.
    for (const auto& [depth, along_y] : {std::pair{80.0, true}, std::pair{30.0, false}}) {
        // A 50 mm wide pad: 80 mm deep is longer along Y, 30 mm deep is longer along X.
        Result<SliceOutput> plate = slice_object(driver_config(), box(0, 0, 0, 50, depth, 3), "pad");
        ASSERT_TRUE(plate.ok()) << plate.error();
        std::vector<std::string> chunks = layer_chunks(plate->gcode);
        ASSERT_GE(chunks.size(), 3u);
        // The longest bottom-skin move and the longest top-skin move follow the longer side on
        // both outer skin layers.
        EXPECT_EQ(longest_skin_move_runs_along_y(chunks.front(), "Bottom surface"), along_y);
        EXPECT_EQ(longest_skin_move_runs_along_y(chunks.back(), "Top surface"), along_y);
    }
}

TEST(pipeline, a_modifier_volume_changes_the_infill_it_covers) {
    // A 40 x 20 x 6 mm pad with a modifier cube over its right half: the
    // modifier's own infill there, none there, or the plate's everywhere.
    auto sparse_moves = [](double modifier_infill) {
        Config cfg = driver_config();
        // Mesh 1 is the modifier: x 120..145 over the pad's 100..140, so it covers the right half
        // and more.
        cfg.print.modifier_objects = {1};
        cfg.print.modifier_infill = modifier_infill;
        std::vector<Mesh> plate;
        plate.push_back(box(100, 100, 0, 140, 120, 6));
        plate.push_back(box(120, 95, 0, 145, 125, 8));
        Result<SliceOutput> r = slice_plate(cfg, std::move(plate), "pad", {});
        EXPECT_TRUE(r.ok()) << r.error();
        if (!r.ok()) return std::size_t{0};
        // The modifier is not counted as an object.
        EXPECT_EQ(r->stats.objects, 1u);
        std::size_t moves = 0;
        for (const std::vector<Point>& layer : feature_points(r->gcode, "Sparse infill"))
            moves += layer.size();
        return moves;
    };
    // -1 leaves the pad's own infill everywhere.
    const std::size_t plain = sparse_moves(-1);
    // 0.3 in the right half gives more than twice the moves; 0 removes the infill there, so there
    // are fewer moves.
    EXPECT_GT(sparse_moves(0.3), plain * 2);
    EXPECT_LT(sparse_moves(0), plain);
}

TEST(pipeline, a_painted_colour_prints_with_its_tool) {
    // Every facet of the cube's -x side painted colour 2: the walls along it
    // print with tool 2, so the file changes tools and counts three slots.
    Mesh m = box(0, 0, 0, 20, 20, 5);
    m.paint.resize(m.triangles.size());
    for (std::size_t i = 0; i < m.triangles.size(); ++i) {
        const Triangle& t = m.triangles[i];
        // Triangles whose three vertices have x 0, which are the -x side of the box.
        if (t.a.x == 0 && t.b.x == 0 && t.c.x == 0) m.paint[i].color = 2;
    }
    Result<SliceOutput> r = slice_object(driver_config(), std::move(m), "painted");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_NE(r->gcode.find("; TOOL_CHANGE 0 -> 2"), std::string::npos);
    // Tools 0 and 2 are used, and the note counts slots 0 to 2, three in all.
    EXPECT_EQ(r->highest_tool, 2u);
    ASSERT_FALSE(r->stats.notes.empty());
    EXPECT_NE(r->stats.notes[0].find(" AMS tool change(s) across 3 slot(s); "), std::string::npos)
        << r->stats.notes[0];
}

TEST(pipeline, tiny_tower_is_slowed_and_cooled_harder) {
    // A 40 mm pad 1 mm high with a 5 mm column on it: the pad's layers take
    // long enough, the column's do not.
    Mesh m = box(0, 0, 0, 40, 40, 1);
    for (const Triangle& t : box(17.5, 17.5, 1, 22.5, 22.5, 6).triangles) m.triangles.push_back(t);
    Config cfg = driver_config();
    // 40% of 255 is 102; the fan boosted to full is 255.
    cfg.filament.fan = 40;  // S102, boosted to 100 % (S255)
    Result<SliceOutput> r = slice_object(cfg, std::move(m), "tower");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->stats.notes.size(), 1u);
    const std::string& note = r->stats.notes[0];

    // The numbers depend on the plan; the rest of the text is fixed.
    const std::regex shape(
        "cooling: ([0-9]+) layer\\(s\\) slowed to reach 3s so the next one does not land on liquid" +
        blanks(18) +
        "\\(shortest layer ([0-9]+\\.[0-9]{2})s -> ([0-9]+\\.[0-9]{2})s\\), \\+([0-9.]+)s; ([0-9]+) of "
        "those hit the 8 mm/s floor and are still under it; ([0-9]+) island layer\\(s\\) still short "
        "wait off the part, retracted, until 3s have passed, \\+([0-9.]+)s; ([0-9]+) small loop\\(s\\) "
        "held to 60% of role speed, which is nearer what they" +
        blanks(18) + "were reaching anyway");
    std::smatch got;
    // The default profile's 3 s minimum layer time and the 8 mm/s floor appear in the note; the
    // counts and times are captured as groups 1 to 8.
    ASSERT_TRUE(std::regex_match(note, got, shape)) << note;
    // Group 1 is the slowed layers and group 5 those still under at the floor.
    const std::uint64_t slowed = std::stoull(got[1]), under = std::stoull(got[5]);
    EXPECT_LE(under, slowed);
    // Groups 2 and 3 are the shortest layer time before and after.
    EXPECT_LT(std::stod(got[2]), std::stod(got[3]));  // the shortest layer got longer
    EXPECT_GT(std::stod(got[4]), 0.0);
    // The column's layers at the floor wait for the rest, and no others.
    EXPECT_EQ(std::stoull(got[6]), under);
    EXPECT_GT(std::stod(got[7]), 0.0);
    EXPECT_GT(std::stoull(got[8]), 0u);
    // Seconds in their shortest exact form, no exponent.
    EXPECT_EQ(got[4].str(), fmt_num(std::stod(got[4])));
    EXPECT_EQ(got[7].str(), fmt_num(std::stod(got[7])));

    // The fan in force as each layer starts: boosted exactly on the slowed
    // layers, which are the column's; the first layer has its own fan.
    const std::vector<int> fan = fan_at_layer_starts(r->gcode);
    const std::vector<double>& tops = r->layer_tops;
    ASSERT_EQ(fan.size(), tops.size());
    std::uint64_t boosted = 0;
    for (std::size_t i = 1; i < fan.size(); ++i) {
        // The pad ends at 1 mm; tops above 1.2 mm are the column's layers.
        const bool column = tops[i] > 1.2;
        // Layer 0 is skipped, since it has its own fan.
        EXPECT_EQ(fan[i], column ? 255 : 102) << "layer " << i;
        boosted += fan[i] == 255;
    }
    // The layers boosted are exactly the layers slowed.
    EXPECT_EQ(boosted, slowed);

    // With the rules off the same tower gets no note and the plain fan.
    cfg.print.min_layer_time = 0;
    // Minimum layer time and the small-loop rule both off.
    cfg.print.small_perimeter = 0;
    Mesh again = box(0, 0, 0, 40, 40, 1);
    for (const Triangle& t : box(17.5, 17.5, 1, 22.5, 22.5, 6).triangles) again.triangles.push_back(t);
    r = slice_object(cfg, std::move(again), "tower");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->stats.notes.empty());
    const std::vector<int> plain = fan_at_layer_starts(r->gcode);
    // The same mesh and profile heights, so the first run's tops still give the layer count.
    ASSERT_EQ(plain.size(), tops.size());
    for (std::size_t i = 1; i < plain.size(); ++i) EXPECT_EQ(plain[i], 102) << "layer " << i;
}

TEST(pipeline, infill_of_the_first_layers_ramps_up) {
    // Cooling off, so the feeds of the sparse infill show the ramp alone: a
    // twentieth of the full feed more on each layer up to the 20th.
    Config cfg = driver_config();
    cfg.print.min_layer_time = 0;
    Result<SliceOutput> r = slice_object(cfg, box(0, 0, 0, 20, 20, 8), "cube");
    ASSERT_TRUE(r.ok()) << r.error();
    // One entry per ";LAYER:", filled with the highest F of the extruding sparse-infill moves.
    std::vector<double> feed;  // highest sparse infill F per layer, 0 for none
    bool sparse = false;
    std::size_t pos = 0;
    const std::string& g = r->gcode;
    while (pos < g.size()) {
        std::size_t end = g.find('\n', pos);
        if (end == std::string::npos) end = g.size();
        const std::string line = g.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind(";LAYER:", 0) == 0) feed.push_back(0);
        if (line.rfind("; FEATURE: ", 0) == 0) sparse = line == "; FEATURE: Sparse infill";
        const std::size_t f = line.find(" F");
        // Only G1 lines with both an E word and an F word inside "Sparse infill" count.
        if (sparse && !feed.empty() && line.rfind("G1 ", 0) == 0 && line.find(" E") != std::string::npos &&
            f != std::string::npos)
            feed.back() = std::max(feed.back(), std::stod(line.substr(f + 2)));
    }
    ASSERT_GT(feed.size(), 25u);
    // Layer 24 is past the ramp, so its feed is taken as full.
    const double full = feed[24];
    ASSERT_GT(full, 0);
    // Layers 4 to 23 are checked against (i + 1) / 20 of the full feed, within 1 unit of F; for
    // example, layer 9 should run at half.
    for (std::size_t i = 4; i < 24; ++i)
        EXPECT_NEAR(feed[i], full * std::min(1.0, 0.05 * (i + 1)), 1.0) << "layer " << i;
}

namespace {

// The end points of the extruding moves printed under "; FEATURE: Support",
// by geometric layer (from "; GEOM_LAYER: n/N"), whatever island order the
// emitter chose.
std::map<std::size_t, std::vector<Point>> support_points_by_layer(const std::string& gcode) {
    std::map<std::size_t, std::vector<Point>> out;
    std::size_t layer = 0;
    bool in_layer = false, in_support = false;
    std::size_t pos = 0;
    // Same number parsing as in feature_points.
    auto number_after = [](const std::string& line, char key, double& v) {
        const std::size_t at = line.find(std::string(" ") + key);
        if (at == std::string::npos) return false;
        return std::from_chars(line.data() + at + 2, line.data() + line.size(), v).ec == std::errc{};
    };
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string line = gcode.substr(pos, end - pos);
        pos = end + 1;
        if (line.rfind("; GEOM_LAYER: ", 0) == 0) {
            // stoul stops at the "/", and GEOM_LAYER counts from 1, so subtracting 1 gives the
            // plan's zero-based layer.
            layer = std::stoul(line.substr(14)) - 1;
            in_layer = true;
            in_support = false;
        } else if (line.rfind("; FEATURE: ", 0) == 0) {
            in_support = line == "; FEATURE: Support";
        } else if (line.rfind(";LAYER:", 0) == 0 || line.rfind("; filament end", 0) == 0) {
            in_support = false;
        } else if (in_layer && in_support && line.rfind("G1 ", 0) == 0) {
            double x = 0, y = 0, e = 0;
            // Only support moves that extrude; a layer with none has no map entry.
            if (number_after(line, 'X', x) && number_after(line, 'Y', y) && number_after(line, 'E', e) && e > 0)
                out[layer].push_back({x, y});
        }
    }
    return out;
}

Mesh join(Mesh a, const Mesh& b) {
    // Appends b's triangles to a copy of a; b's paint is not carried over.
    a.triangles.insert(a.triangles.end(), b.triangles.begin(), b.triangles.end());
    return a;
}

}  // namespace

TEST(pipeline, a_t_gets_support_under_its_bar_on_every_layer_below_it) {
    // A 10 mm post under a 40 mm bar from z 10 to 14, centred at (128, 128):
    // post x 123..133, bar x 108..148, both y 123..133. With 0.28 mm layers
    // the bar starts at layer 36, and layer 35 stays empty under it.
    Config cfg = driver_config();
    cfg.print.support = true;
    // The post's box (0..10) and the bar's (-15..25) share the X origin, so centring the joined
    // mesh puts the post at 123..133 and the bar at 108..148.
    const Mesh t = join(box(0, 0, 0, 10, 10, 10), box(-15, 0, 10, 25, 10, 14));
    Result<SliceOutput> r = slice_object(cfg, t, "t");
    ASSERT_TRUE(r.ok()) << r.error();
    const auto support = support_points_by_layer(r->gcode);
    // Support on every layer from 1 to 34, the last one under the empty layer 35.
    for (std::size_t l = 1; l <= 34; ++l) {
        auto it = support.find(l);
        ASSERT_TRUE(it != support.end()) << "layer " << l;
        for (const Point& p : it->second) {
            // Crosses 0.6 mm about nodes more than 0.6 mm from the post.
            EXPECT_TRUE(p.x <= 123.0005 || p.x >= 132.9995) << l << ": " << p.x;
            // Within the bar's footprint widened by 0.6 mm: 108 - 0.6 = 107.4, 148 + 0.6 = 148.6,
            // 123 - 0.6 = 122.4, 133 + 0.6 = 133.6.
            EXPECT_GE(p.x, 107.4) << l;
            EXPECT_LE(p.x, 148.6) << l;
            EXPECT_GE(p.y, 122.4) << l;
            EXPECT_LE(p.y, 133.6) << l;
        }
    }
    // Nothing above layer 34, so no support is printed on or in the bar.
    for (const auto& [layer, points] : support) EXPECT_LE(layer, 34u) << "support on or over the bar";
    // Layer 0 holds at most the branches, which keep off the post's footprint.
    if (auto it = support.find(0); it != support.end()) {
        for (const Point& p : it->second)
            EXPECT_FALSE(p.x > 123 && p.x < 133 && p.y > 123 && p.y < 133) << p.x << " " << p.y;
    }

    cfg.print.support = false;
    r = slice_object(cfg, t, "t");
    ASSERT_TRUE(r.ok()) << r.error();
    // With support off, no "Support" feature produces any extruding move.
    EXPECT_TRUE(support_points_by_layer(r->gcode).empty());
}

TEST(pipeline, columns_keep_their_crosses_through_an_empty_layer) {
    // A 30 mm body floating 3 mm above a 10 mm one: layers 18 to 27 cut
    // nothing, yet the columns under the upper body stand in them, up to
    // layer 26 under the empty layer 27.
    Config cfg = driver_config();
    cfg.print.support = true;
    cfg.print.support_pattern = "normal";
    Result<SliceOutput> r =
        slice_object(cfg, join(box(0, 0, 0, 10, 10, 5), box(-10, -10, 8, 20, 20, 12)), "floating");
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_GT(r->outlines.size(), 29u);
    // The lower body ends in layer 17 (top 18 × 0.28 = 5.04); layers 18 to 27 have tops from 5.32
    // to 7.84, all in the air, and layer 28 (top 8.12) cuts the upper body.
    for (std::size_t l = 18; l <= 27; ++l) ASSERT_TRUE(r->outlines[l].empty()) << l;
    ASSERT_FALSE(r->outlines[17].empty());
    ASSERT_FALSE(r->outlines[28].empty());
    const auto support = support_points_by_layer(r->gcode);
    // Down to the first layer, which takes the feet of the columns that
    // stand on the bed.
    for (std::size_t l = 0; l <= 26; ++l) {
        auto it = support.find(l);
        ASSERT_TRUE(it != support.end()) << "layer " << l;
        // At least 20 support points on every layer from 0 to 26.
        EXPECT_GE(it->second.size(), 20u) << "layer " << l;
    }
    // Layer 27, just under the upper body, stays free of support.
    EXPECT_EQ(support.count(27), 0u);
}

