#include "midair.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "pipeline.hpp"
#include "slicer.hpp"
#include "stroke_grounds.hpp"
#include "test_shapes.hpp"

namespace {

using stroke_grounds::PathGrounds;
using stroke_grounds::unite_path_strokes;
using test_shapes::rect;
using test_shapes::square;

using Counts = std::array<std::uint64_t, 4>;  // seams, tails, mid-air, steep

Counts counts(const MidAirCounters& c) {
    return {c.seams_moved, c.tails_walked, c.midair_banned, c.steep_banned};
}

Contour circle(int n, double r, double cx = 0, double cy = 0) {
    Contour c;
    for (int i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * i / n;
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

Toolpath path(std::vector<Point> pts, Role role, bool closed, double width = 0.45) {
    Toolpath p;
    p.points = std::move(pts);
    p.role = role;
    p.closed = closed;
    p.width = width;
    return p;
}

Toolpath line(double x0, double y0, double x1, double y1, Role role = Role::Sparse, double width = 0.45) {
    return path({{x0, y0}, {x1, y1}}, role, false, width);
}

Layer layer_at(std::size_t i, const Region& outline, std::vector<Toolpath> paths) {
    Layer l;
    l.z = 0.28 * static_cast<double>(i + 1);
    l.height = 0.28;
    l.outline = outline;
    l.toolpaths = std::move(paths);
    return l;
}

struct Stack {
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    MidAirCounters counters;
};

// Two layers: `below` with its own paths, then `above` with the paths under
// test; the rule is run once over the pair.
Stack run_pair(const Region& below, const Region& above, std::vector<Toolpath> paths,
               const Config& cfg, std::vector<Toolpath> below_paths = {}) {
    Stack s;
    s.outlines = {below, above};
    s.layers.push_back(layer_at(0, below, std::move(below_paths)));
    s.layers.push_back(layer_at(1, above, std::move(paths)));
    apply_mid_air_rule(s.layers, s.outlines, cfg, s.counters);
    return s;
}

// As run_pair, the pair standing `lift` mm higher: with the pair on the bed
// the upper layer hangs at most the first layer's height over the bed.
Stack run_pair_at(double lift, const Region& below, const Region& above, std::vector<Toolpath> paths,
                  const Config& cfg, std::vector<Toolpath> below_paths = {}) {
    Stack s;
    s.outlines = {below, above};
    s.layers.push_back(layer_at(0, below, std::move(below_paths)));
    s.layers.push_back(layer_at(1, above, std::move(paths)));
    for (Layer& l : s.layers) l.z += lift;
    apply_mid_air_rule(s.layers, s.outlines, cfg, s.counters);
    return s;
}

// Wall loops of an outline the way the pipeline plans them.
std::vector<Toolpath> walls_of(const Region& outline, const Config& cfg) {
    LayerWalls w = build_layer_walls(outline, cfg.print.walls, cfg.print.width_outer, cfg.print.width_inner);
    SeamState seam;
    std::vector<Toolpath> out;
    make_wall_toolpaths(w, {}, seam, cfg.print.seam, cfg.print.simplify, cfg.print.arc_tolerance, out);
    return out;
}

std::size_t count_role(const std::vector<Toolpath>& paths, Role role) {
    std::size_t n = 0;
    for (const Toolpath& p : paths) n += p.role == role;
    return n;
}

// Sets or clears an environment variable for one scope.
struct EnvGuard {
    std::string name;
    EnvGuard(const char* n, const char* value) : name(n) {
        if (value) setenv(n, value, 1);
        else unsetenv(n);
    }
    ~EnvGuard() { unsetenv(name.c_str()); }
};

bool same_paths(const std::vector<Toolpath>& a, const std::vector<Toolpath>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i].points != b[i].points || a[i].z != b[i].z || a[i].widths != b[i].widths ||
            a[i].role != b[i].role || a[i].closed != b[i].closed)
            return false;
    return true;
}

// `n` layers from the 11th with their walls: the part, and `top` last.
void wall_stack(std::size_t n, const Region& part, const Region& top, const Config& cfg, std::vector<Layer>& layers,
                std::vector<Region>& outlines) {
    for (std::size_t i = 0; i < n; ++i) {
        const Region& outline = i + 1 == n ? top : part;
        outlines.push_back(outline);
        layers.push_back(layer_at(i + 10, outline, walls_of(outline, cfg)));
    }
}

}  // namespace

TEST(midair, unite_path_strokes_takes_the_right_paths) {
    const Region base = square(0, 0, 10, 10);
    std::vector<Toolpath> first = {
        line(0, 20, 10, 20, Role::Support, 0.4),
        line(0, 40, 10, 40, Role::Outer, 0.4),      // below: only support carries
    };
    Toolpath wide = line(0, 70, 10, 70, Role::Outer, 1.0);
    wide.width_factor = 3;                           // not part of the stroke
    wide.widths = std::vector<double>{2.0, 2.0};     // nor are these
    std::vector<Toolpath> second = {
        line(0, 30, 10, 30, Role::Struct, 0.4),
        path({{0, 50}, {10, 50}, {10, 52}, {0, 52}}, Role::Inner, true, 0.4),
        line(0, 60, 10, 60, Role::Sparse, 0.4),     // never ground
        path({{5, 80}}, Role::Outer, false, 0.4),    // one point: nothing
        wide,
    };
    const PathGrounds g = unite_path_strokes(first, base, second, 0.2, 0);

    struct Probe {
        double y;
        bool first, second;
    };
    const Probe probes[] = {
        {5, true, true},       {20.35, true, true}, {20.45, false, false}, {30, true, true},
        {40, false, false},    {50, false, true},   {60, false, false},    {70.65, false, true},
        {70.75, false, false}, {80, false, false},
    };
    for (const Probe& p : probes) {
        EXPECT_EQ(is_point_in_region(g.first, 5, p.y), p.first) << "y=" << p.y;
        EXPECT_EQ(is_point_in_region(g.second, 5, p.y), p.second) << "y=" << p.y;
    }

    // A loop is stroked all the way round, its closing edge included; the
    // same points as an open line leave that edge out.
    EXPECT_TRUE(is_point_in_region(g.second, 0, 51));
    Toolpath open_u = second[1];
    open_u.closed = false;
    EXPECT_FALSE(is_point_in_region(unite_path_strokes({}, base, {open_u}, 0.2, 0).second, 0, 51));

    // Nothing in the second list: both grounds are the base's.
    const PathGrounds only_base = unite_path_strokes(first, base, {}, 0.2, 0);
    EXPECT_EQ(only_base.first, only_base.second);
    EXPECT_TRUE(is_point_in_region(only_base.first, 5, 20));
    // An empty base still takes the strokes.
    EXPECT_TRUE(is_point_in_region(unite_path_strokes(first, {}, {}, 0.2, 0).first, 5, 20));
}

