// The lyre's geometry. Triangle order, vertex order and the arithmetic order
// of every formula are part of the output (STL bytes, slices), so they follow
// the part's definition step by step.
#include "lyre.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "text.hpp"

namespace {

constexpr double kPi = std::numbers::pi;
constexpr std::size_t kArmPoints = 48;
constexpr std::size_t kBasePoints = 128;
constexpr int kArmSections = 220;

// Distance of an arm's centre line from the Z axis at height fraction t.
double arm_offset(double t) { return 22 + 14 * std::pow(clamp01(t), 0.7); }

double sign_of(double v) { return v < 0 ? -1.0 : 1.0; }

// A superellipse 2a x 2b at height z.
std::vector<Vec3> base_ring(double a, double b, double z) {
    std::vector<Vec3> ring(kBasePoints);
    for (std::size_t j = 0; j < kBasePoints; ++j) {
        double phi = static_cast<double>(j) / kBasePoints * (2 * kPi);
        double c = std::cos(phi), s = std::sin(phi);
        ring[j] = {a * sign_of(c) * std::pow(std::abs(c), 0.8),
                   b * sign_of(s) * std::pow(std::abs(s), 0.8), z};
    }
    return ring;
}

// The mean x and y of a ring, at its height.
Vec3 ring_centre(const std::vector<Vec3>& ring) {
    double x = 0, y = 0;
    for (const Vec3& p : ring) {
        x += p.x;
        y += p.y;
    }
    double n = static_cast<double>(ring.size());
    return {x / n, y / n, ring.front().z};
}

// A fan round the ring's centre facing down (the bottom of a body).
void cap_below(Mesh& m, const std::vector<Vec3>& ring) {
    Vec3 c = ring_centre(ring);
    std::size_t n = ring.size();
    for (std::size_t j = 0; j < n; ++j)
        m.triangles.push_back(make_triangle(c, ring[(j + 1) % n], ring[j]));
}

// A fan round the ring's centre facing up (the top of a body).
void cap_above(Mesh& m, const std::vector<Vec3>& ring) {
    Vec3 c = ring_centre(ring);
    std::size_t n = ring.size();
    for (std::size_t j = 0; j < n; ++j)
        m.triangles.push_back(make_triangle(c, ring[j], ring[(j + 1) % n]));
}

void add_arm(Mesh& m, double side) {
    std::vector<std::vector<Vec3>> sections;
    sections.reserve(kArmSections + 1);
    for (int l = 0; l < kArmSections; ++l)
        sections.push_back(make_lyre_ring(static_cast<double>(l) / kArmSections, side));
    sections.push_back(make_lyre_ring(1, side));
    stitch_rings(m, sections, kArmPoints);
    cap_below(m, sections.front());
    cap_above(m, sections.back());
}

}  // namespace

std::vector<Vec3> make_lyre_ring(double t, double s) {
    const double lobe_depth = 0.16 * (1 - 0.5 * t);
    const double half_u = 7 - 3.5 * t;
    const double half_v = 9 - 4.5 * t;
    const double tau = 100 * t * s * kPi / 180;
    const double ct = std::cos(tau), st = std::sin(tau);
    const double cx = s * arm_offset(t);
    const double cy = 5 * std::sin(kPi * t);
    const double z = 47 * t + 3;
    std::vector<Vec3> ring(kArmPoints);
    for (std::size_t k = 0; k < kArmPoints; ++k) {
        double phi = static_cast<double>(k) / kArmPoints * (2 * kPi);
        double lobe = 1 + lobe_depth * std::cos(3 * phi);
        double u = half_u * lobe * std::cos(phi);
        double v = half_v * lobe * std::sin(phi);
        ring[k] = {u * ct - v * st + cx, u * st + v * ct + cy, z};
    }
    return ring;
}

void stitch_rings(Mesh& mesh, const std::vector<std::vector<Vec3>>& rings, std::size_t n) {
    for (std::size_t r = 0; r + 1 < rings.size(); ++r) {
        const std::vector<Vec3>& p = rings[r];
        const std::vector<Vec3>& q = rings[r + 1];
        for (std::size_t j = 0; j < n; ++j) {
            std::size_t k = (j + 1) % n;
            mesh.triangles.push_back(make_triangle(p[j], p[k], q[k]));
            mesh.triangles.push_back(make_triangle(p[j], q[k], q[j]));
        }
    }
}

double measure_lyre_arm_gap() {
    double smallest = INFINITY;
    for (int i = 0; i <= 1000; ++i) {
        double t = i * (43.0 / 47.0) / 1000 + 4.0 / 47.0;
        double c = arm_offset(t);
        double e = 0;
        for (const Vec3& p : make_lyre_ring(t, 1)) e = std::max(e, std::abs(p.x - c));
        smallest = std::min(smallest, 2 * (c - e));
    }
    return smallest;
}

Mesh build_lyre_mesh() {
    Mesh m;
    m.triangles.reserve(43200);
    std::vector<std::vector<Vec3>> base = {base_ring(44, 15, 0), base_ring(44, 15, 5.5),
                                           base_ring(40.92, 13.950000000000001, 7)};
    stitch_rings(m, base, kBasePoints);
    cap_below(m, base[0]);
    cap_above(m, base[2]);
    add_arm(m, 1);
    add_arm(m, -1);
    return m;
}
