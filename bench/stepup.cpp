// Scheduling speed: a 4 × 4 grid of square columns (10 × 10 mm, 100 mm tall,
// 0.2 mm layers: 8,000 jobs), each layer an outer and an inner wall loop and
// a few infill lines. Prints the time of the whole schedule for the grid at
// 30 mm between centres (neighbours near each other, 4 mm leads) and at
// 30 mm between edges (only the 45 mm lead binds). Then a plate of many small
// parts, 20 × 20 cubes of 6 mm, 10 mm between centres and 10 mm tall (20,000
// jobs), as one object (no near island may lead) and as 400 objects (tight
// leads), so the cost per job can be read against the number of islands.
//
//   bench_stepup [height_mm]   (default 100; the many-parts plate stays 10 mm)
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

std::vector<Layer> grid_plate(double pitch, double height, int count = 4, double side = 10,
                              double origin = 20) {
    const double lh = 0.2;
    std::vector<Layer> layers;
    for (int i = 0;; ++i) {
        Layer l;
        l.z = lh * (i + 1);
        l.height = lh;
        if (l.z > height + 1e-9) break;
        for (int gy = 0; gy < count; ++gy)
            for (int gx = 0; gx < count; ++gx) {
                const double x = origin + pitch * gx, y = origin + pitch * gy;
                l.toolpaths.push_back(loop(x, y, x + side, y + side, Role::Outer));
                l.toolpaths.push_back(loop(x + 0.45, y + 0.45, x + side - 0.45, y + side - 0.45,
                                           Role::Inner));
                for (int k = 1; k < 8; ++k) {
                    Toolpath f;
                    const double d = (side - 1.8) / 8 * k;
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

std::vector<Bounds> grid_objects(double pitch, int count = 4, double side = 10,
                                 double origin = 20) {
    std::vector<Bounds> out;
    for (int gy = 0; gy < count; ++gy)
        for (int gx = 0; gx < count; ++gx) {
            const double x = origin + pitch * gx, y = origin + pitch * gy;
            out.push_back({{x, y}, {x + side, y + side}});
        }
    return out;
}

struct Case {
    const char* name;
    std::vector<Layer> layers;
    std::vector<Bounds> objects;
};

void run(const Case& c) {
    double best = 1e300;
    std::size_t jobs = 0, lifted = 0;
    for (int run = 0; run < 3; ++run) {
        const auto t0 = std::chrono::steady_clock::now();
        const std::vector<Job> out = schedule_islands(c.layers, c.objects);
        const double ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                .count();
        best = std::min(best, ms);
        jobs = out.size();
        lifted = 0;
        for (const Job& j : out) lifted += j.toolpaths[0].z.has_value();
    }
    std::printf("%-34s %7zu %6zu %9zu %10.1f %12.2f\n", c.name, c.layers.size(), jobs, lifted,
                best, 1000.0 * best / static_cast<double>(jobs));
}

}  // namespace

int main(int argc, char** argv) {
    const double height = argc > 1 ? std::strtod(argv[1], nullptr) : 100.0;
    std::printf("%-34s %7s %6s %9s %10s %12s\n", "plate", "layers", "jobs", "lifted", "total_ms",
                "us_per_job");
    run({"30 mm between centres", grid_plate(30, height), grid_objects(30)});
    run({"30 mm between edges", grid_plate(40, height), grid_objects(40)});
    // The many-parts plate: the cubes' outer walls 4 mm apart.
    const std::vector<Layer> many = grid_plate(10, 10, 20, 6, 0);
    run({"20 x 20 parts of 6 mm, one object", many, {{{0, 0}, {196, 196}}}});
    run({"20 x 20 parts of 6 mm, 400 objects", many, grid_objects(10, 20, 6, 0)});
    return 0;
}
