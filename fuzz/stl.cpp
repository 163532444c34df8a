// Feeds arbitrary bytes to the STL reader: the binary/ASCII decision, the
// binary decoder and the ASCII line reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto mesh = parse_stl(bytes);
    if (mesh.ok()) (void)write_binary_stl(mesh->triangles);
    (void)parse_ascii_stl(bytes);
    return 0;
}
