// Mid-air rule speed: a plate of 16 round islands in a 4 x 4 grid, 300 layers
// of 0.2 mm. The islands swell and shrink gently with height; those of the
// first column step out by 0.8 mm every 25 layers, and one island starts in
// the air at layer 100. Every layer has two walls per island and sparse lines
// across its inner area. Prints the time of the rule (best of three) in total
// and per layer, for a few island sizes, and what it counted.
//
//   bench_midair [points_per_island ...]   (default 64 256 1024)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "bench_common.hpp"
#include "geom.hpp"
#include "midair.hpp"
#include "profile.hpp"
#include "slicer.hpp"

namespace {

constexpr std::size_t kLayers = 300;
constexpr double kLayerHeight = 0.2;

Contour circle(std::size_t n, double r, double cx, double cy) {
    Contour c;
    c.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(n);
        c.push_back({cx + r * std::cos(a), cy + r * std::sin(a)});
    }
    return c;
}

struct Plate {
    std::vector<Layer> layers;
    std::vector<Region> outlines;
    std::size_t paths = 0;
};

Plate make_plate(const Config& cfg, std::size_t points) {
    Plate plate;
    SeamState seam;
    for (std::size_t i = 0; i < kLayers; ++i) {
        const double z = kLayerHeight * static_cast<double>(i + 1);
        const double r = 8 + 2 * std::sin(z / 6);
        const double ledge = (i / 25) % 2 ? 0.8 : 0.0;
        Region outline;
        for (int gx = 0; gx < 4; ++gx)
            for (int gy = 0; gy < 4; ++gy) {
                if (gx == 3 && gy == 3 && i < 100) continue;
                outline.push_back({circle(points, gx == 0 ? 8 + ledge : r, 40.0 + 25 * gx, 40.0 + 25 * gy)});
            }

        Layer layer;
        layer.z = z;
        layer.height = kLayerHeight;
        const LayerWalls walls = build_layer_walls(outline, cfg.print.walls, cfg.print.width_outer,
                                                   cfg.print.width_inner);
        make_wall_toolpaths(walls, {}, seam, cfg.print.seam, cfg.print.simplify, cfg.print.arc_tolerance,
                            layer.toolpaths);
        std::vector<Polyline> lines;
        for (double y = 20; y < 140; y += 2) lines.push_back({{20, y}, {140, y + (i % 2 ? 3 : -3)}});
        for (Polyline& piece : clip_lines_to_region(lines, walls.inner)) {
            Toolpath p;
            p.points = std::move(piece);
            p.width = 0.45;
            p.role = Role::Sparse;
            layer.toolpaths.push_back(std::move(p));
        }
        plate.paths += layer.toolpaths.size();
        layer.outline = outline;
        plate.outlines.push_back(std::move(outline));
        plate.layers.push_back(std::move(layer));
    }
    return plate;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {64, 256, 1024});

    Config cfg = make_default_config();
    cfg.print.walls = 2;
    std::printf("%8s %7s %7s %10s %12s %7s %7s %7s %7s\n", "pts/isl", "layers", "paths", "total_ms",
                "ms_per_layer", "seams", "tails", "midair", "steep");
    for (std::size_t points : sizes) {
        const Plate plate = make_plate(cfg, points);
        double best = 1e300;
        MidAirCounters counted;
        for (int run = 0; run < 3; ++run) {
            std::vector<Layer> layers;
            layers.reserve(plate.layers.size());
            for (const Layer& l : plate.layers) layers.push_back(l);
            MidAirCounters c;
            const auto t0 = std::chrono::steady_clock::now();
            apply_mid_air_rule(layers, plate.outlines, cfg, c);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            if (ms < best) best = ms;
            counted = c;
        }
        std::printf("%8zu %7zu %7zu %10.1f %12.3f %7llu %7llu %7llu %7llu\n", points, kLayers, plate.paths,
                    best, best / static_cast<double>(kLayers),
                    static_cast<unsigned long long>(counted.seams_moved),
                    static_cast<unsigned long long>(counted.tails_walked),
                    static_cast<unsigned long long>(counted.midair_banned),
                    static_cast<unsigned long long>(counted.steep_banned));
    }
    return 0;
}
