// Infill speed: a 200 x 200 mm plate with 2 walls, filled layer by layer for
// 300 layers of 0.2 mm. The inner area is the plate outline inset by the two
// wall widths. Prints the time per layer for each density and pattern, with
// the toolpaths made per layer, so the cost per line can be read off.
//
// Each layer first runs the skin stage (4 top and 4 bottom layers: detection,
// skin loops and lines, the sparse area), whose time is printed beside the
// infill's with its share of the two.
//
//   bench_infill [layers]   (default 300)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "infill.hpp"
#include "skins.hpp"

int main(int argc, char** argv) {
    std::size_t layers = 300;
    if (argc > 1) layers = std::strtoull(argv[1], nullptr, 10);

    struct Row {
        const char* pattern;
        double infill;
    };
    const Row rows[] = {{"grid", 0.05}, {"grid", 0.2}, {"lines", 0.2}, {"grid", 0.5}};

    std::printf("%-8s %7s %7s %10s %12s %12s %10s %12s %10s %11s\n", "pattern", "infill", "layers",
                "total_ms", "ms_per_layer", "paths/layer", "short", "makeup_mm3", "skin_ms",
                "skin_share");
    for (const Row& row : rows) {
        Config cfg;
        cfg.print.walls = 2;
        cfg.print.infill = row.infill;
        cfg.print.infill_pattern = row.pattern;
        cfg.print.top_layers = 4;
        cfg.print.bottom_layers = 4;
        const Region plate{{{{0, 0}, {200, 0}, {200, 200}, {0, 200}}}};
        const Region inner = offset_region(plate, -(cfg.print.width_outer + cfg.print.width_inner));
        LayerWalls walls_one;
        walls_one.outline = plate;
        walls_one.inner = inner;
        const std::vector<LayerWalls> walls(layers, walls_one);
        const std::vector<Region> modifiers;
        const InfillPlan plan = plan_infill(cfg.print);
        FillCounters counters;
        std::size_t paths = 0;
        double skin_ms = 0;
        const auto t0 = std::chrono::steady_clock::now();
        for (std::size_t i = 0; i < layers; ++i) {
            const double top = 0.2 * static_cast<double>(i + 1);
            const auto s0 = std::chrono::steady_clock::now();
            const LayerSkins skins = find_skins(i, walls, cfg.print.top_layers, cfg.print.bottom_layers,
                                                cfg.print.width_infill);
            paths += make_skin_toolpaths(i, skins, cfg, 0, 0.2, counters).size();
            const Region sparse = sparse_area(walls[i].inner, skins);
            skin_ms += ms_since(s0);
            const InfillInput input{walls[i].inner, sparse, skins.area, modifiers, i, top, 0.2};
            paths += plan_layer_infill(cfg, plan, input, counters).size();
        }
        const double total = ms_since(t0);
        const double n = static_cast<double>(layers == 0 ? 1 : layers);
        std::printf("%-8s %7.2f %7zu %10.1f %12.3f %12.1f %10llu %12.1f %10.1f %10.1f%%\n", row.pattern,
                    row.infill, layers, total, total / n, static_cast<double>(paths) / n,
                    static_cast<unsigned long long>(counters.short_fill_runs), counters.makeup_mm3,
                    skin_ms, total > 0 ? 100 * skin_ms / total : 0.0);
    }
    return 0;
}
