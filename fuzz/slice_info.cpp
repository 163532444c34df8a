// Feeds arbitrary text to the slice-info line scanner that the send command
// reads a project's filaments with. Every call moves forward, stays inside the
// text, and a weight it reads is a finite number.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "project.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    SliceInfoLines lines{text};
    for (;;) {
        const std::size_t before = lines.pos;
        auto filament = next_slice_info_filament(lines);
        if (!filament) break;
        if (lines.pos <= before || lines.pos > text.size()) std::abort();
        if (!std::isfinite(filament->used_g)) std::abort();
    }
    if (lines.pos != text.size()) std::abort();
    for (std::string_view name : {"type", "used_g", "id", ""}) {
        auto value = read_xml_attr(text, name);
        if (value && (value->data() < text.data() || value->data() + value->size() > text.data() + text.size()))
            std::abort();
    }
    return 0;
}
