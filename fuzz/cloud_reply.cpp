// Feeds arbitrary bytes, taken as a cloud reply, to the sign-in and device
// decoders, which must never fail or crash: the sign-in outcome agrees with
// the session the reply gives, and the device decoder always moves on and
// stops at the end of the list.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "cloud.hpp"
#include "json.hpp"

namespace {

void decode_all(std::span<const JsonValue> items) {
    std::size_t next = 0;
    for (;;) {
        std::size_t before = next;
        auto device = decode_next_device(items, next);
        if (next > items.size()) std::abort();
        if (!device) {
            if (next != items.size()) std::abort();
            return;
        }
        if (next <= before) std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto reply = parse_json(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!reply.ok()) return 0;
    Session session = parse_login_reply(*reply);
    LoginOutcome outcome = login_outcome_from_reply(*reply);
    if (outcome.signed_in == session.token.empty()) std::abort();
    if (outcome.signed_in && !(outcome.session == session)) std::abort();
    if (reply->kind != JsonKind::Object && !(session == Session{})) std::abort();
    if (reply->kind == JsonKind::Array) decode_all(reply->items);
    if (const JsonValue* list = json_member(*reply, "devices"); list && list->kind == JsonKind::Array)
        decode_all(list->items);
    (void)devices_from_reply(*reply);
    return 0;
}
