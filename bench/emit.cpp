// Tool grouping speed: Jobs of 8 islands on two tools each, listed layer by
// layer as the scheduler gives them, grouped by tool under the default 1.5 mm
// window. Prints the time per plate and per Job for growing heights, so that
// the growth can be read off (it should stay near linear).
//
//   bench_emit
#include <chrono>
#include <cstdio>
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
    return 0;
}
