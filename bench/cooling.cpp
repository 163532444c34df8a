// Speed rules: the edge slow-down of one layer over a round outline of n
// points (radius 90 mm), against the plain point-by-point distance, and the
// whole-plate rules (small loops, cooling, hush) over 200 such layers. The
// edge rows print the time per layer and per path point, so the growth with
// n can be read off.
//
//   bench_cooling [repeats]   (default 5)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <vector>

#include "bench_common.hpp"
#include "cooling.hpp"

namespace {

Region ring(std::size_t n) {
    Contour c;
    for (std::size_t k = 0; k < n; ++k) {
        const double a = 2 * 3.141592653589793 * static_cast<double>(k) / static_cast<double>(n);
        c.push_back({100 + 90 * std::cos(a), 100 + 90 * std::sin(a)});
    }
    return Region{Polygon{c}};
}

// The outline's own wall loop, and infill 2 mm apart: either chords from
// wall to wall, as fills are planned, or cut into 10 mm pieces, many of them
// farther than 10 mm from every edge and so searched in full.
std::vector<Toolpath> layer_paths(const Region& outline, bool pieces) {
    std::vector<Toolpath> paths;
    Toolpath wall;
    wall.role = Role::Outer;
    wall.points = outline[0][0];
    wall.closed = true;
    wall.width = 0.42;
    paths.push_back(wall);
    for (double y = 12; y < 190; y += 2) {
        const double half = std::sqrt(std::max(0.0, 89.0 * 89.0 - (y - 100) * (y - 100)));
        if (!pieces) {
            Toolpath t;
            t.role = Role::Sparse;
            t.width = 0.45;
            for (double x = 100 - half; x < 100 + half; x += 1) t.points.push_back({x, y});
            paths.push_back(t);
            continue;
        }
        for (double x = 12; x < 188; x += 10) {
            const double dx = x + 5 - 100, dy = y - 100;
            if (dx * dx + dy * dy > 85 * 85) continue;
            Toolpath t;
            t.role = Role::Sparse;
            t.width = 0.45;
            for (int k = 0; k <= 10; ++k) t.points.push_back({x + k, y});
            paths.push_back(t);
        }
    }
    return paths;
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 5;
    if (argc > 1) repeats = std::atoi(argv[1]);
    if (repeats < 1) repeats = 1;

    std::printf("%-7s %8s %8s %8s %12s %12s %12s\n", "infill", "outline", "paths", "points", "edge_ms",
                "ns/point", "plain_ms");
    for (bool pieces : {false, true})
    for (std::size_t n : {64u, 512u, 4096u, 32768u}) {
        const Region outline = ring(n);
        const std::vector<Toolpath> base = layer_paths(outline, pieces);
        std::size_t points = 0;
        for (const Toolpath& t : base) points += t.points.size();

        double edge_ms = 0;
        double checksum = 0;
        for (int r = 0; r < repeats; ++r) {
            std::vector<Toolpath> paths = base;
            const auto t0 = std::chrono::steady_clock::now();
            apply_edge_slowdown(1, paths, outline);
            edge_ms += ms_since(t0);
            for (const Toolpath& t : paths) checksum += t.speed_factor;
        }
        edge_ms /= repeats;

        // Every point measured against every edge, no early stop.
        const auto t0 = std::chrono::steady_clock::now();
        for (const Toolpath& t : base) {
            double d = std::numeric_limits<double>::max();
            for (const Point& p : t.points) d = std::min(d, measure_contour_distance(p.x, p.y, outline));
            checksum += edge_factor(d);
        }
        const double plain_ms = ms_since(t0);
        std::printf("%-7s %8zu %8zu %8zu %12.3f %12.1f %12.3f\n", pieces ? "pieces" : "chords", n,
                    base.size(), points, edge_ms,
                    edge_ms * 1e6 / static_cast<double>(points), plain_ms);
        if (checksum < 0) std::printf("!");
    }

    // Whole-plate rules over 200 layers of the 512-point outline.
    Config cfg;
    cfg.print.hush = true;
    const Region outline = ring(512);
    std::vector<Layer> layers(200);
    std::size_t paths = 0;
    for (std::size_t i = 0; i < layers.size(); ++i) {
        layers[i].toolpaths = layer_paths(outline, false);
        layers[i].height = 0.2;
        layers[i].z = 0.2 * static_cast<double>(i + 1);
        paths += layers[i].toolpaths.size();
    }
    const auto t0 = std::chrono::steady_clock::now();
    const std::uint64_t held = hold_small_loops(layers, cfg.print.small_perimeter, cfg.print.small_perimeter_speed);
    const CoolingReport cooling = slow_short_layers(cfg, layers);
    const HushReport hush = apply_hush_ladder(cfg, layers);
    const double plate_ms = ms_since(t0);
    std::printf("\n%8s %8s %12s %12s %8s %8s %8s\n", "layers", "paths", "plate_ms", "ns/path", "held",
                "slowed", "moved");
    std::printf("%8zu %8zu %12.3f %12.1f %8llu %8llu %8llu\n", layers.size(), paths, plate_ms,
                plate_ms * 1e6 / static_cast<double>(paths), static_cast<unsigned long long>(held),
                static_cast<unsigned long long>(cooling.slowed), static_cast<unsigned long long>(hush.moved));
    return 0;
}
