// Feeds arbitrary bytes to the OBJ reader (through a file), to the face index
// parser and to the number parser.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)read_through_file(bytes, ".obj", [](const std::string& p) { return load_mesh(p); });
    (void)parse_obj_face_index(bytes, size);
    double d;
    (void)parse_model_real(bytes, d);
    return 0;
}