// The grounds cover what one union per stroke over the whole region, in
// order, covers: the same set up to the grid without closing and growing;
// closing by mitred offsets may cut the corners of the result a little
// differently.
TEST(midair, strokes_united_at_once_cover_what_one_by_one_covers) {
    Config cfg = make_default_config();
    cfg.print.walls = 2;
    Region below, above;
    std::vector<Toolpath> below_paths, above_paths;
    for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
            const double x = 12.0 * i, y = 12.0 * j;
            below.push_back({circle(90, 4, x, y)});
            above.push_back({circle(90, 4.5, x + 0.3, y)});
            below_paths.push_back(line(x - 6, y + 5, x + 6, y + 6, Role::Support, 0.4));
        }
    above_paths = walls_of(above, cfg);
    above_paths.push_back(line(-5, -5, 40, 40, Role::Struct, 0.4));
    above_paths.push_back(line(-5, 40, 40, -5, Role::Support, 0.4));

    auto fold = [](Region acc, const std::vector<Toolpath>& paths, auto take) {
        for (const Toolpath& p : paths) {
            if (!take(p.role) || p.points.size() < 2) continue;
            Polyline pts = p.points;
            if (p.closed) pts.push_back(pts.front());
            acc = overlay_regions(acc, stroke_polyline(pts, p.width), BooleanRule::Union);
        }
        return acc;
    };
    Region acc = fold(below, below_paths, [](Role r) { return r == Role::Support; });
    acc = fold(acc, above_paths, [](Role r) { return r == Role::Support || r == Role::Struct; });
    const Region want_first = acc;
    acc = fold(acc, above_paths, [](Role r) { return r == Role::Outer || r == Role::Inner || r == Role::Shape; });
    const Region want_second = acc;

    // What lies in one and not the other, less slivers thinner than a
    // micrometre along the edges.
    auto differ = [](const Region& a, const Region& b) {
        Region only_a = overlay_regions(a, b, BooleanRule::Difference);
        Region only_b = overlay_regions(b, a, BooleanRule::Difference);
        return region_area(offset_region(only_a, -0.0005)) + region_area(offset_region(only_b, -0.0005));
    };
    const PathGrounds got = unite_path_strokes(below_paths, below, above_paths, 0, 0);
    EXPECT_GT(region_area(got.first), 800.0);
    EXPECT_EQ(differ(got.first, want_first), 0.0);
    EXPECT_EQ(differ(got.second, want_second), 0.0);
    EXPECT_NEAR(region_area(got.first), region_area(want_first), 1e-6 * region_area(want_first));
    EXPECT_NEAR(region_area(got.second), region_area(want_second), 1e-6 * region_area(want_second));
    // A real difference shows: a ground without the last wall stroke.
    std::vector<Toolpath> fewer = above_paths;
    for (std::size_t i = fewer.size(); i-- > 0;)
        if (fewer[i].role == Role::Outer) {
            fewer.erase(fewer.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    EXPECT_GT(differ(unite_path_strokes(below_paths, below, fewer, 0, 0).second, want_second), 0.0);

    // Closed by 5 mm and grown by 0.2 mm: the same ground but for corners.
    const PathGrounds closed = unite_path_strokes(below_paths, below, above_paths, 0.2, 5);
    const double want = region_area(offset_with_closing(want_second, 0.2, 5));
    EXPECT_NEAR(region_area(closed.second), want, 1e-3 * want);
}

TEST(midair, bridges_and_gaps) {
    struct Case {
        const char* name;
        double gap;         // between the two towers, mm
        double max_bridge;
        std::vector<Toolpath> paths;
        std::size_t kept;
        Counts want;
    };
    const Case cases[] = {
        {"wide gap: a line grounded at both ends stays", 12, 10, {line(5, 5, 27, 5)}, 1, {0, 0, 0, 0}},
        {"wide gap: a line wholly over it is mid-air", 12, 10,
         {path({{13, 5}, {16, 5}, {19, 5}}, Role::Sparse, false)}, 0, {0, 0, 1, 0}},
        {"narrow gap is ground", 8, 10, {path({{11, 5}, {14, 5}, {17, 5}}, Role::Sparse, false)}, 1,
         {0, 0, 0, 0}},
        {"the same gap, wider than a shorter bridge", 8, 6,
         {path({{11, 5}, {14, 5}, {17, 5}}, Role::Sparse, false)}, 0, {0, 0, 1, 0}},
    };
    for (const Case& c : cases) {
        Config cfg = make_default_config();
        cfg.print.max_bridge = c.max_bridge;
        Region towers = square(0, 0, 10, 10);
        towers.push_back({rect(10 + c.gap, 0, 20 + c.gap, 10)});
        const Stack s = run_pair(towers, towers, c.paths, cfg);
        EXPECT_EQ(counts(s.counters), c.want) << c.name;
        ASSERT_EQ(s.layers[1].toolpaths.size(), c.kept) << c.name;
        if (c.kept == 1) {
            EXPECT_EQ(s.layers[1].toolpaths[0].points, c.paths[0].points) << c.name;
        }
    }
}

TEST(midair, airborne_line_only_with_the_debug_variable) {
    const Config cfg = make_default_config();
    Region towers = square(0, 0, 10, 10);
    towers.push_back({rect(22, 0, 32, 10)});
    const std::vector<Toolpath> paths = {line(5, 5, 27, 5),
                                         path({{13, 5}, {16, 5}, {19, 5.04}}, Role::Sparse, false),
                                         path({{14, 6}, {18, 6}, {18, 8}, {14, 8}}, Role::Outer, true)};
    {
        EnvGuard env("QUORVANE_DEBUG", nullptr);
        testing::internal::CaptureStderr();
        run_pair(towers, towers, paths, cfg);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    {
        EnvGuard env("QUORVANE_DEBUG", "");
        testing::internal::CaptureStderr();
        const Stack s = run_pair(towers, towers, paths, cfg);
        // The wall loop over the gap is printed as an overhang: no line.
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "AIRBORNE L1 z=0.56 Sparse pts=3 closed=false bbox=[13.0,5.0]..[19.0,5.0]\n");
        EXPECT_EQ(counts(s.counters), (Counts{0, 0, 1, 0}));
    }
}

TEST(midair, loops_and_lines_are_moved_trimmed_or_banned) {
    struct Case {
        const char* name;
        Toolpath in;
        std::optional<Toolpath> out;  // none: dropped
        Counts want;
    };
    auto with_widths = [](Toolpath p, std::vector<double> w) {
        p.widths = std::move(w);
        return p;
    };
    const Case cases[] = {
        {"loop hanging at its first point, closing point kept",
         with_widths(path({{13, 2}, {13, 8}, {8, 8}, {8, 2}, {13, 2}}, Role::Outer, true), {1, 2, 3, 4, 5}),
         with_widths(path({{8, 8}, {8, 2}, {13, 2}, {13, 8}, {8, 8}}, Role::Outer, true), {3, 4, 1, 2, 3}),
         {1, 0, 0, 0}},
        {"loop without a closing point",
         path({{13, 2}, {13, 8}, {8, 8}, {8, 2}}, Role::Outer, true),
         path({{8, 8}, {8, 2}, {13, 2}, {13, 8}}, Role::Outer, true), {1, 0, 0, 0}},
        {"loop grounded at its first point stays",
         path({{8, 8}, {8, 2}, {13, 2}, {13, 8}}, Role::Inner, true),
         path({{8, 8}, {8, 2}, {13, 2}, {13, 8}}, Role::Inner, true), {0, 0, 0, 0}},
        {"wall loop with nothing under it is printed as an overhang",
         path({{13, 2}, {18, 2}, {18, 8}, {13, 8}}, Role::Shape, true),
         path({{13, 2}, {18, 2}, {18, 8}, {13, 8}}, Role::Shape, true), {0, 0, 0, 0}},
        {"other loop with nothing under it and nothing above", path({{13, 2}, {18, 2}, {18, 8}, {13, 8}}, Role::Solid, true),
         std::nullopt, {0, 0, 1, 0}},
        {"loop grounded only along an edge: seam on a new vertex",
         with_widths(path({{5, -3}, {5, 13}, {20, 13}, {20, -3}, {5, -3}}, Role::Outer, true), {1, 3, 5, 7, 1}),
         with_widths(path({{5, 5}, {5, 13}, {20, 13}, {20, -3}, {5, -3}, {5, 5}}, Role::Outer, true),
                     {2, 3, 5, 7, 1, 2}),
         {1, 0, 0, 0}},
        {"loop of two distinct points", path({{1, 1}, {5, 1}, {1, 1}}, Role::Outer, true), std::nullopt,
         {0, 0, 1, 0}},
        {"line overhanging 3 mm and 2 mm",
         with_widths(path({{-3, 5}, {-1.5, 5}, {0.5, 5}, {5, 6}, {9.5, 5}, {11, 5}, {12, 5}}, Role::Solid, false),
                     {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7}),
         with_widths(path({{0.5, 5}, {5, 6}, {9.5, 5}}, Role::Solid, false), {0.3, 0.4, 0.5}), {0, 1, 0, 0}},
        {"line overhanging at one end",
         path({{5, 5}, {9, 5}, {12, 5}}, Role::Top, false),
         path({{5, 5}, {9, 5}}, Role::Top, false), {0, 1, 0, 0}},
        {"line grounded at both ends, over air between",
         path({{1, 1}, {30, 30}, {9, 9}}, Role::Sparse, false),
         path({{1, 1}, {30, 30}, {9, 9}}, Role::Sparse, false), {0, 0, 0, 0}},
        {"line with one grounded point", path({{5, 5}, {15, 5}, {20, 5}}, Role::Sparse, false), std::nullopt,
         {0, 0, 1, 0}},
        {"one point", path({{5, 5}}, Role::Bottom, false), std::nullopt, {0, 0, 1, 0}},
        {"no points", path({}, Role::Brim, true), std::nullopt, {0, 0, 1, 0}},
    };
    const Config cfg = make_default_config();
    const Region ground = square(0, 0, 10, 10);
    for (const Case& c : cases) {
        const Stack s = run_pair(ground, ground, {c.in}, cfg);
        EXPECT_EQ(counts(s.counters), c.want) << c.name;
        if (!c.out) {
            EXPECT_TRUE(s.layers[1].toolpaths.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(s.layers[1].toolpaths.size(), 1u) << c.name;
        const Toolpath& got = s.layers[1].toolpaths[0];
        EXPECT_EQ(got.points, c.out->points) << c.name;
        EXPECT_EQ(got.widths, c.out->widths) << c.name;
        EXPECT_EQ(got.closed, c.out->closed) << c.name;
        EXPECT_EQ(got.role, c.out->role) << c.name;
    }
}

// A cone widening upward, one layer step at a given overhang angle, walls
// planned the way the pipeline plans them. Walls past the limit or over air
// are printed as overhangs and reported from the layer's top; on the first
// layer they hang over the bed, a layer below, and are not reported.
TEST(midair, widening_cone) {
    struct Case {
        const char* name;
        double degrees;
        bool one_side;
        std::uint64_t walls;
        double max_overhang;
        bool reported;
    };
    const Case cases[] = {
        {"45 degrees", 45, false, 1, 55, false},
        {"56 degrees: outer wall on ground but past the limit", 56, false, 1, 55, true},
        {"56 degrees, steep test off", 56, false, 1, 0, false},
        {"70 degrees: outer wall in the air", 70, false, 2, 55, true},
        {"70 degrees, steep test off: still over air", 70, false, 2, 0, true},
        {"70 degrees on one side only: that side hangs", 70, true, 1, 55, true},
    };
    for (const double lift : {2.8, 0.0})
        for (const Case& c : cases) {
            Config cfg = make_default_config();
            cfg.print.walls = c.walls;
            cfg.print.max_overhang = c.max_overhang;
            const double step = 0.28 * std::tan(c.degrees * std::numbers::pi / 180);
            const Region below{{circle(720, 10, 100, 100)}};
            const Region above{{c.one_side ? circle(720, 10 + step / 2, 100 + step / 2, 100)
                                           : circle(720, 10 + step, 100, 100)}};
            std::vector<Toolpath> paths = walls_of(above, cfg);
            ASSERT_EQ(count_role(paths, Role::Inner), c.walls - 1) << c.name;
            const Stack s = run_pair_at(lift, below, above, paths, cfg, walls_of(below, cfg));
            const std::string name = std::string(c.name) + (lift > 0 ? "" : ", on the bed");
            Counts got = counts(s.counters);
            got[0] = 0;  // where the seam lands is not the point here
            EXPECT_EQ(got, (Counts{0, 0, 0, 0})) << name;
            EXPECT_EQ(count_role(s.layers[1].toolpaths, Role::Outer), 1u) << name;
            EXPECT_EQ(count_role(s.layers[1].toolpaths, Role::Inner), c.walls - 1) << name;
            EXPECT_EQ(s.counters.overhang_z.has_value(), c.reported && lift > 0) << name;
            if (s.counters.overhang_z) {
                EXPECT_DOUBLE_EQ(*s.counters.overhang_z, s.layers[1].z) << name;
            }
            EXPECT_FALSE(s.counters.air_z) << name;
        }
}

// A hole just wider than the longest bridge, as the slicer cuts it (a
// 29-gon whose corners lie 5.04 to 5.07 mm from its centre), changing its
// width by a step a layer: closing it reopens it wider on two sides, yet the
// wall loop around it is reported only where it hangs past the overhang
// limit of the layer below.
TEST(midair, loop_around_a_hole_just_wider_than_a_bridge) {
    struct Case {
        const char* name;
        double step;  // mm the hole's corners move out from its centre
        bool reported;
    };
    const Case cases[] = {
        {"widening: the loop lies on the layer below", 0.12, false},
        {"narrowing within the limit's reach", -0.15, false},
        {"narrowing past the limit", -0.6, true},
    };
    const Config cfg = make_default_config();
    ASSERT_DOUBLE_EQ(cfg.print.max_bridge, 10.0);
    Contour hole{{-1.03, -4.93}, {-1.24, -4.90}, {-2.37, -4.47}, {-3.35, -3.79}, {-4.14, -2.91}, {-4.71, -1.85}, {-4.97, -0.96}, {-5.05, 0.06}, {-4.88, 1.29}, {-4.44, 2.41}, {-3.75, 3.38}, {-2.86, 4.16}, {-1.81, 4.72}, {-0.95, 4.97}, {0.00, 5.06}, {1.24, 4.90}, {2.37, 4.47}, {3.35, 3.79}, {4.14, 2.91}, {4.71, 1.85}, {4.97, 0.96}, {5.05, 0.00}, {4.89, -1.24}, {4.46, -2.36}, {3.78, -3.34}, {2.90, -4.13}, {1.85, -4.70}, {0.95, -4.96}, {0.00, -5.05}};
    const Region below{{rect(-20, -20, 20, 20), hole}};
    for (const Case& c : cases) {
        Contour moved = hole;
        for (Point& q : moved) {
            const double f = 1 + c.step / std::hypot(q.x, q.y);
            q = {q.x * f, q.y * f};
        }
        const Region above{{rect(-20, -20, 20, 20), moved}};
        const Stack s = run_pair_at(2.8, below, above, walls_of(above, cfg), cfg, walls_of(below, cfg));
        EXPECT_EQ(s.counters.overhang_z.has_value(), c.reported) << c.name;
        EXPECT_FALSE(s.counters.air_z) << c.name;
        EXPECT_EQ(s.layers[1].toolpaths.size(), walls_of(above, cfg).size()) << c.name;
    }
}

// A wall stepping 0.6 mm out past the edge below (past the overhang limit)
// over a support line laid some layers lower, where the part below leaves
// no room higher: two layers down it hangs one layer over plastic, as the
// second layer does over the bed, and is carried; three layers down it is
// reported, as with no support at all.
TEST(midair, wall_over_support_one_layer_lower_is_carried) {
    struct Case {
        const char* name;
        std::optional<std::size_t> support_below;  // layers under the wall
        bool reported;
    };
    const Case cases[] = {
        {"no support", std::nullopt, true},
        {"support two layers down", 2, false},
        {"support three layers down", 3, true},
    };
    const Config cfg = make_default_config();
    const Region part = square(0, 0, 10, 10);
    const Region wide{{rect(0, 0, 10.6, 10)}};
    for (const Case& c : cases) {
        std::vector<Layer> layers;
        std::vector<Region> outlines;
        wall_stack(4, part, wide, cfg, layers, outlines);
        if (c.support_below) layers[3 - *c.support_below].toolpaths.push_back(line(10.4, 0.5, 10.4, 9.5, Role::Support));
        MidAirCounters counters;
        apply_mid_air_rule(layers, outlines, cfg, counters);
        EXPECT_EQ(counters.overhang_z.has_value(), c.reported) << c.name;
        if (counters.overhang_z) {
            EXPECT_DOUBLE_EQ(*counters.overhang_z, layers[3].z) << c.name;
        }
        EXPECT_EQ(count_role(layers[3].toolpaths, Role::Outer), 1u) << c.name;
    }
}

// A wall stepping 0.6 mm out past the part below, past the overhang limit,
// over support printed in the layer below: a line or a row of crosses along
// the whole edge carries it (the crosses only once their gaps are closed),
// the same along half the edge leaves more than 1 mm of it hanging. Without
// closing, a line that starts some way up the edge leaves the wall hanging
// from the line's reach (0.36 mm) down to the corner at 0.24 mm and on round
// it to the steep reach of the part below (0.2 mm): 0.8 mm for a line from
// 1.2 mm, 1.2 mm for one from 1.6 mm, where a reach only 0.2 mm too long
// would carry it. With a column of crosses far off on the same layers, which
// carries nothing here.
TEST(midair, overhang_over_support_lines_and_crosses) {
    auto crosses = [](std::vector<double> ys) {
        std::vector<Toolpath> out;
        for (double y : ys) {
            out.push_back(line(9.8, y, 11.0, y, Role::Support, 0.4));
            out.push_back(line(10.4, y - 0.6, 10.4, y + 0.6, Role::Support, 0.4));
        }
        return out;
    };
    auto from = [](double y) { return std::vector<Toolpath>{line(10.4, y, 10.4, 10.5, Role::Support, 0.4)}; };
    struct Case {
        const char* name;
        double max_bridge;
        std::vector<Toolpath> support;
        bool reported;
    };
    const Case cases[] = {
        {"no support", 10, {}, true},
        {"a line along the edge", 10, {line(10.4, -0.5, 10.4, 10.5, Role::Support, 0.4)}, false},
        {"a line along half the edge", 10, {line(10.4, -0.5, 10.4, 5, Role::Support, 0.4)}, true},
        {"crosses along the edge", 10, crosses({0, 3, 7, 10}), false},
        {"crosses along half the edge", 10, crosses({7, 10}), true},
        {"a line from 1.2 mm, nothing closed", 0, from(1.2), false},
        {"a line from 1.6 mm, nothing closed", 0, from(1.6), true},
    };
    const Region part = square(0, 0, 10, 10);
    // Bent out a little at mid-height, so that the wall has a corner there.
    const Region wide{{{{0, 0}, {10.6, 0}, {10.7, 5}, {10.6, 10}, {0, 10}}}};
    for (const Case& c : cases) {
        Config cfg = make_default_config();
        cfg.print.max_bridge = c.max_bridge;
        std::vector<Layer> layers;
        std::vector<Region> outlines;
        wall_stack(3, part, wide, cfg, layers, outlines);
        for (Layer& l : layers)
            for (double y = 0; y < 4; y += 2) {
                l.toolpaths.push_back(line(59.4, y, 60.6, y, Role::Support, 0.4));
                l.toolpaths.push_back(line(60, y - 0.6, 60, y + 0.6, Role::Support, 0.4));
            }
        for (const Toolpath& t : c.support) layers[1].toolpaths.push_back(t);
        const std::size_t paths = layers[2].toolpaths.size();
        MidAirCounters counters;
        apply_mid_air_rule(layers, outlines, cfg, counters);
        EXPECT_EQ(counters.overhang_z.has_value(), c.reported) << c.name;
        if (counters.overhang_z) {
            EXPECT_DOUBLE_EQ(*counters.overhang_z, layers[2].z) << c.name;
        }
        EXPECT_FALSE(counters.air_z) << c.name;
        EXPECT_EQ(layers[2].toolpaths.size(), paths) << c.name;
    }
}

// An island that starts in the air far from the rest of the plate: its walls
// are printed and reported as starting over air; its infill stands on the
// ground its own walls give, but with nothing under the walls it sits past
// the overhang limit, so with nothing above it, it goes. One layer over the
// bed it lands on the bed: the same paths, and nothing reported.
TEST(midair, floating_island) {
    for (const double lift : {2.8, 0.0})
        for (double max_overhang : {55.0, 0.0}) {
            Config cfg = make_default_config();
            cfg.print.max_overhang = max_overhang;
            const Region below = square(0, 0, 10, 10);
            Region above = below;
            above.push_back({rect(50, 0, 60, 10)});
            std::vector<Toolpath> paths = walls_of(above, cfg);
            ASSERT_EQ(count_role(paths, Role::Outer), 2u);
            paths.push_back(line(1, 5, 9, 5));
            paths.push_back(line(51, 5, 59, 5));
            const Stack s = run_pair_at(lift, below, above, paths, cfg);
            const std::vector<Toolpath>& kept = s.layers[1].toolpaths;
            EXPECT_EQ(count_role(kept, Role::Outer), 2u);
            EXPECT_FALSE(s.counters.overhang_z);
            if (lift > 0) {
                ASSERT_TRUE(s.counters.air_z);
                EXPECT_DOUBLE_EQ(*s.counters.air_z, s.layers[1].z);
            } else {
                EXPECT_FALSE(s.counters.air_z);
            }
            if (max_overhang > 0) {
                EXPECT_EQ(counts(s.counters), (Counts{0, 0, 0, 1}));
                EXPECT_EQ(count_role(kept, Role::Sparse), 1u);
            } else {
                EXPECT_EQ(counts(s.counters), (Counts{0, 0, 0, 0}));
                ASSERT_EQ(count_role(kept, Role::Sparse), 2u);
                EXPECT_EQ(kept.back().points, paths.back().points);
            }
        }
}

// Nothing the next layer rests on is dropped or cut: the same hanging line,
// loop and overhanging tail, with and without a layer above them.
TEST(midair, what_the_next_layer_rests_on_stays) {
    struct Case {
        const char* name;
        Toolpath in;
        std::size_t kept_points;  // with the ground's outline above; 0: dropped
        Counts want;
    };
    const Case cases[] = {
        {"line over air", path({{13, 5}, {16, 5}, {19, 5}}, Role::Sparse, false), 0, {0, 0, 1, 0}},
        {"loop over air", path({{13, 2}, {18, 2}, {18, 8}, {13, 8}}, Role::Bottom, true), 0, {0, 0, 1, 0}},
        {"tail over air", path({{5, 5}, {9, 5}, {16, 5}}, Role::Solid, false), 2, {0, 1, 0, 0}},
        // Both ends hang, but the next layer rests on its middle.
        {"line crossing the ground between two hanging ends",
         path({{-5, 5}, {15, 5}}, Role::Bottom, false), 2, {0, 0, 0, 0}},
    };
    const Config cfg = make_default_config();
    const Region ground = square(0, 0, 10, 10);
    const Region wide = square(-10, -10, 30, 30);
    for (const Case& c : cases)
        for (bool covered : {false, true}) {
            // Three layers: the ground, the path under test, then either
            // a wide layer over it or the ground's outline again.
            Stack s;
            s.outlines = {ground, wide, covered ? wide : ground};
            s.layers.push_back(layer_at(0, ground, {}));
            s.layers.push_back(layer_at(1, wide, {c.in}));
            s.layers.push_back(layer_at(2, s.outlines[2], {}));
            apply_mid_air_rule(s.layers, s.outlines, cfg, s.counters);
            const std::vector<Toolpath>& kept = s.layers[1].toolpaths;
            if (covered) {
                ASSERT_EQ(kept.size(), 1u) << c.name;
                EXPECT_EQ(kept[0].points, c.in.points) << c.name;
                EXPECT_EQ(counts(s.counters), (Counts{0, 0, 0, 0})) << c.name;
                continue;
            }
            EXPECT_EQ(counts(s.counters), c.want) << c.name;
            if (c.kept_points == 0) {
                EXPECT_TRUE(kept.empty()) << c.name;
            } else {
                ASSERT_EQ(kept.size(), 1u) << c.name;
                EXPECT_EQ(kept[0].points.size(), c.kept_points) << c.name;
            }
        }
}

TEST(midair, what_is_never_touched) {
    const Config cfg = make_default_config();
    const Region ground = square(0, 0, 10, 10);
    const std::vector<Toolpath> hanging = {line(30, 30, 40, 30), path({{30, 32}}, Role::Outer, true)};

    // One layer, or one outline for two layers: nothing is tested.
    {
        std::vector<Layer> layers{layer_at(0, ground, hanging)};
        std::vector<Region> outlines{ground};
        MidAirCounters c;
        apply_mid_air_rule(layers, outlines, cfg, c);
        EXPECT_TRUE(same_paths(layers[0].toolpaths, hanging));
        EXPECT_EQ(counts(c), (Counts{0, 0, 0, 0}));

        layers.push_back(layer_at(1, ground, hanging));
        apply_mid_air_rule(layers, outlines, cfg, c);
        EXPECT_TRUE(same_paths(layers[1].toolpaths, hanging));
        EXPECT_EQ(counts(c), (Counts{0, 0, 0, 0}));
    }
    // Layer 0 is never tested; a layer with no path ground stays as it is.
    {
        const Stack s = run_pair({}, ground, hanging, cfg, hanging);
        EXPECT_TRUE(same_paths(s.layers[0].toolpaths, hanging));
        EXPECT_TRUE(same_paths(s.layers[1].toolpaths, hanging));
        EXPECT_EQ(counts(s.counters), (Counts{0, 0, 0, 0}));
    }
    // Tilted passes, support and structing strands in the air stay, uncounted,
    // in their places.
    {
        Toolpath tilted = path({{100, 100}, {110, 100}}, Role::Sparse, false);
        tilted.z = std::vector<double>{0.5, 0.7};
        const std::vector<Toolpath> paths = {
            tilted, line(1, 1, 9, 9), line(100, 120, 110, 120, Role::Support),
            line(100, 140, 110, 140, Role::Struct), path({{100, 160}, {101, 160}, {100, 161}}, Role::Struct, true)};
        const Stack s = run_pair(ground, ground, paths, cfg);
        EXPECT_TRUE(same_paths(s.layers[1].toolpaths, paths));
        EXPECT_EQ(counts(s.counters), (Counts{0, 0, 0, 0}));
    }
}

// Counters add up over the layers of one slice.
TEST(midair, counts_every_layer) {
    const Config cfg = make_default_config();
    const Region ground = square(0, 0, 10, 10);
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    for (std::size_t i = 0; i < 4; ++i) {
        layers.push_back(layer_at(i, ground, {path({{5, 5}, {9, 5}, {12, 5}}, Role::Sparse, false), line(20, 5, 30, 5)}));
        outlines.push_back(ground);
    }
    MidAirCounters c;
    c.seams_moved = 7;
    apply_mid_air_rule(layers, outlines, cfg, c);
    EXPECT_EQ(counts(c), (Counts{7, 3, 3, 0}));
    EXPECT_EQ(layers[0].toolpaths.size(), 2u);
    for (std::size_t i = 1; i < 4; ++i) {
        ASSERT_EQ(layers[i].toolpaths.size(), 1u);
        EXPECT_EQ(layers[i].toolpaths[0].points, (std::vector<Point>{{5, 5}, {9, 5}}));
    }
}

namespace {

// A body of revolution: the profile (radius, height) turned about the z
// axis, or about the x axis (the height then runs along x), in `steps`
// pieces, wound outward when the profile runs with the body on its left.
Mesh revolve(const std::vector<std::array<double, 2>>& profile, bool closed, bool about_x = false,
             int steps = 96) {
    Mesh m;
    auto at = [&](const std::array<double, 2>& rz, int k) {
        const double a = 2 * std::numbers::pi * k / steps;
        const double u = rz[0] * std::cos(a), v = rz[0] * std::sin(a);
        return about_x ? Vec3{rz[1], u, v} : Vec3{u, v, rz[1]};
    };
    const std::size_t segs = closed ? profile.size() : profile.size() - 1;
    for (std::size_t j = 0; j < segs; ++j) {
        const auto& p = profile[j];
        const auto& q = profile[(j + 1) % profile.size()];
        for (int k = 0; k < steps; ++k) {
            const Vec3 a = at(p, k), b = at(q, k), c = at(q, k + 1), d = at(p, k + 1);
            if (p[0] > 0) m.triangles.push_back(make_triangle(a, d, c));
            if (q[0] > 0) m.triangles.push_back(make_triangle(a, c, b));
        }
    }
    return m;
}

Mesh sphere(double r) {
    std::vector<std::array<double, 2>> p;
    for (int i = 0; i <= 48; ++i) {
        const double a = std::numbers::pi * i / 48;
        p.push_back({r * std::sin(a), r - r * std::cos(a)});
    }
    return revolve(p, false);
}

Mesh flat_torus(double big, double small) {
    std::vector<std::array<double, 2>> p;
    for (int i = 0; i < 48; ++i) {
        const double a = -2 * std::numbers::pi * i / 48;
        p.push_back({big + small * std::cos(a), small + small * std::sin(a)});
    }
    return revolve(p, true);
}

// Degrees from the vertical of the cap's underside.
Mesh mushroom(double degrees) {
    const double reach = 5 + 8 * std::tan(degrees * std::numbers::pi / 180);
    return revolve({{0, 0}, {5, 0}, {5, 10}, {reach, 18}, {reach, 20}, {0, 20}}, false);
}

Mesh t_shape() {
    Mesh m = test_shapes::box(25, 0, 0, 35, 10, 20);
    test_shapes::add_box(m, 0, 0, 20, 60, 10, 25);
    return m;
}

// Outer wall extrusions per layer, each move put in the layer whose top is
// the first at or above its height (a spiralled wall climbs through its
// layer).
std::vector<std::size_t> outer_wall_moves(const std::string& gcode, const std::vector<double>& tops) {
    std::vector<std::size_t> layers(tops.size(), 0);
    bool outer = false, body = false;
    double z = 0;
    std::size_t pos = 0;
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string_view line(gcode.data() + pos, end - pos);
        pos = end + 1;
        if (line.starts_with("M991 S0 P0")) body = true;
        if (line.starts_with("; FEATURE: ")) outer = line.substr(11) == "Outer wall";
        if (!body || !(line.starts_with("G1 ") || line.starts_with("G2 ") || line.starts_with("G3 "))) continue;
        const std::size_t at = line.find(" Z");
        if (at != std::string_view::npos) std::from_chars(line.data() + at + 2, line.data() + line.size(), z);
        const std::size_t e = line.find(" E");
        if (!outer || e == std::string_view::npos || line[e + 2] == '-') continue;
        const auto it = std::lower_bound(tops.begin(), tops.end(), z - 1e-3);
        if (it != tops.end()) ++layers[static_cast<std::size_t>(it - tops.begin())];
    }
    return layers;
}

// Extruding moves of a written G-code, in file order, from the first layer
// marker on: relative extrusion, absolute X/Y/Z, widths from the width
// comments.
struct Laid {
    Point a, b;
    double z = 0, width = 0;
    bool outer = false, support = false, bottom = false;
};

std::vector<Laid> laid_moves(const std::string& gcode) {
    std::vector<Laid> out;
    bool body = false, outer = false, support = false, bottom = false;
    double x = 0, y = 0, z = 0, width = 0.4;
    std::size_t pos = 0;
    const auto word = [](std::string_view line, char key, double& v) {
        for (std::size_t at = line.find(' '); at != std::string_view::npos; at = line.find(' ', at + 1))
            if (at + 1 < line.size() && line[at + 1] == key) {
                std::from_chars(line.data() + at + 2, line.data() + line.size(), v);
                return true;
            }
        return false;
    };
    while (pos < gcode.size()) {
        std::size_t end = gcode.find('\n', pos);
        if (end == std::string::npos) end = gcode.size();
        const std::string_view line(gcode.data() + pos, end - pos);
        pos = end + 1;
        if (line.starts_with(";LAYER:")) body = true;
        if (line.starts_with("; FEATURE: ")) {
            outer = line.substr(11) == "Outer wall";
            support = line.substr(11) == "Support";
            bottom = line.substr(11) == "Bottom surface";
        }
        if (line.starts_with("; LINE_WIDTH: ")) std::from_chars(line.data() + 14, line.data() + line.size(), width);
        const bool arc = line.starts_with("G2 ") || line.starts_with("G3 ");
        if (!arc && !line.starts_with("G1 ") && !line.starts_with("G0 ")) continue;
        double nx = x, ny = y, e = 0, i = 0, j = 0;
        word(line, 'X', nx);
        word(line, 'Y', ny);
        word(line, 'Z', z);
        const bool lays = body && word(line, 'E', e) && e > 0;
        if (arc && lays && word(line, 'I', i) && word(line, 'J', j)) {
            // Cut into chords of at most 0.3 mm, clockwise for G2.
            const Point c{x + i, y + j};
            const double r = std::hypot(i, j), a0 = std::atan2(y - c.y, x - c.x);
            double sweep = std::atan2(ny - c.y, nx - c.x) - a0;
            if (line[1] == '2') {
                while (sweep >= 0) sweep -= 2 * std::numbers::pi;
            } else {
                while (sweep <= 0) sweep += 2 * std::numbers::pi;
            }
            const int pieces = std::max(1, static_cast<int>(std::ceil(std::abs(sweep) * r / 0.3)));
            Point from{x, y};
            for (int k = 1; k <= pieces; ++k) {
                const double a = a0 + sweep * k / pieces;
                const Point to = k == pieces ? Point{nx, ny} : Point{c.x + r * std::cos(a), c.y + r * std::sin(a)};
                out.push_back({from, to, z, width, outer, support, bottom});
                from = to;
            }
        } else if (lays && (nx != x || ny != y)) {
            out.push_back({{x, y}, {nx, ny}, z, width, outer, support, bottom});
        }
        x = nx;
        y = ny;
    }
    return out;
}

// An independent judge of the file, in the manner of a height-map replay:
// the length of each kind of bead (outer wall, support) with more than 1 mm
// of air between its underside and anything laid before it under its width
// (the bed counts). Samples every 0.2 mm; plastic laid earlier in the file
// at the same height is the bead's neighbour, not its ground.
struct OverAir {
    double outer = 0, outer_total = 0;
    std::size_t support_paths = 0, support_paths_on_air = 0;
    double support_bridge = 0;  // longest stretch of one support path over air
};

OverAir judge_over_air(const std::string& gcode, double layer_height) {
    const std::vector<Laid> moves = laid_moves(gcode);
    constexpr double kCell = 1.0;
    // Beads by the cells their boxes cover, for the lookup of what lies under a sample.
    std::unordered_map<std::int64_t, std::vector<std::size_t>> cells;
    const auto key = [](std::int64_t ix, std::int64_t iy) { return ix * 100003 + iy; };
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const Laid& m = moves[k];
        const double r = m.width;
        for (auto ix = static_cast<std::int64_t>(std::floor((std::min(m.a.x, m.b.x) - r) / kCell));
             ix <= static_cast<std::int64_t>(std::floor((std::max(m.a.x, m.b.x) + r) / kCell)); ++ix)
            for (auto iy = static_cast<std::int64_t>(std::floor((std::min(m.a.y, m.b.y) - r) / kCell));
                 iy <= static_cast<std::int64_t>(std::floor((std::max(m.a.y, m.b.y) + r) / kCell)); ++iy)
                cells[key(ix, iy)].push_back(k);
    }
    // Whether plastic laid before move k, below its layer, lies within a
    // bead width of p with less than 1 mm of air to the bead's underside.
    const auto grounded = [&](std::size_t k, const Point& p) {
        const Laid& m = moves[k];
        const double bottom = m.z - layer_height;
        if (bottom <= 1.0 + 1e-6) return true;
        const auto it = cells.find(key(static_cast<std::int64_t>(std::floor(p.x / kCell)),
                                       static_cast<std::int64_t>(std::floor(p.y / kCell))));
        if (it == cells.end()) return false;
        for (std::size_t j : it->second) {
            if (j >= k) break;
            const Laid& o = moves[j];
            if (o.z > m.z - 0.5 * layer_height || o.z < bottom - 1.0) continue;
            if (measure_segment_distance(p.x, p.y, o.a, o.b) <= 0.5 * (m.width + o.width)) return true;
        }
        return false;
    };
    OverAir r;
    bool was_support = false;
    bool path_on_air = true;
    double bridge = 0;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const Laid& m = moves[k];
        const double len = std::hypot(m.b.x - m.a.x, m.b.y - m.a.y);
        const auto n = static_cast<int>(std::max(1.0, std::ceil(len / 0.2)));
        // A support path is the run of support moves joined end to start.
        const bool joined = k > 0 && was_support && m.support && moves[k - 1].b.x == m.a.x &&
                            moves[k - 1].b.y == m.a.y && moves[k - 1].z == m.z;
        if (m.support && !joined) {
            if (was_support && path_on_air) ++r.support_paths_on_air;
            ++r.support_paths;
            path_on_air = true;
            bridge = 0;
        } else if (!m.support && was_support && path_on_air) {
            ++r.support_paths_on_air;
        }
        was_support = m.support;
        for (int s = 0; s < n && (m.outer || m.support); ++s) {
            const double f = (s + 0.5) / n;
            const Point p{m.a.x + f * (m.b.x - m.a.x), m.a.y + f * (m.b.y - m.a.y)};
            const bool ground = grounded(k, p);
            if (m.outer) {
                r.outer_total += len / n;
                if (!ground) r.outer += len / n;
            }
            if (m.support) {
                if (ground) path_on_air = false;
                bridge = ground ? 0 : bridge + len / n;
                r.support_bridge = std::max(r.support_bridge, bridge);
            }
        }
    }
    if (was_support && path_on_air) ++r.support_paths_on_air;
    return r;
}

// The length of part beads (any bead but support) laid over a support bead
// of an earlier, lower layer with less than `gap` mm between the support's
// top and the bead's underside; the longest run of one outer wall move
// after another over more than 1 mm of air (by judge_over_air's rule); and
// the longest stretch of one bottom surface line over such air.
struct PartOnSupport {
    double touching = 0;
    std::string first_touch;  // x, y, z of the first such bead
    double longest_outer_over_air = 0;
    double longest_bottom_over_air = 0;
};

PartOnSupport judge_part_on_support(const std::string& gcode, double layer_height, double gap) {
    const std::vector<Laid> moves = laid_moves(gcode);
    constexpr double kCell = 1.0;
    std::unordered_map<std::int64_t, std::vector<std::size_t>> cells;
    const auto key = [](std::int64_t ix, std::int64_t iy) { return ix * 100003 + iy; };
    const auto cell = [&](double v) { return static_cast<std::int64_t>(std::floor(v / kCell)); };
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const Laid& m = moves[k];
        for (auto ix = cell(std::min(m.a.x, m.b.x) - m.width); ix <= cell(std::max(m.a.x, m.b.x) + m.width); ++ix)
            for (auto iy = cell(std::min(m.a.y, m.b.y) - m.width); iy <= cell(std::max(m.a.y, m.b.y) + m.width); ++iy)
                cells[key(ix, iy)].push_back(k);
    }
    PartOnSupport r;
    double run = 0;
    for (std::size_t k = 0; k < moves.size(); ++k) {
        const Laid& m = moves[k];
        double bottom_run = 0;
        const double len = std::hypot(m.b.x - m.a.x, m.b.y - m.a.y);
        const auto n = static_cast<int>(std::max(1.0, std::ceil(len / 0.2)));
        const double bottom = m.z - layer_height;
        for (int s = 0; s < n && !m.support; ++s) {
            const double f = (s + 0.5) / n;
            const Point p{m.a.x + f * (m.b.x - m.a.x), m.a.y + f * (m.b.y - m.a.y)};
            // What lies highest under the bead's centre line, as a height
            // map of the plastic would hold it.
            bool grounded = bottom <= 1.0 + 1e-6, top_support = false;
            double top = -1;
            const auto it = cells.find(key(cell(p.x), cell(p.y)));
            if (it != cells.end())
                for (std::size_t j : it->second) {
                    if (j >= k) break;
                    const Laid& o = moves[j];
                    if (o.z > m.z - 0.5 * layer_height || o.z < bottom - 1.0) continue;
                    if (measure_segment_distance(p.x, p.y, o.a, o.b) > 0.5 * (m.width + o.width)) continue;
                    grounded = true;
                    if (measure_segment_distance(p.x, p.y, o.a, o.b) > 0.5 * o.width || o.z < top) continue;
                    top_support = o.z > top ? o.support : top_support && o.support;
                    top = o.z;
                }
            const bool touching = top_support && bottom - top < gap;
            if (touching && r.first_touch.empty())
                r.first_touch = std::to_string(p.x) + ", " + std::to_string(p.y) + ", " + std::to_string(m.z);
            if (touching) r.touching += len / n;
            if (m.outer) {
                run = grounded ? 0 : run + len / n;
                r.longest_outer_over_air = std::max(r.longest_outer_over_air, run);
            }
            if (m.bottom) {
                bottom_run = grounded ? 0 : bottom_run + len / n;
                r.longest_bottom_over_air = std::max(r.longest_bottom_over_air, bottom_run);
            }
        }
        if (!m.outer) run = 0;
    }
    return r;
}

