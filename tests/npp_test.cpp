#include "npp.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "infill.hpp"
#include "pipeline.hpp"
#include "replay.hpp"
#include "test_shapes.hpp"

namespace {

constexpr double kDeg = 57.29577951308232;

using test_shapes::add_box;
using test_shapes::add_quad;
using test_shapes::box;
using test_shapes::rect;
using test_shapes::square;

Toolpath path_of(std::vector<Point> pts, Role role, bool closed = false) {
    Toolpath t;
    t.points = std::move(pts);
    t.role = role;
    t.closed = closed;
    t.width = 0.45;
    return t;
}

bool same_paths(const std::vector<Toolpath>& a, const std::vector<Toolpath>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].points != b[i].points || a[i].z != b[i].z || a[i].role != b[i].role ||
            a[i].closed != b[i].closed || a[i].width != b[i].width || a[i].speed_factor != b[i].speed_factor)
            return false;
    return true;
}

bool same_layers(const std::vector<Layer>& a, const std::vector<Layer>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (!same_paths(a[i].toolpaths, b[i].toolpaths)) return false;
    return true;
}

std::size_t count_infill(const std::vector<Toolpath>& paths) {
    std::size_t n = 0;
    for (const Toolpath& t : paths)
        n += !t.z && (t.role == Role::Solid || t.role == Role::Top || t.role == Role::Sparse);
    return n;
}

// The runs over zones as they are, each measured.
std::vector<SlopeRun> runs_over(const std::vector<Region>& zones, double h) {
    std::vector<ZoneMeasure> measures;
    for (const Region& z : zones) measures.push_back(measure_zone(z));
    return runs_from(zones, measures, h);
}

// The runs a plate's outlines hold, found as the slope planner finds them.
std::vector<SlopeRun> slope_runs(const std::vector<Region>& outlines, double h) {
    std::vector<Region> zones;
    std::vector<ZoneMeasure> measures;
    runnable_zones(outlines, outlines.size(), h, zones, measures);
    return runs_from(zones, measures, h);
}

// Layer outlines, tops and planned layers of a ramp 20 mm wide whose top
// falls at `degrees` from its high edge to the 1 mm base `len` away, in
// 0.28 mm layers. The ramp climbs towards x = 0, or towards y = 0 with
// `along_y`. `empty_above` empty layers follow (a taller object elsewhere).
// Every layer carries its outer wall, sparse lines over the outline and top
// lines over the strip the next layer leaves open.
struct Plate {
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    std::vector<double> tops;
};

Plate ramp(double degrees, double len, std::size_t empty_above = 0, bool along_y = false) {
    Plate p;
    const double t = std::tan(degrees / kDeg);
    for (std::size_t i = 0;; ++i) {
        const double z = 0.28 * static_cast<double>(i + 1);
        const double reach = std::min(len, len - (z - 1.14) / t);
        if (reach <= 0.5) break;
        p.tops.push_back(z);
        p.outlines.push_back(along_y ? square(0, 0, 20, reach) : square(0, 0, reach, 20));
    }
    for (std::size_t k = 0; k < empty_above; ++k) {
        p.tops.push_back(0.28 * static_cast<double>(p.tops.size() + 1));
        p.outlines.emplace_back();
    }
    for (std::size_t i = 0; i < p.outlines.size(); ++i) {
        Layer l;
        l.z = p.tops[i];
        l.height = 0.28;
        l.outline = p.outlines[i];
        if (!p.outlines[i].empty()) {
            l.toolpaths.push_back(path_of(p.outlines[i][0][0], Role::Outer, true));
            for (Polyline& s : make_parallel_lines(p.outlines[i], 2.0, 45))
                l.toolpaths.push_back(path_of(std::move(s), Role::Sparse));
            const Region open = i + 1 < p.outlines.size()
                                    ? overlay_regions(p.outlines[i], p.outlines[i + 1], BooleanRule::Difference)
                                    : p.outlines[i];
            for (Polyline& s : make_parallel_lines(open, 0.45, along_y ? 0 : 90))
                l.toolpaths.push_back(path_of(std::move(s), Role::Top));
        }
        p.layers.push_back(std::move(l));
    }
    return p;
}

