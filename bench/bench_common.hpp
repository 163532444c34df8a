// What the benchmark programs share: the sizes to run from the command line,
// milliseconds since a start time, the peak memory, a torus mesh of a given
// size, and appending a number with three decimals to generated G-code.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "mesh.hpp"

// The sizes given as arguments, or `defaults` when there are none.
inline std::vector<std::size_t> sizes_from_args(int argc, char** argv, std::vector<std::size_t> defaults) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    return sizes.empty() ? defaults : sizes;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Peak resident memory of the process so far, in MB.
inline double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;  // kB on Linux
}

// A torus of radii R and r lying on z = 0, wound counter-clockwise seen from
// outside, with about `target` triangles.
inline Mesh make_torus(std::size_t target, double R, double r) {
    const auto nv = static_cast<std::size_t>(std::max(3.0, std::sqrt(target / 4.0)));
    const std::size_t nu = 2 * nv;
    std::vector<Vec3> v(nu * nv);
    for (std::size_t i = 0; i < nu; ++i) {
        double u = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(nu);
        for (std::size_t j = 0; j < nv; ++j) {
            double w = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(nv);
            v[i * nv + j] = {(R + r * std::cos(w)) * std::cos(u), (R + r * std::cos(w)) * std::sin(u),
                             r + r * std::sin(w)};
        }
    }
    Mesh m;
    m.triangles.reserve(2 * nu * nv);
    for (std::size_t i = 0; i < nu; ++i)
        for (std::size_t j = 0; j < nv; ++j) {
            const Vec3& a = v[i * nv + j];
            const Vec3& b = v[((i + 1) % nu) * nv + j];
            const Vec3& c = v[((i + 1) % nu) * nv + (j + 1) % nv];
            const Vec3& d = v[i * nv + (j + 1) % nv];
            m.triangles.push_back(make_triangle(a, b, c));
            m.triangles.push_back(make_triangle(a, c, d));
        }
    return m;
}

// Appends v with exactly three decimals, independent of the locale.
inline void append_fixed3(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}
