// Support generation over a full 256 mm plate: a closed box 240 x 256 mm
// and 250 mm tall with 2 mm walls (its lid overhangs an enclosed cavity),
// and a 16 mm shelf along one side at 200 mm whose columns reach the bed. The
// outlines are built directly, one per layer. Prints the occupancy grid's
// size, the time of generate_support, the paths made and the peak memory
// of the process so far (runs go from coarse to fine layers).
//
//   bench_support [layer height ...]   (default 0.28 0.16 0.08)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "support.hpp"

namespace {

Contour square(double x0, double y0, double x1, double y1, bool hole) {
    if (hole) return {{x0, y0}, {x0, y1}, {x1, y1}, {x1, y0}};
    return {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
}

std::vector<Region> box_with_shelf(double layer_height) {
    const double height = 250;
    const auto n = static_cast<std::size_t>(std::ceil(height / layer_height));
    const Region solid{Polygon{square(16, 0, 256, 256, false)}};
    const Region ring{Polygon{square(16, 0, 256, 256, false), square(18, 2, 254, 254, true)}};
    const Region shelf{Polygon{square(0, 0, 16, 256, false)}};
    const Region ring_and_shelf = overlay_regions(ring, shelf, BooleanRule::Union);
    std::vector<Region> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double z = (static_cast<double>(i) + 0.5) * layer_height;
        if (z < 1 || z > height - 2) out.push_back(solid);
        else if (z > 200 && z < 202) out.push_back(ring_and_shelf);
        else out.push_back(ring);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<double> heights;
    for (int i = 1; i < argc; ++i) heights.push_back(std::atof(argv[i]));
    if (heights.empty()) heights = {0.28, 0.16, 0.08};

    Config cfg = make_default_config();
    cfg.print.support = true;
    const PaintedRegions no_paint;
    std::printf("%8s %7s %12s %10s %10s %9s\n", "layer_mm", "layers", "grid_Mcells", "ms", "paths",
                "peak_MB");
    for (double h : heights) {
        const std::vector<Region> outlines = box_with_shelf(h);
        const auto t0 = std::chrono::steady_clock::now();
        const auto lists = generate_support(cfg, outlines, no_paint);
        const auto t1 = std::chrono::steady_clock::now();
        std::size_t paths = 0;
        for (const auto& l : lists) paths += l.size();
        const SupportGrid grid = build_support_grid(cfg, {outlines.front()});
        const double cells = static_cast<double>(grid.nx) * grid.ny * static_cast<double>(outlines.size());
        std::printf("%8.2f %7zu %12.1f %10.0f %10zu %9.0f\n", h, outlines.size(), cells / 1e6,
                    std::chrono::duration<double, std::milli>(t1 - t0).count(), paths, peak_mb());
    }
    return 0;
}
