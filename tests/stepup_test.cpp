#include "stepup.hpp"

#include <gtest/gtest.h>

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

TEST(stepup, box_helpers) {
    EXPECT_EQ(toolpath_box(rect(1, 2, 3, 4)), (Bounds{{1, 2}, {3, 4}}));
    EXPECT_EQ(toolpath_box(Toolpath{}), Bounds{});
    EXPECT_EQ(bounds_area(Bounds{{0, 0}, {-1, 5}}), 0.0);
    EXPECT_TRUE(bounds_contain(Bounds{{0, 0}, {1, 1}}, Point{1, 0}));
    EXPECT_FALSE(bounds_contain(Bounds{{0, 0}, {1, 1}}, Point{1.0000001, 0}));
    EXPECT_EQ(box_iou(Bounds{{0, 0}, {1, 1}}, Bounds{{1, 0}, {2, 1}}), 0.0);  // edge contact
    // A loop's closing segment is not counted.
    EXPECT_EQ(polyline_length(rect(0, 0, 3, 4)), 3.0 + 4.0 + 3.0);
    EXPECT_EQ(polyline_length(Toolpath{{{1, 1}}, {}, {}, 0}), 0.0);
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
