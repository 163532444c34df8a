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
// 0.005 mm chord error, within a point budget for the whole text (see
// read_point_budget). Roles come from the "; FEATURE:" names the file
// carries, a run taking the name in force when it began (a feature comment
// does not end a run); without any, outer walls are found by shape after
// reading.
//
// Our own helix loops climb along their length from the layer below to
// their layer's top; inside a "; HELIX island N a -> b" block such a loop is
// one run of the layer at b, not a sliver per move.
//
// Priming is not part of the model: in a file that marks its layers
// (";LAYER:", ";LAYER_CHANGE", "; CHANGE_LAYER", "; layer
// num/total_layer_count:"), nothing extruded before the first marker is read,
// and runs under the features "Custom" and "Plate text" are dropped anywhere.
//
// A bead's width is worked out from the filament it was fed and the height
// it will be written at, the layer's own height, so re-writing it feeds the
// same plastic whatever print.layer_height says.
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
#include "toolpath.hpp"

// One path read back.
struct ReadPath {
    std::vector<Point> points;
    double width = 0.0;  // bead width in mm, from the filament fed over the length
    bool closed = false;
    Role role = Role::Inner;
    double e_total = 0.0;  // filament fed along the path, the file's E units
    double length = 0.0;   // mm, the path as read, before simplification
};

// The paths printed at one height of the file.
struct ReadLayer {
    double z = 0.0;       // mm, the height its runs were printed at
    double height = 0.0;  // mm, filled after reading; 0 until then
    std::vector<ReadPath> paths;
    std::uint64_t line = 0;  // the first line, from 1, of the run that opened it
};

// The layers read so far, in order of first appearance, with an index by
// height so that finding a run's layer does not scan the list.
struct ReadLayers {
    std::vector<ReadLayer> list;
    std::map<double, std::size_t> by_z;  // z -> index into `list`
    std::uint64_t line = 0;  // the first line of the run being read, for the layer it opens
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
    std::uint64_t points = 0;            // points of extruding moves, arcs flattened
    bool over_budget = false;            // reading stopped at the point budget
    // The first extruding move that leaves the machine (below the plate,
    // outside the bed, above the build height): its line number from 1 and
    // what it does; 0 when none does.
    std::uint64_t outside_line = 0;
    std::string outside;
    // In a file that never sets a Z, its first kept extruding move; else 0.
    std::uint64_t no_z_line = 0;
    // A file that opens an executable block ("; EXECUTABLE_BLOCK_START") and
    // never closes it was cut short: its last line, and the layer it was in
    // of the count its header gives (0 when it gives none).
    bool cut_off = false;
    std::uint64_t last_line = 0;
    std::uint64_t last_layer = 0;
    std::uint64_t total_layers = 0;
};

// How many points the extruding moves of a text of `bytes` bytes may make
// once its arcs are flattened: a floor for small files plus a share per
// byte. Real files, arcs and all, stay far below it; a file of huge or
// repeated full-circle arcs would otherwise turn a few kilobytes into
// gigabytes.
std::uint64_t read_point_budget(std::size_t bytes);

// Turns one finished run into at most one path of the layer within 1e-6 mm
// of `z` (a new layer when none is), and empties the run. Runs of fewer than
// 2 points, shorter than 1e-6 mm, or of the features "Custom" and "Plate
// text" are dropped, and so are runs at a length or height that is not a
// finite number. The width stored here is worked out at the layer's height
// when it is known, else at print.layer_height; read_gcode_print works it
// out again once the heights are final.
void replicate_toolpath(const Config& config, ReadLayers& layers, double z,
                        std::vector<RunPoint>& run, std::string_view feature);

// Reads every extrusion run of the text into layers. Never fails: lines it
// does not understand are passed over, and past the point budget it stops
// and says so in `over_budget`.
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

// Reads the text, drops stray heights (priming, probing), gives every bead
// its width at its layer's height and simplifies the paths: everything up to
// the emitter. Fails when nothing printable is left, when the text's arcs
// flatten to more points than the budget, or when an extruding move leaves
// the machine: it would be written back as it stands.
Result<ReadPrint> read_gcode_print(const Config& config, std::string_view text);

// read_gcode_print, then the small-loop and minimum-layer-time rules of a
// sliced plate, and the layers emitted again.
Result<SliceOutput> reslice_gcode(const Config& config, std::string_view text,
                                  const std::string& source);
