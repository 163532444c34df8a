// The records in which the planning stages hand their work to the G-code
// emitter: one extrusion path (`Toolpath`), its kind (`Role`) and one layer's
// paths with its outline (`Layer`), plus the placement step's record of an
// object moved onto the bed (`PlacedObject`).
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "geom.hpp"
#include "mesh.hpp"

// One byte; the values are part of the records other stages read and write.
enum class Role : std::uint8_t {
    Outer = 0,    // outermost wall loop
    Inner = 1,    // inner wall loop
    Shape = 2,    // loop around a hole of a wall group or a skin area
    Solid = 3,    // internal solid infill
    Top = 4,      // top surface
    Bottom = 5,   // bottom surface
    Sparse = 6,   // sparse infill
    Brim = 7,     // brim
    Support = 8,  // support
    Struct = 9,   // woven structing strand
};

struct Toolpath {
    std::vector<Point> points;  // print order, plate mm
    // Absent, or one absolute Z in mm per point (tilted passes only). Absent
    // and empty are different: an absent list means the layer's top Z.
    std::optional<std::vector<double>> z;
    // Absent, or one bead width in mm per point (variable-width beads).
    std::optional<std::vector<double>> widths;
    double width = 0.0;         // bead width in mm (the mean of `widths` if present)
    double width_factor = 1.0;  // printed bead = width × width_factor
    double speed_factor = 1.0;  // multiplies the role's speed
    bool closed = false;        // a loop: the head returns to the first point
    Role role = Role::Outer;
    std::uint8_t tool = 0;      // 0 = the object's own filament
};

struct Layer {
    std::vector<Toolpath> toolpaths;  // planning order
    Region outline;                   // owned copy of the layer's outline
    double z = 0.0;                   // top of the layer, mm
    double height = 0.0;              // thickness, mm
    bool fan_boost = false;           // slowed by the cooling rule: boosted fan
};

// An object after placement. For a mesh without triangles the box is
// "inverted" (min at the largest finite value, max at the most negative), so
// that growing it by any point gives that point.
struct PlacedObject {
    Mesh mesh;  // moved to its place on the bed
    Point min{std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    Point max{std::numeric_limits<double>::lowest(), std::numeric_limits<double>::lowest()};
};

// Per-axis min and max of the points; all zeros when the points give an
// inverted box (none, or not numbers).
Bounds toolpath_box(const Toolpath& path);

// Sum of the segment lengths; the closing segment of a loop is not counted.
double polyline_length(const Toolpath& path);

// An independent deep copy; an absent per-vertex list stays absent and an
// empty one stays empty.
Toolpath clone_toolpath(const Toolpath& path);

// Appends the role's name ("Outer", "Inner", ... "Struct") to `out`.
void format_role(Role role, std::string& out);
