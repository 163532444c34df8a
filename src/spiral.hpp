// Helix (spiral) layers: where an island prints nothing but a thin wall that
// keeps the same outline layer after layer, its layers are printed as one
// continuous helix, the nozzle rising steadily along each loop from the top
// of the layer below to the top of its own layer instead of stepping up.
//
// `find_helix_layers` looks at the scheduled Jobs once per plate and picks
// runs of Jobs whose only outer wall is one closed loop that hardly changes
// in area and position; every Job of a run but the first becomes a helix Job.
// The job loop writes a helix Job's wall loops through `emit_helix_toolpath`
// and every other toolpath as usual. On a plate of several islands only
// small loops spiral, so a wide vase never sweeps past its neighbours.
#pragma once

#include <cstddef>
#include <set>
#include <utility>
#include <vector>

#include "gcode.hpp"
#include "geom.hpp"
#include "profile.hpp"
#include "stepup.hpp"
#include "toolpath.hpp"

// One Job that could print as a helix: the area (mm²) enclosed by its one
// outer loop and the centre of that loop's box.
struct HelixCandidate {
    std::size_t layer = 0;
    double area = 0.0;  // mm², the absolute shoelace area
    Point centre;       // middle of the loop's box
    bool small = false; // area <= 90 mm²
    std::size_t loops = 0;  // inner wall loops (Inner or Shape) it prints as rising loops
};

// (island number, layer index) of every Job printed as a helix.
using HelixLayers = std::set<std::pair<std::size_t, std::size_t>>;

// The helix Jobs of the plate, from the Jobs in print order (after the split
// by tool). Empty with print.smartvase off or fewer Jobs than
// print.spiral_min_layers.
HelixLayers find_helix_layers(const std::vector<Job>& jobs, const Config& config);

// Where a helix on layer `layer` starts: the top of the layer below, or one
// layer height under its own top (not below 0) on the first layer.
double helix_start_height(const std::vector<Layer>& layers, std::size_t layer);

// What a helix loop lies on when it is not one whole loop above the last.
// A run's first loop lies on a flat layer: rising from that layer's top at
// full flow it would run the nozzle through the plastic, so it starts `lift`
// (half the rise) up and lays a bead as tall as the gap under it. The second
// loop lies on that half-height start and fills what it left. Every later
// loop, and a loop with `ramped` off, lays a bead of the layer height.
struct HelixFloor {
    bool ramped = false;
    double lift = 0.0;         // mm the loop's first point lies above start_z
    double under_start = 0.0;  // top of the plastic under the loop's first point, mm
    double under_end = 0.0;    // ... under its last point
};

// The floor of the helix loops of `island` on `layer`, given the plate's
// helix Jobs: a run's first loop over the flat layer below, its second over
// the first, otherwise steady.
HelixFloor helix_floor(const HelixLayers& helix, const std::vector<Layer>& layers, std::size_t island,
                       std::size_t layer);

// The loop turned to start near `head`, where the loop below ended: a helix
// climbs on from there, and a loop that started elsewhere would meet the top
// of the loop below with its low end. It starts on its nearest vertex, unless
// that lies over a bead (the loop's width) away and a point of a side lies
// within one; that point becomes a vertex unless one lies within 0.05 mm of
// it. Unchanged when its own first point is already where it starts.
Toolpath start_helix_loop_near(const Toolpath& loop, Point head);

// "; HELIX island {} {:.3} -> {:.3}" and a line feed.
void emit_helix_header(GcodeWriter& writer, std::size_t island, double start_z, double top_z);

// True for a toolpath a helix Job prints as a rising loop: a closed Outer,
// Inner or Shape path of three points or more.
bool is_helix_loop(const Toolpath& path);

// One rising loop: travels to its first point at `start_z` and climbs with
// the length walked to `top_z`, returning to the first point at the top. The
// writer's z is then where the nozzle ends.
void emit_helix_loop(GcodeWriter& writer, const Toolpath& path, double start_z, double top_z,
                     double layer_height, const HelixFloor& floor = {});

// One toolpath of a helix Job: a rising loop when `is_helix_loop`, otherwise
// written by `emit_toolpath` at the layer's top.
void emit_helix_toolpath(GcodeWriter& writer, const Toolpath& path, double start_z,
                         double top_z, double layer_height, bool first_layer,
                         const HelixFloor& floor = {});