// A prism 20 mm deep whose side profile is (0, 0) (len, 0) (len, 1)
// (0, 1 + len tan degrees): a 1 mm base under a ramp climbing towards x = 0.
Mesh wedge_mesh(double degrees, double len) {
    const double hz = 1 + len * std::tan(degrees / kDeg);
    const Vec3 a0{0, 0, 0}, b0{len, 0, 0}, c0{len, 0, 1}, d0{0, 0, hz};
    const Vec3 a1{0, 20, 0}, b1{len, 20, 0}, c1{len, 20, 1}, d1{0, 20, hz};
    Mesh m;
    add_quad(m, a0, b0, c0, d0);
    add_quad(m, a1, d1, c1, b1);
    add_quad(m, a0, a1, b1, b0);
    add_quad(m, b0, b1, c1, c0);
    add_quad(m, c0, c1, d1, d0);
    add_quad(m, d0, d1, a1, a0);
    return m;
}

// Extruding moves of solid infill that carry their own Z: the tilted passes
// (helix layers climb too, but only on walls).
std::size_t tilted_moves(const std::string& gcode) {
    std::size_t n = 0, pos = gcode.find("\n;LAYER:");
    bool solid = false;
    while (pos != std::string::npos && pos < gcode.size()) {
        const std::size_t end = gcode.find('\n', pos + 1);
        const std::string line = gcode.substr(pos + 1, end == std::string::npos ? std::string::npos : end - pos - 1);
        if (line.rfind("; FEATURE: ", 0) == 0) solid = line == "; FEATURE: Internal solid infill";
        if (solid && line.rfind("G1 ", 0) == 0 && line.find(" Z") != std::string::npos &&
            line.find(" E") != std::string::npos && line.find(" E-") == std::string::npos)
            ++n;
        pos = end;
    }
    return n;
}

const std::string kSlopeNote =
    "planar walls + tilted infill on 1 slope(s): one uphill fill pass, not stacked infill layers";

bool has_note(const SliceStats& s, const std::string& note) {
    for (const std::string& n : s.notes)
        if (n == note) return true;
    return false;
}

}  // namespace

TEST(npp, preset_weights) {
    const struct {
        const char* preset;
        double weight;
    } cases[] = {
        {"hq", 2.3},          {"Quality", 2.3},     {"xquality", 2.6},       {"EXTRA-QUALITY", 2.6},
        {"speed", 1.6},       {" draft\t", 1.6},    {"xspeed", 0.0},         {"XDraft", 0.0},
        {" extra-draft ", 0.0}, {"\u00a0xspeed\u00a0", 0.0}, {"standard", 1.0}, {"quiet", 1.0},
        {"", 1.0},            {"x speed", 1.0},
    };
    for (const auto& c : cases) EXPECT_EQ(weigh_slope_preset(c.preset), c.weight) << "[" << c.preset << "]";
}