// A 40 mm cube with a 24 mm bore along x through its centre.
Mesh bored_block() {
    constexpr int kSteps = 64;
    constexpr double kR = 12, kC = 20, kL = 40;
    Mesh m;
    const auto ring = [&](int k) {
        const double a = 2 * std::numbers::pi * k / kSteps;
        return std::array<double, 2>{kC + kR * std::cos(a), kC + kR * std::sin(a)};
    };
    const std::array<double, 2> corners[4] = {{40, 40}, {0, 40}, {0, 0}, {40, 0}};
    for (const double x : {0.0, kL}) {
        // The end faces, square less the circle: each piece of the circle
        // fanned to the corner of its quarter, and the quarters joined.
        const auto add = [&](std::array<double, 2> a, std::array<double, 2> b, std::array<double, 2> c) {
            const Vec3 va{x, a[0], a[1]}, vb{x, b[0], b[1]}, vc{x, c[0], c[1]};
            m.triangles.push_back(x == 0 ? make_triangle(va, vb, vc) : make_triangle(va, vc, vb));
        };
        for (int k = 0; k < kSteps; ++k) add(ring(k), ring(k + 1), corners[k * 4 / kSteps]);
        for (int q = 0; q < 4; ++q) add(corners[(q + 3) % 4], ring(q * kSteps / 4), corners[q]);
    }
    test_shapes::add_quad(m, {0, 0, 0}, {kL, 0, 0}, {kL, 0, 40}, {0, 0, 40});
    test_shapes::add_quad(m, {0, 40, 0}, {0, 40, 40}, {kL, 40, 40}, {kL, 40, 0});
    test_shapes::add_quad(m, {0, 0, 0}, {0, 40, 0}, {kL, 40, 0}, {kL, 0, 0});
    test_shapes::add_quad(m, {0, 0, 40}, {kL, 0, 40}, {kL, 40, 40}, {0, 40, 40});
    for (int k = 0; k < kSteps; ++k) {
        const auto a = ring(k), b = ring(k + 1);
        test_shapes::add_quad(m, {0, a[0], a[1]}, {kL, a[0], a[1]}, {kL, b[0], b[1]}, {0, b[0], b[1]});
    }
    return m;
}

