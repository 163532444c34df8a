// Model input: the records every model travels in (Mesh, Triangle,
// FacetPaint), the STL (binary and ASCII), OBJ and 3MF readers, and the binary
// STL writer.
//
// Readers take geometry exactly as stored: vertex order as in the file, no
// transforms, no unit conversion, no repair. Coordinates are not validated, so
// NaN and infinities pass through. Readers skip what they cannot use
// (malformed numbers, short lines, out-of-range indices, unknown keywords) and
// fail only on an unreadable file, a broken container or an empty result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

// A point in millimetres.
struct Vec3 {
    double x = 0;
    double y = 0;
    double z = 0;
};

// One facet. Invariant: z_min and z_max agree with the three vertices; code
// that moves triangles updates them (see update_z_range).
struct Triangle {
    Vec3 a;
    Vec3 b;
    Vec3 c;
    double z_min = 0;  // smallest z of a, b, c
    double z_max = 0;  // largest z of a, b, c
};

// Paint marks of one triangle.
struct FacetPaint {
    std::uint8_t support_enforce = 0;  // 1: painted to force support
    std::uint8_t support_block = 0;    // 1: painted to forbid support
    std::uint8_t seam = 0;             // 1: preferred seam place
    std::uint8_t color = 0;            // colour number 0..15; 0 = not painted
};

// One object. `paint` is empty or exactly one entry per triangle; consumers
// use it only when the lengths match and otherwise treat the mesh as
// unpainted.
struct Mesh {
    std::vector<Triangle> triangles;
    std::vector<FacetPaint> paint;
};

// Smallest / largest of two values where a NaN operand yields the other one.
double nan_min(double p, double q);
double nan_max(double p, double q);

// Recomputes z_min and z_max from the vertices (pairwise over a and b, then
// with c).
void update_z_range(Triangle& t);

// A triangle of a, b, c with its z range.
Triangle make_triangle(const Vec3& a, const Vec3& b, const Vec3& c);

// An independent deep copy.
Mesh clone_mesh(const Mesh& m);
