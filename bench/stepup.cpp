// Scheduling speed: a 4 × 4 grid of square columns (10 × 10 mm, 100 mm tall,
// 0.2 mm layers: 8,000 jobs), each layer an outer and an inner wall loop and
// a few infill lines. Prints the time of the whole schedule for the grid at
// 30 mm between centres (neighbours near each other, 4 mm leads) and at
// 30 mm between edges (only the 45 mm lead binds).
//
//   bench_stepup [height_mm]   (default 100)
#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "stepup.hpp"

namespace {

Toolpath loop(double x0, double y0, double x1, double y1, Role role) {
    Toolpath t;
    t.points = {{x0, y0}, {x1, y0}, {x1, y1}, {x0, y1}};
    t.closed = true;
    t.role = role;
    t.width = 0.45;
    return t;
}

std::vector<Layer> grid_plate(double pitch, double height) {
    const double side = 10, lh = 0.2;
    std::vector<Layer> layers;
    for (int i = 0;; ++i) {
        Layer l;
        l.z = lh * (i + 1);
        l.height = lh;
        if (l.z > height + 1e-9) break;
        for (int gy = 0; gy < 4; ++gy)
            for (int gx = 0; gx < 4; ++gx) {
                const double x = 20 + pitch * gx, y = 20 + pitch * gy;
                l.toolpaths.push_back(loop(x, y, x + side, y + side, Role::Outer));
                l.toolpaths.push_back(loop(x + 0.45, y + 0.45, x + side - 0.45, y + side - 0.45,
                                           Role::Inner));
                for (int k = 1; k < 8; ++k) {
                    Toolpath f;
                    const double d = 1.2 * k;
                    f.points = {{x + 0.9, y + 0.9 + d}, {x + side - 0.9, y + 0.9 + d}};
                    f.role = Role::Sparse;
                    f.width = 0.45;
                    l.toolpaths.push_back(f);
                }
            }
        layers.push_back(std::move(l));
    }
    return layers;
}

std::vector<Bounds> grid_objects(double pitch) {
    std::vector<Bounds> out;
    for (int gy = 0; gy < 4; ++gy)
        for (int gx = 0; gx < 4; ++gx) {
            const double x = 20 + pitch * gx, y = 20 + pitch * gy;
            out.push_back({{x, y}, {x + 10, y + 10}});
        }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const double height = argc > 1 ? std::strtod(argv[1], nullptr) : 100.0;
    std::printf("%-22s %7s %6s %9s %10s %12s\n", "grid", "layers", "jobs", "lifted", "total_ms",
                "us_per_job");
    for (double pitch : {30.0, 40.0}) {
        const std::vector<Layer> layers = grid_plate(pitch, height);
        const std::vector<Bounds> objects = grid_objects(pitch);
        double best = 1e300;
        std::size_t jobs = 0, lifted = 0;
        for (int run = 0; run < 3; ++run) {
            const auto t0 = std::chrono::steady_clock::now();
            const std::vector<Job> out = schedule_islands(layers, objects);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                    .count();
            best = std::min(best, ms);
            jobs = out.size();
            lifted = 0;
            for (const Job& j : out) lifted += j.toolpaths[0].z.has_value();
        }
        std::printf("%-22s %7zu %6zu %9zu %10.1f %12.2f\n",
                    pitch == 30.0 ? "30 mm between centres" : "30 mm between edges",
                    layers.size(), jobs, lifted, best, 1000.0 * best / static_cast<double>(jobs));
    }
    return 0;
}
