// Cooling and speed rules: the passes that change the speed factors of
// planned toolpaths, and the layer time estimate the cooling rule works from.
//
// Two rules run on each layer as it is planned: the edge slow-down (a path far
// from the edges of the layer below has nothing close to cool against, so it
// goes slower) and the infill ramp (the fills of the first 19 layers go slower,
// more on lower layers). Three run over the whole plate once it is planned, in
// this order: small loops are held to a share of their role speed, layers
// estimated to print faster than print.min_layer_time are slowed as a whole
// and get the boosted fan, and with print.hush every speed moves down onto a
// ladder of feeds whose stepper tones keep out of the band hearing is most
// sensitive to.
//
// The plate's layers are only half the story once islands run ahead of each
// other: an island printed on its own comes back to its next layer after its
// own Job, not after the plate's layer. So the schedule lets another island
// print between a quick island's layers, and the emitter, once the Jobs are
// in print order, holds the same minimum time between an island's
// consecutive layers (`hold_island_layer_times`): it slows the island's Job,
// and what the speed floor leaves missing the head waits out off the part.
//
// Speeds are read from the emitter's role table, first layer included (the
// estimate does not know a layer's number), capped by the filament's
// volumetric limit the way the emitter caps them. Speed factors are kept
// within kSpeedFactorFloor..1 by the cooling and hush rules, as the writer
// prints them, and within 0.05..1 by the others; a factor that is not a
// number counts as the lowest allowed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "gcode.hpp"
#include "geom.hpp"
#include "profile.hpp"
#include "stepup.hpp"
#include "toolpath.hpp"

// The filament a path is printed with: its own tool's, else that of the
// tool of the object (print.object_filaments) whose box holds the middle of
// the path's box, else the first.
const Filament& path_filament(const Config& config, const Toolpath& path,
                              const std::vector<Bounds>& object_boxes);

// mm the writer prints along the path: its points in order and, for a
// closed path, the side back to the first point.
double printed_length(const Toolpath& path);

// mm/s the path is planned at on a layer `layer_height` mm thick: the role
// speed, capped by its filament's volumetric limit, times the factor held to
// kSpeedFactorFloor..1. `object_boxes` (placement order) find the filament
// of a path without a tool of its own.
double planned_speed(const Config& config, const Toolpath& path, double layer_height,
                     const std::vector<Bounds>& object_boxes = {});

// Seconds to print the layer's paths along their printed lengths at their
// planned speeds; a path planned at 0 mm/s or less adds nothing.
double estimate_layer_time(const Config& config, const Layer& layer,
                           const std::vector<Bounds>& object_boxes = {});

// Factor for a path whose nearest point lies `d` mm from the edges below: 1
// within 10 mm, then 0.05 less per started 5 mm, never below 0.35.
double edge_factor(double d);

// Layer i >= 1: every path whose factor is still exactly 1 takes the edge
// factor of its distance to the outline of layer i - 1. A path without
// points, or any path above an empty outline, is as far away as can be.
// Layer 0 is left alone.
void apply_edge_slowdown(std::size_t layer_index, std::vector<Toolpath>& paths,
                         const Region& outline_below);

// Solid and Sparse factors of layer i times min(1, 0.05 (i + 1)) when `ramp`
// is on, held to 0.05..1 either way.
void apply_infill_ramp(std::size_t layer_index, std::vector<Toolpath>& paths, bool ramp);

// Closed Outer, Inner and Shape loops of 4 points or more and at most
// `small_perimeter` mm long take `small_perimeter_speed` (held to 0.05..1) on
// top of their factor. Returns the number of loops held; 0 when
// `small_perimeter` is not positive.
std::uint64_t hold_small_loops(std::vector<Layer>& layers, double small_perimeter,
                               double small_perimeter_speed);

// Slows every layer but the first whose estimate is under print.min_layer_time,
// no further than print.min_layer_speed on average, and sets its fan flag.
// With a target of 0 or less nothing changes and both shortest times are the
// shortest layer time.
CoolingReport slow_short_layers(const Config& config, std::vector<Layer>& layers,
                                const std::vector<Bounds>& object_boxes = {});

// Seconds to print a Job's paths at the speeds the writer gives them (the
// first-layer speeds on layer 0, the filament of the Job's tool, a speed per
// segment for varying widths) along the length it writes (a closed path's
// closing side included), travels and acceleration left out: what the
// printer cannot beat.
double estimate_job_time(const Config& config, const Layer& layer, const Job& job);

// The minimum layer time per island, over the Jobs in print order: from the
// start of an island's layer to the start of its next layer, at least
// print.min_layer_time must pass by estimate_job_time. An island's layer that
// comes back sooner has its own Jobs slowed, every path factor multiplied by
// one number (each held to kSpeedFactorFloor..1, so that paths stopped at
// the floor leave the others more to give) until the time missing is made
// up, but no further than print.min_layer_speed on average; its entry of
// `fan_boost` (one per Job) is set. The first layer is never slowed. Counts
// only what this rule slowed, and layers it found short at the floor that the
// plate's rule had not flagged; the shortest times are those of the short
// island layers, before and after.
//
// What the floor leaves missing is waited out: `waits` (one per Job) gets
// the seconds, in whole milliseconds, the head waits off the island before
// the Job that starts the island's next layer, so that at least
// print.min_layer_time passes from the start of one layer to the start of
// the next, from the start of its part (after the brim, support and webs a
// Job prints first) to the next one's, and from the end of one to the end of
// the next (a layer over a slower one would otherwise cover the slow one's
// last beads sooner). An island's first layer over beads of the layer below
// that another island printed (Job boxes covering half the smaller of the
// two) waits until that much has passed from the start of their part to the
// start of its own. A
// layer short by no more than a fiftieth of that time does not wait. The
// first layer, never slowed, is waited after too. Counted in `waited` and
// `seconds_waited`.
CoolingReport hold_island_layer_times(const Config& config, const std::vector<Layer>& layers,
                                      std::vector<Job>& jobs, std::vector<bool>& fan_boost,
                                      std::vector<double>& waits);

struct HushReport {
    std::uint64_t moved = 0;         // paths moved onto a rung
    std::uint64_t tones_before = 0;  // distinct feeds on a 0.25 mm/s grid
    std::uint64_t tones_after = 0;
    double band_before = 0.0;        // share of the bead length in the band, 0..1
    double band_after = 0.0;
};

// The ladder of speeds (mm/s) for the print's role speeds, ascending, rungs in
// the audible band lowered under it and rungs within 0.5 mm/s of a lower one
// dropped.
std::vector<double> hush_rungs(const Print& print);

// With print.hush on, moves each path's speed down onto the nearest rung at
// or under it; paths slower than the lowest rung keep theirs. The speed is
// the one the writer prints: the role speed (first-layer speeds on layer 0)
// capped by the volumetric limit of the path's filament, times its factor. A
// path of varying widths runs at a speed per segment; it moves down rung by
// rung until none of its segments is in the band. Off: nothing changes and
// the report is all 0.
HushReport apply_hush_ladder(const Config& config, std::vector<Layer>& layers,
                             const std::vector<Bounds>& object_boxes = {});
