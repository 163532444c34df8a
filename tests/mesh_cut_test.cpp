#include "mesh_cut.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <string>

#include "test_shapes.hpp"
#include "text.hpp"

namespace {

using test_shapes::add_box;
using test_shapes::add_quad;
using test_shapes::box;

// The cuts of a mesh without an index at hand.
Region cut_mesh_at(const std::vector<Triangle>& triangles, double tolerance, double z) {
    return cut_mesh_at(triangles, index_by_z(triangles), tolerance, z);
}
Region cut_layer_best_of_three(const std::vector<Triangle>& triangles, double z, double h, double tolerance) {
    return cut_layer_best_of_three(triangles, index_by_z(triangles), z, h, tolerance);
}
// The cut at z with the triangles picked by a plain scan instead of an index.
std::vector<Contour> trace_loops_at(const std::vector<Triangle>& triangles, double z) {
    std::vector<std::uint32_t> chosen;
    for (std::size_t i = 0; i < triangles.size(); ++i)
        if (triangles[i].z_min <= z && z <= triangles[i].z_max)
            chosen.push_back(static_cast<std::uint32_t>(i));
    return chain_segments(cut_triangles_at(triangles, chosen, z));
}

// Side walls of an axis-aligned box, wound counter-clockwise seen from
// outside (or inside, for the walls of a hole).
void add_walls(Mesh& m, double x0, double y0, double x1, double y1, double z0, double z1,
               bool facing_in = false) {
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        if (facing_in)
            add_quad(m, b, a, d, c);
        else
            add_quad(m, a, b, c, d);
    };
    quad({x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});  // front
    quad({x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});  // right
    quad({x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1});  // back
    quad({x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1});  // left
}

// A 10 x 10 x 10 block with a 4 x 4 hole through it.
Mesh frame() {
    Mesh m;
    add_walls(m, 0, 0, 10, 10, 0, 10);
    add_walls(m, 3, 3, 7, 7, 0, 10, true);
    for (double z : {0.0, 10.0}) {
        auto cap = [&](double x0, double y0, double x1, double y1) {
            if (z == 0)
                add_quad(m, {x0, y0, z}, {x0, y1, z}, {x1, y1, z}, {x1, y0, z});
            else
                add_quad(m, {x0, y0, z}, {x1, y0, z}, {x1, y1, z}, {x0, y1, z});
        };
        cap(0, 0, 10, 3);
        cap(0, 7, 10, 10);
        cap(0, 3, 3, 7);
        cap(7, 3, 10, 7);
    }
    return m;
}

std::size_t contour_count(const Region& r) {
    std::size_t n = 0;
    for (const Polygon& p : r) n += p.size();
    return n;
}

Config default_config() { return Config{}; }

}  // namespace

// ---------------------------------------------------------------------------
// Cutting triangles

TEST(mesh_cut, cube_at_mid_height_gives_one_counter_clockwise_square) {
    Mesh cube = box(0, 0, 0, 10, 10, 10);
    std::vector<Contour> loops = trace_loops_at(cube.triangles, 5.0);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].size(), 8u);  // one segment from every side triangle
    EXPECT_NEAR(signed_area(loops[0]), 100.0, 1e-9);

    Region r = cut_mesh_at(cube.triangles, 0.02, 5.0);
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].size(), 1u);
    EXPECT_NEAR(signed_area(r[0][0]), 100.0, 1e-6);
}

TEST(mesh_cut, planes_through_faces_and_vertices) {
    Mesh cube = box(0, 0, 0, 10, 10, 10);
    std::vector<std::uint32_t> all;
    for (std::uint32_t i = 0; i < cube.triangles.size(); ++i) all.push_back(i);
    // Vertices on the plane count as below: the top face and the side
    // triangles' upper edges give nothing.
    EXPECT_TRUE(cut_triangles_at(cube.triangles, all, 10.0).empty());
    // A triangle with an edge in the plane gives that edge when its third
    // vertex is above: the bottom ring of the side walls.
    EXPECT_EQ(cut_triangles_at(cube.triangles, all, 0.0).size(), 4u);
    // A triangle touching the plane at one vertex gives nothing.
    std::vector<Triangle> touch{make_triangle({0, 0, 1}, {1, 0, 2}, {0, 1, 2})};
    std::vector<std::uint32_t> first{0};
    EXPECT_TRUE(cut_triangles_at(touch, first, 1.0).empty());
    // Near the bed the mesh cut gives nothing whatever the mesh.
    for (double z : {0.0, 1e-6, -3.0}) EXPECT_TRUE(cut_mesh_at(cube.triangles, 0.02, z).empty()) << z;
    EXPECT_FALSE(cut_mesh_at(cube.triangles, 0.02, 2e-6).empty());
}

TEST(mesh_cut, segments_have_material_on_their_left) {
    std::vector<Triangle> t{make_triangle({0, 0, 0}, {10, 0, 0}, {10, 0, 10})};
    std::vector<std::uint32_t> first{0};
    std::vector<CutSegment> s = cut_triangles_at(t, first, 5.0);
    ASSERT_EQ(s.size(), 1u);
    EXPECT_EQ(s[0].start, (Point{5, 0}));
    EXPECT_EQ(s[0].end, (Point{10, 0}));
}

