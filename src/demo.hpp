// Built-in demonstration parts: meshes generated from constants alone, so a
// user can try a feature without a model file. The slope gauge, the tower and
// the ripple, the cookie with its recipe, and the gauze panel with the print
// settings that turn it into an open lattice. (The lyre has its own module.)
//
// Every builder takes no input, cannot fail and returns one Mesh with an
// empty paint list, standing on z = 0, its triangles in a fixed order and
// wound counter-clockwise seen from outside, so the normals the STL writer
// computes point outward. A ring that goes all the way round closes on its
// own first vertices, bit for bit, so the written STL is closed as well.
#pragma once

#include <string>
#include <string_view>

#include "mesh.hpp"
#include "profile.hpp"

// A block 60 x 40 whose top sweeps from a 3 degree to a 35 degree slope
// along x (2404 triangles).
Mesh build_slope_gauge_mesh();

// The gauge's size (60, 40, height of the top at its high end, about 19.47).
Vec3 compute_slope_gauge_size();

// Half-width of the tower's square section at height z: 12 at the bed, 6.5
// at 46, then a pyramid down to 0 at 51.
double tower_half_width(double z);

// A tapered square column 51 tall with a pointed top (1758 triangles).
Mesh build_tower_mesh();

// A round plate of radius 30 whose top carries concentric ridges with
// 12 degree flanks (77,120 triangles).
Mesh build_ripple_mesh();

// A domed biscuit 44 across with ten chocolate chips (8160 triangles): the
// body first, then each chip as its own closed sphere of 528 triangles.
Mesh build_cookie_mesh();

// The recipe printed beside the cookie: plain ASCII lines, starting with a
// line feed and ending with two.
std::string build_cookie_recipe();

// The gauze settings: 3 walls, no top or bottom skin, 50 % grid infill at
// 45 degrees with its fitting spacing, no support. Other fields stay.
void apply_gauze_settings(Config& config);

// Line spacing (mm) for an infill pattern and bead width: width / 0.6, twice
// that for the patterns whose lines cross themselves. Names match exactly.
double compute_pattern_spacing(std::string_view pattern, double width);

// A 50 x 28.125 x 12.5 block (16:9 in plan) of 12 triangles.
Mesh build_gauze_mesh();

// The two summary lines of the gauze part, without a final line end. Reads
// only the infill pattern and width; the rest are constants of the part.
std::string describe_gauze(const Print& print);