// The default layer height, which the supported slices below keep.
const double kLayer = make_default_config().print.layer_height;

// The mesh sliced with the defaults and support on, in `pattern`.
Result<SliceOutput> slice_supported(const Mesh& mesh, const char* pattern, const char* name) {
    Config cfg = make_default_config();
    cfg.print.support = true;
    cfg.print.support_pattern = pattern;
    return slice_object(cfg, clone_mesh(mesh), name);
}

}  // namespace

// The shapes that hang: with the defaults and with support on, every layer
// that has an outline prints its outer wall (walls that hang are printed as
// overhangs), nothing a later layer rests on is dropped, and the report
// names where the print needs support.
TEST(midair, shapes_that_hang_print_every_wall) {
    struct Case {
        const char* name;
        Mesh mesh;
        bool hangs;  // a stretch of some path hangs past the overhang limit
    };
    const Case cases[] = {
        {"31 mm sphere", sphere(15.5), true},
        {"flat torus", flat_torus(20, 5), true},
        {"cylinder lying on its side with a hole",
         revolve({{6, 0}, {15, 0}, {15, 75}, {6, 75}}, true, true), true},
        {"60 degree cone on its tip",
         revolve({{0, 0}, {10 * std::tan(std::numbers::pi / 3), 10}, {0, 10}}, false), true},
        {"T shape", t_shape(), true},
        {"mushroom, 60 degree cap", mushroom(60), true},
        {"mushroom, 70 degree cap", mushroom(70), true},
        {"45 degree cone on its tip", revolve({{0, 0}, {10, 10}, {0, 10}}, false), false},
    };
    for (bool support : {false, true})
        for (const Case& c : cases) {
            const std::string name = std::string(c.name) + (support ? ", support on" : "");
            Config cfg = make_default_config();
            cfg.print.support = support;
            Result<SliceOutput> r = slice_object(cfg, clone_mesh(c.mesh), c.name);
            ASSERT_TRUE(r.ok()) << name << ": " << r.error();
            const std::vector<std::size_t> walls = outer_wall_moves(r->gcode, r->layer_tops);
            // A tip too small for a bead has no wall to print.
            for (std::size_t i = 0; i < r->outlines.size(); ++i)
                if (region_area(r->outlines[i]) > 0.5) {
                    EXPECT_GT(walls[i], 0u) << name << " layer " << i;
                }
            std::string midair, hanging;
            for (const std::string& n : r->stats.notes) {
                if (n.starts_with("mid-air rule: ")) midair = n;
                if (n.starts_with("unsupported overhang from z=")) hanging = n;
            }
            // Whatever the rule dropped, nothing of the next layer lay on it:
            // the paths that go are the ends of the top layers, if any.
            EXPECT_EQ(midair.find(" 0 mid-air path(s) banned") != std::string::npos || midair.empty(), true)
                << name << ": " << midair;
            // Support reaches every overhang the report would name.
            EXPECT_EQ(!hanging.empty(), c.hangs && !support) << name << ": " << hanging;
            if (!hanging.empty()) {
                EXPECT_NE(hanging.find(support ? "the support does not reach it"
                                               : "switch support on with --set print.support=true"),
                          std::string::npos)
                    << name;
            }
        }
}