TEST(mesh_cut, shapes_resolve_into_polygons) {
    Mesh two_apart = box(0, 0, 0, 10, 10, 10);
    add_box(two_apart, 20, 0, 0, 30, 10, 10);
    Mesh touching = box(0, 0, 0, 10, 10, 10);
    add_box(touching, 10, 0, 0, 20, 10, 10);
    struct Case {
        std::string name;
        Mesh mesh;
        std::size_t polygons, contours;
        double area;
    } cases[] = {
        {"box with a through-hole", frame(), 1, 2, 84},
        {"two cubes apart", two_apart, 2, 2, 200},
        {"two touching cubes in one mesh", touching, 1, 1, 200},
    };
    for (const Case& c : cases) {
        Region r = cut_mesh_at(c.mesh.triangles, 0.02, 5.0);
        EXPECT_EQ(r.size(), c.polygons) << c.name;
        EXPECT_EQ(contour_count(r), c.contours) << c.name;
        EXPECT_NEAR(region_area(r), c.area, 1e-6) << c.name;
    }
}

TEST(mesh_cut, touching_cubes_as_two_objects_unite) {
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 10), box(10, 0, 0, 20, 10, 10)};
    Region r = cut_objects_at(meshes, default_config(), 5.0, 0.2);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].size(), 1u);
    EXPECT_NEAR(region_area(r), 200.0, 1e-6);
}

// ---------------------------------------------------------------------------
// Welding

TEST(mesh_cut, welding_distance_and_cells) {
    struct Case {
        std::string name;
        Point p, q;
        bool welded;
    } cases[] = {
        {"0.8 um, neighbouring cells", {0.0003, 0}, {0.0011, 0}, true},
        {"0.8 um, same cell", {0.0001, 0.0001}, {0.0001, 0.0009}, true},
        {"1.5 um, cell keys 1 apart", {0.0006, 0}, {0.0021, 0}, true},
        {"1.5 um, cell keys 2 apart", {0.0004, 0}, {0.0019, 0}, false},
        {"1.5 um diagonal, keys 1 apart", {0.0006, 0.0006}, {0.00166, 0.00166}, true},
        {"2 um", {0, 0}, {0.002, 0}, false},
        {"3 um", {0, 0}, {0, 0.003}, false},
        {"negative coordinates", {-0.0006, -5.0}, {-0.0014, -5.0}, true},
    };
    for (const Case& c : cases) {
        PointWelder w = make_point_welder(4);
        std::uint32_t a = weld_point(w, c.p);
        std::uint32_t b = weld_point(w, c.q);
        EXPECT_EQ(a, 0u) << c.name;
        EXPECT_EQ(b == a, c.welded) << c.name;
        EXPECT_EQ(w.points.size(), c.welded ? 1u : 2u) << c.name;
        EXPECT_EQ(w.points[0], c.p) << c.name;  // the first point stored wins
    }
}

TEST(mesh_cut, welding_takes_the_first_match_in_cell_order_not_the_nearest) {
    PointWelder w = make_point_welder(4);
    EXPECT_EQ(weld_point(w, {0.0012, 0}), 0u);   // cell x = 1
    EXPECT_EQ(weld_point(w, {-0.0009, 0}), 1u);  // cell x = -1, 2.1 um from the first
    // 0.9 um from point 0, 1.2 um from point 1: cell x = -1 is searched first.
    EXPECT_EQ(weld_point(w, {0.0003, 0}), 1u);
}

// The welder must agree with the plain cell-by-cell search it stands for.
TEST(mesh_cut, welding_matches_a_cell_by_cell_search) {
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> coord(-0.02, 0.02);
    std::vector<Point> pts;
    for (int i = 0; i < 6000; ++i) pts.push_back({coord(rng), coord(rng)});
    // Points on cell boundaries and far away too.
    for (int i = -4; i <= 4; ++i) pts.push_back({i * 0.0005, -i * 0.0005});
    pts.push_back({1e300, -1e300});
    pts.push_back({1e300, -1e300});

    std::map<std::pair<std::int64_t, std::int64_t>, std::vector<std::uint32_t>> cells;
    std::vector<Point> stored;
    auto key = [](double v) { return saturate<std::int64_t>(std::round(v * 1000)); };
    // Keys saturated from far-away points stay at the end of the range.
    auto step = [](std::int64_t k, int d) {
        if (d > 0 && k == std::numeric_limits<std::int64_t>::max()) return k;
        if (d < 0 && k == std::numeric_limits<std::int64_t>::min()) return k;
        return k + d;
    };
    auto reference = [&](Point p) -> std::uint32_t {
        std::int64_t kx = key(p.x), ky = key(p.y);
        for (int dx = -1; dx <= 1; ++dx)
            for (int dy = -1; dy <= 1; ++dy) {
                auto it = cells.find({step(kx, dx), step(ky, dy)});
                if (it == cells.end()) continue;
                for (std::uint32_t id : it->second) {
                    Point q = stored[id];
                    if ((p.x - q.x) * (p.x - q.x) + (p.y - q.y) * (p.y - q.y) < 4e-6) return id;
                }
            }
        auto id = static_cast<std::uint32_t>(stored.size());
        stored.push_back(p);
        cells[{kx, ky}].push_back(id);
        return id;
    };
    PointWelder w = make_point_welder(16);
    for (std::size_t i = 0; i < pts.size(); ++i)
        ASSERT_EQ(weld_point(w, pts[i]), reference(pts[i])) << i;
    EXPECT_EQ(w.points.size(), stored.size());
}

// ---------------------------------------------------------------------------
// Chaining and joining

