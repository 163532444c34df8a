// The mid-air rule: once per slice, after every stage that adds paths to the
// layers and before the speed rules, each layer from the second upwards is
// checked against what the layer below really prints. A path either stays,
// has its loop start moved onto ground, has its overhanging ends trimmed
// back, is printed as an overhang, or is dropped.
//
// The ground under layer i is what layer i - 1 prints (its outline less the
// bands of the paths the rule dropped there, its support and structing
// strokes) and layer i's own support and structing strokes; walls test
// against that, every other path also against the strokes of layer i's walls.
// The ground is closed by half the longest bridge, so a gap a bridge can span
// counts as ground, then grown by half a nozzle. Support counts as ground for
// the steep-wall test too.
//
// Nothing another layer rests on is dropped: a wall loop is never dropped (one
// that hangs is printed as an overhang), and any other path, or the end of
// one, is dropped only where no path of the next layer lies over it. The
// lowest layer that prints more than 1 mm of a path past the overhang limit
// (off its ground, when the limit is off) is reported, and apart from it the
// lowest layer where a body starts with nothing under it. Not reported: a
// layer that starts on the first layer's top (it hangs over the bed by that
// layer), and a path within reach of what the layer below prints or of the
// support two layers down (one layer of air under it).
//
// Loops are judged along their edges, not only at their vertices; a seam may
// move to a point inserted on an edge. Layer 0 is never tested. Tilted passes
// (paths with per-vertex z), Support and Struct paths are never changed or
// counted. With QUORVANE_DEBUG present in the environment, every path dropped
// as mid-air gets one "AIRBORNE" line on stderr.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "toolpath.hpp"

// What the rule did over one slice; the driver turns these into its note.
struct MidAirCounters {
    std::uint64_t seams_moved = 0;    // loops started again on ground (a vertex or a point on an edge)
    std::uint64_t tails_walked = 0;   // open paths trimmed back to their grounded span
    std::uint64_t midair_banned = 0;  // paths dropped for hanging in the air
    std::uint64_t steep_banned = 0;   // paths dropped for sitting out past a steep wall
    // Top z (mm) of the lowest layer that prints a path out over air, or
    // beyond the overhang limit, on a body that stands on something below.
    std::optional<double> overhang_z;
    // Top z (mm) of the lowest layer where a body starts with nothing at all
    // under it (no outline, support or structing below).
    std::optional<double> air_z;
};

// Runs the rule over layers 1 .. n - 1, n the smaller of the two list sizes.
// `outlines` holds one outline per layer (the slice's layer outlines). Reads
// machine.nozzle, print.max_bridge, print.max_overhang and print.width_outer;
// adds what it did to `counters`.
void apply_mid_air_rule(std::vector<Layer>& layers, const std::vector<Region>& outlines,
                        const Config& config, MidAirCounters& counters);