// A slab whose underside lies just above the first layer's top, between two
// feet that stand on the bed: the second layer prints it one layer over the
// bed, where no support fits and none is needed. Nothing is reported, with
// support on or off, and its outer wall prints on that layer.
TEST(midair, body_one_layer_over_the_bed_is_not_reported) {
    Mesh slab = test_shapes::box(0, 0, 0, 10, 30, 8);
    test_shapes::add_box(slab, 10, 0, 0.3, 50, 30, 8);
    test_shapes::add_box(slab, 50, 0, 0, 60, 30, 8);
    for (bool support : {false, true}) {
        Config cfg = make_default_config();
        cfg.print.support = support;
        Result<SliceOutput> r = slice_object(cfg, clone_mesh(slab), "slab");
        ASSERT_TRUE(r.ok()) << r.error();
        ASSERT_GE(r->outlines.size(), 2u);
        EXPECT_LT(region_area(r->outlines[0]), 0.5 * region_area(r->outlines[1])) << support;
        for (const std::string& n : r->stats.notes) {
            EXPECT_FALSE(n.starts_with("unsupported overhang")) << support << ": " << n;
            EXPECT_FALSE(n.starts_with("a body starts over air")) << support << ": " << n;
        }
        const std::vector<std::size_t> walls = outer_wall_moves(r->gcode, r->layer_tops);
        EXPECT_GT(walls[1], 0u) << support;
        EXPECT_EQ(judge_over_air(r->gcode, cfg.print.layer_height).outer, 0.0) << support;
    }
}

