#include "structing.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "midair.hpp"
#include "pipeline.hpp"
#include "stroke_grounds.hpp"
#include "test_shapes.hpp"
#include "test_support.hpp"

namespace {

using test_shapes::add_box;
using stroke_grounds::unite_path_strokes;
using test_shapes::rect;
using test_support::split_lines;

Polygon square_void(double side) { return {rect(0, 0, side, side)}; }

WeaveSettings bridge_of(double b, bool one_layer = true, double bancross = 0.125) {
    WeaveSettings s;
    s.bridge = b;
    s.one_layer = one_layer;
    s.bancross = bancross;
    return s;
}

Layer layer_with(const Region& outline) {
    Layer l;
    l.outline = outline;
    l.height = 0.28;
    return l;
}

// The widest gap of a woven void the plain way: every sample of the grid
// the weaving measures on (48 steps over the longer side, 0.35 to 1.5 mm)
// against every edge and every strand, twice the largest clearance.
double scan_widest_gap(const Polygon& v, const std::vector<Strand>& with) {
    double lo_x = 1e9, lo_y = 1e9, hi_x = -1e9, hi_y = -1e9;
    for (const Contour& c : v)
        for (const Point& p : c)
            lo_x = std::min(lo_x, p.x), lo_y = std::min(lo_y, p.y), hi_x = std::max(hi_x, p.x),
            hi_y = std::max(hi_y, p.y);
    const double w = hi_x - lo_x, h = hi_y - lo_y, f = std::clamp(std::max(w, h) / 48.0, 0.35, 1.5);
    auto to_segment = [](const Point& p, const Point& a, const Point& b, double degenerate2) {
        const double vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
        const double t = len2 < degenerate2 ? 0.0 : std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / len2, 0.0, 1.0);
        return std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy));
    };
    double widest = 0;
    for (std::size_t r = 0; r <= static_cast<std::size_t>(std::ceil(h / f)); ++r)
        for (std::size_t c = 0; c <= static_cast<std::size_t>(std::ceil(w / f)); ++c) {
            const Point p{lo_x + static_cast<double>(c) * f, lo_y + static_cast<double>(r) * f};
            bool inside = false;
            double d = 1e300;
            for (const Contour& ring : v)
                for (std::size_t i = 0; i < ring.size(); ++i) {
                    const Point& a = ring[i];
                    const Point& b = ring[(i + 1) % ring.size()];
                    if ((a.y > p.y) != (b.y > p.y) && a.x + (b.x - a.x) * (p.y - a.y) / (b.y - a.y) > p.x)
                        inside = !inside;
                    d = std::min(d, to_segment(p, a, b, 1e-18));
                }
            if (!inside) continue;
            for (const Strand& s : with) d = std::min(d, to_segment(p, s.a, s.b, 1e-12));
            widest = std::max(widest, d);
        }
    return 2 * widest;
}

// The gap a void is measured with before any strand: a bridge longer than
// any void here, so no round is woven.
double gap_before(const Polygon& v) { return weave_void(v, 0, bridge_of(1000)).gap_before; }

// The union of the strokes of the Support paths (with their coarse round ends)
// and of the Struct paths `with_strands`, each as wide as its path, a loop's
// running back to its first point: the union the weaving's stroke cache must
// give.
Region unite_carrier_strokes(const std::vector<Toolpath>& paths, bool with_strands) {
    std::vector<Contour> loops;
    for (const Toolpath& p : paths) {
        if (!(p.role == Role::Support || (with_strands && p.role == Role::Struct)) || p.points.size() < 2) continue;
        Polyline line(p.points.begin(), p.points.end());
        if (p.closed && !(p.points.front() == p.points.back())) line.push_back(p.points.front());
        for (Polygon& poly : stroke_polyline(line, p.width, p.role == Role::Support ? kCarrierArcStep : kArcStep))
            for (Contour& c : poly) loops.push_back(std::move(c));
    }
    return simplify_shapes(loops);
}

// Two towers side by side under a slab that spans the gap between them; the
// towers reach `margin` mm past the slab's front and back.
struct Bridge {
    std::vector<Layer> layers;
    std::vector<Region> outlines;
};

Bridge bridge(double gap, double depth, double margin = 0) {
    Bridge b;
    b.outlines = {Region{{rect(0, -margin, 5, depth + margin)},
                         {rect(5 + gap, -margin, 10 + gap, depth + margin)}},
                  Region{{rect(0, 0, 10 + gap, depth)}}};
    for (const Region& r : b.outlines) b.layers.push_back(layer_with(r));
    return b;
}

std::size_t count_role(const Layer& l, Role role) {
    std::size_t n = 0;
    for (const Toolpath& p : l.toolpaths) n += p.role == role;
    return n;
}

// The facts every strand of a void must hold: no longer than the bridge,
// its interior samples inside the void, and no two alike.
void expect_sound_strands(const std::vector<Strand>& strands, const Region& inside, double bridge) {
    for (std::size_t i = 0; i < strands.size(); ++i) {
        const Strand& s = strands[i];
        const double d = point_distance(s.a, s.b);
        EXPECT_LE(d, bridge) << i;
        EXPECT_GE(d, 1e-6) << i;
        const int n = std::max(static_cast<int>(std::ceil(d / 0.6)), 4);
        for (int k = 1; k < n; ++k) {
            const double t = static_cast<double>(k) / n;
            EXPECT_TRUE(is_point_in_region(inside, s.a.x + t * (s.b.x - s.a.x), s.a.y + t * (s.b.y - s.a.y)))
                << "strand " << i << " sample " << k;
        }
        for (std::size_t j = 0; j < i; ++j) {
            const Strand& o = strands[j];
            const bool same = (point_distance(s.a, o.a) < 1.2 && point_distance(s.b, o.b) < 1.2) ||
                              (point_distance(s.a, o.b) < 1.2 && point_distance(s.b, o.a) < 1.2);
            EXPECT_FALSE(same) << i << " repeats " << j;
        }
    }
}

