// G-code output: the result of slicing one plate and its statistics, and the
// path writer that turns toolpaths into G-code moves.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "geom.hpp"
#include "profile.hpp"
#include "sim.hpp"
#include "toolpath.hpp"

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

// What a cooling rule did: layers (or island layers) slowed and fan-boosted,
// how many of those stay short of print.min_layer_time, the seconds added,
// and the shortest layer time before and after.
struct CoolingReport {
    std::uint64_t slowed = 0;       // layers slowed, fan boosted
    std::uint64_t still_under = 0;  // of those, still short of the target
    double seconds_added = 0.0;
    double shortest_before = 0.0;   // s, shortest layer time above 0
    double shortest_after = 0.0;    // s
    std::uint64_t waited = 0;       // island layers that wait off the part for the rest
    double seconds_waited = 0.0;
};

struct SliceOutput {
    std::string gcode;
    SliceStats stats;
    std::vector<Region> outlines;    // per printed layer; filled by the pipeline
    std::vector<double> layer_tops;  // mm, per printed layer; filled by the pipeline
    // The highest filament tool any written toolpath used (0 for none); with
    // print.object_filaments it sizes the plate's filament slots.
    std::uint8_t highest_tool = 0;
    // The emitter's minimum layer time per island; the pipeline notes it.
    CoolingReport island_cooling;
    // The first move the emitter wrote that leaves the machine (below the
    // plate, off the bed, above the build height) or has a feed of nothing,
    // and the setting that put it there where one plainly did; empty when
    // none. Such a file is never written.
    std::string off_machine;
};

// ---------------------------------------------------------------------------
// Path writer: turns toolpaths into moves in the Bambu firmware dialect
// (absolute XY and Z, relative E, feeds in mm/min, "M204 S" accelerations)
// and keeps the machine state as the text leaves it. Every operation appends
// to `text` and none fails; degenerate input writes less. Every filament
// setting (volumetric cap, flow ratio, diameter, retraction, wipe, prime, Z
// hop) is that of the filament of the writer's `tool`: each tool prints with
// its own filament, a tool without one of its own with the first.
//
// Numbers: X, Y, Z, I, J with 3 decimals, E with 5, F a whole number of
// mm/min (60 × mm/s rounded half away, saturated; NaN gives 0). A move writes
// F only when its speed differs from `feed` by 1e-6 or more.

struct GcodeWriter {
    std::string text;                  // G-code so far
    std::vector<Point> recent_points;  // ends of recent straight extrusions, oldest first
    const Config* config = nullptr;    // the profile; read only, outlives the writer
    Point position;                    // nozzle XY, mm
    double z = 0.0;                    // nozzle Z, mm
    double e_position = 0.0;           // net filament fed, mm
    double feed = -1.0;                // speed of the last F written, mm/s; -1 = unset
    double acceleration = -1.0;        // last "M204 S", mm/s²; -1 = unset
    double travel_length = 0.0;        // mm moved without extruding, wipes included
    double extrusion_length = 0.0;     // mm of extruding moves (3D, or along arcs)
    double pending_retraction = 0.0;   // mm retracted and not yet restored
    std::uint8_t tool = 0;             // filament tool loaded; the emitter sets it
    // The next travel is a short hop from one support path to the next
    // (support_hop): written without a retraction or a lift.
    bool support_hop = false;
};

// The filament the writer prints with: that of its tool.
const Filament& writer_filament(const GcodeWriter& writer);

// The lowest share of its role speed a path is printed at. The cooling and
// hush rules slow paths down to it, and the writer prints down to it, so a
// slowed layer takes the time its plan says.
constexpr double kSpeedFactorFloor = 0.02;

// A toolpath's speed factor as printed: held to kSpeedFactorFloor..1, a
// factor that is not a number taking the floor.
double printed_speed_factor(double factor);

// A fresh writer for one G-code text, 4 MiB of text reserved.
GcodeWriter make_gcode_writer(const Config& config);
// The writer keeps a pointer to its config: a temporary would dangle.
GcodeWriter make_gcode_writer(const Config&& config) = delete;

// The role table: the ";TYPE:" and "; FEATURE: " names, and the speed (mm/s)
// and acceleration (mm/s²) of a role; on the first layer every role takes
// speed_first and accel_first. A byte outside the table reads as Outer.
const char* role_type_name(Role role);
const char* role_feature_name(Role role);
double role_speed(const Print& print, Role role, bool first_layer);
double role_acceleration(const Print& print, Role role, bool first_layer);