// With support on, in both patterns, the outer walls the rule would report
// rest on support: an independent judge of the file finds at most 15 % of the
// outer wall it finds over air without support, the report names nothing, the
// layer markers stay within 10 % of the unsupported slice's, and every
// support path has plastic or the bed under some of it and bridges under 4 mm.
TEST(midair, support_carries_the_walls_that_hang) {
    struct Case {
        const char* name;
        Mesh mesh;
    };
    const Case cases[] = {
        {"31 mm sphere", sphere(15.5)},
        {"flat torus", flat_torus(20, 12)},
        {"cylinder lying on its side", revolve({{0, 0}, {10, 0}, {10, 40}, {0, 40}}, false, true)},
        {"mushroom, 60 degree cap", mushroom(60)},
        {"mushroom, 70 degree cap", mushroom(70)},
    };
    const auto markers = [](const std::string& g) {
        std::size_t n = 0;
        for (std::size_t at = g.find(";LAYER:"); at != std::string::npos; at = g.find(";LAYER:", at + 1)) ++n;
        return n;
    };
    for (const Case& c : cases) {
        Config off = make_default_config();
        Result<SliceOutput> bare = slice_object(off, clone_mesh(c.mesh), c.name);
        ASSERT_TRUE(bare.ok()) << c.name;
        const OverAir without = judge_over_air(bare->gcode, off.print.layer_height);
        EXPECT_GT(without.outer, 1.0) << c.name;  // the shape does hang
        for (const char* pattern : {"tree", "normal"}) {
            const std::string name = std::string(c.name) + ", " + pattern;
            Result<SliceOutput> r = slice_supported(c.mesh, pattern, c.name);
            ASSERT_TRUE(r.ok()) << name;
            const OverAir with = judge_over_air(r->gcode, kLayer);
            EXPECT_LE(with.outer, 0.15 * without.outer) << name << ": " << with.outer << " of " << without.outer;
            for (const std::string& n : r->stats.notes) EXPECT_EQ(n.find("does not reach"), std::string::npos) << name << ": " << n;
            const double m0 = static_cast<double>(markers(bare->gcode)), m1 = static_cast<double>(markers(r->gcode));
            EXPECT_LE(std::abs(m1 - m0), 0.1 * m0) << name << ": " << m1 << " against " << m0;
            EXPECT_GT(with.support_paths, 0u) << name;
            EXPECT_EQ(with.support_paths_on_air, 0u) << name << " of " << with.support_paths;
            // Support bridges no further than a grid diagonal of sparse
            // support lines (3.6 mm with the defaults).
            EXPECT_LT(with.support_bridge, 4.0) << name << ": " << with.support_bridge;
        }
    }
}

