// Tool grouping speed: Jobs of 8 islands on two tools each, listed layer by
// layer as the scheduler gives them, grouped by tool under the default 1.5 mm
// window. Prints the time per plate and per Job for growing heights, so that
// the growth can be read off (it should stay near linear).
//
// Then the print order of one Job holding a layer's support: crosses of two
// 1.2 mm lines every 2 mm over a square growing with their count, ordered
// nearest first. Prints the time per Job and per path (it too should stay
// near flat).
//
//   bench_emit
#include <chrono>
#include <cstdio>
#include <utility>
#include <vector>

#include "emit.hpp"

int main() {
    std::printf("%10s %10s %12s\n", "jobs", "ms", "us/job");
    for (std::size_t layer_count : {500, 1000, 2000, 4000}) {
        std::vector<Layer> layers(layer_count);
        for (std::size_t i = 0; i < layer_count; ++i) layers[i].z = 0.2 * static_cast<double>(i + 1);
        std::vector<Job> jobs;
        for (std::size_t l = 0; l < layer_count; ++l)
            for (std::size_t island = 0; island < 8; ++island)
                for (std::uint8_t t = 0; t < 2; ++t) {
                    Job j;
                    j.layer = l;
                    j.island = island;
                    j.tool = static_cast<std::uint8_t>(t + island % 3);
                    jobs.push_back(j);
                }
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<Job> out = order_jobs_by_tool(jobs, layers, 2.0);
        const auto t1 = std::chrono::steady_clock::now();
        const double ms = std::chrono::duration<double, std::milli>(t1 - t0).count();
        std::printf("%10zu %10.2f %12.3f\n", out.size(), ms, ms * 1000.0 / static_cast<double>(out.size()));
    }

    std::printf("\n%10s %10s %12s\n", "paths", "ms", "us/path");
    for (std::size_t side : {16, 32, 64, 128}) {
        std::vector<Toolpath> paths;
        for (std::size_t i = 0; i < side; ++i)
            for (std::size_t j = 0; j < side; ++j) {
                const double x = 2.0 * static_cast<double>(i), y = 2.0 * static_cast<double>(j);
                for (const auto& [a, b] : {std::pair{Point{x - 0.6, y}, Point{x + 0.6, y}},
                                           std::pair{Point{x, y - 0.6}, Point{x, y + 0.6}}}) {
                    Toolpath t;
                    t.points = {a, b};
                    t.role = Role::Support;
                    t.width = 0.4;
                    paths.push_back(std::move(t));
                }
            }
        const std::size_t n = paths.size();
        const auto t0 = std::chrono::steady_clock::now();
        order_job_toolpaths(paths, true, {-5, -5});
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
        std::printf("%10zu %10.2f %12.3f\n", n, ms, ms * 1000.0 / static_cast<double>(n));
    }
    return 0;
}
