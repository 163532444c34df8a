// Slicing speed on real meshes: each model sliced with the default profile,
// one child process per model so that every peak-memory figure is that
// model's own. Prints the stage timings from the statistics, the wall time
// and the peak memory.
//
//   bench_models [model.stl ...]   (default: every .stl in ../shared/models)
//
// Run `bench_models --one FILE` to slice a single model in this process.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "pipeline.hpp"
#include "profile.hpp"

extern char** environ;

namespace {

int slice_one(const std::string& path) {
    auto mesh = load_mesh(path);
    if (!mesh) {
        std::printf("%s: %s\n", path.c_str(), mesh.error().c_str());
        return 1;
    }
    const Config config = make_default_config();
    const std::size_t tris = mesh->triangles.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = slice_object(config, std::move(*mesh), path);
    const double wall = ms_since(t0);
    if (!r) {
        std::printf("%s: %s\n", path.c_str(), r.error().c_str());
        return 1;
    }
    const SliceStats& s = r->stats;
    const std::string name = std::filesystem::path(path).stem().string();
    std::printf("%-16s %8zu %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), tris,
                static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill,
                s.ms_emit, wall, peak_mb());
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return slice_one(argv[2]);
    std::vector<std::string> models(argv + 1, argv + argc);
    if (models.empty()) {
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator("../shared/models", ec))
            if (e.path().extension() == ".stl") models.push_back(e.path().string());
        std::sort(models.begin(), models.end());
    }
    std::printf("%-16s %8s %7s %9s %9s %9s %9s %9s %9s\n", "model", "tris", "layers", "ms_slice",
                "ms_walls", "ms_fill", "ms_emit", "ms_wall", "peak_MB");
    std::fflush(stdout);
    int failed = 0;
    for (const std::string& m : models) {
        const char* args[] = {argv[0], "--one", m.c_str(), nullptr};
        pid_t pid = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
            std::printf("%s: cannot start a child\n", m.c_str());
            return 1;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) ++failed;
    }
    return failed == 0 ? 0 : 1;
}
