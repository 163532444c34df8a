// Support generation over a full 256 mm plate: a closed box 240 x 256 mm
// and 250 mm tall with 2 mm walls (its lid overhangs an enclosed cavity),
// and a 16 mm shelf along one side at 200 mm whose columns reach the bed. The
// outlines are built directly, one per layer. Prints the occupancy grid's
// size, the time of generate_support, the paths made and the peak memory
// of the process so far (runs go from coarse to fine layers).
//
// Then a motor-like housing sliced whole with the default profile: a can
// 40 mm across with 2 mm walls and a flange 60 mm across on top, support
// off, and on in both patterns. Prints the stage times of each slice, the
// time of generate_support alone on its outlines, the support lines it
// makes (paths, length) and the share of the fill stage over the slice
// without support.
//
//   bench_support [layer height ...]   (default 0.28 0.16 0.08)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "pipeline.hpp"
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

// A ring between radii r0 < r1 from z0 to z1, closed, as `sides` segments.
void add_ring(Mesh& m, double r0, double r1, double z0, double z1, int sides) {
    auto at = [&](double r, int k, double z) {
        const double a = 2 * std::numbers::pi * k / sides;
        return Vec3{r * std::cos(a), r * std::sin(a), z};
    };
    auto quad = [&](Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
        m.triangles.push_back(make_triangle(a, b, c));
        m.triangles.push_back(make_triangle(a, c, d));
    };
    for (int k = 0; k < sides; ++k) {
        const int j = k + 1;
        quad(at(r1, k, z0), at(r1, j, z0), at(r1, j, z1), at(r1, k, z1));  // outside
        quad(at(r0, j, z0), at(r0, k, z0), at(r0, k, z1), at(r0, j, z1));  // inside
        quad(at(r0, k, z0), at(r0, j, z0), at(r1, j, z0), at(r1, k, z0));  // bottom
        quad(at(r0, k, z1), at(r1, k, z1), at(r1, j, z1), at(r0, j, z1));  // top
    }
}

Mesh housing_with_flange() {
    Mesh m;
    add_ring(m, 18, 20, 0, 40, 96);
    add_ring(m, 18, 30, 40, 44, 96);
    return m;
}

void bench_housing() {
    std::printf("\nhousing with a flange (60 x 60 x 44 mm), default profile\n");
    std::printf("%8s %7s %9s %9s %9s %9s %9s %11s %8s %10s %9s\n", "support", "layers", "slice_ms", "walls_ms",
                "fill_ms", "emit_ms", "total_ms", "support_ms", "paths", "length_mm", "fill_x");
    double fill_off = 0;
    for (const char* mode : {"off", "tree", "normal"}) {
        Config cfg = make_default_config();
        cfg.print.support = std::string(mode) != "off";
        if (cfg.print.support) cfg.print.support_pattern = mode;
        auto r = slice_object(cfg, housing_with_flange(), "housing");
        if (!r) {
            std::printf("failed: %s\n", r.error().c_str());
            return;
        }
        const SliceStats& s = r->stats;
        if (!cfg.print.support) {
            fill_off = s.ms_fill;
            std::printf("%8s %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %11s %8s %10s %9.2f\n", mode,
                        static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill, s.ms_emit,
                        s.ms_total, "-", "-", "-", 1.0);
            continue;
        }
        // Generation alone, on the slice's own outlines.
        const auto t0 = std::chrono::steady_clock::now();
        const auto lists = generate_support(cfg, r->outlines, PaintedRegions{});
        const double gen_ms = ms_since(t0);
        std::size_t paths = 0;
        double length = 0;
        for (const auto& l : lists)
            for (const Toolpath& t : l) {
                ++paths;
                for (std::size_t j = 1; j < t.points.size(); ++j)
                    length += std::hypot(t.points[j].x - t.points[j - 1].x, t.points[j].y - t.points[j - 1].y);
            }
        std::printf("%8s %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %11.1f %8zu %10.0f %9.2f\n", mode,
                    static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill, s.ms_emit,
                    s.ms_total, gen_ms, paths, length, fill_off > 0 ? s.ms_fill / fill_off : 0.0);
    }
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
    bench_housing();
    return 0;
}
