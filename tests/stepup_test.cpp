#include "stepup.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

// A rectangle loop from (x0, y0) to (x1, y1), counter-clockwise.
Toolpath rect(double x0, double y0, double x1, double y1, Role role = Role::Outer,
              bool closed = true, double width = 0.45) {
    Toolpath t;
    t.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    t.closed = closed;
    t.role = role;
    t.width = width;
    return t;
}

Toolpath line(Point a, Point b, double width = 0.45) {
    Toolpath t;
    t.points = {a, b};
    t.role = Role::Sparse;
    t.width = width;
    return t;
}

Layer layer_of(double z, std::vector<Toolpath> toolpaths) {
    Layer l;
    l.z = z;
    l.height = 0.2;
    l.toolpaths = std::move(toolpaths);
    return l;
}

// Widths tag the toolpaths so a test can tell where each one went.
std::vector<double> widths_of(const std::vector<Toolpath>& ts) {
    std::vector<double> out;
    for (const Toolpath& t : ts) out.push_back(t.width);
    return out;
}

std::vector<std::vector<IslandSlice>> slice_all(const std::vector<Layer>& layers) {
    std::vector<std::vector<IslandSlice>> out;
    for (const Layer& l : layers) out.push_back(slice_layer(l.toolpaths));
    return out;
}

}  // namespace

// ---- grouping ----

