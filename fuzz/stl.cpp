// Feeds arbitrary bytes, through a file, to the STL reader: the binary/ASCII
// decision, the binary decoder and the ASCII line reader. What the writer
// makes of a mesh must read back as that mesh rounded to f32.
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mesh.hpp"

namespace {

// A coordinate written as f32 and read back: the nearest f32, saturating to
// the largest f32 or to infinity beyond the f32 range, NaN staying NaN.
bool f32_round_trip(double orig, double back) {
    if (std::isnan(orig)) return std::isnan(back);
    constexpr double kMax = std::numeric_limits<float>::max();
    if (std::isfinite(orig) && std::fabs(orig) > kMax)
        return std::signbit(orig) == std::signbit(back) && (std::fabs(back) == kMax || std::isinf(back));
    return back == static_cast<double>(static_cast<float>(orig));
}

bool vec_round_trip(const Vec3& orig, const Vec3& back) {
    return f32_round_trip(orig.x, back.x) && f32_round_trip(orig.y, back.y) && f32_round_trip(orig.z, back.z);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto read_stl_file = [](const std::string& p) { return load_mesh(p); };
    auto mesh = read_through_file(bytes, ".stl", read_stl_file);
    if (mesh.ok()) {
        std::string out = write_binary_stl(mesh->triangles);
        if (out.size() != 84 + 50 * mesh->triangles.size()) std::abort();
        auto back = read_through_file(out, ".stl", read_stl_file);
        if (!back.ok() || back->triangles.size() != mesh->triangles.size()) std::abort();
        for (std::size_t i = 0; i < mesh->triangles.size(); ++i) {
            const Triangle& t = mesh->triangles[i];
            const Triangle& u = back->triangles[i];
            if (!vec_round_trip(t.a, u.a) || !vec_round_trip(t.b, u.b) || !vec_round_trip(t.c, u.c)) std::abort();
        }
    }
    (void)read_through_file(bytes, ".stl", [](const std::string& p) { return read_ascii_stl(p); });
    return 0;
}