namespace {

std::vector<CutSegment> path(std::vector<Point> pts, bool close) {
    std::vector<CutSegment> s;
    for (std::size_t i = 0; i + 1 < pts.size(); ++i) s.push_back({pts[i], pts[i + 1]});
    if (close) s.push_back({pts.back(), pts.front()});
    return s;
}

void append(std::vector<CutSegment>& to, const std::vector<CutSegment>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

TEST(mesh_cut, chains_drop_slivers_and_keep_closed_loops_first) {
    std::vector<CutSegment> segs;
    // An open chain of 3 segments found first...
    append(segs, path({{20, 0}, {30, 0}, {30, 10}, {20, 10}}, false));
    // ...a 2-segment sliver, and a closed triangle.
    append(segs, path({{50, 0}, {51, 0}}, true));
    append(segs, path({{0, 0}, {1, 0}, {0, 1}}, true));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0], (Contour{{0, 0}, {1, 0}, {0, 1}}));
    // The open chain is closed straight across its 10 mm gap.
    EXPECT_EQ(loops[1], (Contour{{20, 0}, {30, 0}, {30, 10}}));
}

TEST(mesh_cut, loop_points_are_the_cut_points_not_the_welded_ones) {
    std::vector<CutSegment> segs{{{0, 0}, {1, 0}}, {{1.000001, 0}, {0, 1}}, {{0, 1.000001}, {0.000001, 0}}};
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0], (Contour{{0, 0}, {1.000001, 0}, {0, 1.000001}}));
}

TEST(mesh_cut, the_straightest_continuation_wins) {
    // Two squares touching at (10, 0): at the shared corner the path going
    // +x carries on in +x rather than turning up the left square's side.
    std::vector<CutSegment> segs;
    append(segs, path({{0, 0}, {10, 0}}, false));
    segs.push_back({{10, 0}, {10, 10}});  // turning left
    segs.push_back({{10, 0}, {20, 0}});   // straight on
    append(segs, path({{20, 0}, {20, 10}, {10, 10}}, false));
    segs.push_back({{10, 10}, {0, 10}});
    segs.push_back({{0, 10}, {0, 0}});
    segs.push_back({{10, 10}, {10, 0}});
    std::vector<Contour> loops = chain_segments(segs);
    // The two turning segments left over close a 2-segment sliver, dropped.
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0].size(), 6u);
    EXPECT_NEAR(signed_area(loops[0]), 200.0, 1e-9);
}

TEST(mesh_cut, a_walk_stopped_at_an_earlier_walk_carries_it_on) {
    // A mesh with a hole on the right side: the walk from (0, 0) runs two
    // segments to the hole; the walk from (10, 10) comes round to (0, 0),
    // where the first walk started, and stops. Put back together, the
    // pieces give one loop closed across the hole, the two segments kept.
    std::vector<CutSegment> segs;
    append(segs, path({{0, 0}, {10, 0}, {10, 5}}, false));
    append(segs, path({{10, 10}, {0, 10}, {0, 5}, {0, 0}}, false));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0], (Contour{{10, 10}, {0, 10}, {0, 5}, {0, 0}, {10, 0}}));
}

TEST(mesh_cut, a_rejoined_piece_is_not_also_a_loop_of_its_own) {
    // As above, but both pieces are three segments long, so the piece that
    // is carried on would pass the sliver rule on its own.
    std::vector<CutSegment> segs;
    append(segs, path({{0, 0}, {10, 0}, {10, 3}, {10, 5}}, false));
    append(segs, path({{10, 10}, {0, 10}, {0, 5}, {0, 0}}, false));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_EQ(loops[0], (Contour{{10, 10}, {0, 10}, {0, 5}, {0, 0}, {10, 0}, {10, 3}}));
}

TEST(mesh_cut, two_open_chains_ending_at_one_point_stay_two_loops) {
    // Nothing starts where both end, so neither carries the other on: each
    // closes across its own gap and no segment is lost or used twice.
    std::vector<CutSegment> segs;
    append(segs, path({{0, 0}, {10, 0}, {10, 10}, {5, 20}}, false));
    append(segs, path({{20, 30}, {0, 30}, {0, 25}, {5, 20}}, false));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0], (Contour{{0, 0}, {10, 0}, {10, 10}}));
    EXPECT_EQ(loops[1], (Contour{{20, 30}, {0, 30}, {0, 25}}));
}

TEST(mesh_cut, continuation_choice_at_a_welded_point) {
    // The chain (0, 0) -> (10, 0) can go on with either of two candidates
    // that start at (10, 0) (within welding distance); each leads on to
    // (0, 10) and back. The loop's second point is the chosen one's start.
    const double c = 1 - 1e-3, s = std::sqrt(1 - c * c);  // 1 - cos = 1e-3
    struct Case {
        std::string name;
        CutSegment first, later;  // candidates in segment order
        bool later_wins;
    } cases[] = {
        {"equal scores keep the first candidate", {{10, 0}, {15, 8.66}}, {{10, 0}, {15, -8.66}}, false},
        {"a start 1.5 um off costs more than a slight turn",
         {{10.0000015, 0}, {20, 0}}, {{10, 0}, {10 + 10 * c, 10 * s}}, true},
        {"a start 0.5 um off costs less than a slight turn",
         {{10.0000005, 0}, {20, 0}}, {{10, 0}, {10 + 10 * c, 10 * s}}, false},
    };
    for (const Case& k : cases) {
        std::vector<CutSegment> segs{{{0, 0}, {10, 0}}, k.first, k.later,
                                     {k.first.end, {0, 10}}, {k.later.end, {0, 10}}, {{0, 10}, {0, 0}}};
        std::vector<Contour> loops = chain_segments(segs);
        const CutSegment& won = k.later_wins ? k.later : k.first;
        // The candidate left over and its follower make a dropped sliver.
        ASSERT_EQ(loops.size(), 1u) << k.name;
        EXPECT_EQ(loops[0], (Contour{{0, 0}, won.start, won.end, {0, 10}})) << k.name;
    }
}

