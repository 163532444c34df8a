// Feeds arbitrary bytes to the profile and JSON readers. Whatever the input,
// a read either fails with one message that ends in its position, or gives a
// profile that writes (compact and indented) and reads back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "json.hpp"
#include "profile.hpp"

namespace {

bool is_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "... at line L column C" with decimal L and C.
bool ends_in_position(std::string_view msg) {
    std::size_t at = msg.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = msg.substr(at + 9);
    std::size_t col = rest.find(" column ");
    if (col == std::string_view::npos) return false;
    return is_digits(rest.substr(0, col)) && is_digits(rest.substr(col + 8));
}

}  // namespace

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