TEST(npp, zones_are_the_open_strips_of_six_square_mm_or_more) {
    // Layer 1 leaves a strip along a w mm edge open, with a 2 mm strip on
    // layer 2 above it that a run could join; layer 0's zone and the last
    // layer's are always empty.
    const struct {
        const char* name;
        double w, depth;
        double zone_1;  // -1: must be empty
    } cases[] = {
        {"5.9 mm² is too small", 10, 0.59, -1},
        {"6.1 mm² is a zone", 10, 0.61, 6.1},
        {"a sliver narrower than the opening vanishes", 40, 0.4, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Region> outlines{square(0, 0, c.w, 10), square(0, 0, c.w, 10),
                                           square(0, 0, c.w, 10 - c.depth), square(0, 0, c.w, 8 - c.depth),
                                           square(0, 0, c.w, 6 - c.depth)};
        std::vector<Region> zones;
        std::vector<ZoneMeasure> measures;
        runnable_zones(outlines, outlines.size(), 0.28, zones, measures);
        ASSERT_EQ(zones.size(), 5u);
        ASSERT_EQ(measures.size(), 5u);
        EXPECT_TRUE(zones[0].empty());
        if (c.zone_1 < 0)
            EXPECT_TRUE(zones[1].empty()) << region_area(zones[1]);
        else
            EXPECT_NEAR(region_area(zones[1]), c.zone_1, 0.05);
        EXPECT_NEAR(region_area(zones[2]), 2 * c.w, 0.05);
        EXPECT_TRUE(zones[4].empty());
    }
    // A strip with no strip above or below that could join it is left alone.
    std::vector<Region> zones;
    std::vector<ZoneMeasure> measures;
    runnable_zones({square(0, 0, 10, 10), square(0, 0, 10, 10), square(0, 0, 10, 8), square(0, 0, 10, 8)}, 4,
                   0.28, zones, measures);
    ASSERT_EQ(zones.size(), 4u);
    EXPECT_TRUE(zones[1].empty()) << region_area(zones[1]);
}

TEST(npp, runs_need_two_touching_qualifying_zones_above_layer_0) {
    // Strips 2 mm wide qualify at 0.28 mm layers; 12 mm wide ones are a flat top.
    const Region none;
    auto strip = [](double x0, double x1) { return square(x0, 0, x1, 20); };
    const struct {
        const char* name;
        std::vector<Region> zones;
        std::vector<std::pair<std::size_t, std::size_t>> runs;
    } cases[] = {
        {"one qualifying layer", {none, strip(0, 2), none, none}, {}},
        {"boxes only touch", {none, strip(0, 2), strip(2, 4), none}, {{1, 2}}},
        {"boxes apart", {none, strip(0, 2), strip(2.5, 4.5), none}, {}},
        {"layer 0 never starts", {strip(0, 2), strip(2, 4), none}, {}},
        {"too wide", {none, strip(0, 12), strip(12, 24), none}, {}},
        {"two runs", {none, strip(0, 2), strip(2, 4), strip(4, 6), none, strip(0, 2), strip(1, 3), none},
         {{1, 3}, {5, 6}}},
    };
    for (const auto& c : cases) {
        const std::vector<SlopeRun> runs = runs_over(c.zones, 0.28);
        ASSERT_EQ(runs.size(), c.runs.size()) << c.name;
        for (std::size_t i = 0; i < runs.size(); ++i) {
            EXPECT_EQ(runs[i].first, c.runs[i].first) << c.name;
            EXPECT_EQ(runs[i].last, c.runs[i].second) << c.name;
        }
    }
    const std::vector<SlopeRun> runs = runs_over({none, strip(0, 2), strip(2, 5), none}, 0.28);
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_NEAR(runs[0].area, 100, 1e-9);
    EXPECT_NEAR(runs[0].mean_width, (80.0 / 44 + 120.0 / 46) / 2, 1e-9);
}

TEST(npp, run_score) {
    // Area 90, 8 layers and a strip of 2 h score 1; a strip too wide for 3
    // degrees or too narrow for 55 scores 0.
    EXPECT_DOUBLE_EQ(score_slope_run({1, 8, 90, 0.56}, 0.28), 1.0);
    EXPECT_DOUBLE_EQ(score_slope_run({1, 2, 45, 0.28}, 0.28), 0.25 * 0.5 + 0.35 * 0.25 + 0.4 * 0.5);
    EXPECT_EQ(score_slope_run({1, 8, 90, 5.4}, 0.28), 0.0);
    EXPECT_EQ(score_slope_run({1, 8, 90, 0.19}, 0.28), 0.0);
}

TEST(npp, pieces_run_uphill) {
    const std::vector<Point> pts{{0, 0}, {1, 0}, {2, 0}, {3, 0}};
    const std::vector<double> z{1.0, 2.0, 3.0, 0.5};
    const struct {
        std::size_t start, end;
        int dir;
        std::vector<double> z;
    } cases[] = {
        {0, 3, 1, {1, 2, 3}},  {0, 3, -1, {3, 2, 1}}, {0, 3, 0, {1, 2, 3}},
        {2, 4, 0, {0.5, 3}},   {2, 4, 1, {3, 0.5}},   {1, 2, 0, {}},
        {3, 9, 1, {}},
    };
    for (const auto& c : cases) {
        std::vector<SlopePiece> pieces;
        push_uphill_run(pieces, pts, z, c.start, c.end, c.dir);
        if (c.z.empty()) {
            EXPECT_TRUE(pieces.empty()) << c.start << ".." << c.end;
            continue;
        }
        ASSERT_EQ(pieces.size(), 1u);
        EXPECT_EQ(pieces[0].z, c.z) << c.start << ".." << c.end << " dir " << c.dir;
        ASSERT_EQ(pieces[0].points.size(), c.z.size());
        EXPECT_EQ(pieces[0].points.front().x, c.z.front() == z[c.start] ? c.start : c.end - 1.0);
    }
}

TEST(npp, surface_height) {
    // Layers of 1 mm: x 0..10, 0..8, 0..6; zones 8..10 and 6..8.
    const std::vector<Region> outlines{square(0, 0, 10, 10), square(0, 0, 8, 10), square(0, 0, 6, 10)};
    const std::vector<Region> zones{square(8, 0, 10, 10), square(6, 0, 8, 10), {}};
    const std::vector<double> tops{1, 2, 3};
    const SlopeSurface sf{outlines, zones, tops, 0, 1, outlines[2], 1, 3};
    EXPECT_EQ(interpolate_slope_z({3, 5}, sf), 3.0);                 // on the body above
    EXPECT_NEAR(interpolate_slope_z({9.5, 5}, sf), 1.25, 1e-9);      // a quarter up zone 0
    EXPECT_NEAR(interpolate_slope_z({7, 5}, sf), 2.5, 1e-9);         // half way up zone 1
    EXPECT_NEAR(interpolate_slope_z({12, 5}, sf), 1 + 2 * 2.0 / 8.0, 1e-9);  // outside: z_low..z_high
    const Region none;
    const SlopeSurface top{outlines, zones, tops, 0, 1, none, 1, 2};
    EXPECT_NEAR(interpolate_slope_z({12, 5}, top), 1 + 1 * 2.0 / (2 + std::hypot(7, 0)), 1e-9);

    // The banded look-ups give the very same heights.
    SlopeSurface fast = sf;
    const SlopeIndex index = build_slope_index(sf);
    fast.index = &index;
    for (double x = -1.3; x < 12; x += 0.37)
        for (double y = -1.1; y < 11; y += 0.41)
            ASSERT_EQ(interpolate_slope_z({x, y}, fast), interpolate_slope_z({x, y}, sf)) << x << " " << y;
}

TEST(npp, edge_bands_agree_with_the_plain_tests) {
    // A ring with a notch and a triangle, probed on a grid crossing vertices.
    Region r{Polygon{Contour{{0, 0}, {10, 0}, {10, 4}, {6, 5}, {10, 6}, {10, 10}, {0, 10}},
                     Contour{{3, 3}, {3, 7}, {5, 7}, {5, 3}}},
             Polygon{Contour{{12, 0}, {20, 5}, {12, 10}}}};
    const EdgeBands bands = build_edge_bands(r);
    for (double x = -2; x <= 22; x += 0.5)
        for (double y = -2; y <= 12; y += 0.25) {
            ASSERT_EQ(is_point_in_bands(bands, {x, y}), is_point_in_region(r, x, y)) << x << " " << y;
            ASSERT_EQ(measure_bands_distance(bands, {x, y}), measure_contour_distance(x, y, r)) << x << " " << y;
        }
    const EdgeBands empty = build_edge_bands({});
    EXPECT_FALSE(is_point_in_bands(empty, {0, 0}));
    EXPECT_EQ(measure_bands_distance(empty, {0, 0}), measure_contour_distance(0, 0, {}));
}

TEST(npp, fewer_than_three_layers_change_nothing) {
    Plate p = ramp(10, 30);
    p.layers.resize(2);
    const std::vector<Layer> before = p.layers;
    EXPECT_EQ(plan_slope_passes(make_default_config(), p.layers, p.outlines, p.tops), 0u);
    EXPECT_TRUE(same_layers(p.layers, before));
}

TEST(npp, a_gentle_ramp_gets_one_uphill_pass_on_its_last_layer) {
    const Config cfg = make_default_config();
    Plate p = ramp(10, 30);
    const std::vector<Layer> before = p.layers;
    const std::vector<SlopeRun> runs = slope_runs(p.outlines, 0.28);
    ASSERT_EQ(runs.size(), 1u);
    const std::size_t s = runs[0].first, e = runs[0].last;
    ASSERT_EQ(plan_slope_passes(cfg, p.layers, p.outlines, p.tops), 1u);

    std::size_t tilted = 0;
    for (std::size_t i = 0; i < p.layers.size(); ++i) {
        for (const Toolpath& t : p.layers[i].toolpaths) {
            if (!t.z) continue;
            ++tilted;
            EXPECT_EQ(i, e);
            EXPECT_EQ(t.role, Role::Solid);
            ASSERT_EQ(t.z->size(), t.points.size());
            ASSERT_GE(t.points.size(), 2u);
            // It climbs overall, but rises over the plastic it is laid on.
            EXPECT_GE(t.z->back(), t.z->front() - 0.14);
            for (std::size_t k = 1; k < t.z->size(); ++k)
                EXPECT_LE(std::abs((*t.z)[k] - (*t.z)[k - 1]),
                          std::tan(15 / kDeg) * std::hypot(t.points[k].x - t.points[k - 1].x,
                                                          t.points[k].y - t.points[k - 1].y) + 1e-9);
            EXPECT_GE(*std::min_element(t.z->begin(), t.z->end()), p.tops[s] - 1e-9);
            EXPECT_LE(*std::max_element(t.z->begin(), t.z->end()), p.tops[e + 1] + 0.14 + 0.02 + 1e-9);
            // Climbing towards x = 0: the end lies left of the start.
            EXPECT_LT(t.points.back().x, t.points.front().x);
        }
        if (i < s || i > e) {
            EXPECT_TRUE(same_paths(p.layers[i].toolpaths, before[i].toolpaths)) << "layer " << i;
        } else {
            EXPECT_LT(count_infill(p.layers[i].toolpaths), count_infill(before[i].toolpaths)) << "layer " << i;
            EXPECT_EQ(p.layers[i].toolpaths.front().role, Role::Outer);  // walls stay
        }
    }
    EXPECT_GT(tilted, 10u);
}

TEST(npp, steep_ramps_and_speed_presets_convert_nothing) {
    Plate steep = ramp(60, 30);
    const std::vector<Layer> steep_before = steep.layers;
    EXPECT_EQ(plan_slope_passes(make_default_config(), steep.layers, steep.outlines, steep.tops), 0u);
    EXPECT_TRUE(same_layers(steep.layers, steep_before));
    for (const char* preset : {"xspeed", "XDraft", " extra-draft ", "\u00a0xspeed\u00a0"}) {
        Config cfg = make_default_config();
        cfg.print.preset = preset;
        Plate p = ramp(10, 30);
        const std::vector<Layer> before = p.layers;
        EXPECT_EQ(plan_slope_passes(cfg, p.layers, p.outlines, p.tops), 0u) << preset;
        EXPECT_TRUE(same_layers(p.layers, before)) << preset;
    }
}

TEST(npp, a_slope_at_the_top_is_used_without_clearance_resampling) {
    // Nothing stands above the ramp: no clearance profile cuts its lines at
    // 2 mm; they keep their ends and gain points only where they rise over
    // the plastic under them.
    Plate p = ramp(10, 30, 1, true);
    ASSERT_EQ(plan_slope_passes(make_default_config(), p.layers, p.outlines, p.tops), 1u);
    std::size_t long_ones = 0;
    for (const Layer& l : p.layers)
        for (const Toolpath& t : l.toolpaths) {
            if (!t.z) continue;
            long_ones += polyline_length(t) > 4;
        }
    EXPECT_GT(long_ones, 0u);
}

TEST(npp, a_rejected_slope_leaves_its_layers_as_they_were) {
    // The same ramp climbing along x with nothing above: the fallback
    // direction runs its lines level, so no pass is long enough.
    Plate p = ramp(10, 30, 1);
    ASSERT_EQ(slope_runs(p.outlines, 0.28).size(), 1u);
    const std::vector<Layer> before = p.layers;
    EXPECT_EQ(plan_slope_passes(make_default_config(), p.layers, p.outlines, p.tops), 0u);
    EXPECT_TRUE(same_layers(p.layers, before));
}

TEST(npp, slicing_a_gentle_wedge_prints_a_tilted_pass) {
    Config cfg = make_default_config();
    Result<SliceOutput> on = slice_object(cfg, wedge_mesh(10, 30), "wedge");
    ASSERT_TRUE(on.ok()) << on.error();
    EXPECT_TRUE(has_note(on->stats, kSlopeNote));
    EXPECT_EQ(on->stats.collisions, 0u);
    EXPECT_GT(tilted_moves(on->gcode), 50u);

    cfg.print.slope = false;
    Result<SliceOutput> off = slice_object(cfg, wedge_mesh(10, 30), "wedge");
    ASSERT_TRUE(off.ok()) << off.error();
    EXPECT_FALSE(has_note(off->stats, kSlopeNote));
    EXPECT_EQ(tilted_moves(off->gcode), 0u);

    Result<SliceOutput> steep = slice_object(make_default_config(), wedge_mesh(60, 12), "steep");
    ASSERT_TRUE(steep.ok()) << steep.error();
    EXPECT_EQ(tilted_moves(steep->gcode), 0u);
}

namespace {

Mesh shifted(Mesh m, double dx, double dy) {
    for (Triangle& t : m.triangles)
        for (Vec3* v : {&t.a, &t.b, &t.c}) v->x += dx, v->y += dy;
    return m;
}

}  // namespace

TEST(npp, a_plate_keeps_its_tilted_passes_unless_they_collide) {
    auto plate = [] {
        std::vector<Mesh> m;
        m.push_back(wedge_mesh(10, 30));
        m.push_back(box(0, 0, 0, 8, 8, 12));
        m.push_back(box(0, 0, 0, 8, 8, 12));
        return m;
    };
    const Config cfg = make_default_config();
    // Laid out side by side, the taller boxes may run ahead of the wedge and
    // stand within the toolhead's reach when its pass prints: the pass is
    // left out at once, and the plate needs no second run.
    Result<SliceOutput> beside = slice_plate(cfg, plate(), "plate", {});
    ASSERT_TRUE(beside.ok()) << beside.error();
    EXPECT_EQ(beside->stats.collisions, 0u);
    EXPECT_FALSE(has_note(beside->stats, kSlopeNote));
    for (const std::string& note : beside->stats.notes) EXPECT_EQ(note.rfind("slope mode put", 0), std::string::npos);

    // Kept where they stand, far beyond the toolhead's reach: the pass stays.
    Config apart = cfg;
    apart.print.keep_xy = true;
    std::vector<Mesh> spread;
    spread.push_back(shifted(wedge_mesh(10, 30), 100, 100));
    spread.push_back(box(40, 160, 0, 48, 168, 12));
    spread.push_back(box(190, 100, 0, 198, 108, 12));
    Result<SliceOutput> kept = slice_plate(apart, std::move(spread), "plate", {});
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->stats.collisions, 0u);
    EXPECT_TRUE(has_note(kept->stats, kSlopeNote));

    // A first run whose audit counts collisions (standing in for a plate
    // whose neighbour runs ahead) is sliced again for real without slope mode.
    std::vector<bool> slope_runs;
    const PipelineRun colliding = [&](const Config& c, std::vector<Mesh> meshes, const std::string& source,
                                      const std::vector<PlateBox>& boxes) {
        slope_runs.push_back(c.print.slope);
        Result<SliceOutput> r = run_pipeline(c, std::move(meshes), source, boxes);
        if (r && c.print.slope) r->stats.collisions = 2;
        return r;
    };
    Result<SliceOutput> again = slice_plate_using(colliding, cfg, plate(), "plate", {});
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(slope_runs, (std::vector<bool>{true, false}));
    EXPECT_EQ(again->stats.collisions, 0u);
    EXPECT_FALSE(has_note(again->stats, kSlopeNote));
    ASSERT_FALSE(again->stats.notes.empty());
    EXPECT_EQ(again->stats.notes.back().rfind("slope mode put the toolhead through standing plastic on 2 job(s)", 0), 0u);
}

