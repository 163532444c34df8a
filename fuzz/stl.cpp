// Feeds arbitrary bytes to the STL reader: the binary/ASCII decision, the
// binary decoder and the ASCII line reader. The same bytes also go through a
// file, and the file reader must agree with the reader over memory.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "mesh.hpp"

namespace {

// Bit-for-bit, so that NaN coordinates compare equal to themselves.
bool same_mesh(const Mesh& p, const Mesh& q) {
    return p.triangles.size() == q.triangles.size() && p.paint.size() == q.paint.size() &&
           (p.triangles.empty() ||
            std::memcmp(p.triangles.data(), q.triangles.data(), p.triangles.size() * sizeof(Triangle)) == 0);
}

void check_same(const Result<Mesh>& mem, const Result<Mesh>& file) {
    if (mem.ok() != file.ok()) std::abort();
    if (mem.ok() ? !same_mesh(*mem, *file) : mem.error() != file.error()) std::abort();
}

const std::string& scratch_path() {
    static const std::string path = "/tmp/quorvane-fuzz-stl-" + std::to_string(getpid()) + ".stl";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = parse_stl(bytes);
    if (mesh.ok()) {
        std::string out = write_binary_stl(mesh->triangles);
        if (out.size() != 84 + 50 * mesh->triangles.size()) std::abort();
    }
    (void)parse_ascii_stl(bytes);

    FILE* f = std::fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    auto from_file = load_mesh(scratch_path());
    std::remove(scratch_path().c_str());
    check_same(mesh, from_file);
    return 0;
}
