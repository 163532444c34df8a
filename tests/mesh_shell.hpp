// Test helpers for generated meshes: whether a run of triangles is one closed
// body wound outward, and whether each triangle's z range matches its
// vertices. Vertices within 1e-9 mm of each other count as one, since rings
// closed at 2 pi land a rounding step away from where they opened.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "mesh.hpp"

namespace shell_check {

// Gives each distinct point (within 1e-9) one number. Points are bucketed in
// cells of 1e-6 and compared with the neighbouring cells, so two points
// straddling a cell border still meet.
class Welder {
public:
    std::size_t id(const Vec3& p) {
        auto cell = cell_of(p);
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy)
                for (std::int64_t dz = -1; dz <= 1; ++dz) {
                    auto it = cells_.find({cell[0] + dx, cell[1] + dy, cell[2] + dz});
                    if (it == cells_.end()) continue;
                    for (std::size_t i : it->second) {
                        const Vec3& q = points_[i];
                        if (std::abs(p.x - q.x) <= 1e-9 && std::abs(p.y - q.y) <= 1e-9 &&
                            std::abs(p.z - q.z) <= 1e-9)
                            return i;
                    }
                }
        points_.push_back(p);
        cells_[cell].push_back(points_.size() - 1);
        return points_.size() - 1;
    }

private:
    using Cell = std::array<std::int64_t, 3>;
    static Cell cell_of(const Vec3& p) {
        return {static_cast<std::int64_t>(std::floor(p.x * 1e6)),
                static_cast<std::int64_t>(std::floor(p.y * 1e6)),
                static_cast<std::int64_t>(std::floor(p.z * 1e6))};
    }
    std::vector<Vec3> points_;
    std::map<Cell, std::vector<std::size_t>> cells_;
};

// Empty when triangles [first, first + count) form one closed surface in
// which every edge is met once in each direction (consistent winding) and
// the enclosed volume is positive (normals outward); otherwise what is wrong.
inline std::string closed_outward(const Mesh& m, std::size_t first, std::size_t count) {
    if (first + count > m.triangles.size()) return "range past the end";
    Welder welder;
    std::map<std::pair<std::size_t, std::size_t>, int> edges;
    double volume6 = 0;
    for (std::size_t i = first; i < first + count; ++i) {
        const Triangle& t = m.triangles[i];
        std::size_t v[3] = {welder.id(t.a), welder.id(t.b), welder.id(t.c)};
        if (v[0] == v[1] || v[1] == v[2] || v[0] == v[2])
            return "triangle " + std::to_string(i) + " is degenerate";
        for (int e = 0; e < 3; ++e) ++edges[{v[e], v[(e + 1) % 3]}];
        // Signed volume of the tetrahedron with the origin.
        volume6 += t.a.x * (t.b.y * t.c.z - t.b.z * t.c.y) -
                   t.a.y * (t.b.x * t.c.z - t.b.z * t.c.x) +
                   t.a.z * (t.b.x * t.c.y - t.b.y * t.c.x);
    }
    for (const auto& [edge, n] : edges) {
        if (n != 1) return "an edge is used " + std::to_string(n) + " times one way";
        auto back = edges.find({edge.second, edge.first});
        if (back == edges.end() || back->second != 1) return "an open or flipped edge";
    }
    if (!(volume6 > 0)) return "the normals point inward";
    return "";
}

// Empty when every triangle's z_min and z_max match its vertices.
inline std::string z_ranges_match(const Mesh& m) {
    for (std::size_t i = 0; i < m.triangles.size(); ++i) {
        const Triangle& t = m.triangles[i];
        double lo = std::min({t.a.z, t.b.z, t.c.z}), hi = std::max({t.a.z, t.b.z, t.c.z});
        if (t.z_min != lo || t.z_max != hi) return "triangle " + std::to_string(i);
    }
    return "";
}

// The bounding box as {min x, min y, min z, max x, max y, max z}.
inline std::array<double, 6> bounds(const Mesh& m) {
    std::array<double, 6> b = {1e300, 1e300, 1e300, -1e300, -1e300, -1e300};
    for (const Triangle& t : m.triangles)
        for (const Vec3* p : {&t.a, &t.b, &t.c}) {
            b[0] = std::min(b[0], p->x);
            b[1] = std::min(b[1], p->y);
            b[2] = std::min(b[2], p->z);
            b[3] = std::max(b[3], p->x);
            b[4] = std::max(b[4], p->y);
            b[5] = std::max(b[5], p->z);
        }
    return b;
}

}  // namespace shell_check
