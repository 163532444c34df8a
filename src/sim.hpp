// Motion model: reads G-code motion lines into moves and estimates the time
// a printer takes for them, per feature and in total.
//
// The model is planner-like. Every straight segment (an arc counts as one, by
// its length) has a commanded speed and an acceleration; corners are limited
// by a per-axis jerk rule; a backward pass lets every segment still stop in
// time, and a forward pass gives each one a trapezoidal (or triangular) speed
// profile. Coordinates are always read as absolute; homing, dwell and
// anything else that is not G0 to G3 is not timed.
//
// A G0/G1 that moves only the filament (a retraction, a prime) is a move of
// its own: |E| mm at its feed, capped by the extruder's speed limit, at the
// extruder's acceleration, starting and ending at rest. The limits come from
// the file's "M203 ... E" and "M201 ... E" lines (the built-in A1's 30 mm/s
// and 5000 mm/s² until it states them). E is read as relative unless "M82"
// asks for absolute E; "G92 E" sets the position.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// Estimated seconds of one feature (the name of a "; FEATURE:" comment).
struct FeatureTime {
    std::string name;
    double secs = 0.0;
};

// One straight motion segment.
struct Move {
    double length = 0.0;                  // mm: XY length, arc length, or Z distance of a Z-only move
    double speed = 0.0;                   // commanded, mm/s
    std::array<double, 2> direction{};    // unit XY chord; (0, 0) for a Z-only move
    double acceleration = 0.0;            // mm/s^2
    double jerk_x = 0.0;                  // mm/s
    double jerk_y = 0.0;                  // mm/s
    std::uint16_t feature = 0;            // index into MoveList::names
    bool filament_only = false;           // E alone: length is |E|, no junction to its neighbours
};

// The moves of a text in file order and the feature names they point to. Id 0
// is always "start gcode", the feature before the first feature comment.
struct MoveList {
    std::vector<Move> moves;
    std::vector<std::string> names;
};

struct TimeEstimate {
    std::vector<FeatureTime> per_feature;  // features over 0.005 s, largest first
    double total = 0.0;                    // s
    double at_feed = 0.0;                  // s spent cruising at the commanded speed
};

// Feature names to ids in order of first appearance, compared byte for byte.
// Ids are 16-bit: once 65,536 names are known, every further new name shares
// the last id.
struct FeatureInterner {
    struct Hash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const {
            return std::hash<std::string_view>{}(s);
        }
    };
    std::unordered_map<std::string, std::uint16_t, Hash, std::equal_to<>> ids;
    std::vector<std::string> names;
};

// The first number after `letter` (exact byte) anywhere in the line: an
// optional sign, then digits and '.' only. An occurrence not followed by a
// number is passed over. A letter glued to the previous word counts ("G1X10").
std::optional<double> read_gcode_word(std::string_view line, char letter);

// A line of G0 to G3 standing alone ("G1 X5", "G2"; not "G10", not "G1.5").
bool is_gcode_move_line(std::string_view line);

// Seconds the dwells of a G-code text hold the printer, which the model does
// not time: "G4 S<seconds>" or "G4 P<milliseconds>" (S when a line has
// both), comments left out, and the indented lines of the printer's
// conditional blocks passed over as the model passes them. A dwell with no
// usable time counts 0.
double dwell_seconds(std::string_view gcode);

std::uint16_t intern_feature_name(FeatureInterner& interner, std::string_view name);

// Reads every motion line of a G-code text. Never fails: what it does not
// understand it skips.
MoveList parse_gcode_moves(std::string_view text);

// The time of the moves, in total, at the commanded speed, and per feature
// name (a move whose feature is not in `names` counts in the total only).
TimeEstimate estimate_print_time(const std::vector<Move>& moves,
                                 const std::vector<std::string>& names);