// Support parts from the part: one empty layer between the support's top
// and what it carries; and it reaches the crown of a bore, whose walls run
// along a strip the bridge closing fills: no outer wall runs 5 mm over air,
// nor a line of the surface that closes the bore (it may run along the
// strip; the bar's bottom bridges between columns), and a note that support
// does not reach a place says why.
TEST(midair, support_parts_from_the_part_and_reaches_bore_crowns) {
    Mesh tee = test_shapes::box(21, 11, 0, 29, 19, 30);
    test_shapes::add_box(tee, 0, 0, 30, 50, 30, 34);
    struct Case {
        const char* name;
        Mesh mesh;
        bool bore;
    } cases[] = {{"8 mm stem under a 50 x 30 mm bar", std::move(tee), false}, {"block with a bore", bored_block(), true}};
    for (const Case& c : cases)
        for (const char* pattern : {"tree", "normal"}) {
            const std::string name = std::string(c.name) + ", " + pattern;
            Result<SliceOutput> r = slice_supported(c.mesh, pattern, c.name);
            ASSERT_TRUE(r.ok()) << name;
            const PartOnSupport judged = judge_part_on_support(r->gcode, kLayer, 0.1);
            EXPECT_EQ(judged.touching, 0.0) << name << " at " << judged.first_touch;
            EXPECT_LT(judged.longest_outer_over_air, 5.0) << name;
            if (c.bore) {
                EXPECT_LT(judged.longest_bottom_over_air, 5.0) << name;
            }
            for (const std::string& n : r->stats.notes) {
                if (n.find("does not reach it") != std::string::npos) {
                    EXPECT_NE(n.find("does not reach it: "), std::string::npos) << name << ": " << n;
                }
            }
        }
}

TEST(midair, support_carries_on_the_layers_beside_it) {
    // Six layers on the same 10 mm square, each with a wall loop on it, and
    // support grids (strokes 2 mm apart) beside it on layers 0, 2 and 4. A
    // line over a grid stands on it when the grid is in the layer below or in
    // its own layer, and stays when the next layer's grid rests on it; a grid
    // two layers down carries nothing. Layer 4 holds only its loop and grid.
    const Config cfg = make_default_config();
    const Region ground = square(0, 0, 10, 10);
    auto grid = [](double x0) {
        std::vector<Toolpath> out;
        for (double y = 1; y < 10; y += 2) out.push_back(line(x0, y, x0 + 10, y, Role::Support, 0.4));
        return out;
    };
    struct Row {
        std::size_t layer;
        Toolpath p;
        bool kept;
    };
    const Row rows[] = {
        {1, line(31, 5, 39, 5), true},    // grid below
        {1, line(31, 20, 39, 20), false}, // beside the grid below, over air
        {2, line(31, 5, 39, 5), false},   // the grid is two layers down
        {2, line(61, 5, 69, 5), true},    // grid in its own layer
        {3, line(61, 5, 69, 5), true},    // grid below
        {3, line(81, 5, 89, 5), true},    // over air, but the grid above rests on it
        {3, line(81, 20, 89, 20), false}, // over air, nothing above
        {5, line(81, 5, 89, 5), true},    // grid below
    };
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    for (std::size_t i = 0; i < 6; ++i) {
        std::vector<Toolpath> paths = {path({{1, 1}, {9, 1}, {9, 9}, {1, 9}}, Role::Outer, true)};
        for (const Row& r : rows)
            if (r.layer == i) paths.push_back(r.p);
        const double x0 = i == 0 ? 30 : i == 2 ? 60 : i == 4 ? 80 : -1;
        if (x0 > 0)
            for (Toolpath& s : grid(x0)) paths.push_back(std::move(s));
        layers.push_back(layer_at(i, ground, std::move(paths)));
        outlines.push_back(ground);
    }
    MidAirCounters c;
    apply_mid_air_rule(layers, outlines, cfg, c);
    for (const Row& r : rows) {
        bool found = false;
        for (const Toolpath& p : layers[r.layer].toolpaths)
            found = found || (p.role == r.p.role && p.points == r.p.points);
        EXPECT_EQ(found, r.kept) << "layer " << r.layer << " y " << r.p.points[0].y << " x " << r.p.points[0].x;
    }
    for (std::size_t i = 0; i < 6; ++i) {
        // The wall loops and the grids are untouched.
        ASSERT_FALSE(layers[i].toolpaths.empty());
        EXPECT_EQ(layers[i].toolpaths[0].points, (std::vector<Point>{{1, 1}, {9, 1}, {9, 9}, {1, 9}})) << i;
        EXPECT_EQ(count_role(layers[i].toolpaths, Role::Support), i % 2 == 0 ? 5u : 0u) << i;
    }
    EXPECT_EQ(counts(c), (Counts{0, 0, 3, 0}));
}

namespace {

// Short probe lines from (x, y) to (x + dx, y + dy) on a grid of `step`
// from (x0, y0) up to x1, y1.
struct ProbeGrid {
    double x0, x1, y0, y1, step, dx, dy;
};

// A probe with an end within this of the reference ground's edge is not
// judged: the reference strokes round ends in other pieces than the rule,
// and the closing's mitres can move that edge by up to a tenth of a mm.
constexpr double kUnjudged = 0.15;  // mm

bool clear_of_edge(const Region& ground, const Toolpath& p) {
    for (const Point& q : p.points)
        if (!(measure_contour_distance(q.x, q.y, ground) > kUnjudged)) return false;
    return true;
}

// Each judged probe is kept exactly when `on` says the ground keeps it; the
// rule bans the others and at most the unjudged ones besides.
template <class On>
void expect_kept_as_on_ground(const Region& ground, On&& on, const std::vector<Toolpath>& probes,
                              const std::vector<Toolpath>& out, std::uint64_t banned, const std::string& label) {
    std::uint64_t want_banned = 0, unjudged = 0;
    for (const Toolpath& p : probes) {
        if (!clear_of_edge(ground, p)) {
            ++unjudged;
            continue;
        }
        const bool kept = std::any_of(out.begin(), out.end(), [&](const Toolpath& q) { return q.points == p.points; });
        EXPECT_EQ(kept, on(p)) << label << ": " << p.points[0].x << " " << p.points[0].y;
        want_banned += !on(p);
    }
    EXPECT_LT(unjudged, probes.size() / 20) << label;
    EXPECT_GE(banned, want_banned) << label;
    EXPECT_LE(banned, want_banned + unjudged) << label;
}

// Adds the probes to both lists; how many of them `on` says the ground keeps.
template <class On>
std::size_t add_probes(const ProbeGrid& g, On&& on, std::vector<Toolpath>& probes, std::vector<Toolpath>& paths) {
    std::size_t kept = 0;
    for (double x = g.x0; x < g.x1; x += g.step)
        for (double y = g.y0; y < g.y1; y += g.step) {
            probes.push_back(line(x, y, x + g.dx, y + g.dy));
            kept += on(probes.back());
            paths.push_back(probes.back());
        }
    return kept;
}

}  // namespace

