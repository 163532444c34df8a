// Feeds arbitrary bytes to the request reader, in pieces whose sizes come from
// the input, and to decode_query_value. The reader must never read past its
// limits, and the same bytes must give the same request whatever the pieces.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "server.hpp"
#include "text.hpp"

namespace {

Result<ReadRequest> read_in_pieces(std::string_view bytes, std::size_t piece) {
    std::size_t at = 0;
    ByteSource source = [&](char* buf, std::size_t n) -> Result<std::size_t> {
        std::size_t take = std::min({n, piece, bytes.size() - at});
        std::copy_n(bytes.data() + at, take, buf);
        at += take;
        return take;
    };
    return read_http_request(source, 8420, 4096);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t piece = 1 + data[0] % 16;
    std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

    if (!is_valid_utf8(decode_query_value(bytes))) std::abort();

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
