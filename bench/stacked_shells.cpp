// Shells stacked on each other: one 20 mm tetrahedron repeated in place, the
// way a small 3MF can hold it thousands of times over. Prints the time of the
// layer cut (with the repair) and of the whole slice per triangle, so a cost
// that grows with the square of the copies shows as a rising ns_per_tri.
//
//   bench_stacked_shells [triangles ...]   (default 400 4000 40000)
#include <chrono>
#include <cstdio>
#include <vector>

#include "bench_common.hpp"
#include "mesh_cut.hpp"
#include "pipeline.hpp"
#include "profile.hpp"

namespace {

Mesh stacked_tetrahedra(std::size_t copies) {
    const Vec3 a{0, 0, 0}, b{20, 0, 0}, c{0, 20, 0}, d{0, 0, 20};
    Mesh m;
    m.triangles.reserve(4 * copies);
    for (std::size_t k = 0; k < copies; ++k) {
        m.triangles.push_back(make_triangle(a, c, b));
        m.triangles.push_back(make_triangle(a, b, d));
        m.triangles.push_back(make_triangle(a, d, c));
        m.triangles.push_back(make_triangle(b, c, d));
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {400, 4000, 40000});
    const Config cfg = make_default_config();
    std::printf("%10s %7s %10s %12s %10s %12s\n", "triangles", "layers", "cut_ms", "cut_ns_tri",
                "slice_ms", "slice_ns_tri");
    for (std::size_t target : sizes) {
        const std::size_t copies = std::max<std::size_t>(1, target / 4);
        std::vector<Mesh> meshes;
        meshes.push_back(stacked_tetrahedra(copies));
        const double tris = static_cast<double>(meshes[0].triangles.size());
        const std::vector<double> tops =
            uniform_layer_tops(20, cfg.print.first_layer_height, cfg.print.layer_height);
        double best_cut = 1e300, best_slice = 1e300;
        for (int run = 0; run < 3; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
            std::vector<Region> outlines = cut_layer_outlines(meshes, ix, cfg, tops);
            repair_layer_outlines(outlines, meshes, ix, tops, cfg.print.layer_height, cfg.print.simplify);
            best_cut = std::min(best_cut, ms_since(t0));
            auto t1 = std::chrono::steady_clock::now();
            auto out = slice_object(cfg, clone_mesh(meshes[0]), "stack");
            best_slice = std::min(best_slice, ms_since(t1));
            if (!out) {
                std::printf("  slice failed: %s\n", out.error().c_str());
                return 1;
            }
        }
        std::printf("%10.0f %7zu %10.1f %12.1f %10.1f %12.1f\n", tris, tops.size(), best_cut,
                    best_cut * 1e6 / tris, best_slice, best_slice * 1e6 / tris);
    }
    return 0;
}
