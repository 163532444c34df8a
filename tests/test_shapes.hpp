// Small shapes that many tests build: axis-aligned rectangles as a contour
// or a region, closed box meshes made of quads, and shells stacked in place. Everything is in
// namespace test_shapes; a test names the helpers it uses with
// using-declarations.
#pragma once

#include <cmath>
#include <cstddef>
#include <tuple>
#include <utility>

#include "geom.hpp"
#include "mesh.hpp"

namespace test_shapes {

// Counter-clockwise rectangle.
inline Contour rect(double x0, double y0, double x1, double y1) { return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}; }

// The rectangle as a region of one polygon without holes.
inline Region square(double x0, double y0, double x1, double y1) { return {{rect(x0, y0, x1, y1)}}; }

// Two triangles a-b-c and a-c-d.
inline void add_quad(Mesh& m, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    m.triangles.push_back(make_triangle(a, b, c));
    m.triangles.push_back(make_triangle(a, c, d));
}

// Appends a closed box wound outward, twelve triangles: bottom, front
// y = y0, right, back, left, top, two triangles each.
inline void add_box(Mesh& m, double x0, double y0, double z0, double x1, double y1, double z1) {
    add_quad(m, {x0, y0, z0}, {x0, y1, z0}, {x1, y1, z0}, {x1, y0, z0});
    add_quad(m, {x0, y0, z0}, {x1, y0, z0}, {x1, y0, z1}, {x0, y0, z1});
    add_quad(m, {x1, y0, z0}, {x1, y1, z0}, {x1, y1, z1}, {x1, y0, z1});
    add_quad(m, {x1, y1, z0}, {x0, y1, z0}, {x0, y1, z1}, {x1, y1, z1});
    add_quad(m, {x0, y1, z0}, {x0, y0, z0}, {x0, y0, z1}, {x0, y1, z1});
    add_quad(m, {x0, y0, z1}, {x1, y0, z1}, {x1, y1, z1}, {x0, y1, z1});
}

// The box of add_box alone: bottom (triangles 0, 1), front (2, 3), ...
inline Mesh box(double x0, double y0, double z0, double x1, double y1, double z1) {
    Mesh m;
    add_box(m, x0, y0, z0, x1, y1, z1);
    return m;
}

// Appends a closed prism over a convex counter-clockwise polygon, from z0 to
// z1, wound outward: its caps are fans from the first point.
inline void add_prism(Mesh& m, const Contour& q, double z0, double z1) {
    const std::size_t n = q.size();
    for (std::size_t k = 1; k + 1 < n; ++k) {
        m.triangles.push_back(make_triangle({q[0].x, q[0].y, z0}, {q[k + 1].x, q[k + 1].y, z0}, {q[k].x, q[k].y, z0}));
        m.triangles.push_back(make_triangle({q[0].x, q[0].y, z1}, {q[k].x, q[k].y, z1}, {q[k + 1].x, q[k + 1].y, z1}));
    }
    for (std::size_t k = 0; k < n; ++k) {
        const Point& a = q[k];
        const Point& b = q[(k + 1) % n];
        add_quad(m, {a.x, a.y, z0}, {b.x, b.y, z0}, {b.x, b.y, z1}, {a.x, a.y, z1});
    }
}

// Four 7.5 mm square posts turned 30 degrees, 20 mm tall, standing on a
// 40 x 40 x 2 mm plate: thin islands, each printed as a helix above the plate.
inline Mesh four_posts() {
    Mesh m;
    add_box(m, 0, 0, 0, 40, 40, 2);
    const double c = std::cos(M_PI / 6) * 3.75, s = std::sin(M_PI / 6) * 3.75;
    for (const Point centre : {Point{10, 10}, Point{30, 10}, Point{10, 30}, Point{30, 30}}) {
        Contour q;
        for (const auto& [u, v] : {std::pair{-1, -1}, {1, -1}, {1, 1}, {-1, 1}})
            q.push_back({centre.x + u * c - v * s, centre.y + u * s + v * c});
        add_prism(m, q, 2, 22);
    }
    return m;
}

// One 20 mm corner tetrahedron wound outward, `copies` times over in the
// same place: shells stacked on each other, as a model can hold them.
inline Mesh stacked_tetrahedra(std::size_t copies) {
    const Vec3 a{0, 0, 0}, b{20, 0, 0}, c{0, 20, 0}, d{0, 0, 20};
    Mesh m;
    m.triangles.reserve(4 * copies);
    for (std::size_t k = 0; k < copies; ++k)
        for (const auto& [p, q, r] : {std::tuple{a, c, b}, {a, b, d}, {a, d, c}, {b, c, d}})
            m.triangles.push_back(make_triangle(p, q, r));
    return m;
}

}  // namespace test_shapes
