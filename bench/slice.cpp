// End-to-end slicing speed: a finely tessellated torus 80 mm across and
// 20 mm tall sliced with the default profile at several triangle counts.
// Prints the stage timings from the statistics and the peak memory.
//
//   bench_slice [triangles ...]   (default 100000 500000 1000000)
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "pipeline.hpp"
#include "profile.hpp"

namespace {

// A torus of radii R and r lying on z = 0, wound counter-clockwise seen from
// outside, with about `target` triangles.
Mesh make_torus(std::size_t target, double R, double r) {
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

double peak_mb() {
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::size_t> sizes = {100000, 500000, 1000000};
    if (argc > 1) {
        sizes.clear();
        for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    }
    const Config config = make_default_config();
    std::printf("%10s %7s %9s %9s %9s %9s %9s %10s %9s\n", "triangles", "layers", "slice_ms",
                "walls_ms", "fill_ms", "emit_ms", "total_ms", "us_per_tri", "peak_MB");
    for (std::size_t n : sizes) {
        Mesh torus = make_torus(n, 30, 10);
        const std::size_t tris = torus.triangles.size();
        const auto t0 = std::chrono::steady_clock::now();
        auto r = slice_object(config, std::move(torus), "torus");
        const auto t1 = std::chrono::steady_clock::now();
        if (!r) {
            std::printf("failed: %s\n", r.error().c_str());
            return 1;
        }
        const SliceStats& s = r->stats;
        const double wall = std::chrono::duration<double, std::milli>(t1 - t0).count();
        std::printf("%10zu %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %10.3f %9.1f\n", tris,
                    static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill,
                    s.ms_emit, wall, wall * 1000.0 / static_cast<double>(tris), peak_mb());
    }
    return 0;
}