namespace {

// A square frustum: base side `base`, top side `top`, height `h`, centred on (cx, cy).
Mesh frustum(double cx, double cy, double base, double top, double h) {
    const double b = base / 2, t = top / 2;
    const Vec3 b0{cx - b, cy - b, 0}, b1{cx + b, cy - b, 0}, b2{cx + b, cy + b, 0}, b3{cx - b, cy + b, 0};
    const Vec3 t0{cx - t, cy - t, h}, t1{cx + t, cy - t, h}, t2{cx + t, cy + t, h}, t3{cx - t, cy + t, h};
    Mesh m;
    add_quad(m, b0, b3, b2, b1);
    add_quad(m, t0, t1, t2, t3);
    add_quad(m, b0, b1, t1, t0);
    add_quad(m, b1, b2, t2, t1);
    add_quad(m, b2, b3, t3, t2);
    add_quad(m, b3, b0, t0, t3);
    return m;
}

std::string body_of(const std::string& gcode) { return gcode.substr(gcode.find("; EXECUTABLE_BLOCK_START")); }

}  // namespace

TEST(npp, tilted_passes_are_printable_or_not_made) {
    // Each plate with slope mode on either prints its passes with no toolhead
    // hit, no point under half a layer above the plastic under it or below a
    // later bead, and no extruding move steeper than 15 degrees (an
    // independent replay of the file), or makes none and prints exactly what slope mode off prints.
    // One pass of the pipeline: the retry without slope mode must not hide a
    // pass the planner should have refused. Each plate's outcome is fixed,
    // so a plate that silently lost (or gained) its pass shows.
    struct Case {
        const char* what;
        std::vector<Mesh> meshes;
        bool tilted;  // the plate keeps a tilted pass
    };
    // The gentle wedge between two walls of its own, 4.5 mm tall: they stand
    // beside the foot of the pass (layers up to 4.5 mm, printed before the
    // pass that ends the run at 6.2 mm), within the nozzle block's reach.
    Mesh channel = wedge_mesh(10, 30);
    add_box(channel, 0, -1.5, 0, 30, 0.5, 4.5);
    add_box(channel, 0, 19.5, 0, 30, 21.5, 4.5);
    std::vector<Case> cases;
    cases.push_back({"wedge alone", {shifted(wedge_mesh(10, 30), 100, 100)}, true});
    cases.push_back({"long ramp alone", {shifted(wedge_mesh(8, 60), 80, 100)}, true});
    cases.push_back({"steeper pyramid", {frustum(128, 128, 40, 6, 6)}, true});
    cases.push_back({"wedge between walls of its own run", {shifted(channel, 100, 100)}, false});
    cases.push_back({"gentle pyramid", {frustum(128, 128, 60, 8, 7)}, false});
    cases.push_back({"ramp beside a tall wall",
                     {shifted(wedge_mesh(10, 30), 100, 100), box(131, 100, 0, 134, 120, 20)}, false});
    cases.push_back(
        {"long ramp beside a tall wall", {shifted(wedge_mesh(8, 60), 80, 100), box(141, 100, 0, 144, 120, 25)}, false});
    cases.push_back({"wedge under a higher body",
                     {shifted(wedge_mesh(10, 30), 100, 100), box(90, 100, 0, 99, 120, 18)}, false});
    for (Case& c : cases) {
        Config on = make_default_config();
        on.print.keep_xy = true;
        Config off = on;
        off.print.slope = false;
        Result<SliceOutput> a = run_pipeline(on, c.meshes, c.what, {});
        Result<SliceOutput> b = run_pipeline(off, c.meshes, c.what, {});
        ASSERT_TRUE(a.ok() && b.ok()) << c.what;
        EXPECT_EQ(a->stats.collisions, 0u) << c.what;
        EXPECT_EQ(has_note(a->stats, kSlopeNote), c.tilted) << c.what;
        if (c.tilted) {
            const replay::Findings f = replay::replay_gcode(a->gcode, 15.0);
            EXPECT_GT(f.tilted, 100u) << c.what;
            EXPECT_EQ(f.tilted, tilted_moves(a->gcode)) << c.what;
            EXPECT_EQ(f.hits, 0u) << c.what << ", worst " << f.worst_hit_depth << " mm";
            EXPECT_EQ(f.ploughs, 0u) << c.what;
            EXPECT_EQ(f.over_tilted, 0u) << c.what;
            EXPECT_EQ(f.steep, 0u) << c.what;
            EXPECT_EQ(f.tip_dips, 0u) << c.what << ", worst " << f.worst_tip_depth << " mm";
        } else {
            EXPECT_EQ(tilted_moves(a->gcode), 0u) << c.what;
            EXPECT_TRUE(body_of(a->gcode) == body_of(b->gcode)) << c.what;
        }
    }
}

