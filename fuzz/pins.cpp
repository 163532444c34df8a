// Feeds arbitrary bytes, taken as a pins file, to both of its readers. The
// strict one either finds a pin, finds none, or fails with the JSON reader's
// message (ending in its position) or the bad-digit message. The tolerant one
// that rewrites the file always gives an object holding the new pin, keeps
// every other member of an object it could read, and writes the same text
// when it is fed its own output.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "lan.hpp"

namespace {

constexpr std::string_view kSerial = "01S00C123456789";

// The tree without the member named as the serial.
JsonValue without_serial(JsonValue v) {
    for (std::size_t i = 0; i < v.keys.size(); ++i)
        if (v.keys[i] == kSerial) {
            v.keys.erase(v.keys.begin() + static_cast<std::ptrdiff_t>(i));
            v.items.erase(v.items.begin() + static_cast<std::ptrdiff_t>(i));
            break;
        }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);

    auto pin = read_pin(text, kSerial);
    if (!pin.ok() && pin.error() != "invalid digit found in string" && !ends_in_position(pin.error()))
        std::abort();
    auto parsed = parse_json(text);
    if (parsed.ok() != (pin.ok() || pin.error() == "invalid digit found in string")) std::abort();

    CertDigest digest{};
    for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 37 + size);
    const std::string written = pins_text_with(text, kSerial, digest);
    auto back = parse_json(written);
    if (!back.ok() || back->kind != JsonKind::Object) std::abort();
    auto pin_back = read_pin(written, kSerial);
    if (!pin_back.ok() || !*pin_back || **pin_back != digest) std::abort();
    if (parsed.ok() && parsed->kind == JsonKind::Object &&
        !(without_serial(*parsed) == without_serial(*back)))
        std::abort();
    if (pins_text_with(written, kSerial, digest) != written) std::abort();
    if (pins_text_with(std::nullopt, kSerial, digest) != pins_text_with("[]", kSerial, digest)) std::abort();
    return 0;
}
