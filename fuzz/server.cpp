// Feeds arbitrary bytes to the request reader, in pieces whose sizes come from
// the input, to decode_query_value, to the slice request reader and to the
// upload name rules. The reader must never read past its limits, and the same
// bytes must give the same request whatever the pieces. A slice request read
// must come back the same when written out again; a refused one must say
// where the reader stopped.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "json.hpp"
#include "server.hpp"
#include "text.hpp"

namespace {

Result<ReadRequest> read_in_pieces(std::string_view bytes, std::size_t piece) {
    std::size_t at = 0;
    RequestSource source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t take = std::min({n, piece, bytes.size() - at});
        std::copy_n(bytes.data() + at, take, buf);
        at += take;
        return take;
    };
    // As a connection reads it: the head, then a held body unless the
    // request comes from a foreign page.
    RequestReader reader{source};
    auto head = read_request_head(reader, 8420, 4096);
    if (!head) return head.take_error();
    if (!head->read.foreign) {
        if (Status s = read_held_body(reader, head->read.request, head->content_length); !s) return s.take_error();
    }
    return std::move(head->read);
}

void check_slice_request(std::string_view bytes) {
    auto req = parse_slice_request(bytes);
    if (!req) {
        if (!ends_in_position(req.error())) std::abort();
        return;
    }
    if (req->overrides.kind != JsonKind::Object) std::abort();
    for (const JsonValue& v : req->overrides.items) (void)override_value_text(v);
    JsonValue written = json_object();
    json_set_member(written, "id", json_string(req->id));
    json_set_member(written, "ext", json_string(req->ext));
    json_set_member(written, "name", json_string(req->name));
    json_set_member(written, "overrides", req->overrides);
    auto back = parse_slice_request(write_json(written));
    if (!back || back->id != req->id || back->ext != req->ext || back->name != req->name ||
        !(back->overrides == req->overrides))
        std::abort();
}

void check_upload_name(std::string_view name) {
    const std::string ext = upload_extension(name);
    if (ext.find_first_of("/\\") != std::string::npos) std::abort();
    if ((ext == "stl" || ext == "obj" || ext == "3mf" || ext == "gcode") && !is_plain_name(ext)) std::abort();
    if (!is_plain_name(make_upload_id(fnv1a_64(name), name))) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (!is_valid_utf8(decode_query_value(bytes))) std::abort();

    check_slice_request(bytes);
    check_upload_name(bytes);

    auto whole = read_in_pieces(bytes, 8192);
    auto split = read_in_pieces(bytes, piece);
    if (whole.ok() != split.ok()) std::abort();
    if (!whole.ok()) return 0;
    const HttpRequest& a = whole->request;
    const HttpRequest& b = split->request;
    if (whole->foreign != split->foreign || a.method != b.method || a.path != b.path || a.body != b.body ||
        a.query != b.query)
        std::abort();
    if (a.body.size() > 4096 || a.method.empty()) std::abort();
    for (const auto& [key, value] : a.query)
        if (!is_valid_utf8(value)) std::abort();
    return 0;
}