TEST(mesh_cut, stacked_shells_chain_in_linear_work_into_one_loop) {
    // k copies of a tetrahedron cut into k copies of each of 3 segments, all
    // starting at 3 welded points. Scoring every free copy at each step was
    // k squared per point, and the k copies of the loop cost the union as
    // much again; now each step scores one candidate per kind of segment.
    const Mesh one = test_shapes::stacked_tetrahedra(1);
    const std::vector<Contour> single = trace_loops_at(one.triangles, 5.0);
    ASSERT_EQ(single.size(), 1u);
    for (std::size_t copies : {2u, 100u, 10000u}) {
        const Mesh stack = test_shapes::stacked_tetrahedra(copies);
        const ZRangeIndex ix = index_by_z(stack.triangles);
        const std::vector<CutSegment> segs =
            cut_triangles_at(stack.triangles, triangles_at(stack.triangles, ix, 5.0), 5.0);
        ASSERT_EQ(segs.size(), 3 * copies);
        ChainWork work;
        EXPECT_EQ(chain_segments(segs, &work), single) << copies;
        EXPECT_LE(work.candidates_scored, segs.size()) << copies;
        EXPECT_EQ(work.loops_dropped, copies - 1) << copies;
    }
    // A copy that starts elsewhere on the loop is a repeat; a loop run the
    // other way round is not (under the non-zero rule the two cancel out).
    std::vector<CutSegment> segs;
    append(segs, path({{0, 0}, {10, 0}, {0, 10}}, true));
    append(segs, path({{0, 0}, {0, 10}, {10, 0}}, true));
    append(segs, path({{10, 0}, {0, 10}, {0, 0}}, true));
    ChainWork work;
    const std::vector<Contour> loops = chain_segments(segs, &work);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0], (Contour{{0, 0}, {10, 0}, {0, 10}}));
    EXPECT_EQ(loops[1], (Contour{{0, 0}, {0, 10}, {10, 0}}));
    EXPECT_EQ(work.loops_dropped, 1u);
}

TEST(mesh_cut, joining_open_chains) {
    // A main chain of 4 segments from (g, 0) round to (0, 0), so its own gap
    // is g; a 3-segment chain starting at (-d, 0), d from the main chain's end.
    auto main_and_other = [](double g, double d) {
        std::vector<CutSegment> segs;
        append(segs, path({{g, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false));
        append(segs, path({{-d, 0}, {-5, -1}, {-5, -5}, {-1, -5}}, false));
        return segs;
    };
    // Two chains start 0.25 mm from the main chain's end, the one found first
    // on the far side of a 0.5 mm grid line.
    std::vector<CutSegment> tie;
    append(tie, path({{10.5, 10.25}, {12, 12}, {13, 12}, {14, 8}}, false));
    append(tie, path({{10.0, 10.25}, {8, 12}, {7, 12}, {6, 10}, {6, 8}}, false));
    append(tie, path({{20, 5}, {20, 20}, {0, 20}, {0, 0}, {5, 0}, {10.25, 10.25}}, false));
    struct Case {
        std::string name;
        std::vector<CutSegment> segs;
        std::vector<std::size_t> sizes;  // points per loop, in order
    } cases[] = {
        {"own gap just under 0.45 closes", main_and_other(0.449, 0.1), {4, 3}},
        {"own gap of 0.45 looks for a join", main_and_other(0.45, 0.1), {7}},
        {"start just under 0.45 away joins", main_and_other(5, 0.449), {7}},
        {"start 0.45 away does not join", main_and_other(5, 0.45), {4, 3}},
        {"equal distances join the chain found first", tie, {8, 4}},
    };
    for (const Case& c : cases) {
        std::vector<Contour> loops = chain_segments(c.segs);
        std::vector<std::size_t> sizes;
        for (const Contour& l : loops) sizes.push_back(l.size());
        EXPECT_EQ(sizes, c.sizes) << c.name;
    }
}

TEST(mesh_cut, open_chains_join_longest_first_to_the_nearest_start) {
    std::vector<CutSegment> segs;
    // Chain A (3 segments, found first) ends at (10, 10.2).
    append(segs, path({{10.3, 0}, {12, 0}, {12, 10}, {10, 10.2}}, false));
    // Chain B (4 segments) ends 0.3 mm from A's start and starts far from A's
    // end; a decoy C starts 0.4 mm from B's end, farther than A.
    append(segs, path({{9.9, 10.2}, {0, 10}, {0, 5}, {0, 0}, {10, 0}}, false));
    append(segs, path({{10, 0.4}, {11, 3}, {11, 4}, {10.5, 4}}, false));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 2u);
    // B is longest, so it starts the joined loop; A is nearer than C.
    EXPECT_EQ(loops[0].front(), (Point{9.9, 10.2}));
    EXPECT_EQ(loops[0].size(), 7u);
    EXPECT_EQ(loops[1].front(), (Point{10, 0.4}));
}

TEST(mesh_cut, open_chain_gap_closes_before_joining) {
    // A's own gap (0.3) is smaller than the distance to B's start (0.35).
    std::vector<CutSegment> segs;
    append(segs, path({{0.3, 0}, {10, 0}, {10, 10}, {0, 10}, {0, 0}}, false));
    append(segs, path({{0.35, 0}, {5, 5}, {6, 5}, {6, 6}}, false));
    std::vector<Contour> loops = chain_segments(segs);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0].size(), 4u);
    EXPECT_EQ(loops[1].size(), 3u);
}

