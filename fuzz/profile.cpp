// Feeds arbitrary bytes to the profile and JSON readers. Whatever the input,
// a read either fails with one message or gives a profile that writes and
// reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json.hpp"
#include "profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parse_json(text);
    if (tree.ok()) {
        auto again = parse_json(write_json(*tree));
        if (!again.ok()) std::abort();
        (void)read_config_from_value(*tree);
    }
    auto config = parse_profile(text);
    if (config.ok()) {
        auto back = parse_profile(write_config_json(*config));
        // NaN never arises from reading, so equality must hold.
        if (!back.ok() || !(*back == *config)) std::abort();
    }
    return 0;
}
