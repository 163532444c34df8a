// G-code output: the result of slicing one plate and its statistics.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "geom.hpp"
#include "sim.hpp"

// Fields in declared order; this is also the key order of the STATS_JSON
// record. The emitter fills its own fields and leaves the pipeline's at zero.
struct SliceStats {
    std::string source;             // the input's name as the caller passed it
    std::uint64_t triangles = 0;    // pipeline
    std::uint64_t objects = 0;      // pipeline
    std::uint64_t layers = 0;       // layers handed to the emitter
    std::array<double, 3> size{};   // mm, extent of the plate's content; pipeline
    std::uint64_t moves = 0;        // motion segments read from the body
    double grams = 0.0;
    double filament_mm = 0.0;
    double secs = 0.0;              // estimated print time
    double cruise_fraction = 0.0;   // share of the time at the commanded feed
    double extrude_mm = 0.0;
    double travel_mm = 0.0;
    std::uint64_t spiralled_layers = 0;
    std::uint64_t collisions = 0;   // jobs through standing plastic
    double makeup_mm3 = 0.0;        // pipeline
    double ms_slice = 0.0;          // pipeline
    double ms_walls = 0.0;          // pipeline
    double ms_fill = 0.0;           // pipeline
    double ms_emit = 0.0;
    double ms_total = 0.0;          // pipeline
    std::vector<FeatureTime> per_feature;  // in the estimate's order
    std::vector<std::string> notes;        // in the order they arose
};

struct SliceOutput {
    std::string gcode;
    SliceStats stats;
    std::vector<Region> outlines;    // per printed layer; filled by the pipeline
    std::vector<double> layer_tops;  // mm, per printed layer; filled by the pipeline
};