TEST(mesh_cut, broken_meshes_still_give_outlines) {
    auto without = [](Mesh m, std::size_t i) {
        m.triangles.erase(m.triangles.begin() + static_cast<std::ptrdiff_t>(i));
        return m;
    };
    Mesh cube = box(0, 0, 0, 10, 10, 10);
    Mesh flipped = cube;
    for (Triangle& t : flipped.triangles) std::swap(t.b, t.c);
    Mesh nan_vertex = cube;
    nan_vertex.triangles[2].a.x = std::numeric_limits<double>::quiet_NaN();
    update_z_range(nan_vertex.triangles[2]);
    Mesh inf_vertex = cube;
    inf_vertex.triangles[2].b.y = std::numeric_limits<double>::infinity();
    Mesh nan_z = cube;
    nan_z.triangles[4].c.z = std::numeric_limits<double>::quiet_NaN();
    update_z_range(nan_z.triangles[4]);
    Mesh degenerate = cube;
    degenerate.triangles.push_back(make_triangle({5, 5, 0}, {5, 5, 10}, {5, 5, 10}));
    degenerate.triangles.push_back(make_triangle({1, 1, 1}, {1, 1, 1}, {1, 1, 1}));
    Mesh walls_only;
    add_walls(walls_only, 0, 0, 10, 10, 0, 10);

    struct Case {
        std::string name;
        Mesh mesh;
        double z;
        double min_area, max_area;
    } cases[] = {
        // The front wall's first triangle missing: its cut leaves a 5 mm gap,
        // closed straight across along the wall.
        {"missing triangle, wide gap", without(cube, 2), 5.0, 99.999, 100.001},
        // Near the bed the other front triangle's cut is only 0.3 mm long;
        // the loop closes from the start of its last segment, 9.7 mm up the
        // left wall, and simplification then cuts the corner off entirely.
        {"missing triangle, gap under 0.45", without(cube, 3), 0.3, 98.49, 98.51},
        {"all facets flipped", flipped, 5.0, 99.999, 100.001},
        {"NaN vertex", nan_vertex, 5.0, 99.999, 100.001},
        {"infinite vertex", inf_vertex, 5.0, 99.999, 100.001},
        {"NaN vertex z", nan_z, 5.0, 99.999, 100.001},
        {"degenerate triangles", degenerate, 5.0, 99.999, 100.001},
        {"no top or bottom", walls_only, 5.0, 99.999, 100.001},
    };
    for (const Case& c : cases) {
        Region r = cut_mesh_at(c.mesh.triangles, 0.02, c.z);
        double a = region_area(r);
        EXPECT_GE(a, c.min_area) << c.name;
        EXPECT_LE(a, c.max_area) << c.name;
        for (const Polygon& p : r)
            for (const Contour& k : p)
                for (const Point& q : k) EXPECT_TRUE(std::isfinite(q.x) && std::isfinite(q.y)) << c.name;
    }
}

// ---------------------------------------------------------------------------
// z-range index

TEST(mesh_cut, z_index_visits_exactly_the_triangles_a_scan_would) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> z(0, 50);
    std::uniform_real_distribution<double> small(0, 0.3);
    std::vector<Triangle> tris;
    for (int i = 0; i < 3000; ++i) {
        double z0 = z(rng);
        double z1 = i % 50 == 0 ? z0 + 40 : z0 + small(rng);  // a few tall ones
        if (i % 7 == 0) z1 = z0;                              // flat ones
        tris.push_back(make_triangle({0, 0, z0}, {1, 0, z1}, {0, 1, z0}));
    }
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    Triangle odd{};
    odd.z_min = nan, odd.z_max = 3;
    tris.push_back(odd);
    odd.z_min = -inf, odd.z_max = 2;
    tris.push_back(odd);
    odd.z_min = 45, odd.z_max = inf;
    tris.push_back(odd);
    odd.z_min = 5, odd.z_max = 4;  // inverted: no plane lies in it
    tris.push_back(odd);

    ZRangeIndex ix = index_by_z(tris);
    EXPECT_LE(ix.ids.size(), 5 * tris.size());
    std::vector<double> heights{-1, 0, 49.9, 60, 1e6, -inf, inf, nan};
    for (const Triangle& t : tris) heights.push_back(t.z_min), heights.push_back(t.z_max);
    for (int i = 0; i < 500; ++i) heights.push_back(z(rng));
    for (double h : heights) {
        std::vector<std::uint32_t> want;
        for (std::uint32_t i = 0; i < tris.size(); ++i)
            if (tris[i].z_min <= h && h <= tris[i].z_max) want.push_back(i);
        ASSERT_EQ(triangles_at(tris, ix, h), want) << h;
    }
    EXPECT_TRUE(triangles_at({}, index_by_z({}), 1.0).empty());
}

