// Feeds arbitrary text to the G-code read-back up to the emitter: the reader
// of extrusion runs, the stray-height filter and the path clean-up. The
// emitter itself is left out so that each input stays fast. Whatever the
// text, it either fails with a message or gives layers in rising order whose
// paths all have two or more finite points.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "profile.hpp"
#include "replicate.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const Config config = make_default_config();
    auto print = read_gcode_print(config, text);
    if (!print.ok()) {
        if (print.error().empty()) std::abort();
        return 0;
    }
    if (print->layers.empty()) std::abort();
    for (std::size_t i = 0; i < print->layers.size(); ++i) {
        const Layer& layer = print->layers[i];
        if (i > 0 && layer.z < print->layers[i - 1].z) std::abort();
        if (!(layer.height > 0)) std::abort();
        for (const Toolpath& t : layer.toolpaths) {
            if (t.points.size() < 2) std::abort();
            for (const Point& p : t.points)
                if (!std::isfinite(p.x) || !std::isfinite(p.y)) std::abort();
        }
    }
    return 0;
}
