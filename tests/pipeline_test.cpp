#include "pipeline.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

void add_quad(Mesh& m, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    m.triangles.push_back(make_triangle(a, b, c));
    m.triangles.push_back(make_triangle(a, c, d));
}

Mesh box(double x0, double y0, double z0, double x1, double y1, double z1) {
    Mesh m;
    add_quad(m, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});
    add_quad(m, {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});
    add_quad(m, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});
    add_quad(m, {x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1});
    add_quad(m, {x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1});
    add_quad(m, {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});
    return m;
}

Region centred_square(double side) {
    if (side <= 0) return {};
    double h = side / 2;
    return Region{Polygon{Contour{{-h, -h}, {h, -h}, {h, h}, {-h, h}}}};
}

double lowest_z(const Mesh& m) {
    double lo = kInf;
    for (const Triangle& t : m.triangles) lo = std::min(lo, t.z_min);
    return lo;
}

}  // namespace

// ---------------------------------------------------------------------------
// Layer heights

TEST(pipeline, uniform_layer_tops) {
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
    for (const Case& c : cases) {
        std::vector<double> tops = uniform_layer_tops(c.plate, c.first, c.layer);
        ASSERT_EQ(tops.size(), c.count) << c.name;
        EXPECT_EQ(tops.front(), c.first) << c.name;
        EXPECT_EQ(tops.back(), c.last) << c.name;
    }
    // Each top from its own index, not by repeated addition.
    std::vector<double> tops = uniform_layer_tops(10, 0.28, 0.28);
    EXPECT_NEAR(tops.back(), 10.08, 1e-12);
    for (std::size_t k = 0; k < tops.size(); ++k) EXPECT_EQ(tops[k], 0.28 + k * 0.28);
}

TEST(pipeline, adaptive_box_keeps_thick_layers_and_ends_on_the_top) {
    Config cfg;
    cfg.print.adaptive_layers = true;
    std::vector<Mesh> meshes{box(0, 0, 0, 20, 20, 10)};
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
    const double tail[] = {9.8, 9.88, 9.96, 10.04, 10.1};
    for (std::size_t j = 0; j < 5; ++j) EXPECT_NEAR(tops[tops.size() - 5 + j], tail[j], 1e-9) << j;
    EXPECT_EQ(tops.back(), 10.1);

    // Three probes (walls, then a slope asking 0.13); layers above the second
    // probe keep measuring probes 1 and 2, and a probe past the count is
    // never read.
    std::vector<Region> probes{centred_square(10), centred_square(10), centred_square(10 - 0.308 / 0.13),
                               Region{}};
    tops = plan_adaptive_layers(Config{}, 1.0, 0.28, 3, probes);
    ASSERT_GE(tops.size(), 3u);
    EXPECT_EQ(tops.back(), 1.0);
    for (std::size_t i = 1; i + 1 < tops.size(); ++i) EXPECT_NEAR(tops[i] - tops[i - 1], 0.12, 1e-9) << i;
}

TEST(pipeline, adaptive_probe_count) {
    EXPECT_EQ(adaptive_probe_count(0.3, 0.28), 2u);
    EXPECT_EQ(adaptive_probe_count(10, 0.28), 36u);
    EXPECT_EQ(adaptive_probe_count(kNaN, 0.28), 2u);
    EXPECT_EQ(adaptive_probe_count(-4, 0.28), 2u);
    EXPECT_EQ(adaptive_probe_count(256, 1e-9), kMaxLayerTops + 1);
    Config cfg;
    EXPECT_EQ(adaptive_probe_spacing(cfg), 0.28);
    cfg.print.adaptive_max = kNaN;
    cfg.print.layer_height = 0.2;
    EXPECT_EQ(adaptive_probe_spacing(cfg), 0.2);
}

TEST(pipeline, adaptive_height_from_the_slope_between_probes) {
    // Probe 0 a square of side a, probe 1 one of side b inside it: the
    // difference is a frame, and r = (a - b) / 2 / 0.28, so with the default
    // quality 0.55 the wanted height is 0.308 / (a - b).
    struct Case {
        std::string name;
        double lower, upper;  // square sides; 0: an empty probe
        double height;
        double quality = 0.55;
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
    for (const Case& c : cases) {
        Config cfg;
        cfg.print.adaptive_quality = c.quality;
        cfg.print.adaptive_max = c.max;
        std::vector<Region> probes{centred_square(c.lower), centred_square(c.upper)};
        std::vector<double> tops = plan_adaptive_layers(cfg, 1.0, 0.28, 2, probes);
        ASSERT_GE(tops.size(), 2u) << c.name;
        EXPECT_EQ(tops[0], 0.28) << c.name;
        EXPECT_NEAR(tops[1] - tops[0], c.height, 1e-9) << c.name;
        EXPECT_NEAR(tops.back(), 1.0, 1e-9) << c.name;
    }
}

TEST(pipeline, layer_tops_with_bad_settings_stay_bounded) {
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 10)};
    std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
    struct Case {
        std::string name;
        void (*change)(Config&);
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
    for (const Case& c : cases) {
        for (bool adaptive : {false, true}) {
            Config cfg;
            cfg.print.adaptive_layers = adaptive;
            c.change(cfg);
            std::vector<double> tops = plan_layer_tops(meshes, ix, 10.0, cfg);
            ASSERT_FALSE(tops.empty()) << c.name;
            EXPECT_LE(tops.size(), kMaxLayerTops) << c.name;
            EXPECT_EQ(tops.front(), cfg.print.first_layer_height) << c.name;
            if (c.count != 0) {
                EXPECT_EQ(tops.size(), c.count) << c.name << " adaptive " << adaptive;
            }
            for (std::size_t i = 1; i < tops.size(); ++i)
                ASSERT_GT(tops[i], tops[i - 1]) << c.name << " adaptive " << adaptive;
        }
    }
}

