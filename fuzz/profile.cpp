// Feeds arbitrary bytes to the profile and JSON readers. Whatever the input,
// a read either fails with one message that ends in its position, or gives a
// profile that writes (compact and indented) and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "profile.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto tree = parse_json(text);
    if (tree.ok()) {
        auto again = parse_json(write_json(*tree));
        if (!again.ok()) std::abort();
        (void)read_config_from_value(*tree);
    } else if (!ends_in_position(tree.error())) {
        std::abort();
    }
    auto config = parse_profile(text);
    if (config.ok()) {
        // NaN never arises from reading, so equality must hold.
        auto back = parse_profile(write_config_json(*config));
        if (!back.ok() || !(*back == *config)) std::abort();
        auto pretty = parse_profile(write_config_json_pretty(*config));
        if (!pretty.ok() || !(*pretty == *config)) std::abort();
    } else if (!ends_in_position(config.error())) {
        std::abort();
    }
    return 0;
}
