// Gap fill: beads of varying width along strips of a layer's sparse area that
// are too narrow for infill lines.
//
// The gap region is the sparse area (inner area less skin) minus the inner
// area opened by 0.6 of the infill width, so only strips narrower than about
// 1.2 widths are left. Over it lies a square grid of nodes one third of a
// width apart that holds each inside node's distance to the region's outline.
// The nodes where that field peaks across a strip (ridge nodes) run along its
// middle; nearby ridge nodes are chained, simplified and printed as open
// `Solid` beads whose per-vertex width is twice the distance to the outline,
// clamped to the plate's bounds. When beads are off, or no bead can be found,
// the region gets concentric loops of the nominal width instead.
//
// Order rules a caller relies on: ridge nodes are listed in row-major order
// (row outer, column inner); a chain starts at the first unvisited ridge node
// in that order and grows only at its end, always by the nearest unvisited
// node (the first in list order among equal distances). Beads come out in
// chain order; loops in the loop generator's order.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

// The stage's constants, read once per plate.
struct GapFillPlan {
    bool variable_width = true;  // beads on; else gap loops only
    double width = 0;            // w, the nominal bead width (mm)
    double min_width = 0;        // lower bound of a bead's width (mm)
    double max_width = 0;        // upper bound; wins when the bounds cross
    double cell = 0;             // grid spacing (mm)
    double narrowest = 0;        // narrowest bead the nozzle lays (mm), see narrowest_bead
};

// The narrowest bead a nozzle of `nozzle` mm bore lays as a bead (mm): 0.65
// of its bore. Narrower plastic leaves the bore as a thread that breaks up
// into dots; a strip narrower than this gets a bead this wide, or none.
inline double narrowest_bead(double nozzle) { return 0.65 * nozzle; }

// Grids above this many nodes give no beads; each side is capped at 4000.
inline constexpr std::size_t kMaxGapGridNodes = 400000;
inline constexpr std::size_t kMaxGapGridSide = 4000;
// Thin walls have no other print, so their grids may be larger: a plate of
// 280 mm at a 0.14 mm cell.
inline constexpr std::size_t kMaxThinWallGridNodes = 4000000;

// Distance field over the gap region. Node (i, j) lies at
// (ox + i * cell, oy + j * cell); values are row-major, -1 outside the
// region, else the distance to the nearest outline segment.
struct GapGrid {
    double ox = 0;
    double oy = 0;
    double cell = 0;
    std::size_t cols = 1;
    std::size_t rows = 1;
    std::vector<double> values;
};

struct RidgeNode {
    std::size_t col = 0;
    std::size_t row = 0;
};

GapFillPlan plan_gap_fill(const Print& print, double nozzle = Machine{}.nozzle);

// (inner − skin_area) − inner opened by 0.6 x width.
Region find_gap_region(const Region& inner, const Region& skin_area, double width);

// The grid's origin and size over the region's bounding box (an empty box
// counts as the zero box); values are left empty. Each side is
// ceil(extent / cell) nodes, at least 1 and at most kMaxGapGridSide.
GapGrid size_gap_grid(const Region& gap, double cell);

// Fills grid.values: -1 outside `gap` (even-odd test over every contour),
// else the smallest distance to any outline segment, exactly as
// `is_point_in_region` and `measure_contour_distance` give them node by node.
// Used by tests and the gap fill bench only: the gap fill keeps its
// measures in spans of inside nodes and never fills a whole grid.
void measure_gap_grid(const Region& gap, GapGrid& grid);

// Nodes with a value v > 0 whose 2 v reaches `min_width` and that either no
// in-bounds 8-neighbour exceeds by more than 1e-9, or that along their row or
// their column no neighbour exceeds by more than 1e-9 while one lies more than
// 1e-9 below; in row-major order.
std::vector<RidgeNode> find_ridge_nodes(const GapGrid& grid, double min_width);

// Chains of ridge nodes (indices into `ridges`), each grown at its end by the
// nearest unvisited node within `link` mm.
std::vector<std::vector<std::size_t>> link_ridge_chains(const GapGrid& grid,
                                                        const std::vector<RidgeNode>& ridges,
                                                        double link);

// How `make_strip_beads` shapes its beads.
struct StripBeadRule {
    double cell = 0;         // grid spacing of the ridge search (mm)
    double min_width = 0;    // narrowest bead laid; narrower strips are raised to it
    double max_width = 0;    // widest bead; wins when the bounds cross
    double drop_below = 0;   // stretches of a strip narrower than this get no bead
    Role role = Role::Solid;
    // Polygons whose grid would hold more nodes get no bead.
    std::size_t max_nodes = kMaxGapGridNodes;
};

// One open bead along the middle of every narrow strip of `region`, polygon
// by polygon: the strip's ridge nodes are chained, each moved across the strip
// to its middle, and the bead's width at each point is the strip's width
// there, clamped to the rule's bounds. A chain that comes back to its start
// (a ring) returns to its first point. Ridge nodes beside a chain already laid
// start no second bead. Polygons too big for the rule's grid limit, or with no
// chain, get nothing.
std::vector<Toolpath> make_strip_beads(const Region& region, const StripBeadRule& rule);

// The beads of a wall group's thin strips: role and nominal width of the
// group, widths within what a `nozzle` mm nozzle can lay (narrowest_bead to
// two and a half times its bore).
StripBeadRule thin_wall_rule(Role role, double width, double nozzle);

// Closes a layer's narrow tops and bottoms (`LayerSkins::narrow`), piece by
// piece: a piece no wider than the widest bead gets centred beads, a wider
// one (or one with no bead) concentric gap loops. `Solid`, like the gap fill.
std::vector<Toolpath> make_narrow_skin_fill(const GapFillPlan& plan, const Region& narrow);

// The gap fill of one layer: beads, or gap loops when there are none. Nothing
// when the gap region is empty or the width is not a positive length.
std::vector<Toolpath> make_gap_fill(const GapFillPlan& plan, const Region& inner,
                                    const Region& skin_area);
