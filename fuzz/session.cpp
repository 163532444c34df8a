// Feeds arbitrary bytes to the session file reader. Whatever the input, a
// read either fails with one message that ends in its position, or gives a
// session that writes and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "cloud.hpp"
#include "fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto session = parse_session(text);
    if (session.ok()) {
        auto back = parse_session(write_session_json(*session));
        if (!back.ok() || !(*back == *session)) std::abort();
    } else if (!ends_in_position(session.error())) {
        std::abort();
    }
    return 0;
}