// Filament per mm of path for a bead `width` × `height` mm: a rectangle with
// semicircular ends over the filament's cross-section, times the flow ratio.
double compute_e_per_mm(const Filament& filament, double width, double height);

// The speed no faster than the filament's volumetric limit allows for the
// bead; unchanged when width × height is not positive.
double cap_volumetric_speed(double speed, const Filament& filament, double width,
                            double height);

// One toolpath: comments, the travel to its first point, the acceleration and
// its moves. `z` is the layer's top, used for paths without per-vertex Z.
void emit_toolpath(GcodeWriter& writer, const Toolpath& path, double z, double layer_height,
                   bool first_layer);

// Moves to the target without extruding, with retraction, wipe and Z hop.
void emit_travel(GcodeWriter& writer, Point target, double target_z);
// A travel over standing plastic: retracts as emit_travel does, rises to
// `clear_z` where the nozzle stands, then crosses at that height; the nozzle
// stays up there until the next travel or move sets its Z.
void emit_lifted_travel(GcodeWriter& writer, Point target, double clear_z);

// One straight extruding move in the plane, and one that also sets Z. A
// move whose E word would read 0.00000 is written without it and without
// unretracting, or not at all where the nozzle would not move either; so is
// an arc's.
void emit_extrusion_move(GcodeWriter& writer, Point point, double e_per_mm, double speed);
void emit_extrusion_move_z(GcodeWriter& writer, Point point, double point_z, double e_per_mm,
                           double speed);

// Where a nozzle leaves the machine. The Z rule: below the plate reads
// "Z -0.2, below the plate", above the build height "Z 300.28, above the
// 256 mm build height"; none inside (a NaN is outside). The bed rule: a point
// off the bed (edges included in it) reads "X -1.75 Y 3, outside the
// 256 x 256 mm bed". A move is judged on Z first.
std::optional<std::string> find_z_off_machine(const Machine& machine, double z);
bool is_on_bed(const Machine& machine, Point p);
std::string describe_off_bed(const Machine& machine, Point p);

// The signed angle in radians an arc turns from `start` to `end` about
// `centre`: in [-2π, 0) clockwise, in (0, 2π] counter-clockwise, so an end
// on the start is a full turn.
double arc_sweep(Point start, Point end, Point centre, bool clockwise);

// One G2 (clockwise) or G3 move from `start`, where the nozzle is, to `end`
// about `centre`; an end equal to the start is a full turn. The speed is
// also held to the one whose centripetal acceleration is the current
// acceleration. With `with_z` the move ends at `arc_z`.
void emit_arc_move(GcodeWriter& writer, Point start, Point end, Point centre, bool clockwise,
                   bool with_z, double arc_z, double e_per_mm, double speed_cap);

// ---------------------------------------------------------------------------
// Arc fitting: runs of short segments that lie on one circle become single
// G2/G3 moves. Radii from 0.4 mm (0.8 mm for a whole loop, each raised to the
// caller's minimum) to 48 mm; arcs along a path sweep 8° to 170° and span at
// least 3 segments (5 from a radius of 15 mm). Points are compared at 1 µm.

enum class SpanKind : std::uint8_t {
    Line,  // straight moves to the points after `start` through `end`
    Arc,   // one arc from point `start` to point `end` about `centre`
};

struct ArcSpan {
    SpanKind kind = SpanKind::Line;
    bool clockwise = false;  // arcs only
    std::size_t start = 0;   // index into the fitted points; start < end
    std::size_t end = 0;
    Point centre;            // arcs only
};

// Spans covering the points from the first to the last, in order, each
// starting where the previous one ended. Fewer than two points give none.
std::vector<ArcSpan> fit_arcs(const std::vector<Point>& points, double tolerance,
                              double min_radius);

// One fitted arc through the writer, or a straight line (without Z) when the
// radius is outside 0.4..48 mm; travels to `start` first when the nozzle is
// elsewhere. A start equal to the end is a full circle, written as two half
// turns.
void emit_arc_or_line(GcodeWriter& writer, Point start, Point end, Point centre, bool clockwise,
                      bool with_z, double arc_z, double e_per_mm, double speed);