TEST(mesh_cut, indexed_and_plain_cuts_agree) {
    Mesh m = frame();
    add_box(m, 20, 0, 2, 25, 5, 7);
    ZRangeIndex ix = index_by_z(m.triangles);
    for (double z : {0.5, 2.0, 5.0, 7.0, 9.99, 10.0})
        EXPECT_EQ(trace_loops_at(m.triangles, ix, z), trace_loops_at(m.triangles, z)) << z;
}

// ---------------------------------------------------------------------------
// Best of three and the layer outlines

TEST(mesh_cut, best_of_three_choice) {
    // Layer middle at 1.0, height 0.2: probes at 0.93 and 1.07.
    Mesh fin_alone = box(0, 0, 1.03, 10, 10, 1.1);
    Mesh fin_by_column = box(0, 0, 0, 20, 20, 2);
    add_box(fin_by_column, 30, 0, 1.03, 40, 10, 1.1);
    Mesh waist = box(0, 0, 0, 5, 10, 2);  // middle 50 mm², probes 100 mm²
    add_box(waist, 5, 0, 0, 10, 10, 0.99);
    add_box(waist, 5, 0, 1.01, 10, 10, 2);
    Mesh slightly_narrow = box(0, 0, 0, 9, 10, 2);  // middle 90, probes 100
    add_box(slightly_narrow, 9, 0, 0, 10, 10, 0.99);
    add_box(slightly_narrow, 9, 0, 1.01, 10, 10, 2);
    Mesh at_85 = box(0, 0, 0, 8.5, 10, 2);  // middle 85, probes 100
    add_box(at_85, 8.5, 0, 0, 10, 10, 0.99);
    add_box(at_85, 8.5, 0, 1.01, 10, 10, 2);
    // A film from 0.99e-5 to 1.01e-5 mm: only a cut at 1e-5 itself finds it.
    Mesh film_at_floor = box(0, 0, 0.99e-5, 10, 10, 1.01e-5);
    struct Case {
        std::string name;
        Mesh mesh;
        double area;
        double z = 1.0;  // layer middle, height 0.2
    } cases[] = {
        {"fin missed by the middle cut is kept", fin_alone, 100},
        {"fin next to a large middle cut is lost", fin_by_column, 400},
        {"middle under 85 % of both probes takes the union", waist, 100},
        {"middle at 90 % of the probes stays", slightly_narrow, 90},
        {"middle at exactly 85 % of the probes stays", at_85, 85},
        {"first layer's low probe cuts at 1e-5 mm exactly", film_at_floor, 100, 0.05},
    };
    for (const Case& c : cases)
        EXPECT_NEAR(region_area(cut_layer_best_of_three(c.mesh.triangles, c.z, 0.2, 0.02)), c.area,
                    1e-6)
            << c.name;
    // The union starts from the middle cut: mid with low, then with high.
    // Pieces cut only by one of the three, at places off any binary grid.
    Mesh three_pieces = box(1.0 / 3, 1.0 / 7, 0.95, 1.0 / 3 + 0.7, 1.0 / 7 + 0.7, 1.05);
    add_box(three_pieces, 10.0 / 3, 2.0 / 7, 0.9, 10.0 / 3 + 5, 2.0 / 7 + 4, 0.96);
    add_box(three_pieces, -20.0 / 3, -3.0 / 7, 1.04, -20.0 / 3 + 3, -3.0 / 7 + 3, 1.1);
    Region mid = cut_mesh_at(three_pieces.triangles, 0.02, 1.0);
    Region low = cut_mesh_at(three_pieces.triangles, 0.02, 1.0 - 0.35 * 0.2);
    Region high = cut_mesh_at(three_pieces.triangles, 0.02, 1.0 + 0.35 * 0.2);
    EXPECT_EQ(cut_layer_best_of_three(three_pieces.triangles, 1.0, 0.2, 0.02),
              overlay_regions(overlay_regions(mid, low, BooleanRule::Union), high, BooleanRule::Union));
    // The low probe of a first layer stays above the bed, at 1e-5 mm: it
    // alone finds a 50 nm film that the middle and the high cut miss.
    Mesh film = box(0, 0, 0, 10, 10, 0.00005);
    EXPECT_NEAR(region_area(cut_layer_best_of_three(film.triangles, 0.05, 0.2, 0.02)), 100, 1e-6);
}

TEST(mesh_cut, layer_outlines_cut_each_layer_at_its_middle) {
    // A step at z = 1.05: layer (0.7, 1.1] reaches past it but is cut at 0.9.
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 1.05)};
    add_box(meshes[0], 0, 0, 1.05, 5, 10, 2);
    std::vector<double> tops{0.3, 0.7, 1.1, 1.5};
    std::vector<Region> out = cut_layer_outlines(meshes, index_meshes_by_z(meshes), Config{}, tops);
    ASSERT_EQ(out.size(), 4u);
    EXPECT_NEAR(region_area(out[0]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[1]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[2]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[3]), 50, 1e-6);
}