// Sets an environment variable for one scope.
struct EnvSwitch {
    const char* name;
    explicit EnvSwitch(const char* n, const char* value = "") : name(n) { setenv(n, value, 1); }
    ~EnvSwitch() { unsetenv(name); }
};

// Two 5 x 20 x 5 mm towers 30 mm apart under a 1.2 mm slab.
Mesh towers_and_slab() {
    Mesh m;
    add_box(m, 0, 0, 0, 5, 20, 5);
    add_box(m, 35, 0, 0, 40, 20, 5);
    add_box(m, 0, 0, 5, 40, 20, 6.2);
    return m;
}

// The extruding moves of the "Structing web" sections, each from where the
// head stood before it, with the Z it was printed at.
struct PrintedStrand {
    Strand s;
    double z;
};

std::vector<PrintedStrand> printed_strands(const std::string& gcode) {
    std::vector<PrintedStrand> out;
    Point at{0, 0};
    double z = 0;
    bool in_struct = false;
    auto value = [](const std::string& line, char key, double& v) {
        const std::size_t k = line.find(std::string(" ") + key);
        if (k == std::string::npos) return false;
        return std::from_chars(line.data() + k + 2, line.data() + line.size(), v).ec == std::errc{};
    };
    for (const std::string& line : split_lines(gcode)) {
        if (line.rfind("; FEATURE: ", 0) == 0) {
            in_struct = line == "; FEATURE: Structing web";
            continue;
        }
        if (line.rfind("G0 ", 0) != 0 && line.rfind("G1 ", 0) != 0) continue;
        Point to = at;
        double e = 0;
        value(line, 'Z', z);
        const bool xy = value(line, 'X', to.x) && value(line, 'Y', to.y);
        if (in_struct && xy && value(line, 'E', e) && e > 0) out.push_back({{at, to}, z});
        if (xy) at = to;
    }
    return out;
}

}  // namespace

TEST(structing, splitmix64_and_seed_match_hand_values) {
    // The published SplitMix64 sequences for seeds 1234567 and 0.
    SplitMix64 g{1234567};
    EXPECT_EQ(next_draw(g), 6457827717110365317ULL);
    EXPECT_EQ(next_draw(g), 3203168211198807973ULL);
    EXPECT_EQ(next_draw(g), 9817491932198370423ULL);
    SplitMix64 zero{0};
    EXPECT_EQ(next_draw(zero), 0xe220a8397b1dcdafULL);

    // Folded by hand: the 20 mm square, at layers 0 and 3; a negative
    // coordinate and a half step (640.5 rounds away to 641) in a 2-point loop.
    EXPECT_EQ(void_seed(square_void(20), 0), 0x7999440c1a6298cbULL);
    EXPECT_EQ(void_seed(square_void(20), 3), 0xa33f292067bdecf5ULL);
    EXPECT_EQ(void_seed(Polygon{{{-1.5, 2.25}, {10.0078125, -3}}}, 0), 0xb813e605590a2f85ULL);
    // Never even, and empty polygons and NaN points give a seed too.
    EXPECT_EQ(void_seed(Polygon{}, 2) & 1, 1u);
    const double nan = std::nan("");
    EXPECT_EQ(void_seed(Polygon{{{nan, 1e300}}}, 0) & 1, 1u);
}

TEST(structing, nothing_woven_when_off_or_too_few_layers) {
    struct Case {
        const char* name;
        bool on;
        std::size_t layers;
        std::size_t outlines;
    };
    const Case cases[] = {
        {"structing off", false, 2, 2},
        {"a single layer", true, 1, 1},
        {"no outlines", true, 2, 0},
        {"one outline for two layers", true, 2, 1},
    };
    for (const Case& c : cases) {
        Config cfg = make_default_config();
        cfg.print.structing = c.on;
        Bridge b = bridge(30, 20);
        b.layers.resize(c.layers);
        b.outlines.resize(c.outlines);
        const StructingReport r = weave_structures(cfg, b.layers, b.outlines);
        EXPECT_EQ(r.woven, 0u) << c.name;
        EXPECT_EQ(r.strands, 0u) << c.name;
        EXPECT_EQ(r.too_wide, 0u) << c.name;
        EXPECT_EQ(r.gap_before, 0.0) << c.name;
        EXPECT_EQ(r.gap_after, 0.0) << c.name;
        for (const Layer& l : b.layers) EXPECT_TRUE(l.toolpaths.empty()) << c.name;
    }
}

TEST(structing, a_bridgeable_gap_is_closed_and_a_wider_one_woven) {
    Config cfg = make_default_config();  // max_bridge 10
    // The towers reach past the slab, so the gap has ground on both sides
    // all along; where a gap ends at an outline's edge, the closing leaves
    // the notch of the grown corners open.
    Bridge narrow = bridge(8, 20, 5);
    const StructingReport closed = weave_structures(cfg, narrow.layers, narrow.outlines);
    EXPECT_EQ(closed.woven + closed.too_wide, 0u);
    EXPECT_TRUE(narrow.layers[1].toolpaths.empty());

    Bridge wide = bridge(14, 20, 5);
    const StructingReport woven = weave_structures(cfg, wide.layers, wide.outlines);
    EXPECT_EQ(woven.woven, 1u);
    EXPECT_GT(woven.strands, 0u);
    EXPECT_EQ(count_role(wide.layers[1], Role::Struct), woven.strands);
    EXPECT_GT(woven.gap_before, 10.0);
    EXPECT_LT(woven.gap_after, woven.gap_before);
}

