// Feeds arbitrary bytes, as a printer's FTP server would send them, to the
// reply reader: once in one piece and once cut into small reads whose sizes
// come from the bytes themselves. The replies must not depend on the cuts;
// the stream can only end with the closed-connection message; every reply is
// valid UTF-8 whose lines carry no trailing white space, ends at a line with
// a blank as its fourth byte, and a reply's code is its first three digits.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "lan.hpp"
#include "text.hpp"

namespace {

struct Outcome {
    std::vector<FtpReply> replies;
    std::string error;
};

Outcome read_all(std::string_view input, bool cut) {
    std::size_t pos = 0;
    ByteSource source = chunked_source(input, pos, cut, 7);
    Outcome out;
    std::string buffer;
    for (;;) {
        auto reply = read_ftp_reply_from(buffer, source);
        if (!reply) {
            out.error = reply.error();
            break;
        }
        out.replies.push_back(std::move(*reply));
    }
    return out;
}

void check(const FtpReply& reply) {
    const std::string& text = reply.text;
    if (!is_valid_utf8(text) || reply.code > 999) std::abort();
    std::size_t start = 0;
    std::string_view last;
    for (;;) {
        std::size_t lf = text.find('\n', start);
        std::string_view line = std::string_view(text).substr(start, lf == std::string::npos ? lf : lf - start);
        std::string_view trimmed = trim_ws(line);
        if (!line.empty() && (trimmed.empty() || trimmed.data() + trimmed.size() != line.data() + line.size()))
            std::abort();
        last = line;
        if (lf == std::string::npos) break;
        start = lf + 1;
    }
    if (last.size() < 4 || last[3] != ' ') std::abort();
    if (reply.code != 0 && (text.size() < 3 || std::to_string(reply.code + 1000).substr(1) != text.substr(0, 3)))
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Outcome whole = read_all(input, false);
    Outcome cut = read_all(input, true);
    if (whole.error != "the printer closed the FTP connection") std::abort();
    if (cut.error != whole.error || cut.replies != whole.replies) std::abort();
    for (const FtpReply& r : whole.replies) check(r);
    return 0;
}
