// Sparse infill and fill-line linking.
//
// The line generators (parallel lines, gyroid curves, concentric loops,
// spokes) turn a region into polylines clipped to it, in generation order.
// `link_fill_lines` chains neighbouring parallel lines into runs joined by
// short connectors inside a link region, rounds the U-turns, and widens short
// runs (whose turns leave corners unfilled), adding make-up loops where one
// widened bead cannot hold the missing material. The skins and ironing use the
// line generator and the linking too, slope mode (npp) its parallel lines for
// the tilted pass, and the gap fill (vww) its concentric loops.
//
// The per-layer stage (`plan_layer_infill`) picks the pattern by its exact
// name, works out the layer's density and spacing, keeps modifier volumes
// apart, and returns the layer's Sparse toolpaths. Settings-derived values are
// computed once per plate (`plan_infill`); the short-run count and make-up
// volume are plate totals that every linking call adds to, run by run.
//
// Offset key of a line for a fill angle a: the middle m of its first and last
// points measured along the normal (-sin a, cos a), m.y cos a - m.x sin a.
// Pieces of one generated line share its key; neighbouring lines of one family
// differ by one spacing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

// Most lines `make_parallel_lines` generates in one call; past it (a tiny
// spacing over a large area) it returns nothing rather than exhaust memory.
inline constexpr std::size_t kMaxParallelLines = 1000000;

// Tree infill falls back to spokes above this many points (outline vertices
// plus grid points): its spanning tree is quadratic to cubic in them.
inline constexpr std::size_t kMaxTreePoints = 500;

// Lines at `angle` degrees, `spacing` mm apart, all pointing along the angle,
// reaching one spacing beyond the region's box on every side, clipped to the
// region; in increasing offset. Empty for a region with no polygon, a spacing
// that is not a positive finite number, or more than kMaxParallelLines lines.
std::vector<Polyline> make_parallel_lines(const Region& region, double spacing, double angle);

// As make_parallel_lines, but the lines lie on whole multiples of `spacing`
// from the plate's origin across the angle, whatever the region's box: layers
// that share a spacing and an angle get the same line positions, so sparse
// infill stands on the lines of the layer below.
std::vector<Polyline> make_anchored_lines(const Region& region, double spacing, double angle);

// Lines at `angle` degrees over the region whose outermost two lie half a
// `width` inside the region's box across them, the rest evenly between at
// most `spacing` apart (the spacing used is returned in `used`), clipped to
// the region. Beads of `width` then meet both edges of the box instead of
// leaving a stripe up to a spacing wide along one of them. Empty as
// make_parallel_lines.
std::vector<Polyline> make_fitted_lines(const Region& region, double spacing, double angle, double width,
                                        double& used);

// The curves of a gyroid surface of period 2 x spacing cut at height `z`,
// clipped to the region; two curves per column. Empty for a region with no
// polygon or a spacing that is not positive.
std::vector<Polyline> make_gyroid_lines(const Region& region, double spacing, double z);

// Closed loops (first point repeated at the end) of successive insets one
// `width` apart, the first at width / 2; outermost first, at most 64 insets.
std::vector<Polyline> make_concentric_loops(const Region& region, double width);

// Two-point spokes from the interior grid points (`spacing` apart) to their
// nearest outline vertex, those of 0.3 mm or less left out, clipped to the
// region. Empty for a region with no polygon or a spacing that is not
// positive.
std::vector<Polyline> make_spoke_lines(const Region& region, double spacing);

// Shortens two-point spokes (first point on the grid, last towards the
// outline) so that no two beads of `width` overlap: taken shortest first, each
// spoke ends where its bead would first touch one already kept, and a spoke
// whose start is already covered is left out. Spokes that converge on one
// outline vertex thus branch off each other instead of piling up. Order kept.
std::vector<Polyline> merge_spoke_lines(std::vector<Polyline> spokes, double width);

// Sorts the lines by offset key (stable) and reverses every line whose first
// point lies strictly farther from the previous line's end than its own last
// point: one sweep across the area, alternating in direction.
std::vector<Polyline> order_fill_lines(std::vector<Polyline> lines, double angle);

// Links fill lines generated at `spacing` and `angle` into runs and appends
// them to `out` as toolpaths of `role` and `width`. Connectors stay inside
// `link_region`; the unfilled area of short runs, (fill ∩ band of the lines
// as linked) − band of the run printed, is measured against `fill_area`, and
// layer_height x that area is added to `makeup_mm3`. Returns
// the number of runs that got make-up loops. With print.turnaround_smooth off,
// each line becomes one toolpath and nothing is counted.
std::uint64_t link_fill_lines(std::vector<Toolpath>& out, const Config& config,
                              std::vector<Polyline> lines, const Region& fill_area,
                              const Region& link_region, Role role, double width, double spacing,
                              double angle, double layer_height, double& makeup_mm3);

// Settings-derived values of the infill, fixed for a whole plate.
struct InfillPlan {
    double d0 = 0.0;                // full density of the layers
    bool ramp = false;              // dense infill ramps up from 0.5 over layers 3..10
    bool explicit_spacing = false;  // print.infill_spacing replaces the pattern's spacing
    double modifier_spacing = 0.0;  // gyroid spacing inside modifier volumes, mm (winding included)
    bool modifier_speed_ramp = false;  // modifier infill speeds up over the first 20 layers
};

InfillPlan plan_infill(const Print& print);

// Density of layer i.
double layer_infill_density(const InfillPlan& plan, std::size_t layer);

// Line spacing in mm of layer i before the minimum-cells rule.
double layer_infill_spacing(const InfillPlan& plan, const Print& print, std::size_t layer);

// The plate totals the linking adds to (skins and infill alike).
struct FillCounters {
    std::uint64_t short_fill_runs = 0;  // runs that got make-up loops
    double makeup_mm3 = 0.0;            // material put back into short runs
};

// What the infill of one layer reads. `sparse` is `inner` less `skin`;
// `modifiers` holds one region per layer and may be shorter than the layers.
struct InfillInput {
    const Region& inner;
    const Region& sparse;
    const Region& skin;
    const std::vector<Region>& modifiers;
    std::size_t layer = 0;
    double top = 0.0;     // layer top, mm
    double height = 0.0;  // layer height, mm
};

// The Sparse toolpaths of one layer: the normal part first, then the modifier
// part. Adds to the plate's counters.
std::vector<Toolpath> plan_layer_infill(const Config& config, const InfillPlan& plan,
                                        const InfillInput& input, FillCounters& counters);

