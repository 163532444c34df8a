// End-to-end slicing speed: a finely tessellated torus 80 mm across and
// 20 mm tall sliced with the default profile at several triangle counts.
// Prints the stage timings from the statistics and the peak memory.
//
//   bench_slice [triangles ...]   (default 100000 500000 1000000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "pipeline.hpp"
#include "platform.hpp"
#include "profile.hpp"

int main(int argc, char** argv) {
    keep_heap_reserve();  // as the slicer's command line does
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {100000, 500000, 1000000});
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
