// Step-up scheduling: the plate is printed island by island rather than layer
// by layer, so one island may run up to 45 mm of Z ahead of another.
//
// Scheduling has two stages. The first cuts every layer's toolpaths into
// islands (toolpaths whose boxes, grown by 1.5 mm, touch; support that touches
// nothing else joins the nearest island of its layer), links the islands of
// neighbouring layers by box overlap and builds one `Job` per island per
// layer. The second orders the Jobs under the lead limits and the toolhead
// clearance model, lifting a Job's toolpaths over standing plastic when no
// island may advance cleanly.
//
// Order rules a caller can rely on: ties always go to the first candidate in
// list order (a better candidate must be strictly better); island numbers are
// dense, from 0, in order of creation (layer by layer, slice by slice); every
// Job is returned exactly once and each island's Jobs come in rising layer
// order. Everything here is deterministic and keeps no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "geom.hpp"
#include "toolpath.hpp"

// An island may run at most this far (mm) above the lowest unfinished one.
constexpr double kIslandLeadLimit = 45.0;

// One island's share of one layer: toolpaths that belong together.
struct IslandSlice {
    std::vector<Toolpath> toolpaths;  // copies, in layer order
    Bounds box;                       // union of the toolpaths' boxes
    Point centroid;                   // mean of the toolpaths' point centroids
};

// One island's toolpaths for one layer, in print order.
struct Job {
    std::vector<Toolpath> toolpaths;  // may carry per-vertex z after lifting
    std::size_t layer = 0;            // index into the plate's layers
    std::size_t island = 0;           // island number
    Bounds box;                       // union of the boxes of its slices
    Point start;                      // first point of the first toolpath
    double length = 1e-6;             // summed path length in mm, at least 1e-6
    std::uint8_t tool = 0;            // 0 here; the emitter sets the filament tool
};

// What the scheduler keeps per island while it works. Every list has one
// entry per layer of the plate.
struct Island {
    std::optional<std::size_t> parent;         // the island enclosing this one
    std::vector<std::optional<Job>> jobs;      // taken out one by one when ordered
    std::vector<std::optional<Bounds>> boxes;  // the Job's box where there is one
    std::vector<std::optional<Point>> centroids;
};

// One kept toolpath of a layer with its box. Points into the layer, which
// outlives the grouping.
struct LayerItem {
    const Toolpath* toolpath = nullptr;
    Bounds box;
};

// ---- first stage: islands and their Jobs ----

// The layer's toolpaths with two or more points as items, and their groups
// (item indices) listed by representative.
struct LayerGroups {
    std::vector<LayerItem> items;
    std::vector<std::vector<std::size_t>> groups;
};
LayerGroups group_layer_toolpaths(const std::vector<Toolpath>& toolpaths);

// Turns the next non-empty group from `cursor` on into a slice and moves the
// cursor past it; nothing once the groups are used up.
std::optional<IslandSlice> next_island_group(const std::vector<std::vector<std::size_t>>& groups,
                                             const std::vector<LayerItem>& items,
                                             std::size_t& cursor);

// All slices of one layer, in group order.
std::vector<IslandSlice> slice_layer(const std::vector<Toolpath>& toolpaths);

// The island number of every slice of every layer.
std::vector<std::vector<std::size_t>> link_islands(
    const std::vector<std::vector<IslandSlice>>& slices);

// One Island per number, with its Jobs, boxes and centroids; consumes the
// slices' toolpaths. `links` comes from link_islands over the same slices.
std::vector<Island> build_islands(std::vector<std::vector<IslandSlice>> slices,
                                  const std::vector<std::vector<std::size_t>>& links);

// Gives each island the largest other island whose box on the island's first
// layer holds its centroid there.
void assign_parents(std::vector<Island>& islands);

// ---- toolhead clearance model ----

