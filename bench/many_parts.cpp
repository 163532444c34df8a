// End-to-end slicing speed on a plate of many small parts: an n x n grid of
// 6 x 6 x 10 mm blocks 10 mm apart, sliced as one object with the default
// profile. The work per part should stay flat as the parts multiply; the
// last column shows it.
//
//   bench_many_parts [n ...]   (default 5 10 20)
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_common.hpp"
#include "pipeline.hpp"
#include "profile.hpp"

namespace {

void add_block(Mesh& m, double x, double y, double side, double height) {
    const Vec3 v[8] = {{x, y, 0},
                       {x + side, y, 0},
                       {x + side, y + side, 0},
                       {x, y + side, 0},
                       {x, y, height},
                       {x + side, y, height},
                       {x + side, y + side, height},
                       {x, y + side, height}};
    // Counter-clockwise seen from outside.
    const int faces[12][3] = {{0, 2, 1}, {0, 3, 2}, {4, 5, 6}, {4, 6, 7}, {0, 1, 5}, {0, 5, 4},
                              {1, 2, 6}, {1, 6, 5}, {2, 3, 7}, {2, 7, 6}, {3, 0, 4}, {3, 4, 7}};
    for (const auto& f : faces) m.triangles.push_back(make_triangle(v[f[0]], v[f[1]], v[f[2]]));
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {5, 10, 20});
    const Config config = make_default_config();
    std::printf("%6s %7s %9s %9s %9s %9s %9s %12s\n", "parts", "layers", "slice_ms", "walls_ms", "fill_ms",
                "emit_ms", "total_ms", "ms_per_part");
    for (std::size_t n : sizes) {
        Mesh plate;
        for (std::size_t i = 0; i < n; ++i)
            for (std::size_t j = 0; j < n; ++j) add_block(plate, 10.0 * i, 10.0 * j, 6, 10);
        const auto t0 = std::chrono::steady_clock::now();
        auto r = slice_object(config, std::move(plate), "blocks");
        const double wall = ms_since(t0);
        if (!r) {
            std::printf("failed: %s\n", r.error().c_str());
            return 1;
        }
        const SliceStats& s = r->stats;
        std::printf("%6zu %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %12.2f\n", n * n,
                    static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill, s.ms_emit, wall,
                    wall / static_cast<double>(n * n));
    }
    return 0;
}
