// G-code read-back: a G-code text, from this slicer or from another, is read
// back into layers of typed toolpaths and written anew by the emitter, which
// schedules the islands, times the result and lays the file out our way.
// There is no mesh, so walls, shells and infill stay as the source drew them.
//
// Reading keeps extrusion only. Consecutive extruding XY moves form one run;
// anything else (a travel, a retraction or prime, a feed-only line, a Z
// change) ends it, and each finished run becomes at most one path of the
// layer at its height. Coordinates are always read as absolute; E may be
// absolute (M82) or relative (M83, the start state). Arcs are flattened to a
// 0.005 mm chord error. Roles come from the "; FEATURE:" names the file
// carries, a run taking the name in force when it began (a feature comment
// does not end a run); without any, outer walls are found by shape after
// reading.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "gcode.hpp"
#include "geom.hpp"
#include "profile.hpp"
#include "result.hpp"
#include "stepup.hpp"
#include "toolpath.hpp"

// One path read back.
struct ReadPath {
    std::vector<Point> points;
    double width = 0.0;  // bead width in mm, from the filament fed over the length
    bool closed = false;
    Role role = Role::Inner;
};

// The paths printed at one height of the file.
struct ReadLayer {
    double z = 0.0;       // mm, the height its runs were printed at
    double height = 0.0;  // mm, filled after reading; 0 until then
    std::vector<ReadPath> paths;
};

// The layers read so far, in order of first appearance, with an index by
// height so that finding a run's layer does not scan the list.
struct ReadLayers {
    std::vector<ReadLayer> list;
    std::map<double, std::size_t> by_z;  // z -> index into `list`
};

// One point of the run being read, with the filament fed on the way to it
// (in the file's E units; 0 for the run's first point).
struct RunPoint {
    Point point;
    double e = 0.0;
};

// What reading a text gives, before the layers are cleaned up.
struct GcodeReading {
    ReadLayers layers;
    std::uint64_t feature_comments = 0;  // "; FEATURE:" lines seen
};

// Turns one finished run into at most one path of the layer within 1e-6 mm
// of `z` (a new layer when none is), and empties the run. Runs of fewer than
// 2 points, shorter than 1e-6 mm, or of the feature "Custom" are dropped, and
// so are runs at a length or height that is not a finite number.
void replicate_toolpath(const Config& config, ReadLayers& layers, double z,
                        std::vector<RunPoint>& run, std::string_view feature);

// Reads every extrusion run of the text into layers. Never fails: lines it
// does not understand are passed over.
GcodeReading read_gcode_layers(const Config& config, std::string_view text);

// What reading gives the emitter: the cleaned layers, the box of their
// points, the top height, the notes for the stats and the stage timings.
struct ReadPrint {
    std::vector<Layer> layers;
    Bounds box;
    double top_z = 0.0;
    std::vector<std::string> notes;
    double ms_slice = 0.0;
    double ms_fill = 0.0;
};

// Reads the text, drops stray heights (priming, probing) and simplifies the
// paths: everything up to the emitter. Fails when nothing printable is left.
Result<ReadPrint> read_gcode_print(const Config& config, std::string_view text);

// read_gcode_print, then the layers emitted again.
Result<SliceOutput> reslice_gcode(const Config& config, std::string_view text,
                                  const std::string& source);