// The toolhead seen from the nozzle tip, in mm. One fixed shape is used
// everywhere; it is not read from the profile.
struct ToolheadShape {
    double block_bottom = 2.0;  // nozzle block underside above the tip
    double block_height = 3.5;  // block top at 5.5 mm above the tip
    double block_width = 5.0;   // square footprint centred on the nozzle
    double body_width = 40.0;   // body extent in X, centred on the nozzle
    double body_depth = 50.0;   // body extent in Y, centred on the nozzle
    double body_height = 90.0;  // from the block top up to 95.5 mm above the tip
};

// An island as its box extruded from z 0 up to `top`; a top of 0 or less
// means nothing stands.
struct StandingIsland {
    Bounds box;
    double top = 0.0;  // mm
};

// True when printing the toolpaths would drive the nozzle block or the body
// into the island. A vertex prints at its per-vertex z where the list reaches
// it and at `z` otherwise. Stops at the first hit.
bool test_toolpaths_against_island(const std::vector<Toolpath>& toolpaths, double z,
                                   const Bounds& box, double top);

// Where a list of toolpaths printed at a default z can reach: the box and the
// lowest z of the vertices of its toolpaths of two or more points. Lets a
// caller that tests the same toolpaths against many islands skip the far ones.
struct ToolpathsReach {
    Bounds box;
    double zmin = 0.0;
    bool any = false;    // some toolpath has two or more points
    bool finite = true;  // every such vertex and its z is a number
};
ToolpathsReach toolpaths_reach(const std::vector<Toolpath>& toolpaths, double z);

// True only when test_toolpaths_against_island is sure to find no hit of
// toolpaths of this reach on the island: beyond the toolhead's reach of its
// box, or low enough under its top. False where it cannot judge (numbers that
// are not finite), so a false answer always needs the full test.
bool reach_rules_out(const ToolpathsReach& reach, const Bounds& box, double top);

// For every box, the other boxes whose gaps to it along X and along Y are at
// most `gap_x` and `gap_y`, in ascending order. A box that is not finite is
// near every other. Sorts once and sweeps, so plates of many parts cost
// little more than the pairs that are near.
std::vector<std::vector<std::size_t>> near_boxes(const std::vector<Bounds>& boxes, double gap_x,
                                                 double gap_y);

struct ClearanceProfile {
    std::vector<Point> points;
    std::vector<double> z;  // one per point
};

// Resamples a path at 2 mm (at most 80 pieces per segment) and raises each
// sample until the toolhead clears every island by 0.3 mm. Fewer than two
// points or z values, or no islands, give the input back unchanged.
ClearanceProfile build_clearance_profile(const ToolheadShape& shape,
                                         const std::vector<Point>& points,
                                         const std::vector<double>& z,
                                         const std::vector<StandingIsland>& islands);

// When the toolpaths (printed at `z`, of reach `reach` there) hit one of the
// standing islands, rebuilds every toolpath of two or more points over all
// of them with per-vertex z; per-vertex widths are resampled with the
// points, entries a width list lacks as the toolpath's width. A z list of
// the wrong length leaves its toolpath alone.
void lift_over(std::vector<Toolpath>& toolpaths, const ToolpathsReach& reach,
               const std::vector<StandingIsland>& standing, double z);

// ---- second stage: the order of the Jobs ----

// The schedule's view of layer time. A small island printed again right
// after its own layer comes back onto plastic that is still liquid; with a
// minimum layer time above 0, an island whose last layer started less than
// that long ago (by `seconds`, the estimate of a Job) gives way to an island
// that has rested long enough, or else to the one that has rested longest.
// Without it the order is the plain step-up order.
struct LayerTimeRule {
    double min_layer_time = 0.0;               // s; 0 or less: no rule
    std::function<double(const Job&)> seconds;  // estimated seconds of a Job
};

// Takes every Job out of the islands and returns them in print order: the
// layer-0 Jobs nearest first from (0, 0), then, again and again, one island
// allowed to advance under the 45 mm lead, the lead limits between near
// islands, the parent rule and the clearance model (or, when none is, the
// lowest one). Each Job is lifted over standing islands as it is printed.
// `layer_tops` holds the top z of every layer (mm); an island's per-layer
// entries beyond the last top are left out. Among the islands allowed to
// advance, `time_rule` decides which have cooled long enough to go next.
std::vector<Job> order_jobs(std::vector<Island>& islands, const std::vector<double>& layer_tops,
                            const std::vector<Bounds>& object_boxes,
                            const LayerTimeRule& time_rule = {});