TEST(stepup, grouping_at_the_grown_box_boundaries) {
    struct Case {
        std::string label;
        std::vector<Toolpath> toolpaths;
        std::vector<std::vector<double>> slices;  // widths per slice
    };
    const std::vector<Case> cases = {
        {"3 mm apart: grown boxes meet",
         {rect(0, 0, 10, 10, Role::Inner, true, 1), rect(13, 0, 23, 10, Role::Inner, true, 2)},
         {{1, 2}}},
        {"3.001 mm apart: separate",
         {rect(0, 0, 10, 10, Role::Inner, true, 1), rect(13.001, 0, 23, 10, Role::Inner, true, 2)},
         {{1}, {2}}},
        {"3.001 mm apart in y only",
         {rect(0, 0, 10, 10, Role::Inner, true, 1), rect(0, 13.001, 10, 20, Role::Inner, true, 2)},
         {{1}, {2}}},
        {"3.001 mm apart, bridged by a third",
         {rect(0, 0, 10, 10, Role::Inner, true, 1), rect(13.001, 0, 23, 10, Role::Inner, true, 2),
          line({9, 5}, {14, 5}, 3)},
         {{1, 2, 3}}},
        {"nested closed outer loops stay apart",
         {rect(0, 0, 20, 20, Role::Outer, true, 1), rect(8, 8, 12, 12, Role::Outer, true, 2)},
         {{1}, {2}}},
        {"nested outer loops, the inner one listed first",
         {rect(8, 8, 12, 12, Role::Outer, true, 1), rect(0, 0, 20, 20, Role::Outer, true, 2)},
         {{1}, {2}}},
        {"nested loops, open",
         {rect(0, 0, 20, 20, Role::Outer, false, 1), rect(8, 8, 12, 12, Role::Outer, false, 2)},
         {{1, 2}}},
        {"nested loops, inner walls",
         {rect(0, 0, 20, 20, Role::Inner, true, 1), rect(8, 8, 12, 12, Role::Inner, true, 2)},
         {{1, 2}}},
        {"nested outer loops joined through an infill line touching both",
         {rect(0, 0, 20, 20, Role::Outer, true, 1), rect(8, 8, 12, 12, Role::Outer, true, 2),
          line({1, 1}, {9, 9}, 3)},
         {{1, 2, 3}}},
        {"overlapping outer loops, neither centroid in the other's box",
         {rect(0, 0, 10, 10, Role::Outer, true, 1), rect(8, 0, 30, 10, Role::Outer, true, 2)},
         {{1, 2}}},
        {"fewer than two points are dropped",
         {Toolpath{{{5, 5}}, {}, {}, 9}, rect(0, 0, 1, 1, Role::Outer, true, 1)},
         {{1}}},
        // 0 meets 3, 3 meets 2: 2's set takes 0's representative under it, so
        // the group is listed at 2, after the lone item 1.
        {"groups listed by representative",
         {rect(0, 0, 1, 1, Role::Inner, true, 1), rect(20, 0, 21, 1, Role::Inner, true, 2),
          rect(6, 0, 7, 1, Role::Inner, true, 3), rect(3, 0, 4, 1, Role::Inner, true, 4)},
         {{2}, {1, 3, 4}}},
        // Support is no island of its own: loose support joins the nearest
        // part by box gap, and a layer of support alone is one group.
        {"loose support joins the nearest part",
         {rect(0, 0, 10, 10, Role::Outer, true, 1), rect(40, 0, 50, 10, Role::Outer, true, 2),
          rect(28, 4, 30, 6, Role::Support, false, 3), rect(15, 4, 17, 6, Role::Support, false, 4)},
         {{1, 4}, {2, 3}}},
        {"support alone on its layer is one group",
         {rect(0, 0, 2, 2, Role::Support, false, 1), rect(40, 0, 42, 2, Role::Support, false, 2),
          rect(0, 40, 2, 42, Role::Support, false, 3)},
         {{1, 2, 3}}},
        {"support touching a part stays with it, not with a nearer one",
         {rect(0, 0, 10, 10, Role::Outer, true, 1), rect(20, 0, 30, 10, Role::Outer, true, 2),
          rect(12, 4, 13, 6, Role::Support, false, 3)},
         {{1, 3}, {2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<IslandSlice> slices = slice_layer(c.toolpaths);
        std::vector<std::vector<double>> got;
        for (const IslandSlice& s : slices) got.push_back(widths_of(s.toolpaths));
        EXPECT_EQ(got, c.slices);
    }
}

TEST(stepup, slice_box_and_centroid_weigh_every_toolpath_the_same) {
    Toolpath many;  // 5 points, centroid (1, 0)
    many.points = {{0, 0}, {0.5, 0}, {1, 0}, {1.5, 0}, {2, 0}};
    const std::vector<Toolpath> ts = {many, line({2, 2}, {4, 2})};  // centroid (3, 2)
    const std::vector<IslandSlice> slices = slice_layer(ts);
    ASSERT_EQ(slices.size(), 1u);
    EXPECT_EQ(slices[0].centroid, (Point{2, 1}));
    EXPECT_EQ(slices[0].box, (Bounds{{0, 0}, {4, 2}}));
    // Copies: the layer's toolpaths are not shared.
    EXPECT_EQ(slices[0].toolpaths[0].points, many.points);

    std::size_t cursor = 0;
    const LayerGroups lg = group_layer_toolpaths(ts);
    EXPECT_TRUE(next_island_group(lg.groups, lg.items, cursor).has_value());
    EXPECT_FALSE(next_island_group(lg.groups, lg.items, cursor).has_value());
    // Empty groups are passed over.
    std::vector<std::vector<std::size_t>> gaps = {{}, {1}, {}};
    cursor = 0;
    std::optional<IslandSlice> s = next_island_group(gaps, lg.items, cursor);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->centroid, (Point{3, 2}));
    EXPECT_FALSE(next_island_group(gaps, lg.items, cursor).has_value());
}

// ---- linking ----

TEST(stepup, linking_needs_an_iou_strictly_above_0_12) {
    struct Case {
        std::string label;
        Bounds upper;
        bool continues;
    };
    // Below: a 10 × 10 box of area 100; the upper box lies inside it, so the
    // IoU is its area / 100.
    const std::vector<Case> cases = {
        {"exactly 0.12", {{0, 0}, {3, 4}}, false},
        {"0.1201", {{0, 0}, {2, 6.005}}, true},
        {"0.11", {{0, 0}, {1, 11}}, false},
        {"disjoint", {{20, 0}, {30, 10}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Layer> layers = {
            layer_of(0.2, {rect(0, 0, 10, 10)}),
            layer_of(0.4, {rect(c.upper.min.x, c.upper.min.y, c.upper.max.x, c.upper.max.y)})};
        const auto links = link_islands(slice_all(layers));
        ASSERT_EQ(links.size(), 2u);
        EXPECT_EQ(links[0], (std::vector<std::size_t>{0}));
        EXPECT_EQ(links[1], (std::vector<std::size_t>{c.continues ? 0u : 1u}));
    }
}

TEST(stepup, linking_ties_gaps_and_branches) {
    // Layer 0: two islands; layer 1: one slice overlapping both equally (the
    // first wins) and a far slice (new island 2); layer 2: nothing; layer 3:
    // the same place again starts island 3.
    const std::vector<Layer> layers = {
        layer_of(0.2, {rect(0, 0, 10, 10), rect(20, 0, 30, 10)}),
        layer_of(0.4, {rect(5, 0, 25, 10), rect(100, 100, 110, 110)}),
        layer_of(0.6, {Toolpath{{{5, 5}}, {}, {}, 0}}),
        layer_of(0.8, {rect(5, 0, 25, 10)}),
    };
    const auto links = link_islands(slice_all(layers));
    EXPECT_EQ(links[0], (std::vector<std::size_t>{0, 1}));
    EXPECT_EQ(links[1], (std::vector<std::size_t>{0, 2}));
    EXPECT_TRUE(links[2].empty());
    EXPECT_EQ(links[3], (std::vector<std::size_t>{3}));
}

TEST(stepup, two_slices_on_one_island_make_one_job) {
    // One base; above it two branches, both linking to island 0.
    const std::vector<Layer> layers = {
        layer_of(0.2, {rect(0, 0, 30, 10, Role::Outer, true, 1)}),
        layer_of(0.4, {rect(0, 0, 12, 10, Role::Outer, true, 2),
                       rect(18, 0, 30, 10, Role::Outer, true, 3)}),
    };
    auto slices = slice_all(layers);
    ASSERT_EQ(slices[1].size(), 2u);
    const auto links = link_islands(slices);
    EXPECT_EQ(links[1], (std::vector<std::size_t>{0, 0}));
    std::vector<Island> islands = build_islands(std::move(slices), links);
    ASSERT_EQ(islands.size(), 1u);
    const Job& job = *islands[0].jobs[1];
    EXPECT_EQ(widths_of(job.toolpaths), (std::vector<double>{2, 3}));
    EXPECT_EQ(job.start, (Point{0, 0}));
    EXPECT_EQ(job.length, 12.0 + 10.0 + 12.0 + 12.0 + 10.0 + 12.0);
    EXPECT_EQ(job.box, (Bounds{{0, 0}, {30, 10}}));
    EXPECT_EQ(job.layer, 1u);
    EXPECT_EQ(job.island, 0u);
    EXPECT_EQ(job.tool, 0);
    EXPECT_EQ(islands[0].boxes[1], job.box);
    EXPECT_EQ(islands[0].centroids[1], (Point{24, 5}));  // the later slice's
}

TEST(stepup, job_length_has_a_floor_per_slice) {
    // Two zero-length toolpaths in separate slices of layer 1.
    std::vector<std::vector<IslandSlice>> pts = {
        slice_layer({rect(0, 0, 30, 30)}),
        slice_layer({line({1, 1}, {1, 1}), line({29, 29}, {29, 29})})};
    ASSERT_EQ(pts[1].size(), 2u);
    // A point's box has no area, so neither continues island 0: each starts
    // an island of its own with the 1e-6 floor.
    std::vector<Island> islands = build_islands(pts, link_islands(pts));
    ASSERT_EQ(islands.size(), 3u);
    EXPECT_EQ(islands[1].jobs[1]->length, 1e-6);
    EXPECT_EQ(islands[2].jobs[1]->length, 1e-6);
    // Put on one island, the floors add up.
    islands = build_islands(pts, {{0}, {0, 0}});
    EXPECT_EQ(islands[0].jobs[1]->length, 2e-6);
}

TEST(stepup, parents_come_from_the_first_layer) {
    // Islands 0 (40 × 40) and 1 (30 × 30) both hold the centroid of island 2,
    // which starts on layer 1; island 3 starts on layer 1 beside everything.
    auto build = [](double big_side) {
        std::vector<std::vector<IslandSlice>> s = {
            {slice_layer({rect(0, 0, big_side, big_side)})[0],
             slice_layer({rect(100, 0, 130, 30)})[0]},
            {slice_layer({rect(0, 0, big_side, big_side)})[0],
             slice_layer({rect(100, 0, 130, 30)})[0], slice_layer({rect(110, 10, 112, 12)})[0],
             slice_layer({rect(200, 0, 210, 10)})[0]},
        };
        // Link by hand: the nested square would otherwise not be found.
        std::vector<std::vector<std::size_t>> links = {{0, 1}, {0, 1, 2, 3}};
        std::vector<Island> islands = build_islands(std::move(s), links);
        // Move island 0's box over island 1 on layer 1 with the given size.
        islands[0].boxes[1] = Bounds{{95, -5}, {95 + big_side, -5 + big_side}};
        assign_parents(islands);
        return islands;
    };
    std::vector<Island> bigger = build(40);
    EXPECT_EQ(bigger[2].parent, std::optional<std::size_t>{0});
    EXPECT_FALSE(bigger[3].parent.has_value());
    EXPECT_FALSE(bigger[0].parent.has_value());
    // Island 1 holds nothing on layer 0, where island 0's box is elsewhere.
    EXPECT_FALSE(bigger[1].parent.has_value());
    std::vector<Island> equal = build(30);
    EXPECT_EQ(equal[2].parent, std::optional<std::size_t>{0});  // equal areas: lower number
    std::vector<Island> smaller = build(29.5);
    EXPECT_EQ(smaller[2].parent, std::optional<std::size_t>{1});
}

// ---- toolhead clearance model ----

TEST(stepup, hit_test_boundaries) {
    const double z = 0.2;
    // The nozzle runs along y = 5 from x = 0 to x = 10 on layer z.
    const std::vector<Toolpath> path = {line({0, 5}, {10, 5})};
    struct Case {
        std::string label;
        Bounds box;
        double top;
        bool hit;
    };
    const std::vector<Case> cases = {
        {"block: top at z + 2.2", {{4, 4}, {6, 6}}, z + 2.2, false},
        {"block: top at z + 2.21", {{4, 4}, {6, 6}}, z + 2.21, true},
        {"block: square edge touches the box", {{12.5, 5}, {13, 6}}, z + 3, true},
        {"block: just past the square", {{12.51, 5}, {13, 6}}, z + 3, false},
        {"body: 19 mm beside in X", {{29, 0}, {40, 10}}, z + 6.5, true},
        {"body: 21 mm beside in X", {{31, 0}, {40, 10}}, z + 6.5, false},
        {"body: 24 mm beside in Y", {{0, 29}, {10, 40}}, z + 6.5, true},
        {"body: 26 mm beside in Y", {{0, 31}, {10, 40}}, z + 6.5, false},
        {"body: top just under z + 5.5", {{29, 0}, {40, 10}}, z + 5.49, false},
        {"nothing stands", {{4, 4}, {6, 6}}, 0, false},
        {"negative top", {{4, 4}, {6, 6}}, -1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(test_toolpaths_against_island(path, z, c.box, c.top), c.hit);
    }
    // Per-vertex z lifts the path out of the block's way; a short list leaves
    // the remaining vertices at the default z.
    Toolpath high = path[0];
    high.z = std::vector<double>{5, 5};
    EXPECT_FALSE(test_toolpaths_against_island({high}, z, {{4, 4}, {6, 6}}, 7));
    high.z = std::vector<double>{5};
    EXPECT_TRUE(test_toolpaths_against_island({high}, z, {{4, 4}, {6, 6}}, 7));
    // Paths of fewer than two points are not tested.
    EXPECT_FALSE(test_toolpaths_against_island({Toolpath{{{5, 5}}, {}, {}, 0}}, z,
                                               {{4, 4}, {6, 6}}, 9));
}

TEST(stepup, segments_are_sampled_every_2_mm_up_to_80_pieces) {
    const double z = 0.2;
    const StandingIsland far{{{1000, 1000}, {1001, 1001}}, 50};
    // Resampling shows the sample counts: 10 mm in 5 pieces, 500 mm in 80.
    ClearanceProfile p10 = build_clearance_profile({}, {{0, 0}, {10, 0}}, {z, z}, {far});
    EXPECT_EQ(p10.points.size(), 6u);
    EXPECT_EQ(p10.points[1], (Point{2, 0}));
    ClearanceProfile p500 = build_clearance_profile({}, {{0, 0}, {500, 0}}, {z, z}, {far});
    ASSERT_EQ(p500.points.size(), 81u);
    EXPECT_EQ(p500.points[1], (Point{6.25, 0}));
    EXPECT_EQ(p500.z.size(), 81u);

    // A thin island between two 6.25 mm samples: the 2 mm samples of a short
    // segment find it; the 80 pieces of a long segment step over it.
    const Bounds sliver{{3.0, -1}, {3.2, 1}};
    EXPECT_TRUE(test_toolpaths_against_island({line({0, 0}, {10, 0})}, z, sliver, z + 4));
    EXPECT_FALSE(test_toolpaths_against_island({line({0, 0}, {500, 0})}, z, sliver, z + 4));
    // The profile's second pass walks each 6.25 mm piece and catches it,
    // raising both ends of that piece only.
    ClearanceProfile lifted =
        build_clearance_profile({}, {{0, 0}, {500, 0}}, {z, z}, {{sliver, z + 4}});
    ASSERT_EQ(lifted.z.size(), 81u);
    EXPECT_DOUBLE_EQ(lifted.z[0], z + 4 - 1.7);
    EXPECT_DOUBLE_EQ(lifted.z[1], z + 4 - 1.7);
    EXPECT_EQ(lifted.z[2], z);

    // Degenerate inputs come back as they are.
    ClearanceProfile one = build_clearance_profile({}, {{0, 0}}, {z}, {far});
    EXPECT_EQ(one.points.size(), 1u);
    ClearanceProfile none = build_clearance_profile({}, {{0, 0}, {10, 0}}, {z, z}, {});
    EXPECT_EQ(none.points.size(), 2u);
    // Points beyond the shorter list are dropped.
    ClearanceProfile shorter =
        build_clearance_profile({}, {{0, 0}, {4, 0}, {8, 0}}, {z, z}, {far});
    EXPECT_EQ(shorter.points.size(), 3u);
    EXPECT_EQ(shorter.points.back(), (Point{4, 0}));
}

TEST(stepup, clearance_profile_reach_and_body_lift) {
    const double z = 1;
    // A body wide enough to reach past 45 mm: the reach still ends there.
    ToolheadShape wide;
    wide.body_width = 200;
    auto lifted_at = [&](double gap) {
        const StandingIsland is{{{gap, -1}, {gap + 10, 1}}, 20};
        return build_clearance_profile(wide, {{-1, 0}, {0, 0}}, {z, z}, {is}).z.back();
    };
    EXPECT_DOUBLE_EQ(lifted_at(44.9), 20 - 5.5 + 0.3);  // the body's underside clears it
    EXPECT_EQ(lifted_at(45), z);
}

namespace {

// Island 0 owns the Job; island 1 stands beside it with its top layer's box
// in the last entry of its boxes.
std::vector<Island> two_islands(const Bounds& standing_box) {
    std::vector<Island> islands(2);
    for (Island& is : islands) {
        is.jobs.resize(3);
        is.boxes.resize(3);
        is.centroids.resize(3);
    }
    islands[1].boxes[0] = Bounds{{-100, -100}, {-90, -90}};
    islands[1].boxes[1] = standing_box;
    return islands;
}

// The plain rule of what a Job is lifted over: every island that has printed
// (`standing_tops` holds one entry per island, present once it has) but the
// own one, its parent and its children, each by its topmost layer's box.
void lift_over_standing_islands(std::vector<Toolpath>& toolpaths, const std::vector<Island>& islands,
                                const std::vector<std::optional<double>>& standing_tops, std::size_t own,
                                double z) {
    const bool has_parent = own < islands.size() && islands[own].parent.has_value();
    const std::size_t own_parent = has_parent ? *islands[own].parent : 0;
    std::vector<StandingIsland> standing;
    for (std::size_t n = 0; n < islands.size() && n < standing_tops.size(); ++n) {
        if (n == own || (has_parent && n == own_parent) || islands[n].parent == own || !standing_tops[n])
            continue;
        Bounds top_box;
        for (auto it = islands[n].boxes.rbegin(); it != islands[n].boxes.rend(); ++it)
            if (*it) {
                top_box = **it;
                break;
            }
        standing.push_back({top_box, *standing_tops[n]});
    }
    lift_over(toolpaths, toolpaths_reach(toolpaths, z), standing, z);
}

}  // namespace

TEST(stepup, lifting_raises_only_the_samples_beside_the_island) {
    const double z = 10, top = 14;  // z + 2.2 < top < z + 5.2
    const std::vector<Island> islands = two_islands({{0, 0}, {10, 10}});
    const std::vector<std::optional<double>> tops = {std::nullopt, top};
    // 1 mm beside the island's lower edge, from x = -20 to x = 30, with
    // per-vertex widths that must follow the new points.
    Toolpath t = line({-20, -1}, {30, -1});
    t.widths = std::vector<double>{0.4, 0.6};
    std::vector<Toolpath> job = {t};
    lift_over_standing_islands(job, islands, tops, 0, z);
    const Toolpath& out = job[0];
    ASSERT_EQ(out.points.size(), 26u);
    ASSERT_TRUE(out.z.has_value());
    ASSERT_TRUE(out.widths.has_value());
    ASSERT_EQ(out.z->size(), out.points.size());
    ASSERT_EQ(out.widths->size(), out.points.size());
    for (std::size_t k = 0; k < out.points.size(); ++k) {
        const double x = out.points[k].x;
        SCOPED_TRACE(x);
        // The block square x ± 2.5 overlaps [0, 10] for x in [-2.5, 12.5].
        if (x >= -2.5 && x <= 12.5)
            EXPECT_DOUBLE_EQ((*out.z)[k], top - 1.7);
        else
            EXPECT_EQ((*out.z)[k], z);
        EXPECT_NEAR((*out.widths)[k], 0.4 + 0.2 * (x + 20) / 50, 1e-12);
    }
    // The lifted path clears the island.
    EXPECT_FALSE(test_toolpaths_against_island(job, z, {{0, 0}, {10, 10}}, top));
}

TEST(stepup, lifting_leaves_paths_it_must_not_touch) {
    const double z = 10, top = 14;
    const Bounds box{{0, 0}, {10, 10}};
    const Toolpath beside = line({-20, -1}, {30, -1});
    const Toolpath far = line({-200, -100}, {-180, -100});
    auto lift = [&](std::vector<Toolpath> job, std::vector<Island> islands,
                    std::vector<std::optional<double>> tops, std::size_t own = 0) {
        lift_over_standing_islands(job, islands, tops, own, z);
        return job;
    };
    const std::vector<std::optional<double>> tops = {std::nullopt, top};

    // A hit resamples every toolpath of the Job, the far one too.
    std::vector<Toolpath> both = lift({beside, far}, two_islands(box), tops);
    EXPECT_EQ(both[1].points.size(), 11u);
    EXPECT_EQ(*both[1].z, std::vector<double>(11, z));

    struct Case {
        std::string label;
        std::vector<Island> islands;
        std::vector<std::optional<double>> tops;
        Toolpath path;
        std::size_t own;
    };
    std::vector<Island> parent = two_islands(box);
    parent[0].parent = 1;
    std::vector<Island> child = two_islands(box);
    child[1].parent = 0;
    Toolpath wrong_length = beside;
    wrong_length.z = std::vector<double>{z, z, z};
    Toolpath empty_z = beside;
    empty_z.z = std::vector<double>{};
    // Island 1's standing box is its last entry; an earlier entry beside the
    // path does not count.
    std::vector<Island> moved = two_islands({{500, 500}, {510, 510}});
    moved[1].boxes[0] = box;
    const std::vector<Case> cases = {
        {"no hit", two_islands(box), tops, far, 0},
        {"nothing printed on the other island", two_islands(box), {std::nullopt, std::nullopt},
         beside, 0},
        {"own island", two_islands(box), tops, beside, 1},
        {"the parent", parent, tops, beside, 0},
        {"a child", child, tops, beside, 0},
        {"z list of the wrong length", two_islands(box), tops, wrong_length, 0},
        {"empty z list", two_islands(box), tops, empty_z, 0},
        {"standing box is the topmost layer's", moved, tops, beside, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        std::vector<Toolpath> job = lift({c.path}, c.islands, c.tops, c.own);
        EXPECT_EQ(job[0].points, c.path.points);
        EXPECT_EQ(job[0].z, c.path.z);
    }
}

TEST(stepup, lifting_pads_short_width_lists_with_the_path_width) {
    const std::vector<std::optional<double>> tops = {std::nullopt, 14.0};
    Toolpath t = line({-20, -1}, {30, -1}, 0.5);
    t.widths = std::vector<double>{0.3};
    std::vector<Toolpath> job = {t};
    lift_over_standing_islands(job, two_islands({{0, 0}, {10, 10}}), tops, 0, 10);
    ASSERT_EQ(job[0].widths->size(), job[0].points.size());
    EXPECT_EQ(job[0].widths->front(), 0.3);
    EXPECT_EQ(job[0].widths->back(), 0.5);
    // An empty width list means the path's width everywhere and stays empty.
    t.widths = std::vector<double>{};
    job = {t};
    lift_over_standing_islands(job, two_islands({{0, 0}, {10, 10}}), tops, 0, 10);
    EXPECT_TRUE(job[0].widths->empty());
    EXPECT_EQ(job[0].points.size(), 26u);
}

// ---- ordering ----

namespace {

// An independent model of the ordering rules, written plainly: everything is
// recomputed where it is needed and the hit test samples every segment.
namespace ref {

bool sample_hit(double x, double y, double z, const Bounds& b, double top) {
    if (top <= 0) return false;
    const double dx = std::max({b.min.x - x, x - b.max.x, 0.0});
    const double dy = std::max({b.min.y - y, y - b.max.y, 0.0});
    if (std::max(dx, dy) >= 45) return false;
    if (top > z + 2.2 && b.min.x <= x + 2.5 && b.max.x >= x - 2.5 && b.min.y <= y + 2.5 &&
        b.max.y >= y - 2.5 && z + 2 <= top && z + 5.5 >= 0)
        return true;
    return b.min.x <= x + 20 && b.max.x >= x - 20 && b.min.y <= y + 25 && b.max.y >= y - 25 &&
           z + 5.5 <= top && z + 95.5 >= 0;
}

bool hit(const std::vector<Toolpath>& paths, double z, const Bounds& b, double top) {
    for (const Toolpath& t : paths) {
        if (t.points.size() < 2) continue;
        auto vz = [&](std::size_t i) { return t.z && i < t.z->size() ? (*t.z)[i] : z; };
        for (std::size_t i = 1; i < t.points.size(); ++i) {
            const Point a = t.points[i - 1], c = t.points[i];
            const double len = std::hypot(c.x - a.x, c.y - a.y);
            const std::size_t n = std::clamp<std::size_t>(
                static_cast<std::size_t>(std::max(1.0, std::ceil(len / 2))), 1, 80);
            for (std::size_t v = 0; v <= n; ++v) {
                const double f = static_cast<double>(v) / static_cast<double>(n);
                if (sample_hit(a.x + (c.x - a.x) * f, a.y + (c.y - a.y) * f,
                               vz(i - 1) + (vz(i) - vz(i - 1)) * f, b, top))
                    return true;
            }
        }
    }
    return false;
}

enum class Verdict { No, Clean, Flagged };

struct State {
    std::vector<Island> islands;  // the first stage's, Jobs left in place
    std::vector<double> tops;
    std::vector<Bounds> objects;
    std::vector<std::size_t> cursor;
    std::vector<std::optional<double>> standing;
    std::vector<bool> printed_once;  // per Job slot: (island, layer) seen

    std::size_t layers() const { return tops.size(); }
    bool finished(std::size_t a) const { return cursor[a] >= layers(); }
    double next_z(std::size_t a) const { return tops[cursor[a]]; }
    bool related(std::size_t a, std::size_t o) const {
        return o == a || islands[a].parent == o || islands[o].parent == a;
    }
    Bounds footprint(std::size_t a) const {
        std::optional<Bounds> f;
        for (const auto& b : islands[a].boxes)
            if (b) f = f ? bounds_union(*f, *b) : *b;
        return f.value_or(Bounds{});
    }
    std::optional<std::size_t> object(std::size_t a) const {
        const Bounds f = footprint(a);
        const Point c{(f.min.x + f.max.x) / 2, (f.min.y + f.max.y) / 2};
        for (std::size_t k = 0; k < objects.size(); ++k)
            if (bounds_contain(objects[k], c)) return k;
        return std::nullopt;
    }
    Bounds standing_box(std::size_t o) const {
        Bounds b{};
        for (const auto& e : islands[o].boxes)
            if (e) b = *e;
        return b;
    }
    void advance(std::size_t a) {
        standing[a] = tops[cursor[a]];
        do ++cursor[a];
        while (cursor[a] < layers() && !islands[a].jobs[cursor[a]]);
    }
    double lead(std::size_t a, std::size_t c) const {
        const Bounds fa = footprint(a), fc = footprint(c);
        const double gx = std::max({fc.min.x - fa.max.x, fa.min.x - fc.max.x, 0.0});
        const double gy = std::max({fc.min.y - fa.max.y, fa.min.y - fc.max.y, 0.0});
        if (!(gx < 23 && gy < 28)) return 1e300;
        if (object(a) && object(a) == object(c)) return 0;
        return std::max(gx, gy) < 5.5 ? 0.5 : 4;
    }
    Verdict eligible(std::size_t a) const {
        const std::size_t n = islands.size();
        const auto parent = islands[a].parent;
        if (parent && cursor[a] >= cursor[*parent]) return Verdict::No;
        const double za = next_z(a);
        const auto& paths = islands[a].jobs[cursor[a]]->toolpaths;
        for (std::size_t o = 0; o < n; ++o)
            if (!related(a, o) && standing[o] && hit(paths, za, standing_box(o), *standing[o]))
                return Verdict::No;
        double lowest = 1e300;
        for (std::size_t c = 0; c < n; ++c)
            if (!finished(c)) lowest = std::min(lowest, next_z(c));
        if (za - lowest > 45) return Verdict::No;
        for (std::size_t c = 0; c < n; ++c)
            if (c != a && !finished(c) && za - next_z(c) > lead(a, c)) return Verdict::No;
        for (std::size_t o = 0; o < n; ++o) {
            if (finished(o) || related(a, o)) continue;
            const auto& other = islands[o].jobs[cursor[o]]->toolpaths;
            const Bounds box = *islands[a].boxes[cursor[a]];
            if (hit(other, next_z(o), box, za) &&
                !hit(other, next_z(o), box, standing[a].value_or(0)))
                return Verdict::Flagged;
        }
        return Verdict::Clean;
    }
};

State first_stage(const std::vector<Layer>& layers, const std::vector<Bounds>& objects) {
    State s;
    std::vector<std::vector<IslandSlice>> slices;
    for (const Layer& l : layers) {
        slices.push_back(slice_layer(l.toolpaths));
        s.tops.push_back(l.z);
    }
    const auto links = link_islands(slices);
    s.islands = build_islands(std::move(slices), links);
    assign_parents(s.islands);
    s.objects = objects;
    for (const Island& is : s.islands) {
        std::size_t c = 0;
        while (c < s.layers() && !is.jobs[c]) ++c;
        s.cursor.push_back(c);
    }
    s.standing.resize(s.islands.size());
    return s;
}

// One printed Job: its island and layer, and whether the fallback chose it.
struct Step {
    std::size_t island;
    std::size_t layer;
    bool fallback;
    friend bool operator==(const Step&, const Step&) = default;
};

// The Part's ordering, pick by pick.
std::vector<Step> order(const std::vector<Layer>& layers, const std::vector<Bounds>& objects) {
    State s = first_stage(layers, objects);
    std::vector<Step> out;
    Point head{0, 0};
    std::optional<std::size_t> prev;
    auto start = [&](std::size_t a) { return s.islands[a].jobs[s.cursor[a]]->start; };
    auto nearest = [&](const std::vector<std::size_t>& list) {
        std::size_t best = 0;
        for (std::size_t i = 1; i < list.size(); ++i) {
            const Point p = start(list[i]), q = start(list[best]);
            if ((p.x - head.x) * (p.x - head.x) + (p.y - head.y) * (p.y - head.y) <
                (q.x - head.x) * (q.x - head.x) + (q.y - head.y) * (q.y - head.y))
                best = i;
        }
        return best;
    };
    auto print = [&](std::size_t a, bool fallback) {
        const Job& j = *s.islands[a].jobs[s.cursor[a]];
        head = j.toolpaths.back().points.back();  // lifting keeps the last vertex
        out.push_back({a, s.cursor[a], fallback});
        s.advance(a);
        prev = a;
    };
    std::vector<std::size_t> first;
    for (std::size_t a = 0; a < s.islands.size(); ++a)
        if (s.layers() > 0 && s.islands[a].jobs[0]) first.push_back(a);
    while (!first.empty()) {
        const std::size_t i = nearest(first);
        const std::size_t a = first[i];
        first.erase(first.begin() + static_cast<long>(i));
        print(a, false);
    }
    for (;;) {
        std::vector<std::size_t> clean, flagged, unfinished;
        for (std::size_t a = 0; a < s.islands.size(); ++a) {
            if (s.finished(a)) continue;
            unfinished.push_back(a);
            const Verdict v = s.eligible(a);
            if (v == Verdict::Clean) clean.push_back(a);
            if (v == Verdict::Flagged) flagged.push_back(a);
        }
        if (unfinished.empty()) break;
        const std::vector<std::size_t>& cands = !clean.empty() ? clean : flagged;
        if (cands.empty()) {
            std::size_t low = unfinished[0];
            for (std::size_t a : unfinished)
                if (s.cursor[a] < s.cursor[low]) low = a;
            print(low, true);
            continue;
        }
        std::optional<std::size_t> pick;
        if (!prev) pick = cands[0];
        if (!pick && std::find(cands.begin(), cands.end(), *prev) != cands.end()) pick = prev;
        if (!pick)
            for (std::size_t c : cands)
                for (const Island& is : s.islands)
                    if (!pick && is.parent == c) pick = c;
        if (!pick) pick = cands[nearest(cands)];
        print(*pick, false);
    }
    return out;
}

// Replays the scheduler's output against the rules: every Job exactly once,
// each island in rising layer order, and every pick either allowed by the
// rules (clean before flagged) or the fallback when none is, with no Job
// outside the fallback hitting an unrelated standing island. Returns the
// steps with their fallback marks.
std::vector<Step> replay(const std::vector<Layer>& layers, const std::vector<Bounds>& objects,
                         const std::vector<Job>& jobs) {
    State s = first_stage(layers, objects);
    std::size_t expected = 0;
    for (const Island& is : s.islands)
        for (const auto& j : is.jobs) expected += j.has_value();
    EXPECT_EQ(jobs.size(), expected);
    std::vector<Step> steps;
    std::size_t layer0_left = 0;
    for (const Island& is : s.islands) layer0_left += !is.jobs.empty() && is.jobs[0].has_value();
    for (const Job& job : jobs) {
        const std::size_t a = job.island;
        if (a >= s.islands.size() || s.finished(a) || s.cursor[a] != job.layer) {
            ADD_FAILURE() << "job of island " << a << " layer " << job.layer << " out of order";
            return steps;
        }
        const Job& original = *s.islands[a].jobs[job.layer];
        EXPECT_EQ(job.start, original.start);
        EXPECT_EQ(job.box, original.box);
        bool fallback = false;
        if (layer0_left > 0) {
            EXPECT_EQ(job.layer, 0u);
            --layer0_left;
        } else {
            std::vector<std::size_t> clean, flagged;
            std::size_t low = s.islands.size();
            for (std::size_t c = 0; c < s.islands.size(); ++c) {
                if (s.finished(c)) continue;
                if (low == s.islands.size() || s.cursor[c] < s.cursor[low]) low = c;
                const Verdict v = s.eligible(c);
                if (v == Verdict::Clean) clean.push_back(c);
                if (v == Verdict::Flagged) flagged.push_back(c);
            }
            const auto in = [](const std::vector<std::size_t>& v, std::size_t x) {
                return std::find(v.begin(), v.end(), x) != v.end();
            };
            if (!clean.empty())
                EXPECT_TRUE(in(clean, a)) << "island " << a << " layer " << job.layer;
            else if (!flagged.empty())
                EXPECT_TRUE(in(flagged, a)) << "island " << a << " layer " << job.layer;
            else {
                fallback = true;
                EXPECT_EQ(a, low);
            }
            for (std::size_t o = 0; o < s.islands.size() && !fallback; ++o) {
                if (s.related(a, o) || !s.standing[o]) continue;
                EXPECT_FALSE(hit(original.toolpaths, s.tops[job.layer], s.standing_box(o),
                                 *s.standing[o]))
                    << "island " << a << " layer " << job.layer << " hits " << o;
            }
        }
        steps.push_back({a, job.layer, fallback});
        s.advance(a);
    }
    return steps;
}

}  // namespace ref

// A plate of square columns: each a closed outer loop and one infill line,
// from layer 0 up to its height, at equal layer heights.
struct Column {
    double x, y, side, height;
};

std::vector<Layer> column_plate(const std::vector<Column>& columns, double layer_height) {
    double tallest = 0;
    for (const Column& c : columns) tallest = std::max(tallest, c.height);
    std::vector<Layer> layers;
    for (std::size_t i = 0;; ++i) {
        const double z = layer_height * static_cast<double>(i + 1);
        if (z > tallest + 1e-9) break;
        std::vector<Toolpath> ts;
        for (const Column& c : columns) {
            if (z > c.height + 1e-9) continue;
            ts.push_back(rect(c.x, c.y, c.x + c.side, c.y + c.side));
            ts.push_back(line({c.x + 1, c.y + 1}, {c.x + c.side - 1, c.y + c.side - 1}));
        }
        layers.push_back(layer_of(z, std::move(ts)));
    }
    return layers;
}

std::vector<Bounds> column_objects(const std::vector<Column>& columns) {
    std::vector<Bounds> out;
    for (const Column& c : columns) out.push_back({{c.x, c.y}, {c.x + c.side, c.y + c.side}});
    return out;
}

// Runs the scheduler, replays it and compares it with the plain model.
std::vector<ref::Step> schedule_and_check(const std::vector<Layer>& layers,
                                          const std::vector<Bounds>& objects) {
    const std::vector<Job> jobs = schedule_islands(layers, objects);
    const std::vector<ref::Step> steps = ref::replay(layers, objects, jobs);
    EXPECT_EQ(steps, ref::order(layers, objects));
    return steps;
}

// The largest lead of one island over another's next z at the moment it
// printed, over the steps outside the layer-0 pass.
double largest_lead(const std::vector<Layer>& layers, const std::vector<ref::Step>& steps,
                    std::size_t a, std::size_t c) {
    std::vector<std::size_t> next(2, 0);
    double most = -1e300;
    std::size_t printed = 0;
    for (const ref::Step& s : steps) {
        if (s.island != a && s.island != c) continue;
        const std::size_t me = s.island == a ? 0 : 1;
        next[me] = s.layer + 1;
        ++printed;
        if (printed <= 2 || next[1 - me] >= layers.size()) continue;
        most = std::max(most, layers[s.layer].z - layers[next[1 - me]].z);
    }
    return most;
}

}  // namespace

TEST(stepup, empty_plates_give_no_jobs) {
    EXPECT_TRUE(schedule_islands({}, {}).empty());
    EXPECT_TRUE(schedule_islands({layer_of(0.2, {}), layer_of(0.4, {Toolpath{{{1, 1}}, {}, {}, 0}})},
                                 {})
                    .empty());
}

TEST(stepup, one_island_prints_its_layers_in_order) {
    const std::vector<Layer> layers = column_plate({{50, 50, 10, 5}}, 0.25);
    const std::vector<Job> jobs = schedule_islands(layers, {});
    ASSERT_EQ(jobs.size(), 20u);
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        EXPECT_EQ(jobs[i].layer, i);
        EXPECT_EQ(jobs[i].island, 0u);
        EXPECT_EQ(jobs[i].toolpaths.size(), 2u);
        EXPECT_FALSE(jobs[i].toolpaths[0].z.has_value());  // never lifted
    }
    schedule_and_check(layers, {});
}

TEST(stepup, far_islands_take_turns_under_the_45_mm_lead) {
    // 100 mm apart, 60 mm tall, 0.25 mm layers (exact tops).
    const std::vector<Column> cols = {{0, 0, 10, 60}, {110, 0, 10, 60}};
    const std::vector<Layer> layers = column_plate(cols, 0.25);
    ASSERT_EQ(layers.size(), 240u);
    const auto steps = schedule_and_check(layers, column_objects(cols));
    // Layer 0: island 0 (nearest to the origin), then island 1, which runs on
    // while its next z is at most 45 mm above island 0's next z of 0.5 mm:
    // up to layer 181 (45.5 mm). Then island 0 runs up past it to the end, and
    // island 1 finishes.
    std::vector<std::pair<std::size_t, std::size_t>> runs;  // island, count
    for (const ref::Step& s : steps) {
        EXPECT_FALSE(s.fallback);
        if (runs.empty() || runs.back().first != s.island)
            runs.push_back({s.island, 1});
        else
            ++runs.back().second;
    }
    const std::vector<std::pair<std::size_t, std::size_t>> want = {
        {0, 1}, {1, 182}, {0, 239}, {1, 58}};
    EXPECT_EQ(runs, want);
    // The printed heights never differ by more than 45 mm plus a layer.
    EXPECT_LE(largest_lead(layers, steps, 1, 0), 45.0);
}

TEST(stepup, near_islands_of_different_objects_keep_their_leads) {
    struct Case {
        std::string label;
        double gap;
        std::size_t islands;
        double lead;  // the largest lead seen
    };
    const std::vector<Case> cases = {
        {"3 mm apart: one island", 3.0, 1, 0},
        {"3.5 mm apart: 0.5 mm", 3.5, 2, 0.5},
        {"10 mm apart: 4 mm", 10, 2, 4},
        {"22.5 mm apart: 4 mm", 22.5, 2, 4},
        {"23 mm apart: not near", 23, 2, 19.5},
        // Not near: only the 45 mm rule, which 20 mm columns never reach.
        {"30 mm apart: no near limit", 30, 2, 19.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Column> cols = {{0, 0, 10, 20}, {10 + c.gap, 0, 10, 20}};
        const std::vector<Layer> layers = column_plate(cols, 0.25);
        const std::vector<Job> jobs = schedule_islands(layers, column_objects(cols));
        std::size_t count = 0;
        for (const Job& j : jobs) count = std::max(count, j.island + 1);
        EXPECT_EQ(count, c.islands);
        const auto steps = schedule_and_check(layers, column_objects(cols));
        if (c.islands == 2) {
            EXPECT_EQ(largest_lead(layers, steps, 0, 1), c.lead);
        }
    }
}

TEST(stepup, near_islands_of_one_object_never_lead) {
    const std::vector<Column> cols = {{0, 0, 10, 20}, {20, 0, 10, 20}};
    const std::vector<Layer> layers = column_plate(cols, 0.25);
    const std::vector<Bounds> one_object = {{{0, 0}, {30, 10}}};
    const auto steps = schedule_and_check(layers, one_object);
    EXPECT_EQ(largest_lead(layers, steps, 0, 1), 0.0);
    // Level islands: the one printed last goes on, so they alternate in pairs.
    ASSERT_GE(steps.size(), 6u);
    EXPECT_EQ(steps[1].island, 1u);
    EXPECT_EQ(steps[2].island, 1u);
    EXPECT_EQ(steps[3].island, 0u);
    EXPECT_EQ(steps[4].island, 0u);
    EXPECT_EQ(steps[5].island, 1u);
}

TEST(stepup, quick_islands_give_way_until_they_have_cooled) {
    // Jobs timed at `speed` mm/s of path, a minimum layer time of 3 s. A
    // column's layer is 41 mm of path, a 60 mm block's 262 mm.
    struct Case {
        std::string label;
        std::vector<Column> cols;
        bool one_object;
        double speed;
        bool plain;  // the order of the schedule without the rule
    };
    const std::vector<Case> cases = {
        // Far apart (no lead limit): without the rule each runs up alone.
        {"two quick columns take turns", {{0, 0, 10, 20}, {110, 0, 10, 20}}, false, 100, false},
        // The block takes 5.2 s, the column 0.8 s: the column goes between
        // two of the block's layers, though the block has cooled each time.
        {"a quick column goes between a block's layers", {{0, 0, 60, 5}, {110, 0, 10, 5}}, false, 50, false},
        // One object, near: in step; without the rule the island printed
        // last goes on, two layers on end.
        {"columns in step go round", {{0, 0, 10, 10}, {20, 0, 10, 10}, {40, 0, 10, 10}}, true, 100, false},
        // At 1 mm/s every layer takes longer than 3 s.
        {"slow columns keep the step-up order", {{0, 0, 10, 20}, {110, 0, 10, 20}}, false, 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<Layer> layers = column_plate(c.cols, 0.25);
        std::vector<Bounds> objects = column_objects(c.cols);
        if (c.one_object) objects = {{{0, 0}, {50, 10}}};
        LayerTimeRule rule;
        rule.min_layer_time = 3;
        rule.seconds = [&](const Job& j) { return j.length / c.speed; };
        const std::vector<Job> jobs = schedule_islands(layers, objects, rule);
        const std::vector<Job> plain = schedule_islands(layers, objects);
        ASSERT_EQ(plain.size(), jobs.size());
        std::size_t same_order = 0;
        for (std::size_t k = 0; k < jobs.size(); ++k)
            same_order += plain[k].island == jobs[k].island && plain[k].layer == jobs[k].layer;
        if (c.plain) {
            EXPECT_EQ(same_order, jobs.size());
            continue;
        }
        EXPECT_LT(same_order, jobs.size());
        // An island prints two layers on end only once no other is left.
        std::vector<std::size_t> last(c.cols.size(), 0);
        for (std::size_t k = 0; k < jobs.size(); ++k) last[jobs[k].island] = k;
        for (std::size_t k = 1; k < jobs.size(); ++k) {
            if (jobs[k].layer == 0 || jobs[k - 1].island != jobs[k].island) continue;
            for (std::size_t other = 0; other < last.size(); ++other) {
                if (other != jobs[k].island) {
                    EXPECT_LT(last[other], k) << "Job " << k;
                }
            }
        }
    }
}

namespace {

// A ring (outer loop, hole loop, two infill strokes) with a pin standing in
// its hole, off centre; the pin's toolpath comes first when `pin_first`.
std::vector<Layer> ring_and_pin(double ring_height, double pin_height, bool pin_first) {
    std::vector<Layer> layers;
    for (std::size_t i = 0;; ++i) {
        const double z = 0.25 * static_cast<double>(i + 1);
        if (z > std::max(ring_height, pin_height)) break;
        std::vector<Toolpath> ts;
        if (z <= pin_height && pin_first) ts.push_back(rect(22, 22, 28, 28));
        if (z <= ring_height) {
            ts.push_back(rect(0, 0, 40, 40));
            ts.push_back(rect(10, 10, 30, 30));
            ts.push_back(line({1, 1}, {9, 9}));
            ts.push_back(line({32, 32}, {39, 39}));
        }
        if (z <= pin_height && !pin_first) ts.push_back(rect(22, 22, 28, 28));
        layers.push_back(layer_of(z, std::move(ts)));
    }
    return layers;
}

}  // namespace

TEST(stepup, a_child_stays_below_its_parent) {
    for (bool pin_first : {false, true}) {
        SCOPED_TRACE(pin_first ? "pin numbered first" : "ring numbered first");
        const std::vector<Layer> layers = ring_and_pin(5, 10, pin_first);
        const std::size_t ring = pin_first ? 1 : 0, pin = 1 - ring;
        const auto steps = schedule_and_check(layers, {});
        ASSERT_FALSE(steps.empty());
        std::size_t ring_next = 0;
        for (const ref::Step& s : steps) {
            EXPECT_FALSE(s.fallback);
            if (s.island == ring) ring_next = s.layer + 1;
            if (s.island == pin && ring_next < 20 && s.layer > 0) {
                EXPECT_LT(s.layer, ring_next);
            }
        }
        // The parent goes first after layer 0: it is the candidate others hang on.
        EXPECT_EQ(steps[2].island, ring);
    }
}

TEST(stepup, the_fallback_breaks_a_deadlock) {
    // Two closed outer loops, each centroid inside the other's box: two
    // islands that are each other's parent, so neither is ever eligible.
    std::vector<Layer> layers;
    for (int i = 0; i < 6; ++i)
        layers.push_back(layer_of(0.25 * (i + 1), {rect(0, 0, 20, 10), rect(5, 0, 25, 10)}));
    const auto steps = schedule_and_check(layers, {});
    // Equal cursors: the lower number; then the other catches up.
    const std::vector<ref::Step> want = {
        {0, 0, false}, {1, 0, false}, {0, 1, true}, {1, 1, false}, {0, 2, true},
        {1, 2, false}, {0, 3, true},  {1, 3, false}, {0, 4, true}, {1, 4, false},
        {0, 5, true},  {1, 5, false}};
    EXPECT_EQ(steps, want);
}

TEST(stepup, layer_zero_goes_nearest_first_and_an_empty_one_starts_at_the_first_candidate) {
    // Three far-apart columns; the layer-0 pass walks from (0, 0) to the
    // nearest start each time.
    const std::vector<Column> cols = {{200, 0, 10, 1}, {0, 100, 10, 1}, {100, 0, 10, 1}};
    const auto steps = schedule_and_check(column_plate(cols, 0.25), {});
    ASSERT_GE(steps.size(), 3u);
    // Starts: (200, 0), (0, 100), (100, 0): nearest to the origin is island 1
    // (100 away, earlier in the list than island 2 at the same distance);
    // from (0, 110) island 2 is nearer than island 0.
    EXPECT_EQ(steps[0].island, 1u);
    EXPECT_EQ(steps[1].island, 2u);
    EXPECT_EQ(steps[2].island, 0u);

    // Without toolpaths on layer 0 the first pick is the first candidate,
    // not the nearest.
    std::vector<Layer> layers = column_plate({{200, 0, 10, 2}, {0, 0, 10, 2}}, 0.25);
    layers[0].toolpaths.clear();
    const auto late = schedule_and_check(layers, {});
    ASSERT_FALSE(late.empty());
    EXPECT_EQ(late[0].island, 0u);
    EXPECT_EQ(late[0].layer, 1u);
}

namespace {

// SplitMix64, so the random plates are the same on every machine.
struct Random {
    std::uint64_t s;
    std::uint64_t next() {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }
    // A multiple of 0.5 in [lo, hi].
    double halves(double lo, double hi) {
        const auto steps = static_cast<std::uint64_t>((hi - lo) * 2) + 1;
        return lo + 0.5 * static_cast<double>(next() % steps);
    }
    bool chance(unsigned percent) { return next() % 100 < percent; }
};

// Columns, pins standing in rings, and strokes that dip below the layer top
// (as tilted passes do), so that leads, parents, clearance hits, flags and
// the fallback all come into play.
std::vector<Layer> random_plate(Random& rnd, std::vector<Bounds>& objects) {
    struct Part {
        Bounds box;
        double height;
        bool ring;
        bool dips;
    };
    std::vector<Part> parts;
    const std::size_t count = 1 + rnd.next() % 6;
    for (std::size_t i = 0; i < count; ++i) {
        const double x = rnd.halves(0, 90), y = rnd.halves(0, 90);
        const double w = rnd.halves(2, 25), d = rnd.halves(2, 25);
        parts.push_back({{{x, y}, {x + w, y + d}}, rnd.halves(0.5, 12), rnd.chance(20),
                         rnd.chance(30)});
        if (rnd.chance(60)) objects.push_back(parts.back().box);
    }
    const double lh = rnd.chance(50) ? 0.25 : 0.5;
    std::vector<Layer> layers;
    for (std::size_t i = 0;; ++i) {
        const double z = lh * static_cast<double>(i + 1);
        bool any = false;
        std::vector<Toolpath> ts;
        for (const Part& p : parts) {
            if (z > p.height) continue;
            any = true;
            const Bounds& b = p.box;
            ts.push_back(rect(b.min.x, b.min.y, b.max.x, b.max.y));
            if (p.ring) {
                // A pin in the hole: a separate island with the ring as parent.
                const double cx = (b.min.x + b.max.x) / 2, cy = (b.min.y + b.max.y) / 2;
                if (z <= p.height * 0.7) ts.push_back(rect(cx - 0.5, cy - 0.5, cx + 1, cy + 1));
            }
            Toolpath fill = line(b.min, b.max);
            if (p.dips) {
                fill.points.insert(fill.points.begin() + 1,
                                   Point{(b.min.x + b.max.x) / 2, b.min.y});
                fill.z = std::vector<double>{z, z - rnd.halves(0, 8), z};
            }
            ts.push_back(std::move(fill));
        }
        if (!any) break;
        if (rnd.chance(3)) ts.clear();  // a layer with nothing printable
        layers.push_back(layer_of(z, std::move(ts)));
    }
    return layers;
}

}  // namespace

TEST(stepup, random_plates_follow_the_plain_rules) {
    std::size_t fallbacks = 0, lifted = 0, jobs_seen = 0;
    for (std::uint64_t seed = 1; seed <= 150; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random rnd{seed};
        std::vector<Bounds> objects;
        const std::vector<Layer> layers = random_plate(rnd, objects);
        const std::vector<ref::Step> steps = schedule_and_check(layers, objects);
        for (const ref::Step& s : steps) fallbacks += s.fallback;
        for (const Job& j : schedule_islands(layers, objects)) {
            ++jobs_seen;
            for (const Toolpath& t : j.toolpaths) {
                if (t.z) {
                    EXPECT_EQ(t.z->size(), t.points.size());
                }
                if (t.widths) {
                    EXPECT_EQ(t.widths->size(), t.points.size());
                }
            }
            lifted += j.toolpaths[0].points.size() > 2 && j.toolpaths[0].z.has_value();
        }
    }
    // The plates must exercise the rare paths too.
    EXPECT_GT(jobs_seen, 1000u);
    EXPECT_GT(fallbacks, 0u);
    EXPECT_GT(lifted, 0u);
}

// ---- crowded plates: the scheduler against a plain walk over every pair ----

namespace {

namespace plain {

// Groups by joining every touching pair in index order.
std::vector<std::vector<std::size_t>> groups(const std::vector<Toolpath>& toolpaths) {
    std::vector<Bounds> boxes;
    std::vector<const Toolpath*> kept;
    for (const Toolpath& t : toolpaths)
        if (t.points.size() >= 2) {
            kept.push_back(&t);
            boxes.push_back(toolpath_box(t));
        }
    const std::size_t n = kept.size();
    std::vector<std::size_t> up(n);
    for (std::size_t i = 0; i < n; ++i) up[i] = i;
    auto root = [&](std::size_t i) {
        while (up[i] != i) i = up[i];
        return i;
    };
    auto centroid = [](const Toolpath& t) {
        Point c{0, 0};
        for (const Point& p : t.points) c = {c.x + p.x, c.y + p.y};
        return Point{c.x / static_cast<double>(t.points.size()),
                     c.y / static_cast<double>(t.points.size())};
    };
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = i + 1; j < n; ++j) {
            const Bounds& a = boxes[i];
            const Bounds& b = boxes[j];
            if (!(b.min.x - 1.5 <= a.max.x + 1.5 && a.min.x - 1.5 <= b.max.x + 1.5 &&
                  b.min.y - 1.5 <= a.max.y + 1.5 && a.min.y - 1.5 <= b.max.y + 1.5))
                continue;
            const bool outers = kept[i]->closed && kept[i]->role == Role::Outer &&
                                kept[j]->closed && kept[j]->role == Role::Outer;
            if (outers && (bounds_contain(a, centroid(*kept[j])) ||
                           bounds_contain(b, centroid(*kept[i]))))
                continue;
            const std::size_t ri = root(i), rj = root(j);
            if (ri != rj) up[rj] = ri;
        }
    std::vector<std::vector<std::size_t>> by_root(n), out;
    for (std::size_t i = 0; i < n; ++i) by_root[root(i)].push_back(i);
    for (auto& g : by_root)
        if (!g.empty()) out.push_back(std::move(g));
    return out;
}

std::vector<std::vector<std::size_t>> links(const std::vector<std::vector<IslandSlice>>& slices) {
    std::vector<std::vector<std::size_t>> out(slices.size());
    std::size_t next = 0;
    for (std::size_t layer = 0; layer < slices.size(); ++layer)
        for (const IslandSlice& c : slices[layer]) {
            std::optional<std::size_t> island;
            double best = 0.12;
            for (std::size_t k = 0; layer > 0 && k < slices[layer - 1].size(); ++k) {
                const double iou = box_iou(slices[layer - 1][k].box, c.box);
                if (iou > best) {
                    best = iou;
                    island = out[layer - 1][k];
                }
            }
            out[layer].push_back(island ? *island : next++);
        }
    return out;
}

// The ordering with every rule worked out over every island at every pick.
std::vector<Job> order(std::vector<Island> islands, const std::vector<double>& tops,
                       const std::vector<Bounds>& objects) {
    const std::size_t n = islands.size(), layers = tops.size();
    std::vector<Bounds> foot(n), standing_box(n);
    std::vector<std::optional<std::size_t>> object(n);
    std::vector<bool> is_parent(n);
    std::vector<std::size_t> cursor(n);
    std::vector<std::optional<double>> top(n);
    for (std::size_t a = 0; a < n; ++a) {
        Island& is = islands[a];
        is.jobs.resize(layers);
        is.boxes.resize(layers);
        is.centroids.resize(layers);
        std::optional<Bounds> f;
        for (const auto& b : is.boxes)
            if (b) {
                f = f ? bounds_union(*f, *b) : *b;
                standing_box[a] = *b;
            }
        foot[a] = f.value_or(Bounds{});
        const Point c{(foot[a].min.x + foot[a].max.x) / 2, (foot[a].min.y + foot[a].max.y) / 2};
        for (std::size_t k = 0; k < objects.size() && !object[a]; ++k)
            if (bounds_contain(objects[k], c)) object[a] = k;
        if (is.parent) is_parent[*is.parent] = true;
        while (cursor[a] < layers && !is.jobs[cursor[a]]) ++cursor[a];
    }
    auto done = [&](std::size_t a) { return cursor[a] >= layers; };
    auto job = [&](std::size_t a) -> const Job& { return *islands[a].jobs[cursor[a]]; };
    auto related = [&](std::size_t a, std::size_t o) {
        return o == a || islands[a].parent == o || islands[o].parent == a;
    };
    auto lead = [&](std::size_t a, std::size_t c) {
        const double gx = std::max({foot[c].min.x - foot[a].max.x, foot[a].min.x - foot[c].max.x, 0.0});
        const double gy = std::max({foot[c].min.y - foot[a].max.y, foot[a].min.y - foot[c].max.y, 0.0});
        if (!(gx < 23 && gy < 28)) return 1e300;
        if (object[a] && object[c] == object[a]) return 0.0;
        return std::max(gx, gy) < 5.5 ? 0.5 : 4.0;
    };
    auto verdict = [&](std::size_t a, double lowest) {
        if (islands[a].parent && cursor[a] >= cursor[*islands[a].parent]) return 0;
        const double za = tops[cursor[a]];
        if (za - lowest > 45) return 0;
        for (std::size_t c = 0; c < n; ++c)
            if (c != a && !done(c) && za - tops[cursor[c]] > lead(a, c)) return 0;
        for (std::size_t o = 0; o < n; ++o)
            if (top[o] && !related(a, o) &&
                test_toolpaths_against_island(job(a).toolpaths, za, standing_box[o], *top[o]))
                return 0;
        const Bounds box = *islands[a].boxes[cursor[a]];
        for (std::size_t o = 0; o < n; ++o) {
            if (done(o) || related(a, o)) continue;
            const double zo = tops[cursor[o]];
            if (test_toolpaths_against_island(job(o).toolpaths, zo, box, za) &&
                !test_toolpaths_against_island(job(o).toolpaths, zo, box, top[a].value_or(0)))
                return 2;
        }
        return 1;
    };
    Point head{0, 0};
    std::optional<std::size_t> prev;
    std::vector<Job> out;
    auto nearest = [&](const std::vector<std::size_t>& list) {
        std::size_t best = 0;
        auto d = [&](std::size_t a) {
            const Point p = job(a).start;
            return (p.x - head.x) * (p.x - head.x) + (p.y - head.y) * (p.y - head.y);
        };
        for (std::size_t i = 1; i < list.size(); ++i)
            if (d(list[i]) < d(list[best])) best = i;
        return best;
    };
    auto print = [&](std::size_t a) {
        Job j = std::move(*islands[a].jobs[cursor[a]]);
        islands[a].jobs[cursor[a]].reset();
        lift_over_standing_islands(j.toolpaths, islands, top, a, tops[cursor[a]]);
        head = j.toolpaths.back().points.back();
        top[a] = tops[cursor[a]];
        out.push_back(std::move(j));
        do ++cursor[a];
        while (cursor[a] < layers && !islands[a].jobs[cursor[a]]);
        prev = a;
    };
    std::vector<std::size_t> first;
    for (std::size_t a = 0; a < n; ++a)
        if (layers > 0 && islands[a].jobs[0]) first.push_back(a);
    while (!first.empty()) {
        const std::size_t i = nearest(first);
        const std::size_t a = first[i];
        first.erase(first.begin() + static_cast<long>(i));
        print(a);
    }
    for (;;) {
        std::optional<std::size_t> low;
        double lowest = 1e300;
        for (std::size_t a = 0; a < n; ++a)
            if (!done(a)) {
                if (!low || cursor[a] < cursor[*low]) low = a;
                lowest = std::min(lowest, tops[cursor[a]]);
            }
        if (!low) break;
        std::vector<std::size_t> clean, flagged;
        for (std::size_t a = 0; a < n; ++a) {
            if (done(a)) continue;
            const int v = verdict(a, lowest);
            if (v == 1) clean.push_back(a);
            if (v == 2) flagged.push_back(a);
        }
        const std::vector<std::size_t>& cands = !clean.empty() ? clean : flagged;
        std::size_t pick = *low;
        if (!cands.empty()) {
            pick = cands[nearest(cands)];
            if (!prev)
                pick = cands[0];
            else if (std::find(cands.begin(), cands.end(), *prev) != cands.end())
                pick = *prev;
            else
                for (std::size_t c : cands)
                    if (is_parent[c]) {
                        pick = c;
                        break;
                    }
        }
        print(pick);
    }
    return out;
}

}  // namespace plain

// Many parts in clusters over a large plate: columns of varied heights up to
// 60 mm (so the 45 mm lead binds), rings with pins, strokes that dip, tagged
// widths, gaps of a few millimetres and wide open spaces.
std::vector<Layer> crowded_plate(Random& rnd, std::vector<Bounds>& objects) {
    struct Part {
        Bounds box;
        double height;
        bool ring, dips;
    };
    std::vector<Part> parts;
    const std::size_t clusters = 2 + rnd.next() % 5;
    for (std::size_t k = 0; k < clusters; ++k) {
        const double cx = rnd.halves(0, 220), cy = rnd.halves(0, 220);
        const std::size_t count = 3 + rnd.next() % 12;
        for (std::size_t i = 0; i < count; ++i) {
            const double x = cx + rnd.halves(0, 60), y = cy + rnd.halves(0, 60);
            const double w = rnd.halves(1, 14), d = rnd.halves(1, 14);
            parts.push_back({{{x, y}, {x + w, y + d}},
                             rnd.chance(25) ? rnd.halves(20, 60) : rnd.halves(0.5, 10),
                             rnd.chance(15), rnd.chance(25)});
            if (rnd.chance(50)) objects.push_back(parts.back().box);
        }
        if (rnd.chance(50)) objects.push_back({{cx, cy}, {cx + 75, cy + 75}});
    }
    const double lh = rnd.chance(50) ? 0.5 : 1.0;
    std::vector<Layer> layers;
    for (std::size_t i = 0;; ++i) {
        const double z = lh * static_cast<double>(i + 1);
        bool any = false;
        std::vector<Toolpath> ts;
        for (const Part& p : parts) {
            if (z > p.height) continue;
            any = true;
            const Bounds& b = p.box;
            ts.push_back(rect(b.min.x, b.min.y, b.max.x, b.max.y));
            if (p.ring && z <= p.height * 0.7) {
                const double cx = (b.min.x + b.max.x) / 2, cy = (b.min.y + b.max.y) / 2;
                ts.push_back(rect(cx - 0.5, cy - 0.5, cx + 1, cy + 1));
            }
            Toolpath fill = line(b.min, b.max, 0.4 + 0.01 * static_cast<double>(rnd.next() % 10));
            if (p.dips) {
                fill.points.insert(fill.points.begin() + 1, Point{(b.min.x + b.max.x) / 2, b.min.y});
                fill.z = std::vector<double>{z, z - rnd.halves(0, 30), z};
                fill.widths = std::vector<double>{0.4, 0.5};
            }
            ts.push_back(std::move(fill));
        }
        if (!any) break;
        if (rnd.chance(2)) ts.clear();
        layers.push_back(layer_of(z, std::move(ts)));
    }
    return layers;
}

void expect_same_jobs(const std::vector<Job>& got, const std::vector<Job>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE("job " + std::to_string(i));
        ASSERT_EQ(got[i].island, want[i].island);
        ASSERT_EQ(got[i].layer, want[i].layer);
        ASSERT_EQ(got[i].toolpaths.size(), want[i].toolpaths.size());
        for (std::size_t k = 0; k < got[i].toolpaths.size(); ++k) {
            const Toolpath& a = got[i].toolpaths[k];
            const Toolpath& b = want[i].toolpaths[k];
            EXPECT_EQ(a.points, b.points);
            EXPECT_EQ(a.z, b.z);
            EXPECT_EQ(a.widths, b.widths);
        }
    }
}

}  // namespace

TEST(stepup, crowded_plates_match_a_walk_over_every_pair) {
    std::size_t jobs_seen = 0, lifted = 0, islands_seen = 0;
    for (std::uint64_t seed = 1; seed <= 30; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        Random rnd{seed * 7919};
        std::vector<Bounds> objects;
        const std::vector<Layer> layers = crowded_plate(rnd, objects);
        std::vector<std::vector<IslandSlice>> slices;
        std::vector<double> tops;
        for (const Layer& l : layers) {
            const LayerGroups lg = group_layer_toolpaths(l.toolpaths);
            ASSERT_EQ(lg.groups, plain::groups(l.toolpaths));
            slices.push_back(slice_layer(l.toolpaths));
            tops.push_back(l.z);
        }
        const auto links = link_islands(slices);
        ASSERT_EQ(links, plain::links(slices));
        std::vector<Island> islands = build_islands(std::move(slices), links);
        assign_parents(islands);
        islands_seen += islands.size();
        const std::vector<Job> want = plain::order(islands, tops, objects);
        const std::vector<Job> got = order_jobs(islands, tops, objects);
        expect_same_jobs(got, want);
        jobs_seen += got.size();
        for (const Job& j : got) lifted += j.toolpaths[0].points.size() > 2 && j.toolpaths[0].z;
    }
    // Enough islands for the neighbour lists to matter, and lifts among them.
    EXPECT_GT(islands_seen, 800u);
    EXPECT_GT(jobs_seen, 10000u);
    EXPECT_GT(lifted, 0u);
}

namespace {

double uniform(Random& rnd, double lo, double hi) {
    return lo + (hi - lo) * static_cast<double>(rnd.next() >> 11) * 0x1.0p-53;
}

// Raises every cell overlapping the square p ± r to at least z: the cell of
// a coordinate is the floor of its distance from the grid's origin in cells.
void raise_square(HeightGrid& g, Point p, double r, double z) {
    if (!(z == z)) return;
    auto span = [&](double lo, double hi, double origin, std::size_t n, double& first, double& last) {
        first = std::max(std::floor((lo - origin) / g.cell), 0.0);
        last = std::min(std::floor((hi - origin) / g.cell), static_cast<double>(n) - 1);
    };
    double i0, i1, j0, j1;
    span(p.x - r, p.x + r, g.x0, g.nx, i0, i1);
    span(p.y - r, p.y + r, g.y0, g.ny, j0, j1);
    const float v = static_cast<float>(z);
    for (double j = j0; j <= j1; ++j)
        for (double i = i0; i <= i1; ++i) {
            float& cell = g.top[static_cast<std::size_t>(j) * g.nx + static_cast<std::size_t>(i)];
            cell = std::max(cell, v);
        }
}

// The point-by-point rasterisation the grids must match cell for cell; a
// bead takes each point at the taller end of its piece.
void raise_points(HeightGrid& g, Point a, double za, Point b, double zb, std::size_t n, double r) {
    for (std::size_t v = 0; v <= n; ++v) {
        const double f = static_cast<double>(v) / static_cast<double>(n);
        const Point p{a.x + (b.x - a.x) * f, a.y + (b.y - a.y) * f};
        const double g1 = static_cast<double>(std::min(v + 1, n)) / static_cast<double>(n);
        const double z = std::max(za + (zb - za) * f, za + (zb - za) * g1);
        raise_square(g, p, r, z);
    }
}

}  // namespace

TEST(stepup, height_grid_line_raises_write_the_cells_of_point_raises) {
    struct Case {
        Point a;
        Point b;
        double z;
        std::size_t n;
        double r;
    };
    // Inside, across and beyond the grid's edges, along an axis, a point, no
    // width, and a height that is not a number.
    const std::vector<Case> cases = {
        {{1, 1}, {9, 7}, 1, 80, 0.375},        {{-30, 5}, {40, 5.05}, 3, 700, 0.2},
        {{5, -20}, {5, 30}, 1, 500, 0.3},      {{3, 3}, {3, 3}, 2, 1, 0.4},
        {{-5, -5}, {-1, -2}, 1, 40, 0.3},      {{2, 2}, {8, 8}, std::nan(""), 60, 0.3},
        {{2, 8}, {8, 2}, 4, 0, 0.25},          {{0, 0}, {10, 10}, 1, 100, 0.0},
        {{9.95, 0.05}, {0.05, 9.95}, 1, 100, 0.05},
    };
    const Bounds area{{0, 0}, {10, 10}};
    for (double cell : {0.1, 1.0, 10.0}) {
        for (const Case& c : cases) {
            SCOPED_TRACE("cell " + std::to_string(cell) + " from " + std::to_string(c.a.x) + "," +
                         std::to_string(c.a.y));
            HeightGrid want(area, cell), got(area, cell);
            raise_points(want, c.a, c.z, c.b, c.z, std::max<std::size_t>(c.n, 1), c.r);
            got.raise_line(c.a, c.b, c.n, c.r, c.z);
            EXPECT_EQ(got.top, want.top);
        }
    }
    // Many lines over each other on odd grids; single cells read alike.
    Random rnd{42};
    for (int round = 0; round < 40; ++round) {
        const Bounds box{{uniform(rnd, -5, 5), uniform(rnd, -5, 5)}, {uniform(rnd, 6, 30), uniform(rnd, 6, 30)}};
        const double cell = uniform(rnd, 0.07, 2.5);
        HeightGrid want(box, cell), got(box, cell);
        for (int k = 0; k < 30; ++k) {
            const Point a{uniform(rnd, -10, 35), uniform(rnd, -10, 35)};
            const Point b{uniform(rnd, -10, 35), uniform(rnd, -10, 35)};
            const double z = uniform(rnd, 0, 5), r = uniform(rnd, 0, 0.6);
            const auto n = static_cast<std::size_t>(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / uniform(rnd, 0.05, 1.0)));
            raise_points(want, a, z, b, z, std::max<std::size_t>(n, 1), r);
            got.raise_line(a, b, n, r, z);
        }
        ASSERT_EQ(got.top, want.top) << "round " << round;
        // The same lines laid tile by tile, through windows of 7 cells a side.
        HeightGrid tiled(box, cell), whole(box, cell);
        Random again{1000 + static_cast<std::uint64_t>(round)};
        for (int k = 0; k < 10; ++k) {
            const Point a{uniform(again, -10, 35), uniform(again, -10, 35)};
            const Point b{uniform(again, -10, 35), uniform(again, -10, 35)};
            const double z = uniform(again, 0, 5), r = uniform(again, 0, 0.6);
            const auto n = static_cast<std::size_t>(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / uniform(again, 0.05, 1.0)));
            raise_points(whole, a, z, b, z, std::max<std::size_t>(n, 1), r);
            for (std::size_t j = 0; j < tiled.ny; j += 7)
                for (std::size_t i = 0; i < tiled.nx; i += 7) tiled.raise_line_within(a, b, n, r, z, i, i + 6, j, j + 6);
            ASSERT_EQ(tiled.top, whole.top) << "round " << round << " line " << k;
        }
        for (int k = 0; k < 200; ++k) {
            const double x = uniform(rnd, -2, 32), y = uniform(rnd, -2, 32);
            ASSERT_EQ(got.at(x, y), got.tallest(x, y, x, y));
        }
    }
}

TEST(stepup, standing_map_lays_beads_reaching_past_its_area_cell_for_cell) {
    // The map's finest grid, read back under the tip, against beads laid
    // point by point into a grid of the same 1 mm cells.
    Random rnd{7};
    const Bounds area{{0, 0}, {20, 12}};
    StandingMap map(area);
    HeightGrid want(area, 1.0);
    for (int k = 0; k < 60; ++k) {
        const Point a{uniform(rnd, -60, 80), uniform(rnd, -60, 70)};
        const Point b{uniform(rnd, -60, 80), uniform(rnd, -60, 70)};
        const double za = uniform(rnd, 0, 9), zb = rnd.chance(30) ? za : uniform(rnd, 0, 9);
        const double r = uniform(rnd, 0, 0.5);
        map.lay(a, za, b, zb, r);
        const auto n = static_cast<std::size_t>(std::max(std::ceil(std::hypot(b.x - a.x, b.y - a.y) / 0.5), 1.0));
        raise_points(want, a, za, b, zb, n, r);
    }
    for (double y = -0.25; y <= 13; y += 0.5)
        for (double x = -0.25; x <= 21; x += 0.5)
            ASSERT_EQ(map.tallest_under({x, y}, {x, y}), want.tallest(x - 0.5, y - 0.5, x + 0.5, y + 0.5))
                << x << "," << y;
}

TEST(stepup, standing_map_answers_as_beads_laid_point_by_point) {
    // Chains of beads as a printer lays them: each starting where the last
    // ended, on coordinates of a G-code's three decimals and on cell edges,
    // climbing, falling and level, repeated over each other. Every grid of
    // the map is read through hits(), against point-by-point grids.
    Random rnd{11};
    const Bounds area{{-3, 2}, {41, 27}};
    StandingMap map(area);
    HeightGrid block(area, 1.0), body(area, 2.0), coarse(area, 10.0);
    double tallest = HeightGrid::kNothing;
    Point at{0, 5};
    double z = 0.2;
    for (int k = 0; k < 400; ++k) {
        Point to{std::round(uniform(rnd, -10, 50) * 1000) / 1000, std::round(uniform(rnd, -5, 35) * 1000) / 1000};
        if (rnd.chance(30)) to = {std::round(to.x), at.y};  // along x, to a cell edge
        if (rnd.chance(20)) to = {at.x, std::round(to.y * 2) / 2};
        if (rnd.chance(10)) z += 0.2;
        const double zb = rnd.chance(15) ? z + uniform(rnd, -1, 1) : z;
        const double r = rnd.chance(20) ? uniform(rnd, 0, 1.5) : 0.225;
        map.lay(at, z, to, zb, r);
        const auto n = static_cast<std::size_t>(
            std::min(std::max(std::ceil(std::hypot(to.x - at.x, to.y - at.y) / 0.5), 1.0), 1e6));
        for (HeightGrid* g : {&block, &body, &coarse}) raise_points(*g, at, z, to, zb, n, r);
        for (std::size_t v = 0; v <= n; ++v) {
            const double f = static_cast<double>(v) / static_cast<double>(n);
            const double g1 = static_cast<double>(std::min(v + 1, n)) / static_cast<double>(n);
            tallest = std::max(tallest, std::max(z + (zb - z) * f, z + (zb - z) * g1));
        }
        at = to;
    }
    int hit = 0, missed = 0;
    for (double y = -10; y <= 40; y += 0.7)
        for (double x = -15; x <= 55; x += 0.7)
            for (double tip : {0.5, z - 4, z - 2.3, z - 1}) {
                const bool want =
                    tallest > tip + 2.2 &&
                    (block.tallest(x - 2.5, y - 2.5, x + 2.5, y + 2.5) > tip + 2.2 ||
                     (tallest > tip + 5.5 && coarse.tallest(x - 20, y - 25, x + 20, y + 25) > tip + 5.5 &&
                      body.tallest(x - 20, y - 25, x + 20, y + 25) > tip + 5.5));
                ASSERT_EQ(map.hits({x, y}, tip), want) << x << "," << y << " at " << tip;
                (want ? hit : missed) += 1;
            }
    // Both answers occur often enough for the grids to be tested.
    EXPECT_GT(hit, 1000);
    EXPECT_GT(missed, 1000);
}
