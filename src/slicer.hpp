// Walls, seams and fuzzy skin of one layer, and the brim of the first.
//
// A layer's walls are planned in two steps. `build_layer_walls` insets the
// layer outline group by group, outermost first, and keeps what is left inside
// the innermost group as the inner area for skins and infill. Later, in the
// layer's planning, `make_wall_toolpaths` turns every loop of those groups
// into a closed toolpath: island outlines are smoothed, hole loops are not,
// and each loop is started at its seam.
//
// Seams depend on what came before: the nearest rule starts a loop where the
// previous outer wall started, so a `SeamState` is created once per slice,
// before its first layer, and handed to every layer in order from the bottom.
// Nothing else is kept between calls.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "geom.hpp"
#include "toolpath.hpp"

// One group of wall loops: contour 0 of each polygon runs around an island,
// the further contours around its holes.
struct WallGroup {
    Region region;             // centre lines of the loops
    Role role = Role::Outer;   // Outer for the first group, Inner for the rest
    double width = 0.0;        // bead width, mm
    // The group's strips too narrow for the two sides of a loop: each is
    // printed as one bead along its middle, as wide as the strip there.
    Region thin;
};

// The wall record of one layer.
struct LayerWalls {
    Region outline;                // copy of the layer outline; empty = empty layer
    Region inner;                  // area left inside the innermost group
    std::vector<WallGroup> groups; // outermost first
};

// Where the last outer wall of the slice started. Fresh (unset) at the start
// of a slice; carried from loop to loop and from layer to layer.
struct SeamState {
    Point last;
    bool set = false;
};

// Insets the outline by `walls` groups: the first of `width_outer`, every
// further one of `width_inner`. Where the area left for a group is narrower
// than two beads, its loop would lay both sides on top of each other: those
// strips go to the group's `thin` area instead (to be printed as one centred
// bead) and the loops run only around the part that has room behind them. A
// group that finds nothing, or whose width is not a usable positive length,
// ends the walls.
LayerWalls build_layer_walls(const Region& outline, std::uint64_t walls, double width_outer,
                             double width_inner);

// Appends one closed toolpath per loop of every group, in group, polygon and
// contour order. `seam_marks` holds the layer's painted seam area; empty when
// nothing is painted, and then `seam_rule` ("rear", "sharp", "corner",
// "sharpest", anything else: nearest) picks the seam. A loop may move by up to
// the larger of `simplify` and `arc_tolerance` mm when smoothed. Contours of
// fewer than 3 points are skipped.
void make_wall_toolpaths(const LayerWalls& walls, const Region& seam_marks, SeamState& seam,
                         std::string_view seam_rule, double simplify, double arc_tolerance,
                         std::vector<Toolpath>& out);

// One smoothing pass over a closed loop of at least 3 points: a repeated
// closing point is dropped (except on a 4-point loop, returned as it is), and
// with `smooth` every point moves towards a weighted mean of itself and its
// neighbours, by at most `largest_move` mm.
Contour smooth_contour(const Contour& loop, bool smooth, double largest_move);

// Roughens every closed Outer toolpath of at least 4 points: resampled every
// `point_dist` mm (at least 0.1) and each point pushed sideways by up to
// `amplitude` mm. The push comes from a fixed hash of the point's position on a
// 1/64 mm grid and of the layer top `z`, so every run gives the same output.
// Does nothing unless `amplitude` is above 0.
void apply_fuzzy_skin(std::vector<Toolpath>& toolpaths, double z, double amplitude, double point_dist);

// Appends brim loops around the first layer's outline, innermost pass first:
// ceil(brim / width_first) passes `width_first` apart, the first centre line
// half a bead outside the outline, hole loops included. Nothing when `brim` is
// not above 0, the outline is empty or the width is not a usable positive
// length; no pass lies farther out than the diagonal of `bed` (X, Y in mm).
void make_brim_loops(const Region& outline, double brim, double width_first,
                     const std::array<double, 2>& bed, std::vector<Toolpath>& out);