TEST(mesh_cut, layer_cuts_and_repairs_stop_at_a_passed_deadline) {
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 2)};
    const std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
    const std::vector<double> tops{0.3, 0.7, 1.1, 1.5};
    const SliceDeadline none, passed{std::chrono::steady_clock::now() - std::chrono::seconds(1),
                                     std::chrono::milliseconds(2000)};
    auto cut = cut_layer_outlines(meshes, ix, Config{}, tops, none);
    ASSERT_TRUE(cut.ok());
    EXPECT_EQ(*cut, cut_layer_outlines(meshes, ix, Config{}, tops));
    auto late = cut_layer_outlines(meshes, ix, Config{}, tops, passed);
    ASSERT_FALSE(late.ok());
    EXPECT_EQ(late.error(), "slicing took longer than 2 s and was stopped");
    // An empty layer between full ones is probed again, and the probe stops.
    std::vector<Region> outlines = *cut;
    outlines[1].clear();
    Status repair = repair_layer_outlines(outlines, meshes, ix, tops, 0.4, 0.02, passed);
    ASSERT_FALSE(repair.ok());
    EXPECT_EQ(repair.error(), late.error());
}

TEST(mesh_cut, layer_outlines_cut_above_the_bottom) {
    // A step at z = 0.8, between the bottom (0.7) and the middle (0.9) of the
    // layer (0.7, 1.1]: the middle sees the narrow part only.
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 0.8)};
    add_box(meshes[0], 0, 0, 0.8, 5, 10, 2);
    std::vector<double> tops{0.3, 0.7, 1.1};
    std::vector<Region> out = cut_layer_outlines(meshes, index_meshes_by_z(meshes), Config{}, tops);
    ASSERT_EQ(out.size(), 3u);
    EXPECT_NEAR(region_area(out[1]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[2]), 50, 1e-6);
}

// ---------------------------------------------------------------------------
// Outline repair

namespace {

Region square(double x0, double y0, double side) {
    return Region{Polygon{Contour{{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}}}};
}

std::vector<Region> repaired(std::vector<Region> outlines, const std::vector<Mesh>& meshes,
                             const std::vector<double>& tops) {
    repair_layer_outlines(outlines, meshes, index_meshes_by_z(meshes), tops, 0.2, 0.02);
    return outlines;
}

}  // namespace

TEST(mesh_cut, repair_of_a_single_small_layer_takes_the_first_fitting_probe) {
    // At 0.3 (the first probe) the plate is 200 mm², more than 1.4 x 100;
    // from 0.31 up it is 100 mm², and the probe at 0.33 is taken.
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 20, 0.31)};
    add_box(meshes[0], 0, 0, 0.31, 10, 10, 1);
    std::vector<Region> out = repaired({square(0, 0, 10), square(0, 0, std::sqrt(1.5)), square(0, 0, 10)},
                                       meshes, {0.2, 0.4, 0.6});
    EXPECT_NEAR(region_area(out[1]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[0]), 100, 1e-9);
    EXPECT_NEAR(region_area(out[2]), 100, 1e-9);
}

TEST(mesh_cut, repair_cases) {
    std::vector<Mesh> none;
    std::vector<Mesh> cube{box(0, 0, 0, 10, 10, 10)};
    // Unless said otherwise the tops are 0.2 apart, so layer 1 (top 0.4) is
    // probed at 0.3, 0.33, 0.27, ...
    // 90 mm² at 0.3, 120 mm² from 0.315 up.
    std::vector<Mesh> widening{box(0, 0, 0, 9, 10, 0.315)};
    add_box(widening[0], 0, 0, 0.315, 12, 10, 1);
    // 5 mm² at 0.3, 50 mm² from 0.315 up.
    std::vector<Mesh> small_then_large{box(0, 0, 0, 1, 5, 0.315)};
    add_box(small_then_large[0], 0, 0, 0.315, 5, 10, 1);
    // Only a thin slab around 0.4.
    std::vector<Mesh> slab_at_04{box(0, 0, 0.395, 10, 10, 0.405)};
    struct Case {
        std::string name;
        std::vector<Region> outlines;
        std::vector<Mesh> meshes;
        std::vector<double> areas;
        std::vector<double> tops = {};  // empty: 0.2, 0.4, ...
    } cases[] = {
        {"probing stops at a probe of 80 % of the smaller neighbour",
         {square(20, 20, 10), square(20, 20, 1), square(20, 20, 10)}, widening, {100, 90, 100}},
        {"with a small neighbour the first probe taken ends probing",
         {square(20, 20, 3), {}, square(20, 20, 10)}, small_then_large, {9, 5, 100}},
        {"empty layer between small ones takes a probe of any size",
         {square(20, 20, 3), {}, square(20, 20, 3)}, cube, {9, 100, 9}},
        // Layer 1 is 0.3 high: its own middle (0.35) and the probes around it
        // miss the slab; the nominal half layer (0.5 - 0.1) finds it.
        {"probes centre on half the nominal layer height",
         {square(20, 20, 10), square(20, 20, 1), square(20, 20, 10)}, slab_at_04, {100, 100, 100},
         {0.2, 0.5, 0.7}},
        {"empty layer between large ones becomes their union",
         {square(0, 0, 10), {}, square(5, 0, 10)}, cube, {100, 150, 100}},
        {"first and last layers are never repaired", {{}, square(0, 0, 10), {}}, cube, {0, 100, 0}},
        {"small layer between small ones stays", {square(0, 0, 3), square(0, 0, 1), square(0, 0, 3)},
         cube, {9, 1, 9}},
        {"layer of 2 mm² or more stays", {square(0, 0, 10), square(0, 0, std::sqrt(2.5)), square(0, 0, 10)},
         cube, {100, 2.5, 100}},
        {"empty layer with nothing to probe stays empty", {square(0, 0, 3), {}, square(0, 0, 10)}, none,
         {9, 0, 100}},
        {"empty layer next to a small one takes a probe", {square(0, 0, 3), {}, square(0, 0, 10)}, cube,
         {9, 100, 100}},
        {"two layers only", {square(0, 0, 10), {}}, cube, {100, 0}},
    };
    for (const Case& c : cases) {
        std::vector<double> tops = c.tops;
        for (std::size_t i = 0; c.tops.empty() && i < c.outlines.size(); ++i) tops.push_back(0.2 * (i + 1));
        std::vector<Region> out = repaired(c.outlines, c.meshes, tops);
        ASSERT_EQ(out.size(), c.areas.size()) << c.name;
        for (std::size_t i = 0; i < out.size(); ++i)
            EXPECT_NEAR(region_area(out[i]), c.areas[i], 1e-6) << c.name << " layer " << i;
    }
}

