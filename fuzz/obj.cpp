// Feeds arbitrary bytes to the OBJ reader and to the face index parser. The
// same bytes also go through a file, and the file reader must agree with the
// reader over memory.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = parse_obj(bytes);
    (void)parse_obj_face_index(bytes, size);
    double d;
    (void)parse_model_real(bytes, d);

    auto from_file = read_through_file(bytes, ".obj", [](const std::string& p) { return load_mesh(p); });
    if (mesh.ok() != from_file.ok()) std::abort();
    if (mesh.ok() ? !same_mesh(*mesh, *from_file) : mesh.error() != from_file.error()) std::abort();
    return 0;
}
