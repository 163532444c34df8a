// Feeds arbitrary bytes to the OBJ reader and to the face index parser.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parse_obj(bytes);
    (void)parse_obj_face_index(bytes, size);
    double d;
    (void)parse_model_real(bytes, d);
    return 0;
}