TEST(npp, a_pass_that_would_hit_a_standing_wall_is_rejected) {
    // The gentle ramp converts on its own; a column standing 2 mm beside its
    // foot, printed on every layer, would meet the toolhead while the pass
    // climbs from the foot.
    Plate p = ramp(10, 30);
    const std::vector<SlopeRun> runs = slope_runs(p.outlines, 0.28);
    ASSERT_EQ(runs.size(), 1u);
    for (Layer& l : p.layers)
        if (!l.toolpaths.empty()) l.toolpaths.push_back(path_of(rect(32, 8, 35, 11), Role::Outer, true));
    const std::vector<Layer> before = p.layers;
    EXPECT_EQ(plan_slope_passes(make_default_config(), p.layers, p.outlines, p.tops), 0u);
    EXPECT_TRUE(same_layers(p.layers, before));

    // Far enough off, the same column leaves the pass alone.
    Plate q = ramp(10, 30);
    for (Layer& l : q.layers)
        if (!l.toolpaths.empty()) l.toolpaths.push_back(path_of(rect(80, 8, 83, 11), Role::Outer, true));
    EXPECT_EQ(plan_slope_passes(make_default_config(), q.layers, q.outlines, q.tops), 1u);
}

namespace {

// The least height (mm) a later path's nozzle keeps over the plastic of a
// tilted pass: over every tilted bead, the paths of the next two layers
// (at their own z, else their layer's top) whose centre lines pass within
// the bead's half width. Infinity when none passes over one.
double least_gap_over_tilted(const std::vector<Layer>& layers, const std::vector<double>& tops) {
    double least = std::numeric_limits<double>::infinity();
    for (std::size_t i = 0; i < layers.size(); ++i)
        for (const Toolpath& t : layers[i].toolpaths) {
            if (!t.z) continue;
            const double r = t.width * t.width_factor / 2;
            for (std::size_t j = i + 1; j <= i + 2 && j < layers.size(); ++j)
                for (const Toolpath& l : layers[j].toolpaths) {
                    if (l.z || l.points.size() < 2) continue;
                    const std::size_t n = l.points.size();
                    for (std::size_t k = 1; k < t.points.size(); ++k) {
                        const Point a = t.points[k - 1], b = t.points[k];
                        const int steps = std::max(1, static_cast<int>(std::ceil(point_distance(a, b) / 0.05)));
                        for (int v = 0; v <= steps; ++v) {
                            const double f = static_cast<double>(v) / steps;
                            const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
                            const double z = (*t.z)[k - 1] + ((*t.z)[k] - (*t.z)[k - 1]) * f;
                            for (std::size_t m = 0; m + 1 < n + (l.closed ? 1 : 0); ++m)
                                if (measure_segment_distance(p.x, p.y, l.points[m], l.points[(m + 1) % n]) <= r)
                                    least = std::min(least, tops[j] - z);
                        }
                    }
                }
        }
    return least;
}

// The gentle wedge (10 degrees over 12 mm) climbing to a wall, with a ledge
// 2 mm thick reaching 4 mm out over the top of the slope: support under
// the ledge stands on the slope, in the layers the tilted pass covers.
Mesh ledge_over_slope() {
    Mesh m = wedge_mesh(10, 12);
    const double top = 1 + 12 * std::tan(10 / kDeg);
    add_box(m, -4, 0, 0, 0.01, 20, top);
    add_box(m, -4, 0, top, 4, 20, top + 2);
    return m;
}

}  // namespace