TEST(structing, voids_under_one_square_millimetre_are_skipped_silently) {
    EnvSwitch debug("QUORVANE_DEBUG");
    const Region ground{{rect(0, 0, 10, 10)}};
    struct Case {
        const char* name;
        Region above;
        bool woven;
    };
    const Case cases[] = {
        {"one void of 0.81 mm2", Region{{rect(0, 0, 10, 10)}, {rect(30, 0, 30.9, 0.9)}}, false},
        {"two voids of 0.64 mm2 each", Region{{rect(30, 0, 30.8, 0.8)}, {rect(40, 0, 40.8, 0.8)}}, false},
        {"a void of 9 mm2", Region{{rect(30, 0, 33, 3)}}, true},
    };
    for (const Case& c : cases) {
        std::vector<Layer> layers{layer_with(ground), layer_with(c.above)};
        const std::vector<Region> outlines{ground, c.above};
        testing::internal::CaptureStderr();
        const StructingReport r = weave_structures(make_default_config(), layers, outlines);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(r.woven, c.woven ? 1u : 0u) << c.name;
        EXPECT_EQ(layers[1].toolpaths.empty(), !c.woven) << c.name;
        EXPECT_EQ(err.find("WEAVE") != std::string::npos, c.woven) << c.name << ": " << err;
    }
}

TEST(structing, twenty_millimetre_square_void) {
    const Polygon v = square_void(20);
    // S = B = 10: outline samples every 1.5 mm along the three stored edges
    // (0, 1.5 .. 19.5 on each), the closing edge and the last point left out.
    const std::vector<Point> samples = sample_void_outline(v, 1.5);
    ASSERT_EQ(samples.size(), 42u);
    EXPECT_EQ(samples[0], (Point{0, 0}));
    EXPECT_EQ(samples[13], (Point{19.5, 0}));
    EXPECT_EQ(samples[14], (Point{20, 0}));
    EXPECT_EQ(samples[41], (Point{0.5, 20}));
    EXPECT_EQ(find_void_corners(v[0]), (std::vector<std::size_t>{0, 1, 2, 3}));

    const WovenVoid w = weave_void(v, 5, bridge_of(10));
    EXPECT_NEAR(w.gap_before, 20.0, 1e-9);
    ASSERT_GT(w.strands.size(), w.corner_strands);
    ASSERT_GE(w.corner_strands, 1u);
    ASSERT_LE(w.corner_strands, 4u);
    // A corner strand joins two samples between 2 and 10 mm from one corner.
    for (std::size_t i = 0; i < w.corner_strands; ++i) {
        bool from_a_corner = false;
        for (const Point& c : v[0]) {
            const double da = point_distance(c, w.strands[i].a), db = point_distance(c, w.strands[i].b);
            from_a_corner |= da > 2 && da < 10 && db > 2 && db < 10;
        }
        EXPECT_TRUE(from_a_corner) << i;
    }
    EXPECT_GE(w.rounds.size(), 1u);
    EXPECT_LE(w.rounds.size(), 10u);
    EXPECT_LT(w.gap_after, w.gap_before);
    expect_sound_strands(w.strands, Region{v}, 10);
    // The last measured gap is the one with every strand.
    EXPECT_EQ(w.gap_after, scan_widest_gap(v, w.strands));
}

TEST(structing, corner_strands_even_when_the_gap_is_within_the_bridge) {
    const Polygon v = square_void(6);
    const WovenVoid w = weave_void(v, 1, bridge_of(10));
    EXPECT_LE(w.gap_before, 10.0);
    EXPECT_TRUE(w.rounds.empty());
    EXPECT_GE(w.strands.size(), 1u);
    EXPECT_EQ(w.corner_strands, w.strands.size());
    expect_sound_strands(w.strands, Region{v}, 10);
}

TEST(structing, one_pass_per_round_or_a_second_that_may_cross) {
    const Polygon v = square_void(30);
    const WovenVoid crossing = weave_void(v, 2, bridge_of(10, false));
    ASSERT_FALSE(crossing.rounds.empty());
    for (const WeaveRound& r : crossing.rounds) EXPECT_EQ(r.second_pass, 0u);

    const WovenVoid layered = weave_void(v, 2, bridge_of(10, true));
    ASSERT_FALSE(layered.rounds.empty());
    // Replay: a strand of a round's first pass crosses none laid before it.
    std::size_t next = layered.corner_strands;
    std::size_t second = 0;
    for (const WeaveRound& r : layered.rounds) {
        for (std::size_t k = 0; k < r.first_pass; ++k, ++next)
            for (std::size_t j = 0; j < next; ++j)
                EXPECT_FALSE(strands_cross(layered.strands[next].a, layered.strands[next].b,
                                           layered.strands[j].a, layered.strands[j].b))
                    << next << " crosses " << j;
        next += r.second_pass;
        second += r.second_pass;
    }
    EXPECT_EQ(next, layered.strands.size());
    // The second pass found room in this void; it is what tells the two apart.
    EXPECT_GT(second, 0u);
    expect_sound_strands(layered.strands, Region{v}, 10);
    expect_sound_strands(crossing.strands, Region{v}, 10);
}

