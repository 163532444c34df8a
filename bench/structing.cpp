// Structing speed: a plate of 50 layers whose every layer from the second on
// is one 60 x 60 mm void (the layers alternate between two spots, so nothing
// below carries them). The void is a square, or a round of 60 mm across with
// more and more points. Prints the weaving time (best of three) per plate and
// per void, and what was woven.
//
//   bench_structing [points_per_round ...]   (default 64 256 1024)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "geom.hpp"
#include "profile.hpp"
#include "structing.hpp"
#include "toolpath.hpp"

namespace {

constexpr std::size_t kLayers = 50;

// 0 points: the square; otherwise a round of that many points.
Contour void_shape(std::size_t points, double x0) {
    if (points == 0) return {{x0, 0}, {x0 + 60, 0}, {x0 + 60, 60}, {x0, 60}};
    Contour c;
    c.reserve(points);
    for (std::size_t i = 0; i < points; ++i) {
        const double a = 2 * std::numbers::pi * static_cast<double>(i) / static_cast<double>(points);
        c.push_back({x0 + 30 + 30 * std::cos(a), 30 + 30 * std::sin(a)});
    }
    return c;
}

struct Plate {
    std::vector<Layer> layers;
    std::vector<Region> outlines;
};

Plate make_plate(std::size_t points) {
    Plate plate;
    for (std::size_t i = 0; i < kLayers; ++i) {
        Region outline{{void_shape(points, i % 2 ? 80.0 : 0.0)}};
        Layer layer;
        layer.z = 0.2 * static_cast<double>(i + 1);
        layer.height = 0.2;
        layer.outline = outline;
        plate.layers.push_back(std::move(layer));
        plate.outlines.push_back(std::move(outline));
    }
    return plate;
}

void run(const Config& cfg, std::size_t points) {
    double best = 1e300;
    StructingReport report;
    for (int rep = 0; rep < 3; ++rep) {
        Plate plate = make_plate(points);
        const auto t0 = std::chrono::steady_clock::now();
        report = weave_structures(cfg, plate.layers, plate.outlines);
        const auto t1 = std::chrono::steady_clock::now();
        best = std::min(best, std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
    const double voids = static_cast<double>(kLayers - 1);
    std::printf("%-12s %10.1f %12.2f %8.1f %9llu %11.1f %10.1f\n",
                points == 0 ? "square" : (std::to_string(points) + "-gon").c_str(), best, best / voids,
                static_cast<double>(report.strands) / voids,
                static_cast<unsigned long long>(report.too_wide), report.gap_before, report.gap_after);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::size_t> sizes = sizes_from_args(argc, argv, {64, 256, 1024});
    Config cfg = make_default_config();
    std::printf("%d layers, one 60 x 60 mm void on each above the first, max_bridge %g\n",
                static_cast<int>(kLayers), cfg.print.max_bridge);
    std::printf("%-12s %10s %12s %8s %9s %11s %10s\n", "void", "ms/plate", "ms/void", "strands",
                "too_wide", "gap before", "gap after");
    run(cfg, 0);
    for (std::size_t n : sizes) run(cfg, n);
    return 0;
}
