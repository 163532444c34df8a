// Load time of a generated 2-million-triangle binary STL through load_mesh.
// Prints the best of five runs and the first one, in milliseconds, and
// triangles per second.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "mesh.hpp"
#include "platform.hpp"

int main(int argc, char** argv) {
    // A first argument replaces the 2,000,000 default; std::stoul throws if it is not a number.
    std::size_t count = argc > 1 ? std::stoul(argv[1]) : 2000000;
    // A wavy sheet of count triangles, so coordinates are not all alike.
    std::vector<Triangle> tris;
    tris.reserve(count);
    // The sheet is a side x side grid of unit cells with two triangles each. For 2,000,000
    // triangles, sqrt(1,000,000) + 1 gives side 1001, and i walks the cells row by row.
    std::size_t side = static_cast<std::size_t>(std::sqrt(count / 2.0)) + 1;
    auto z = [](double u, double v) { return std::sin(u * 0.1) * std::cos(v * 0.1); };
    for (std::size_t i = 0; tris.size() < count; ++i) {
        double x = double(i % side), y = double(i / side);
        Vec3 p{x, y, z(x, y)}, q{x + 1, y, z(x + 1, y)}, r{x, y + 1, z(x, y + 1)}, s{x + 1, y + 1, z(x + 1, y + 1)};
        tris.push_back(make_triangle(p, q, s));
        // With an odd count, the last cell stops after its first triangle.
        if (tris.size() < count) tris.push_back(make_triangle(p, s, r));
    }
    std::string bytes = write_binary_stl(tris);
    // Releases the triangle array before loading, so the file bytes and the loaded mesh are not
    // joined by a third copy.
    tris = {};
    auto dir = temp_work_dir("bench");
    if (!dir) {
        std::fprintf(stderr, "%s\n", dir.error().c_str());
        return 1;
    }
    // The process id in the name keeps simultaneous runs from writing the same file.
    std::string path = *dir + "/mesh_load_" + std::to_string(::getpid()) + ".stl";
    if (auto st = write_file(path, bytes); !st) {
        std::fprintf(stderr, "%s\n", st.error().c_str());
        return 1;
    }
    double best = 1e30, first = 0;
    std::size_t loaded = 0;
    for (int run = 0; run < 5; ++run) {
        auto t0 = std::chrono::steady_clock::now();
        auto m = load_mesh(path);
        auto t1 = std::chrono::steady_clock::now();
        if (!m) {
            std::fprintf(stderr, "%s\n", m.error().c_str());
            return 1;
        }
        loaded = m->triangles.size();
        double secs = std::chrono::duration<double>(t1 - t0).count();
        if (run == 0) first = secs;
        // best is the minimum over all five loads, while first keeps the opening run apart.
        best = std::min(best, secs);
    }
    std::filesystem::remove(path);
    // Sizes are in decimal megabytes, and the rate uses the best time.
    std::printf("binary STL: %zu triangles, %.1f MB, load %.1f ms (first run %.1f ms), %.1f million triangles/s\n",
                loaded, double(bytes.size()) / 1e6, best * 1e3, first * 1e3, double(loaded) / best / 1e6);
    return 0;
}