TEST(structing, a_void_without_open_points_gets_no_round_strand) {
    // B = 0.5 gives S = 0.6 and open points 0.4 apart: every grid point of a
    // 1.6 mm square lies on the outline or 0.4 mm or more inside, beyond the
    // 0.132 .. 0.348 mm band; no corner pair has its midpoint 0.3 mm inside.
    const Polygon v = square_void(1.6);
    const WovenVoid w = weave_void(v, 1, bridge_of(0.5));
    EXPECT_TRUE(w.strands.empty());
    ASSERT_EQ(w.rounds.size(), 1u);
    EXPECT_EQ(w.rounds[0].open, 0u);
    EXPECT_GT(w.gap_before, 0.5);
    EXPECT_EQ(w.gap_after, w.gap_before);

    // It is still too wide; with nothing woven the gaps stay 0.
    Config cfg = make_default_config();
    cfg.print.max_bridge = 0.5;
    std::vector<Layer> layers{layer_with({}), layer_with(Region{v})};
    const StructingReport r = weave_structures(cfg, layers, {Region{}, Region{v}});
    EXPECT_EQ(r.woven, 0u);
    EXPECT_EQ(r.too_wide, 1u);
    EXPECT_EQ(r.gap_before, 0.0);
    EXPECT_TRUE(layers[1].toolpaths.empty());
}

TEST(structing, reserved_cross_narrows_with_every_round_strand) {
    ReservedCross c = make_reserved_cross({0, 0}, {20, 20}, 0.125);
    ASSERT_TRUE(c.present);
    EXPECT_EQ(c.half_width, 2.5);
    EXPECT_EQ(c.half_length, 8.0);
    EXPECT_EQ(c.cx, 10.0);
    EXPECT_EQ(c.cy, 10.0);
    for (double expected : {1.25, 0.625, 0.3125}) {
        narrow_cross(c);
        EXPECT_TRUE(c.present);
        EXPECT_EQ(c.half_width, expected);
    }
    narrow_cross(c);
    EXPECT_FALSE(c.present);

    EXPECT_FALSE(make_reserved_cross({0, 0}, {20, 20}, 0).present);
    EXPECT_FALSE(make_reserved_cross({0, 0}, {20, 20}, -1).present);
    EXPECT_FALSE(make_reserved_cross({0, 0}, {20, 1.9}, 0.125).present);  // c = 0.2375
    EXPECT_EQ(make_reserved_cross({0, 0}, {20, 10}, 3).half_width, 4.0);   // capped at 0.4

    const ReservedCross full = make_reserved_cross({0, 0}, {20, 20}, 0.125);
    struct Case {
        const char* name;
        Point a, b;
        bool meets;
    };
    const Case cases[] = {
        {"through the middle", {0, 0}, {20, 20}, true},
        {"touching the horizontal bar's top", {0, 12.5}, {5, 12.5}, true},
        {"just above it, left of the vertical bar", {0, 12.6}, {7, 12.6}, false},
        {"touching the vertical bar's end", {10, 18}, {10, 20}, true},
        {"a point move beside the bars", {1, 1}, {1, 1}, false},
        {"a point move inside a bar", {3, 10}, {3, 10}, true},
        {"beside the horizontal bar's end", {1.9, 0}, {1.9, 20}, false},
        {"along the horizontal bar's end", {2, 0}, {2, 20}, true},
    };
    for (const Case& k : cases) EXPECT_EQ(segment_meets_cross(full, k.a, k.b), k.meets) << k.name;
    EXPECT_FALSE(segment_meets_cross(ReservedCross{}, {0, 0}, {20, 20}));

    // In the weaving of a 20 mm void, the k-th strand of the rounds keeps off
    // the cross as it stood then; the fifth and later may go anywhere.
    const Polygon v = square_void(20);
    const WovenVoid w = weave_void(v, 5, bridge_of(10));
    ReservedCross now = full;
    for (std::size_t i = w.corner_strands; i < w.strands.size() && now.present; ++i) {
        EXPECT_FALSE(segment_meets_cross(now, w.strands[i].a, w.strands[i].b)) << i;
        narrow_cross(now);
    }
}

TEST(structing, three_outline_samples_or_fewer_lay_nothing) {
    // Each edge of a 0.1 mm square is shorter than the 0.15 mm step: its
    // three stored-edge starts are the only samples.
    const Polygon tiny = square_void(0.1);
    EXPECT_EQ(sample_void_outline(tiny, 0.15).size(), 3u);
    const WovenVoid w = weave_void(tiny, 1, bridge_of(0.5));
    EXPECT_TRUE(w.strands.empty());
    EXPECT_TRUE(w.rounds.empty());
    // A polygon without points: nothing sampled, nothing measured.
    const WovenVoid none = weave_void(Polygon{}, 1, bridge_of(10));
    EXPECT_TRUE(none.strands.empty());
    EXPECT_EQ(none.gap_before, 0.0);
}

TEST(structing, crossing_predicate) {
    struct Case {
        const char* name;
        Point a, b, p, q;
        bool cross;
    };
    const Case cases[] = {
        {"an X", {0, 0}, {10, 10}, {0, 10}, {10, 0}, true},
        {"parallel", {0, 0}, {10, 0}, {0, 1}, {10, 1}, false},
        {"sharing an end", {0, 0}, {10, 10}, {0, 0}, {10, 0}, false},
        {"ends within 1e-6", {0, 0}, {10, 10}, {5e-7, 0}, {0, 10}, false},
        {"apart", {0, 0}, {1, 1}, {5, 0}, {5, 10}, false},
        // Touching counts: an end on the other's line is on neither side.
        {"a T whose foot ends on the other", {0, 0}, {10, 0}, {5, 0}, {5, 5}, true},
        {"a T whose bar ends on the other", {5, 0}, {5, 5}, {0, 0}, {10, 0}, true},
        {"an end on the other's line beyond it", {0, 0}, {10, 0}, {12, 0}, {12, 5}, false},
    };
    for (const Case& c : cases) EXPECT_EQ(strands_cross(c.a, c.b, c.p, c.q), c.cross) << c.name;
}

