// Feeds arbitrary text to the XML tokenizer and the 3MF model entry parser.
// Every object read holds triangles, each with one paint entry.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mesh.hpp"
#include "xml.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    XmlReader r = xml_reader(text);
    for (;;) {
        auto ev = xml_next(r);
        if (!ev || *ev == XmlEvent::Eof) break;
        if (*ev == XmlEvent::Start || *ev == XmlEvent::Empty) {
            for (const XmlAttr& a : r.attrs) (void)find_first_hex_digit(a.value);
        }
    }
    auto objects = parse_3mf_model(text);
    if (objects.ok())
        for (const Mesh& m : *objects)
            if (m.triangles.empty() || m.paint.size() != m.triangles.size()) std::abort();
    return 0;
}