TEST(mesh_cut, repair_probes_heights_in_a_fixed_order) {
    // Around layer 1 (probed from 0.3) a slab of its own area stands at each
    // probe height from the k-th on; with small neighbours the first probe
    // that finds anything is taken and ends probing, so it tells which
    // height came first.
    const double offsets[] = {0, 0.03, -0.03, 0.06, -0.06, 0.1, -0.1, 0.16, -0.16};
    for (std::size_t k = 0; k < 9; ++k) {
        std::vector<Mesh> meshes(1);
        for (std::size_t j = k; j < 9; ++j)
            add_box(meshes[0], 0, 0, 0.3 + offsets[j] - 0.01, static_cast<double>(j + 1), 10,
                    0.3 + offsets[j] + 0.01);
        std::vector<Region> out = repaired({square(20, 20, 3), {}, square(20, 20, 3)}, meshes, {0.2, 0.4, 0.6});
        EXPECT_NEAR(region_area(out[1]), 10.0 * static_cast<double>(k + 1), 1e-6) << "from probe " << k;
    }
}

TEST(mesh_cut, indexes_that_do_not_match_the_meshes_are_built_afresh) {
    std::vector<Mesh> meshes{box(0, 0, 0, 10, 10, 10), box(20, 0, 0, 30, 10, 5)};
    std::vector<ZRangeIndex> right = index_meshes_by_z(meshes);
    std::vector<double> tops{0.2, 0.4, 0.6};
    std::vector<Region> want = cut_layer_outlines(meshes, right, Config{}, tops);
    for (std::size_t count : {0u, 1u, 3u}) {
        std::vector<ZRangeIndex> wrong(right.begin(), right.begin() + std::min<std::size_t>(count, 2));
        while (wrong.size() < count) wrong.push_back(index_by_z({}));
        EXPECT_EQ(cut_objects_at(meshes, wrong, Config{}, 3.0, 0.2), cut_objects_at(meshes, right, Config{}, 3.0, 0.2))
            << count;
        EXPECT_EQ(cut_layer_outlines(meshes, wrong, Config{}, tops), want) << count;
        // An empty layer next to a small one is filled from a probe.
        std::vector<Region> a{square(0, 0, 3), {}, square(0, 0, 13)}, b = a;
        repair_layer_outlines(a, meshes, wrong, tops, 0.2, 0.02);
        repair_layer_outlines(b, meshes, right, tops, 0.2, 0.02);
        EXPECT_NEAR(region_area(b[1]), 200, 1e-6);
        EXPECT_EQ(a, b) << count;
    }
}

TEST(mesh_cut, repair_second_pass_sees_the_first_pass) {
    // Layer 2's probes (0.34 .. 0.66) reach the slab at 0.48 .. 0.55; layer
    // 1's (0.14 .. 0.46) do not. The first pass fills layer 2 from a probe,
    // the second then fills layer 1 from its two neighbours.
    std::vector<Mesh> meshes{box(0, 0, 0.48, 10, 10, 0.55)};
    std::vector<Region> out =
        repaired({square(20, 20, 10), {}, {}, square(20, 20, 10)}, meshes, {0.2, 0.4, 0.6, 0.8});
    EXPECT_NEAR(region_area(out[2]), 100, 1e-6);
    EXPECT_NEAR(region_area(out[1]), 200, 1e-6);
}

TEST(mesh_cut, triangle_soup_never_breaks_the_layer_stage) {
    std::mt19937_64 rng(3);
    std::uniform_real_distribution<double> c(0, 20);
    std::uniform_int_distribution<int> pick(0, 99);
    const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity(), 1e300, -1e300, 0.0};
    auto coord = [&]() { return pick(rng) < 3 ? odd[pick(rng) % 6] : c(rng); };
    std::vector<Mesh> meshes(2);
    for (Mesh& m : meshes)
        for (int i = 0; i < 300; ++i)
            m.triangles.push_back(make_triangle({coord(), coord(), coord()}, {coord(), coord(), coord()},
                                                {coord(), coord(), coord()}));
    add_box(meshes[1], 2, 2, 0, 8, 8, 20);
    std::vector<double> tops;
    for (int i = 1; i <= 40; ++i) tops.push_back(0.5 * i);
    std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
    std::vector<Region> out = cut_layer_outlines(meshes, ix, Config{}, tops);
    repair_layer_outlines(out, meshes, ix, tops, 0.2, 0.02);
    ASSERT_EQ(out.size(), tops.size());
    for (const Region& r : out) {
        EXPECT_FALSE(r.empty());
        for (const Polygon& p : r)
            for (const Contour& k : p)
                for (const Point& q : k) ASSERT_TRUE(std::isfinite(q.x) && std::isfinite(q.y));
    }
}