TEST(structing, gap_measure_cases) {
    EXPECT_EQ(gap_before(Polygon{}), 0.0);
    EXPECT_EQ(gap_before(Polygon{{{0, 0}, {10, 0}}}), 0.0);  // no height
    // A strip 4 mm wide: the middle row of samples is 2 mm from both sides.
    EXPECT_NEAR(gap_before(Polygon{rect(0, 0, 48, 4)}), 4.0, 1e-9);
    // A hole counts as outline: the widest sample of the ring sits 7 steps of
    // 20 / 48 mm in from an outer corner, nearer the outline than the hole.
    const Polygon ring{rect(0, 0, 20, 20), {{5, 5}, {5, 15}, {15, 15}, {15, 5}}};
    EXPECT_NEAR(gap_before(ring), 14 * 20.0 / 48, 1e-9);

    // Many points on the same edges: the same void, measured the same way.
    auto subdivide = [](const Contour& c, int parts) {
        Contour out;
        for (std::size_t i = 0; i < c.size(); ++i) {
            const Point& a = c[i];
            const Point& b = c[(i + 1) % c.size()];
            for (int k = 0; k < parts; ++k)
                out.push_back({a.x + (b.x - a.x) * k / parts, a.y + (b.y - a.y) * k / parts});
        }
        return out;
    };
    const Polygon fine_ring{subdivide(ring[0], 20), subdivide(ring[1], 20)};
    EXPECT_NEAR(gap_before(fine_ring), 14 * 20.0 / 48, 1e-9);
    // With strands too: the gap after weaving is the one its strands leave.
    const Polygon fine_square{subdivide(rect(0, 0, 20, 20), 50)};
    EXPECT_NEAR(gap_before(fine_square), 20.0, 1e-9);
    const WovenVoid w = weave_void(fine_square, 5, bridge_of(10));
    ASSERT_FALSE(w.strands.empty());
    EXPECT_EQ(w.gap_after, scan_widest_gap(fine_square, w.strands));
    const std::vector<Polygon> shapes{
        {{{0, 0}, {13, 0}, {13.5, 7}, {25, 9}, {14, 30}, {2, 18}}},
        {{{10, 0}, {20, 10}, {10, 20}, {0, 10}}, {{10, 4}, {4, 10}, {10, 16}, {16, 10}}},
        {{{0, 0}, {30, 2}, {1, 3}}},
    };
    for (const Polygon& coarse : shapes) {
        Polygon fine;
        for (const Contour& c : coarse) fine.push_back(subdivide(c, 7));
        EXPECT_NEAR(gap_before(fine), gap_before(coarse), 1e-9);
    }
}

// The measured gap against a plain scan of every sample and every edge: the
// same value to the last bit, on outlines of many short edges with long
// ones among them (a wavy ring with a slanted cut and a star-shaped hole),
// before the weaving and with the strands it lays.
TEST(structing, gap_measure_matches_a_scan_of_every_edge) {
    const double pi = std::acos(-1.0);
    Contour outer, hole;
    for (int k = 0; k < 400; ++k) {
        const double a = 2 * pi * k / 400, r = 20 + 1.5 * std::sin(9 * a);
        if (a > 0.3 && a < 1.2) continue;  // a long slanted edge across the gap
        outer.push_back({25 + r * std::cos(a), 25 + r * std::sin(a)});
    }
    for (int k = 0; k < 60; ++k) {
        const double a = -2 * pi * k / 60, r = k % 2 ? 3.0 : 6.0;
        hole.push_back({22 + r * std::cos(a), 27 + r * std::sin(a)});
    }
    const Polygon v{outer, hole};
    const WovenVoid w = weave_void(v, 1, bridge_of(10));
    EXPECT_EQ(w.gap_before, scan_widest_gap(v, {}));
    ASSERT_GE(w.strands.size(), 2u);
    EXPECT_EQ(w.gap_after, scan_widest_gap(v, w.strands));
}

TEST(structing, clearance_test_matches_a_scan_of_every_edge) {
    // The weaving asks only whether a point clears the outline by a given
    // distance; the answer must be the one the nearest of all edges gives,
    // at the distance itself too.
    const double pi = std::acos(-1.0);
    Contour outer, hole;
    for (int k = 0; k < 400; ++k) {
        const double a = 2 * pi * k / 400, r = 20 + 1.5 * std::sin(9 * a);
        if (a > 0.3 && a < 1.2) continue;  // a long slanted edge
        outer.push_back({25 + r * std::cos(a), 25 + r * std::sin(a)});
    }
    for (int k = 0; k < 60; ++k) {
        const double a = -2 * pi * k / 60, r = k % 2 ? 3.0 : 6.0;
        hole.push_back({22 + r * std::cos(a), 27 + r * std::sin(a)});
    }
    const Polygon v{outer, hole};
    auto nearest = [&](const Point& p) {
        double d = 1e300;
        for (const Contour& ring : v)
            for (std::size_t i = 0; i < ring.size(); ++i) {
                const Point& a = ring[i];
                const Point& b = ring[(i + 1) % ring.size()];
                const double vx = b.x - a.x, vy = b.y - a.y, len2 = vx * vx + vy * vy;
                const double t =
                    len2 < 1e-18 ? 0.0 : std::clamp(((p.x - a.x) * vx + (p.y - a.y) * vy) / len2, 0.0, 1.0);
                d = std::min(d, std::hypot(p.x - (a.x + t * vx), p.y - (a.y + t * vy)));
            }
        return d;
    };
    const VoidShape shape(v);
    std::size_t cases = 0;
    for (double y = 2.5; y < 48; y += 1.3)
        for (double x = 2.5; x < 48; x += 1.3) {
            const Point p{x, y};
            const double d = nearest(p);
            for (double t : {0.3, 1.0, 1.8, 4.0, d, std::nextafter(d, 0.0), std::nextafter(d, 1e9), d * 1.5}) {
                EXPECT_EQ(shape.farther_than(p, t, false), d > t) << x << " " << y << " " << t;
                EXPECT_EQ(shape.farther_than(p, t, true), d >= t) << x << " " << y << " " << t;
                ++cases;
            }
        }
    EXPECT_GT(cases, 9000u);
}

