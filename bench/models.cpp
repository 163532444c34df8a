// Slicing speed on real meshes: each model sliced with the default profile,
// one child process per model so that every peak-memory figure is that
// model's own. Prints the stage timings from the statistics, the wall time
// and the peak memory.
//
//   bench_models [--against OTHER] [--runs N] [--support] [model.stl ...]
//                                  (default: every .stl in ../shared/models)
//
// With --support, each model is sliced twice in its child, support off then
// on, and a third row gives the supported slice's cost as a multiple of the
// unsupported one (peak memory is then the larger of the two).
//
// With --against, each model is also sliced by OTHER (another build of this
// program), the two runs taking turns, so both builds meet the same load;
// --runs repeats each pair N times. Run `bench_models --one FILE` to slice a
// single model in this process (`--one-both FILE`: off, then on).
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
#include "platform.hpp"
#include "profile.hpp"

extern char** environ;

namespace {

// Slices `path` once; its wall time in ms, or a negative number on failure.
double slice_timed(const std::string& path, bool support) {
    auto mesh = load_mesh(path);
    if (!mesh) {
        std::printf("%s: %s\n", path.c_str(), mesh.error().c_str());
        return -1;
    }
    Config config = make_default_config();
    config.print.support = support;
    const std::size_t tris = mesh->triangles.size();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = slice_object(config, std::move(*mesh), path);
    const double wall = ms_since(t0);
    if (!r) {
        std::printf("%s: %s\n", path.c_str(), r.error().c_str());
        return -1;
    }
    const SliceStats& s = r->stats;
    std::string name = std::filesystem::path(path).stem().string();
    if (support) name += " +sup";
    std::printf("%-16s %8zu %7llu %9.1f %9.1f %9.1f %9.1f %9.1f %9.1f\n", name.c_str(), tris,
                static_cast<unsigned long long>(s.layers), s.ms_slice, s.ms_walls, s.ms_fill,
                s.ms_emit, wall, peak_mb());
    std::fflush(stdout);
    return wall;
}

int slice_one(const std::string& path, bool both) {
    keep_heap_reserve();  // as the slicer's command line does
    const double off = slice_timed(path, false);
    if (off < 0) return 1;
    if (!both) return 0;
    const double on = slice_timed(path, true);
    if (on < 0) return 1;
    std::printf("%-16s %s %.2fx\n", "", "support costs", on / off);
    std::fflush(stdout);
    return 0;
}

}  // namespace

// Slices one model in a child process running `program` (support off, then
// on as well with `support`); false when it fails.
bool run_child(const char* program, const std::string& model, bool support) {
    const char* args[] = {program, support ? "--one-both" : "--one", model.c_str(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, program, nullptr, nullptr, const_cast<char**>(args), environ) != 0) {
        std::printf("%s: cannot start %s\n", model.c_str(), program);
        return false;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--one") == 0) return slice_one(argv[2], false);
    if (argc == 3 && std::strcmp(argv[1], "--one-both") == 0) return slice_one(argv[2], true);
    std::string against;
    int runs = 1;
    bool support = false;
    std::vector<std::string> models;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--against") == 0 && i + 1 < argc)
            against = argv[++i];
        else if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc)
            runs = std::max(1, std::atoi(argv[++i]));
        else if (std::strcmp(argv[i], "--support") == 0)
            support = true;
        else
            models.push_back(argv[i]);
    }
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
    for (const std::string& m : models)
        for (int r = 0; r < runs; ++r) {
            if (!against.empty()) {
                std::printf("%s:\n", against.c_str());
                std::fflush(stdout);
                if (!run_child(against.c_str(), m, support)) ++failed;
                std::printf("this build:\n");
                std::fflush(stdout);
            }
            if (!run_child("/proc/self/exe", m, support)) ++failed;
        }
    return failed == 0 ? 0 : 1;
}
