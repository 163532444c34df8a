// Feeds arbitrary bytes, as a printer would send them, to the MQTT packet
// reader: once in one piece and once cut into small reads whose sizes come
// from the bytes themselves. The packets and the failure that ends them must
// not depend on the cuts; the only failures are the end of the stream, a
// malformed length and a packet over the size cap; and the packets never
// hold more bytes than came in.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lan.hpp"

namespace {

struct Outcome {
    std::vector<MqttPacket> packets;
    std::string error;
};

Outcome read_all(std::string_view input, bool cut) {
    std::size_t pos = 0;
    ByteSource source = chunked_source(input, pos, cut, 13);
    Outcome out;
    std::string buffer;
    for (;;) {
        auto packet = read_mqtt_packet_from(buffer, source);
        if (!packet) {
            out.error = packet.error();
            break;
        }
        if (packet->type > 15) std::abort();
        out.packets.push_back(std::move(*packet));
    }
    if (buffer.size() > pos) std::abort();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Outcome whole = read_all(input, false);
    Outcome cut = read_all(input, true);
    if (whole.error != "the printer closed the MQTT connection" &&
        whole.error != "the printer sent a malformed MQTT packet" &&
        whole.error.rfind("the printer sent an MQTT packet of ", 0) != 0)
        std::abort();
    if (cut.error != whole.error || cut.packets != whole.packets) std::abort();
    std::size_t framed = 0;
    for (const MqttPacket& p : whole.packets) framed += 2 + p.body.size();
    if (framed > size) std::abort();
    return 0;
}