TEST(structing, debug_lines) {
    const Polygon v = square_void(20);
    EnvSwitch rounds("STRUCT_DEBUG", "0");
    EnvSwitch voids("QUORVANE_DEBUG", "");
    const WeaveSettings s = weave_settings(make_default_config());
    EXPECT_TRUE(s.debug_rounds);
    EXPECT_TRUE(s.debug_voids);
    testing::internal::CaptureStderr();
    const WovenVoid w = weave_void(v, 3, s);
    const std::vector<std::string> lines = split_lines(testing::internal::GetCapturedStderr());
    ASSERT_EQ(lines.size(), w.rounds.size() + 1);
    const std::regex round_line(R"(round: anchors=\d+ open=\d+ strands \d+->\d+ gap \d+\.\d\d)");
    std::size_t before = w.corner_strands;
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        EXPECT_TRUE(std::regex_match(lines[i], round_line)) << lines[i];
        const std::size_t after = before + w.rounds[i].first_pass + w.rounds[i].second_pass;
        const std::string counts = "anchors=" + std::to_string(w.rounds[i].anchors) +
                                   " open=" + std::to_string(w.rounds[i].open) + " strands " +
                                   std::to_string(before) + "->" + std::to_string(after) + " gap ";
        EXPECT_NE(lines[i].find(counts), std::string::npos) << lines[i];
        before = after;
    }
    EXPECT_EQ(lines.back(), "WEAVE L3 area 400.0 gap 20.0 strands " + std::to_string(w.strands.size()) +
                                " bbox [0.0,0.0..20.0,20.0]");
}

TEST(structing, bridge_between_two_towers) {
    // A 30 x 20 mm span between two 5 mm towers, wider than the 10 mm bridge.
    Config cfg = make_default_config();
    Bridge first = bridge(30, 20);
    const StructingReport r = weave_structures(cfg, first.layers, first.outlines);
    EXPECT_EQ(r.woven, 1u);
    ASSERT_GT(r.strands, 0u);
    EXPECT_TRUE(first.layers[0].toolpaths.empty());
    ASSERT_EQ(first.layers[1].toolpaths.size(), r.strands);
    EXPECT_GT(r.gap_before, 19.0);
    EXPECT_LE(r.gap_after, r.gap_before);
    EXPECT_EQ(r.too_wide, r.gap_after > 10.0 ? 1u : 0u);

    std::vector<Strand> strands;
    for (const Toolpath& p : first.layers[1].toolpaths) {
        EXPECT_EQ(p.role, Role::Struct);
        ASSERT_EQ(p.points.size(), 2u);
        EXPECT_FALSE(p.closed);
        EXPECT_FALSE(p.z.has_value());
        EXPECT_FALSE(p.widths.has_value());
        EXPECT_EQ(p.width, 0.51);
        EXPECT_EQ(p.width_factor, 1.0);
        EXPECT_EQ(p.speed_factor, 0.35);
        EXPECT_EQ(p.tool, 0u);
        strands.push_back({p.points[0], p.points[1]});
    }
    // The void: the span less the towers grown by half a nozzle.
    const Region span{{rect(5.2, 0, 34.8, 20)}};
    expect_sound_strands(strands, span, 10);

    Bridge second = bridge(30, 20);
    const StructingReport again = weave_structures(cfg, second.layers, second.outlines);
    EXPECT_EQ(again.strands, r.strands);
    EXPECT_EQ(again.gap_after, r.gap_after);
    ASSERT_EQ(second.layers[1].toolpaths.size(), first.layers[1].toolpaths.size());
    for (std::size_t i = 0; i < strands.size(); ++i)
        EXPECT_EQ(second.layers[1].toolpaths[i].points, first.layers[1].toolpaths[i].points) << i;

    // The strands of a layer carry the next one only as a support would not:
    // a third layer over the same span sees the slab below and gets nothing.
    Bridge third = bridge(30, 20);
    third.outlines.push_back(third.outlines[1]);
    third.layers.push_back(layer_with(third.outlines[1]));
    const StructingReport three = weave_structures(cfg, third.layers, third.outlines);
    EXPECT_EQ(three.strands, r.strands);
    EXPECT_TRUE(third.layers[2].toolpaths.empty());
}

TEST(structing, support_and_strands_in_the_layer_carry_it) {
    // A support path running down the middle of the span of layer 1 splits
    // the void in two.
    Config cfg = make_default_config();
    Bridge b = bridge(30, 20);
    Toolpath support;
    support.points = {{20, -1}, {20, 21}};
    support.width = 0.4;
    support.role = Role::Support;
    b.layers[1].toolpaths.push_back(support);
    const StructingReport r = weave_structures(cfg, b.layers, b.outlines);
    EXPECT_EQ(r.woven, 2u);
    // Strands on one side only: none crosses the support.
    for (std::size_t i = 1; i < b.layers[1].toolpaths.size(); ++i) {
        const Toolpath& p = b.layers[1].toolpaths[i];
        EXPECT_EQ(p.points[0].x < 20, p.points[1].x < 20) << i;
    }
}

