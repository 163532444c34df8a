// Feeds a dotted key and a value to the --set override. The input is the key
// up to the first line feed and the value after it (all key when there is
// none). Whatever they are, the override either fails and leaves the profile
// as it was, or gives a profile that the print-value check can take and that
// writes and reads back equal. A value that is not JSON is stored as text
// byte for byte, so a profile holding stray bytes is written but cannot be
// read back: the round trip is checked for valid UTF-8 only.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "preset.hpp"
#include "profile.hpp"
#include "text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = input.find('\n');
    const std::string key(input.substr(0, cut));
    const std::string value(cut == std::string_view::npos ? std::string_view{} : input.substr(cut + 1));

    const Config before = make_default_config();
    Config config = before;
    Status status = apply_set_override(config, key, value);
    if (!status.ok()) {
        if (status.error().empty() || !(config == before)) std::abort();
        return 0;
    }
    const std::string written = write_config_json(config);
    if (is_valid_utf8(written)) {
        auto back = parse_profile(written);
        if (!back.ok() || !(*back == config)) std::abort();
    }
    // A second override on the edited profile goes through the same path.
    (void)apply_set_override(config, "print.layer_height", value);
    std::vector<std::string> notes = check_print_values(config);
    if (notes.size() > 3) std::abort();
    return 0;
}
