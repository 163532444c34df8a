// Slope mode speed: the slope gauge and a gentle 10 degree wedge sliced with
// and without slope mode, and plan_slope_passes alone on the gauge's layers
// (its outlines with sparse and top lines, as a slice plans them).
//
//   bench_slope [repeats]   (default 5; medians are printed)
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "demo.hpp"
#include "infill.hpp"
#include "npp.hpp"
#include "pipeline.hpp"
#include "profile.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Sorts a copy and returns the upper middle element, so {3,1,2,4} gives 3; the vector must not be
// empty, which a repeat count of at least 1 ensures.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// Splits quad a-b-c-d along the a-c diagonal into triangles abc and acd, so the four corners must
// be given in order around the face.
void add_quad(Mesh& m, Vec3 a, Vec3 b, Vec3 c, Vec3 d) {
    m.triangles.push_back(make_triangle(a, b, c));
    m.triangles.push_back(make_triangle(a, c, d));
}

// A 40 x 30 block on a 1 mm base whose top climbs at `degrees` towards x = 0.
Mesh wedge(double degrees) {
    // Divides by degrees per radian; at 10 degrees tan is about 0.1763, so hz is about 1 + 40 *
    // 0.1763 = 8.05 mm at x = 0, falling to 1 mm at x = len.
    const double len = 40, depth = 30, hz = 1 + len * std::tan(degrees / 57.29577951308232);
    const Vec3 a0{0, 0, 0}, b0{len, 0, 0}, c0{len, 0, 1}, d0{0, 0, hz};
    const Vec3 a1{0, depth, 0}, b1{len, depth, 0}, c1{len, depth, 1}, d1{0, depth, hz};
    Mesh m;
    add_quad(m, a0, b0, c0, d0);
    // The back face lists its corners in the reverse order of the front face, so the two faces
    // wind in opposite directions.
    add_quad(m, a1, d1, c1, b1);
    add_quad(m, a0, a1, b1, b0);
    add_quad(m, b0, b1, c1, c0);
    add_quad(m, c0, c1, d1, d0);
    add_quad(m, d0, d1, a1, a0);
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for a non-numeric argument, and the clamp to 1 keeps every median input
    // non-empty.
    const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const Config on = make_default_config();
    // Only the slope flag differs between the two configs, so the on and off times compare slope
    // mode alone.
    Config off = clone_config(on);
    off.print.slope = false;

    std::printf("%-12s %12s %12s %12s %8s\n", "part", "slope_on_ms", "slope_off_ms", "fill_on_ms", "slopes");
    const struct {
        const char* name;
        Mesh (*make)();
    } parts[] = {{"gauge", build_slope_gauge_mesh}, {"wedge10", [] { return wedge(10); }}};
    for (const auto& part : parts) {
        std::vector<double> t_on, t_off, fill_on;
        bool noted = false;
        for (int r = 0; r < repeats; ++r) {
            auto t0 = Clock::now();
            // A fresh mesh is built for every slice, so the mesh build falls inside each timed
            // span.
            auto a = slice_object(on, part.make(), part.name);
            t_on.push_back(ms_since(t0));
            t0 = Clock::now();
            auto b = slice_object(off, part.make(), part.name);
            t_off.push_back(ms_since(t0));
            // A failed slice of either config stops the whole run with exit code 1.
            if (!a || !b) {
                std::printf("failed\n");
                return 1;
            }
            fill_on.push_back(a->stats.ms_fill);
            // rfind at position 0 is a prefix test: the slopes column says yes when any note of
            // any run starts with "planar walls".
            for (const std::string& n : a->stats.notes) noted = noted || n.rfind("planar walls", 0) == 0;
        }
        std::printf("%-12s %12.1f %12.1f %12.1f %8s\n", part.name, median(t_on), median(t_off), median(fill_on),
                    noted ? "yes" : "no");
    }

    // plan_slope_passes alone, on layers rebuilt from the gauge's outlines.
    auto sliced = slice_object(off, build_slope_gauge_mesh(), "gauge");
    if (!sliced) return 1;
    const std::vector<Region>& outlines = sliced->outlines;
    const std::vector<double>& tops = sliced->layer_tops;
    // One layer per outline, each taking its z from layer_tops at the same index.
    std::vector<Layer> base(outlines.size());
    for (std::size_t i = 0; i < outlines.size(); ++i) {
        base[i].z = tops[i];
        for (Polyline& l : make_parallel_lines(outlines[i], 2.0, 45)) {
            Toolpath t;
            t.points = std::move(l);
            t.role = Role::Sparse;
            base[i].toolpaths.push_back(std::move(t));
        }
        // Top lines fill the part of this layer that the next layer does not cover; the last layer
        // gets none.
        if (i + 1 < outlines.size())
            for (Polyline& l : make_parallel_lines(
                     overlay_regions(outlines[i], outlines[i + 1], BooleanRule::Difference), 0.5, 0)) {
                Toolpath t;
                t.points = std::move(l);
                t.role = Role::Top;
                base[i].toolpaths.push_back(std::move(t));
            }
    }
    std::vector<double> t_plan;
    std::uint64_t converted = 0;
    for (int r = 0; r < repeats; ++r) {
        // Copying base for each run makes every timed call start from the same unplanned layers.
        std::vector<Layer> layers = base;
        const auto t0 = Clock::now();
        // Only the count from the last run is kept and printed.
        converted = plan_slope_passes(on, layers, outlines, tops);
        t_plan.push_back(ms_since(t0));
    }
    std::printf("plan_slope_passes on the gauge's %zu layers: %.2f ms, %llu slope(s)\n", outlines.size(),
                median(t_plan), static_cast<unsigned long long>(converted));
    return 0;
}