// Support lines 1 mm apart in the layer below, under all of the 30 x 20 mm
// span, under its left 12 mm, or far off beside it: the span is woven only
// where the support leaves more than a bridge open, at least 1 mm² of it.
TEST(structing, support_below_carries_the_span_it_runs_under) {
    struct Case {
        const char* name;
        double x0, x1;  // the support lines' x range
        bool woven;
    };
    const Case cases[] = {
        {"under all of it", 5, 35, false},
        {"under its left 12 mm", 5, 17, true},
        {"far off beside it", 60, 90, true},
    };
    const Config cfg = make_default_config();
    for (const Case& c : cases) {
        Bridge b = bridge(30, 20);
        for (double x = c.x0; x <= c.x1 + 1e-9; x += 1) {
            Toolpath t;
            t.points = {{x, -1}, {x, 21}};
            t.width = 0.45;
            t.role = Role::Support;
            b.layers[0].toolpaths.push_back(t);
        }
        const StructingReport r = weave_structures(cfg, b.layers, b.outlines);
        EXPECT_EQ(r.woven > 0, c.woven) << c.name;
        EXPECT_EQ(count_role(b.layers[1], Role::Struct), r.strands) << c.name;
        if (!c.woven) continue;
        // No strand runs over the support: each ends right of it.
        for (const Toolpath& p : b.layers[1].toolpaths)
            if (p.role == Role::Struct && c.x0 < 35) {
                EXPECT_GT(p.points[0].x, c.x1) << c.name;
                EXPECT_GT(p.points[1].x, c.x1) << c.name;
            }
    }
}

TEST(structing, carried_area_is_the_strokes_united_one_by_one) {
    // Support below (crosses and a long branch that overlap), support and a
    // strand in the layer, a wall that must not count, and a loop: the three
    // unions give the set the one-by-one union gives, up to the clipping
    // grid.
    auto path = [](Role role, std::vector<Point> pts, bool closed = false) {
        Toolpath t;
        t.points = std::move(pts);
        t.width = 0.45;
        t.role = role;
        t.closed = closed;
        return t;
    };
    std::vector<Toolpath> below, here;
    for (int k = 0; k < 6; ++k) {
        const double x = 12 + 2.0 * k;
        below.push_back(path(Role::Support, {{x - 0.6, 4}, {x + 0.6, 4}}));
        below.push_back(path(Role::Support, {{x, 3.4}, {x, 4.6}}));
        here.push_back(path(Role::Support, {{x - 0.6, 4}, {x + 0.6, 4}}));
    }
    below.push_back(path(Role::Support, {{10, 4}, {30, 4}, {30, 12}}));
    below.push_back(path(Role::Outer, {{0, 20}, {40, 20}}));
    here.push_back(path(Role::Struct, {{5, 1}, {5, 30}}));
    here.push_back(path(Role::Support, {{20, 20}, {24, 20}, {24, 24}}, true));
    here.push_back(path(Role::Inner, {{0, 25}, {40, 25}}));
    const Region outline = Region{{rect(0, 0, 10, 10)}};
    // The reference: every stroke united into the outline below one by one,
    // then closed and grown; support strokes with their coarse round ends.
    const auto one_by_one = [&](double close) {
        Region acc = outline;
        const auto add = [&](const Toolpath& t) {
            Polyline line = t.points;
            if (t.closed) line.push_back(line.front());
            const double step = t.role == Role::Support ? kCarrierArcStep : kArcStep;
            acc = overlay_regions(acc, stroke_polyline(line, t.width, step), BooleanRule::Union);
        };
        for (const Toolpath& t : below)
            if (t.role == Role::Support) add(t);
        for (const Toolpath& t : here)
            if (t.role == Role::Support || t.role == Role::Struct) add(t);
        return offset_with_closing(acc, 0.2, close);
    };
    const auto near_each_other = [](const Region& a, const Region& b, double area, double gap, double close) {
        EXPECT_NEAR(region_area(a), region_area(b), area * region_area(b)) << close;
        for (const auto& [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}})
            for (const Polygon& poly : *x)
                for (const Contour& c : poly)
                    for (const Point& p : c) EXPECT_LT(measure_contour_distance(p.x, p.y, *y), gap) << close;
    };
    for (double close : {0.0, 2.5}) {
        const Region mine = carried_area(outline, unite_carrier_strokes(below, false),
                                         unite_carrier_strokes(here, true), 0.2, close);
        ASSERT_FALSE(mine.empty());
        near_each_other(mine, one_by_one(close), 1e-6, 1e-3, close);
        // The mid-air rule's first ground strokes its arcs in its own steps:
        // the same set to within a few hundredths of a millimetre, except
        // where a closing bridges from the coarse ends of support strokes:
        // their corners, grown and shrunk with mitres, move that edge by up
        // to a fifth of a millimetre.
        const Region ground = unite_path_strokes(below, outline, here, 0.2, close).first;
        if (close == 0.0)
            near_each_other(mine, ground, 1e-3, 0.05, close);
        else
            near_each_other(mine, ground, 1e-2, 0.25, close);
    }
    // Without strands only the Support paths count: the strand adds a 29 mm
    // band with round caps.
    EXPECT_NEAR(region_area(unite_carrier_strokes(here, false)) + 29 * 0.45 + std::acos(-1.0) * 0.225 * 0.225,
                region_area(unite_carrier_strokes(here, true)), 0.02);
}