TEST(midair, a_web_of_strands_is_closed_as_one_ground) {
    // Strands hang from the outline below across a void: straight ones 6 mm
    // apart, one across them and one bent. With its strands the layer's
    // ground is the outline and the strokes united and closed by half the
    // longest bridge, then grown by the reach, as for any carriers; a short
    // line over the void stays exactly where both its ends lie on it. In the
    // other webs a strand starts on a corner of the outline below, runs over
    // one in its middle, or along a side over both of its corners.
    Config cfg = make_default_config();
    cfg.print.max_overhang = 0;  // the ground test alone
    const Region below = square(0, 0, 40, 20);
    const std::vector<std::pair<Point, Point>> webs = {
        {{39, 2}, {64, 20}}, {{40, 0}, {64, 20}}, {{30, -5}, {64, 12}}, {{40, -3}, {40, 23}}};
    for (const auto& [from, to] : webs) {
        std::vector<Toolpath> strands;
        for (double y : {1.0, 7.0, 13.0, 19.0}) strands.push_back(line(38, y, 64, y, Role::Struct, 0.4));
        strands.push_back(line(from.x, from.y, to.x, to.y, Role::Struct, 0.4));
        strands.push_back(path({{50, -3}, {57, 3}, {64, -3}}, Role::Struct, false, 0.4));
        const Region ground = unite_path_strokes({}, below, strands, 0.2, 5).first;
        auto on = [&](const Toolpath& p) {
            return is_point_in_region(ground, p.points[0].x, p.points[0].y) &&
                   is_point_in_region(ground, p.points[1].x, p.points[1].y);
        };

        std::vector<Toolpath> paths = strands, probes;
        const std::size_t want_kept = add_probes({36.37, 72, -6.41, 27, 0.9, 0.3, 0.1}, on, probes, paths);
        ASSERT_GT(want_kept, 100u);
        ASSERT_LT(want_kept, probes.size() - 100);
        Stack s = run_pair(below, square(0, -8, 75, 28), paths, cfg);
        const std::vector<Toolpath>& out = s.layers[1].toolpaths;
        EXPECT_EQ(count_role(out, Role::Struct), strands.size());
        expect_kept_as_on_ground(ground, on, probes, out, s.counters.midair_banned, std::to_string(from.x));
    }
}

TEST(midair, strands_after_the_other_paths_give_the_same_ground) {
    // The ground a layer's paths are judged on holds all of its strands,
    // wherever they stand in the layer's list of paths: here after a wall
    // that reaches out over the void and the lines under test.
    Config cfg = make_default_config();
    cfg.print.max_overhang = 0;  // the ground test alone
    const Region below = square(0, 0, 40, 20);
    std::vector<Toolpath> strands;
    for (double y : {1.0, 7.0, 13.0, 19.0}) strands.push_back(line(38, y, 64, y, Role::Struct, 0.4));
    std::vector<Toolpath> others{path({{56, 21}, {70, 21}, {70, 26}, {56, 26}}, Role::Inner, true)};
    for (double x = 36.37; x < 72; x += 0.9)
        for (double y = -6.41; y < 27; y += 0.9) others.push_back(line(x, y, x + 0.3, y + 0.1));
    std::vector<Toolpath> first = strands, last = others;
    first.insert(first.end(), others.begin(), others.end());
    last.insert(last.end(), strands.begin(), strands.end());
    Stack a = run_pair(below, square(0, -8, 75, 28), first, cfg);
    Stack b = run_pair(below, square(0, -8, 75, 28), last, cfg);
    auto kept = [](const Stack& s) {
        std::vector<std::vector<Point>> out;
        for (const Toolpath& p : s.layers[1].toolpaths)
            if (p.role != Role::Struct) out.push_back(p.points);
        std::sort(out.begin(), out.end(), [](const auto& x, const auto& y) {
            return std::tie(x[0].x, x[0].y) < std::tie(y[0].x, y[0].y);
        });
        return out;
    };
    EXPECT_EQ(kept(a), kept(b));
    EXPECT_EQ(a.counters.midair_banned, b.counters.midair_banned);
}

TEST(midair, strands_near_a_sharp_corner_are_closed_as_one_ground) {
    // The outline below ends in a spike turning by 2.95 rad, whose growth is
    // cut short: strands behind it, passing beyond its tip, across it and
    // under it, a web over a void narrower than the closing (every strand's
    // growth within the outline's), and strands along the outline just
    // outside it (their growth reaching past the outline's). As for any web,
    // a short line
    // stays exactly where both its ends lie on the outline and the strands
    // united, closed by half the longest bridge and grown by the reach.
    Config cfg = make_default_config();
    cfg.print.max_overhang = 0;  // the ground test alone
    const Region spike{Polygon{Contour{{0, 0}, {30, 0}, {50, 6}, {30, 4}, {0, 20}}}};
    const Region slot{Polygon{square(0, 0, 40, 20)[0][0], Contour{{8, 8}, {8, 12}, {32, 12}, {32, 8}}}};
    const Region block = square(0, 0, 40, 20);
    struct Web {
        const Region* below;
        std::vector<std::pair<Point, Point>> strands;
    };
    const std::vector<Web> webs = {
        {&spike, {{{40, 4}, {40, -10}}, {{36, 3}, {36, -9}}, {{20, 10}, {44, 16}}}},
        {&spike, {{{45, 4.5}, {60, 12}}, {{40, 4}, {40, -10}}, {{20, 10}, {44, 16}}}},
        {&spike, {{{48, 5.5}, {58, -5}}, {{49, 5}, {62, 5}}, {{36, 3}, {36, -9}}}},
        {&spike, {{{52, 10}, {52, 0}}, {{36, 3}, {36, -9}}}},
        {&slot, {{{10, 7}, {10, 13}}, {{20, 7}, {20, 13}}, {{7, 10}, {33, 10}}, {{30, 7}, {12, 13}}}},
        {&block, {{{5, -1}, {35, -1}}, {{20, 10}, {20, -3}}, {{10, 21}, {30, 20.5}}}},
        {&block, {{{5, -0.25}, {35, -0.25}}, {{20, 10}, {20, -3}}}},
    };
    for (const Web& web : webs) {
        std::vector<Toolpath> strands;
        for (const auto& [from, to] : web.strands) strands.push_back(line(from.x, from.y, to.x, to.y, Role::Struct, 0.4));
        const Region ground = unite_path_strokes({}, *web.below, strands, 0.2, 5).first;
        auto on = [&](const Toolpath& p) {
            return is_point_in_region(ground, p.points[0].x, p.points[0].y) &&
                   is_point_in_region(ground, p.points[1].x, p.points[1].y);
        };
        std::vector<Toolpath> paths = strands, probes;
        const std::size_t want_kept = add_probes({-6.37, 66, -14.41, 26, 0.7, 0.2, 0.07}, on, probes, paths);
        ASSERT_GT(want_kept, 100u);
        ASSERT_LT(want_kept, probes.size() - 100);
        Stack s = run_pair(*web.below, square(-8, -18, 75, 30), paths, cfg);
        const std::vector<Toolpath>& out = s.layers[1].toolpaths;
        EXPECT_EQ(count_role(out, Role::Struct), strands.size());
        for (const Toolpath& p : probes) {
            const bool kept =
                std::any_of(out.begin(), out.end(), [&](const Toolpath& q) { return q.points == p.points; });
            EXPECT_EQ(kept, on(p)) << web.strands[0].first.x << ": " << p.points[0].x << " " << p.points[0].y;
        }
    }
}

TEST(midair, carriers_keep_their_places_among_the_kept_paths) {
    // Strands and support are left where they stand while the other paths
    // are judged, and go back in the same order around the paths kept.
    Config cfg = make_default_config();
    const Region below = square(0, 0, 40, 20);
    std::vector<Toolpath> paths{line(45, 5, 60, 5, Role::Struct, 0.4),        line(60, 30, 61, 30),
                                line(5, 5, 10, 5),                            line(38, 10, 64, 10, Role::Support, 0.4),
                                line(70, 40, 71, 40),                         line(70, 41, 71, 41),
                                line(38, 15, 64, 15, Role::Struct, 0.4),      line(12, 5, 18, 5),
                                line(38, 18, 64, 18, Role::Struct, 0.4)};
    Stack s = run_pair(below, square(0, 0, 75, 45), paths, cfg);
    std::vector<Toolpath> want{paths[0], paths[2], paths[3], paths[6], paths[7], paths[8]};
    const std::vector<Toolpath>& out = s.layers[1].toolpaths;
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ(out[k].points, want[k].points) << k;
        EXPECT_EQ(out[k].role, want[k].role) << k;
    }
    EXPECT_EQ(s.counters.midair_banned, 3u);
}

TEST(midair, strands_below_give_the_same_ground_after_paths_before_them_are_dropped) {
    // The strands of layer 1 are grown once, for its own ground and again
    // for layer 2's; a line before them that layer 1 drops must not shift
    // which growth stands for which strand.
    Config cfg = make_default_config();
    cfg.print.max_overhang = 0;  // the ground test alone
    const Region below = square(0, 0, 40, 20);
    const Region wide = square(0, -8, 75, 28);
    std::vector<Toolpath> strands;
    for (double y : {1.0, 7.0, 13.0, 19.0}) strands.push_back(line(38, y, 64 - y, y, Role::Struct, 0.4));
    std::vector<Toolpath> probes;
    for (double x = 36.37; x < 72; x += 0.9)
        for (double y = -6.41; y < 27; y += 0.9) probes.push_back(line(x, y, x + 0.3, y + 0.1));
    auto run = [&](bool doomed) {
        std::vector<Toolpath> first;
        if (doomed) first.push_back(line(200, 200, 201, 200));
        first.insert(first.end(), strands.begin(), strands.end());
        Stack s;
        s.outlines = {below, below, wide};
        s.layers.push_back(layer_at(0, below, {}));
        s.layers.push_back(layer_at(1, below, first));
        s.layers.push_back(layer_at(2, wide, probes));
        apply_mid_air_rule(s.layers, s.outlines, cfg, s.counters);
        std::vector<std::vector<Point>> kept;
        for (const Toolpath& p : s.layers[2].toolpaths) kept.push_back(p.points);
        return kept;
    };
    const std::vector<std::vector<Point>> without = run(false), with = run(true);
    ASSERT_GT(without.size(), 100u);
    ASSERT_LT(without.size(), probes.size() - 100);
    EXPECT_EQ(with, without);
}
