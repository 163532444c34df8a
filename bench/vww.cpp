// Gap fill speed: one layer whose inner area is a comb, a 5 mm spine with
// teeth 0.45 mm wide every 1.5 mm running up to the top, so every tooth is a
// gap. Prints, per comb size, the time of the whole stage (gap region, grid,
// beads or loops) per layer, the distance field's share of it, and the same
// field measured node by node with the plain point tests (checked equal), so
// the gain of the indexed field can be read off. Combs whose grid is above
// the node limit fall back to loops and have no field.
//
//   bench_vww [repeats]   (default 3)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench_common.hpp"
#include "vww.hpp"

namespace {

using Clock = std::chrono::steady_clock;

Polygon box(double x0, double y0, double x1, double y1) {
    return {{{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}}};
}

Region comb(double side, std::size_t& teeth) {
    Region spine{box(0, 0, side, 5)};
    Region tines;
    teeth = 0;
    for (double x = 1; x + 0.45 <= side - 1; x += 1.5, ++teeth) tines.push_back(box(x, 5, x + 0.45, side));
    return overlay_regions(spine, tines, BooleanRule::Union);
}

}  // namespace

int main(int argc, char** argv) {
    int repeats = 3;
    if (argc > 1) repeats = std::max(1, std::atoi(argv[1]));
    const GapFillPlan plan = plan_gap_fill(Print{});

    std::printf("%-8s %6s %10s %9s %6s %6s %10s %10s %14s %6s\n", "comb_mm", "teeth", "gap_mm2", "nodes",
                "beads", "loops", "stage_ms", "field_ms", "pointwise_ms", "same");
    for (double side : {25.0, 50.0, 100.0, 108.0, 200.0}) {
        std::size_t teeth = 0;
        const Region inner = comb(side, teeth);

        std::vector<Toolpath> out;
        auto t0 = Clock::now();
        for (int r = 0; r < repeats; ++r) out = make_gap_fill(plan, inner, {});
        const double stage_ms = ms_since(t0) / repeats;
        std::size_t beads = 0, loops = 0;
        for (const Toolpath& t : out) (t.widths ? beads : loops) += 1;

        const Region gap = find_gap_region(inner, {}, plan.width);
        GapGrid grid = size_gap_grid(gap, plan.cell);
        const std::size_t nodes = grid.cols * grid.rows;
        if (nodes > kMaxGapGridNodes) {
            std::printf("%-8.0f %6zu %10.1f %9zu %6zu %6zu %10.2f %10s %14s %6s\n", side, teeth, region_area(gap),
                        nodes, beads, loops, stage_ms, "-", "-", "-");
            continue;
        }
        t0 = Clock::now();
        for (int r = 0; r < repeats; ++r) measure_gap_grid(gap, grid);
        const double field_ms = ms_since(t0) / repeats;

        t0 = Clock::now();
        std::vector<double> plain(nodes, -1.0);
        for (std::size_t j = 0; j < grid.rows; ++j)
            for (std::size_t i = 0; i < grid.cols; ++i) {
                const double x = grid.ox + static_cast<double>(i) * grid.cell;
                const double y = grid.oy + static_cast<double>(j) * grid.cell;
                if (is_point_in_region(gap, x, y)) plain[j * grid.cols + i] = measure_contour_distance(x, y, gap);
            }
        const double plain_ms = ms_since(t0);
        std::printf("%-8.0f %6zu %10.1f %9zu %6zu %6zu %10.2f %10.2f %14.2f %6s\n", side, teeth, region_area(gap),
                    nodes, beads, loops, stage_ms, field_ms, plain_ms, plain == grid.values ? "yes" : "NO");
    }
    return 0;
}