TEST(structing, slicing_a_bridge_wider_than_the_limit) {
    Config cfg = make_default_config();
    cfg.print.slope = false;
    Result<SliceOutput> r = slice_object(cfg, towers_and_slab(), "bridge");
    ASSERT_TRUE(r.ok()) << r.error();
    // The slab's first layer: the one over the two towers.
    std::size_t slab = 0;
    for (std::size_t i = 1; i < r->outlines.size() && slab == 0; ++i)
        if (region_area(r->outlines[i]) > 700 && region_area(r->outlines[i - 1]) < 300) slab = i;
    ASSERT_GT(slab, 0u);
    const Region& above = r->outlines[slab];
    const Region& below = r->outlines[slab - 1];

    const std::vector<PrintedStrand> printed = printed_strands(r->gcode);
    ASSERT_FALSE(printed.empty());
    std::vector<Strand> strands;
    for (const PrintedStrand& p : printed) {
        EXPECT_NEAR(p.z, r->layer_tops[slab], 1e-9);
        strands.push_back(p.s);
    }
    // Written to three decimals: interior samples lie in the slab, clear of
    // the towers by the half nozzle the ground was grown by.
    for (std::size_t i = 0; i < strands.size(); ++i) {
        const Strand& s = strands[i];
        const double d = point_distance(s.a, s.b);
        EXPECT_LE(d, 10.0 + 2e-3) << i;
        const int n = std::max(static_cast<int>(std::ceil(d / 0.6)), 4);
        for (int k = 1; k < n; ++k) {
            const double t = static_cast<double>(k) / n;
            const double x = s.a.x + t * (s.b.x - s.a.x), y = s.a.y + t * (s.b.y - s.a.y);
            EXPECT_TRUE(is_point_in_region(above, x, y)) << i;
            EXPECT_FALSE(is_point_in_region(below, x, y)) << i;
            EXPECT_GT(measure_contour_distance(x, y, below), 0.19) << i;
        }
        for (std::size_t j = 0; j < i; ++j)
            EXPECT_FALSE(point_distance(s.a, strands[j].a) < 1e-3 &&
                         point_distance(s.b, strands[j].b) < 1e-3)
                << i;
    }

    // The span stays wider than the bridge, and the note says so, with the
    // advice an overhang gets.
    const std::regex note(
        R"(structing: 1 void\(s\) woven with (\d+) strand\(s\), widest unsupported gap (\d+\.\d) mm -> (\d+\.\d) mm; 1 void\(s\) still too wide to print on; switch support on with --set print\.support=true)");
    std::smatch m;
    bool found = false;
    for (const std::string& n : r->stats.notes)
        if (std::regex_match(n, m, note)) {
            found = true;
            EXPECT_EQ(m[1].str(), std::to_string(strands.size()));
            EXPECT_GT(std::stod(m[2].str()), 19.0);
            EXPECT_GT(std::stod(m[3].str()), 10.0);
        }
    EXPECT_TRUE(found);

    Result<SliceOutput> again = slice_object(cfg, towers_and_slab(), "bridge");
    ASSERT_TRUE(again.ok()) << again.error();
    const std::vector<PrintedStrand> second = printed_strands(again->gcode);
    ASSERT_EQ(second.size(), printed.size());
    for (std::size_t i = 0; i < printed.size(); ++i) {
        EXPECT_EQ(second[i].s.a, printed[i].s.a) << i;
        EXPECT_EQ(second[i].s.b, printed[i].s.b) << i;
    }
}

TEST(structing, slicing_with_structing_off_weaves_nothing) {
    Config cfg = make_default_config();
    cfg.print.slope = false;
    cfg.print.structing = false;
    Result<SliceOutput> r = slice_object(cfg, towers_and_slab(), "bridge");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(printed_strands(r->gcode).empty());
    for (const std::string& n : r->stats.notes) EXPECT_NE(n.rfind("structing: ", 0), 0u) << n;
}

TEST(structing, strokes_kept_from_the_layer_below_weave_as_fresh_ones) {
    // A shelf that grows 14 mm a layer over support crosses: most crosses
    // stand on from the layer below, one moves, one is laid twice. Each
    // layer must get the strands it gets when it is the only one woven.
    Config cfg = make_default_config();
    const std::size_t n = 6;
    auto outline = [](std::size_t k) { return Region{{rect(0, 0, 10 + 14.0 * static_cast<double>(k), 36)}}; };
    auto support = [](std::size_t k) {
        std::vector<Toolpath> paths;
        auto cross = [&](double x, double y) {
            Toolpath t;
            t.points = {{x - 0.6, y}, {x, y}, {x + 0.6, y}, {x, y}, {x, y - 0.6}, {x, y + 0.6}};
            t.width = 0.45;
            t.role = Role::Support;
            paths.push_back(t);
        };
        for (std::size_t j = 0; j < 2 * n; ++j) {
            const double x = 12 + 7.0 * static_cast<double>(j);
            if (x - 2 > 14.0 * static_cast<double>(k)) cross(x, 3);
        }
        cross(30 + 3.0 * static_cast<double>(k), 33);
        cross(50, 18);
        cross(50, 18);
        return paths;
    };
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    for (std::size_t k = 0; k < n; ++k) {
        outlines.push_back(outline(k));
        layers.push_back(layer_with(outlines.back()));
        layers.back().toolpaths = support(k);
    }
    const StructingReport all = weave_structures(cfg, layers, outlines);
    std::size_t checked = 0;
    for (std::size_t i = 2; i < n; ++i) {
        // Every layer below i - 1 as layer i - 1, without support: only layer
        // i is woven, with nothing kept from before.
        std::vector<Layer> alone;
        std::vector<Region> alone_outlines(i, outline(i - 1));
        for (std::size_t k = 0; k < i; ++k) alone.push_back(layer_with(outline(i - 1)));
        alone[i - 1].toolpaths = support(i - 1);
        alone.push_back(layer_with(outline(i)));
        alone.back().toolpaths = support(i);
        alone_outlines.push_back(outline(i));
        weave_structures(cfg, alone, alone_outlines);
        ASSERT_EQ(alone[i].toolpaths.size(), layers[i].toolpaths.size()) << i;
        for (std::size_t p = 0; p < alone[i].toolpaths.size(); ++p) {
            EXPECT_EQ(alone[i].toolpaths[p].role, layers[i].toolpaths[p].role) << i;
            EXPECT_EQ(alone[i].toolpaths[p].points, layers[i].toolpaths[p].points) << i << " " << p;
        }
        checked += count_role(layers[i], Role::Struct) > 0;
    }
    EXPECT_GE(checked, 3u);
    EXPECT_GT(all.strands, 0u);
}
