// Cutting speed: a finely tessellated sphere, 200 mm tall, cut into 0.2 mm
// layers with the full best-of-three cut and the outline repair, at several
// triangle counts. Prints the time of each stage, per layer and in total.
//
//   bench_cut_layers [triangles ...]   (default 250000 500000 1000000 2000000)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "bench_common.hpp"
#include "mesh_cut.hpp"
#include "pipeline.hpp"

namespace {

// A latitude-longitude sphere of radius r standing on z = 0, wound
// counter-clockwise seen from outside, with about `target` triangles.
Mesh make_sphere(std::size_t target, double r) {
    // Picks lat bands and lon = 2 * lat columns so that about 4 * lat * lon / 2 triangles come
    // out. For a target of 250,000 this gives lat 250 and lon 500, and (251 * 500) ring vertices.
    // With r = 100 the centre sits at (128, 128) and z spans 0 to 200.
    const auto lat = static_cast<std::size_t>(std::max(2.0, std::sqrt(target / 4.0)));
    const std::size_t lon = 2 * lat;
    std::vector<Vec3> v((lat + 1) * lon);
    for (std::size_t i = 0; i <= lat; ++i) {
        double theta = std::numbers::pi * static_cast<double>(i) / static_cast<double>(lat);
        for (std::size_t j = 0; j < lon; ++j) {
            double phi = 2 * std::numbers::pi * static_cast<double>(j) / static_cast<double>(lon);
            v[i * lon + j] = {128 + r * std::sin(theta) * std::cos(phi),
                              128 + r * std::sin(theta) * std::sin(phi), r + r * std::cos(theta)};
        }
    }
    Mesh m;
    m.triangles.reserve(2 * lat * lon);
    for (std::size_t i = 0; i < lat; ++i)
        for (std::size_t j = 0; j < lon; ++j) {
            const Vec3& a = v[i * lon + j];
            const Vec3& b = v[(i + 1) * lon + j];
            const Vec3& c = v[(i + 1) * lon + (j + 1) % lon];
            const Vec3& d = v[i * lon + (j + 1) % lon];
            // The first band pushes only its second triangle and the last band only its first.
            // Every other band pushes two per column, so the total is 2 * lat * lon - 2 * lon
            // (249,000 for lat 250).
            if (i != 0) m.triangles.push_back(make_triangle(a, b, c));
            if (i + 1 != lat) m.triangles.push_back(make_triangle(a, c, d));
        }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {250000, 500000, 1000000, 2000000});

    // Equal first and later layer heights give one uniform stack of 0.2 mm layers over the
    // sphere's height.
    Config cfg;
    cfg.print.layer_height = 0.2;
    cfg.print.first_layer_height = 0.2;
    std::printf("%10s %7s %9s %10s %10s %10s %12s %12s\n", "triangles", "layers", "index_ms",
                "cut_ms", "repair_ms", "total_ms", "us_per_layer", "ns_per_tri");
    for (std::size_t target : sizes) {
        std::vector<Mesh> meshes{make_sphere(target, 100)};
        const std::size_t tris = meshes[0].triangles.size();
        std::vector<double> tops = uniform_layer_tops(200, cfg.print.first_layer_height,
                                                      cfg.print.layer_height);
        // The fastest run is picked by its total, and its stage times are kept from that same run.
        // They therefore add up to a real run rather than three separate minimums.
        double best_index = 1e300, best_cut = 1e300, best_repair = 1e300, best_total = 1e300;
        std::size_t polygons = 0;
        for (int run = 0; run < 3; ++run) {
            auto t0 = std::chrono::steady_clock::now();
            // The z index is rebuilt in every run, so its cost is part of each total.
            std::vector<ZRangeIndex> ix = index_meshes_by_z(meshes);
            double t_index = ms_since(t0);
            auto t1 = std::chrono::steady_clock::now();
            std::vector<Region> outlines = cut_layer_outlines(meshes, ix, cfg, tops);
            double t_cut = ms_since(t1);
            auto t2 = std::chrono::steady_clock::now();
            repair_layer_outlines(outlines, meshes, ix, tops, cfg.print.layer_height,
                                  cfg.print.simplify);
            double t_repair = ms_since(t2);
            // The total is measured from t0, so it also includes the small gaps between the three
            // stage timers.
            double total = ms_since(t0);
            if (total < best_total) {
                best_total = total;
                best_index = t_index;
                best_cut = t_cut;
                best_repair = t_repair;
            }
            // The count is reset each run and only the last run's outlines are reported.
            polygons = 0;
            for (const Region& r : outlines) polygons += r.size();
        }
        // The per-layer column is total ms * 1000 over layers; the per-triangle column is ms * 1e6
        // over triangles. For example, 400 ms over 1,000 layers prints 400 us per layer.
        std::printf("%10zu %7zu %9.1f %10.1f %10.1f %10.1f %12.1f %12.1f\n", tris, tops.size(),
                    best_index, best_cut, best_repair, best_total,
                    best_total * 1000 / static_cast<double>(tops.size()),
                    best_total * 1e6 / static_cast<double>(tris));
        // Every horizontal cut of a sphere is a single disc, so any other polygon total means
        // outlines were split, lost or duplicated.
        if (polygons != tops.size())
            std::printf("  note: %zu polygons over %zu layers (expected one per layer)\n", polygons,
                        tops.size());
    }
    return 0;
}