// The whole schedule of a plate: islands, their Jobs and their order. Reads
// the layers' toolpaths and top z only; the Jobs hold copies. The object
// boxes are the objects' XY boxes after arrangement.
std::vector<Job> schedule_islands(const std::vector<Layer>& layers,
                                  const std::vector<Bounds>& object_boxes,
                                  const LayerTimeRule& time_rule = {});

// ---- plastic laid so far, as a height map ----

// The tallest bead top (mm) per square cell over an area; cells where nothing
// was laid read as `kNothing`. Points outside the area are passed over.
struct HeightGrid {
    static constexpr float kNothing = -1e30f;
    double x0 = 0.0;
    double y0 = 0.0;
    double cell = 1.0;
    std::size_t nx = 0;
    std::size_t ny = 0;
    // 1 / cell where that is exact (cells of a power of two), else 0: a
    // quotient by such a cell equals the product, and costs less.
    double inv_cell = 0.0;
    std::vector<float> top;

    HeightGrid() = default;
    HeightGrid(const Bounds& area, double cell);
    // Raises every cell overlapping the square p ± r to at least z, at each
    // point p = a + (b - a) v / n, v = 0..n (n of 0 counts as 1); each step
    // writes only the cells the step before did not cover.
    void raise_line(Point a, Point b, std::size_t n, double r, double z);
    // raise_line writing only the cells of columns i0..i1 and rows j0..j1.
    void raise_line_within(Point a, Point b, std::size_t n, double r, double z, std::size_t i0,
                           std::size_t i1, std::size_t j0, std::size_t j1);
    // The top of the one cell holding (x, y); kNothing outside the grid.
    // Equal to tallest(x, y, x, y).
    double at(double x, double y) const;
    // The tallest top of the cells overlapping the rectangle; kNothing when none.
    double tallest(double xmin, double ymin, double xmax, double ymax) const;
};

// The last square a StandingMap raised on one of its grids, and its height.
// Cells only ever rise, so every cell in it stands at least `top` for good,
// and a square inside it no taller changes nothing.
struct RaisedSquare {
    std::size_t i0 = 1, i1 = 0, j0 = 1, j1 = 0;  // none yet
    float top = HeightGrid::kNothing;
};

// What stands on the plate for the toolhead of `ToolheadShape`: beads laid
// into grids of 1 mm (nozzle block), 2 mm (body) and 10 mm (a quick look
// before the body grid). A cell counts whole, so the answers err on the side
// of a hit by up to one cell.
class StandingMap {
public:
    StandingMap() = default;
    explicit StandingMap(const Bounds& area);
    // A bead from a (at za) to b (at zb), `half_width` each side.
    void lay(Point a, double za, Point b, double zb, double half_width);
    // True when the toolhead, tip at (p, z), has plastic above z + 2.2 within
    // the block square or above z + 5.5 under the body.
    bool hits(Point p, double z) const;
    // The same along a straight move, sampled at most 1 mm apart.
    bool move_hits(Point a, double za, Point b, double zb) const;
    // The lowest tip z along a straight level move at which the tip clears
    // the plastic under its line, and block and body clear everything
    // standing, by 0.3 mm, with half a sample step of slack on every side;
    // 0 when nothing stands within reach.
    double clearance_along(Point a, Point b) const;
    // The tallest plastic under the tip along a straight move (within half
    // a sample step of the line); kNothing when none.
    double tallest_under(Point a, Point b) const;

private:
    HeightGrid block_;
    HeightGrid body_;
    HeightGrid coarse_;
    RaisedSquare block_raised_;
    RaisedSquare body_raised_;
    RaisedSquare coarse_raised_;
    double tallest_ = HeightGrid::kNothing;
};
