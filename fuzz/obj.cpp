// Feeds arbitrary bytes to the OBJ reader and to the face index parser. The
// same bytes also go through a file, and the file reader must agree with the
// reader over memory.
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

const std::string& scratch_path() {
    static const std::string path = "/tmp/quorvane-fuzz-obj-" + std::to_string(getpid()) + ".obj";
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = parse_obj(bytes);
    (void)parse_obj_face_index(bytes, size);
    double d;
    (void)parse_model_real(bytes, d);

    FILE* f = std::fopen(scratch_path().c_str(), "wb");
    if (f == nullptr) std::abort();
    if (size > 0 && std::fwrite(data, 1, size, f) != size) std::abort();
    std::fclose(f);
    auto from_file = load_mesh(scratch_path());
    std::remove(scratch_path().c_str());
    if (mesh.ok() != from_file.ok()) std::abort();
    if (mesh.ok() ? !same_mesh(*mesh, *from_file) : mesh.error() != from_file.error()) std::abort();
    return 0;
}
