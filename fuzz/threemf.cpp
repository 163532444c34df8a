// Feeds arbitrary bytes to the 3MF reader as a ZIP archive. The entry cap is
// kept small so that a tiny input cannot inflate into the fuzzer's memory
// limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "mesh.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)parse_3mf(bytes, 16u << 20);
    return 0;
}