// ---------------------------------------------------------------------------
// Plate placement

namespace {

Config placement_config() {
    Config cfg;
    cfg.machine.bed = {256, 256};
    cfg.print.object_gap = 6;
    return cfg;
}

}  // namespace

TEST(pipeline, row_layout_from_the_printable_corner) {
    std::vector<Mesh> meshes{box(-50, 300, 2, 50, 350, 7), box(0, 0, 0, 100, 80, 5)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 2u);
    // The deeper object goes first.
    EXPECT_EQ((*r)[0].min, (Point{10, 10}));
    EXPECT_EQ((*r)[0].max, (Point{110, 90}));
    EXPECT_EQ((*r)[1].min, (Point{116, 10}));
    EXPECT_EQ((*r)[1].max, (Point{216, 60}));
    EXPECT_EQ(lowest_z((*r)[1].mesh), 0.0);
}

TEST(pipeline, row_layout_opens_rows_and_keeps_a_wide_first_object) {
    std::vector<Mesh> meshes{box(0, 0, 0, 236, 10, 1), box(0, 0, 0, 10, 10, 1)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ((*r)[0].min, (Point{10, 10}));
    EXPECT_EQ((*r)[0].max, (Point{246, 20}));
    EXPECT_EQ((*r)[1].min, (Point{10, 26}));
}

TEST(pipeline, row_layout_failures) {
    Mesh endless = box(0, 0, 0, 10, 10, 1);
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
    std::vector<Mesh> meshes{Mesh{}, box(0, 0, 0, 20, 20, 1), no_x};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_EQ(r->size(), 3u);
    EXPECT_EQ((*r)[1].min, (Point{10, 10}));
    EXPECT_EQ((*r)[1].max, (Point{30, 30}));
    const double big = std::numeric_limits<double>::max();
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
    for (const Case& c : cases) {
        Config cfg = placement_config();
        cfg.print.keep_xy = c.keep_xy;
        cfg.print.modifier_objects = c.modifiers;
        std::vector<Mesh> meshes{box(300, -40, 5, 310, -30, 6), box(1, 2, 5e-13, 3, 4, 1)};
        Result<std::vector<PlacedObject>> r = place_objects(meshes, cfg);
        ASSERT_TRUE(r.ok()) << c.name;
        ASSERT_EQ(r->size(), 2u) << c.name;
        EXPECT_EQ((*r)[0].min, (Point{300, -40})) << c.name;
        EXPECT_EQ((*r)[0].max, (Point{310, -30})) << c.name;
        EXPECT_EQ(lowest_z((*r)[0].mesh), 0.0) << c.name;
        EXPECT_EQ((*r)[0].mesh.triangles[0].z_max, 0.0) << c.name;  // bottom face
        // Within 1e-12 of the bed: not touched at all.
        EXPECT_EQ(lowest_z((*r)[1].mesh), 5e-13) << c.name;
        EXPECT_EQ((*r)[1].min, (Point{1, 2})) << c.name;
    }
}

TEST(pipeline, single_object_is_centred_on_the_bed) {
    std::vector<Mesh> meshes{box(500, -300, 7, 520, -290, 9)};
    Result<std::vector<PlacedObject>> r = place_objects(meshes, placement_config());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ((*r)[0].min, (Point{118, 123}));
    EXPECT_EQ((*r)[0].max, (Point{138, 133}));
    EXPECT_EQ(lowest_z((*r)[0].mesh), 0.0);
    for (const Triangle& t : (*r)[0].mesh.triangles) {
        EXPECT_EQ(t.z_min, std::min({t.a.z, t.b.z, t.c.z}));
        EXPECT_EQ(t.z_max, std::max({t.a.z, t.b.z, t.c.z}));
    }
}

TEST(pipeline, centre_on_plate_moves_footprint_and_sets_down) {
    std::vector<Triangle> none;
    centre_on_plate(none, 128, 128);
    EXPECT_TRUE(none.empty());

    std::vector<Triangle> tris = box(-10, -10, -3, 30, 10, 4).triangles;
    tris[0].a.y = kNaN;  // ignored when measuring
    centre_on_plate(tris, 128, 64);
    Point lo, hi;
    xy_bounds(tris, lo, hi);
    EXPECT_EQ(lo, (Point{108, 54}));
    EXPECT_EQ(hi, (Point{148, 74}));
    EXPECT_EQ(tris[2].z_min, 0.0);
    EXPECT_EQ(tris[2].z_max, 7.0);
}