TEST(npp, later_layers_pass_half_a_layer_over_a_tilted_pass) {
    // A column of support lines stands on the ramp in the pass's last layer
    // and the next: the pass rises over the column's line of its own layer,
    // and the next layer's line must still pass half a layer above it.
    Plate p = ramp(10, 30);
    const std::vector<SlopeRun> runs = slope_runs(p.outlines, 0.28);
    ASSERT_EQ(runs.size(), 1u);
    const std::size_t e = runs[0].last;
    ASSERT_LT(e + 1, p.layers.size());
    // Just below the edge of the last layer, where the pass nears its top:
    // lower down the toolhead would meet the column.
    const double x = region_box(p.outlines[e]).max.x + 0.8;
    for (std::size_t i = e; i <= e + 1; ++i)
        p.layers[i].toolpaths.push_back(path_of({{x, 4}, {x, 16}}, Role::Support));
    ASSERT_EQ(plan_slope_passes(make_default_config(), p.layers, p.outlines, p.tops), 1u);
    EXPECT_GE(least_gap_over_tilted(p.layers, p.tops), 0.14 - 1e-9);

    // Nothing above the plain ramp's pass comes that near.
    Plate q = ramp(10, 30);
    ASSERT_EQ(plan_slope_passes(make_default_config(), q.layers, q.outlines, q.tops), 1u);
    EXPECT_GE(least_gap_over_tilted(q.layers, q.tops), 0.14 - 1e-9);
}

TEST(npp, support_over_a_tilted_pass_does_not_plough_it) {
    // Replayed from the written file: no later bead (the support carrying
    // the ledge, its walls) runs under half a layer over the pass, and the
    // pass is still printed, support or not.
    for (const char* support : {"", "normal", "tree"}) {
        Config cfg = make_default_config();
        cfg.print.keep_xy = true;
        cfg.print.support = *support != '\0';
        if (cfg.print.support) cfg.print.support_pattern = support;
        std::vector<Mesh> plate;
        plate.push_back(shifted(ledge_over_slope(), 100, 100));
        Result<SliceOutput> r = run_pipeline(cfg, std::move(plate), "ledge", {});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_TRUE(has_note(r->stats, kSlopeNote)) << support;
        const replay::Findings f = replay::replay_gcode(r->gcode, 15.0);
        EXPECT_GT(f.tilted, 50u) << support;
        EXPECT_EQ(f.over_tilted, 0u) << support;
        EXPECT_EQ(f.ploughs, 0u) << support;
        EXPECT_EQ(f.hits, 0u) << support;
    }
}
