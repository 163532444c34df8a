// Shared by the reader fuzz targets: a scratch file through which the file
// readers see the bytes, and the check that a reader's message ends in its
// position.
#pragma once

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "lan.hpp"

#include "mesh.hpp"

// Writes `bytes` to a per-process scratch file named with `suffix`, runs
// `read` on its path, removes the file and returns what `read` returned.
template <class Read>
auto read_through_file(std::string_view bytes, const char* suffix, Read read) {
    const std::string path = "/tmp/quorvane-fuzz-" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) std::abort();
    if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
    std::fclose(f);
    auto result = read(path);
    std::remove(path.c_str());
    return result;
}

inline bool is_decimal_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

// "... at line L column C" with decimal L and C.
inline bool ends_in_position(std::string_view msg) {
    std::size_t at = msg.rfind(" at line ");
    if (at == std::string_view::npos || at == 0) return false;
    std::string_view rest = msg.substr(at + 9);
    std::size_t col = rest.find(" column ");
    if (col == std::string_view::npos) return false;
    return is_decimal_digits(rest.substr(0, col)) && is_decimal_digits(rest.substr(col + 8));
}

// A network byte source over the input from `pos` on: whole, or cut into
// pieces of 1..`piece` bytes chosen by the input's own bytes, so a reader
// meets every split of its packets.
inline ByteSource chunked_source(std::string_view input, std::size_t& pos, bool cut, std::size_t piece) {
    return [input, &pos, cut, piece](char* buf, std::size_t capacity) {
        if (pos >= input.size()) return ReadChunk{ReadChunk::End::Closed, 0, {}};
        std::size_t n = cut ? 1 + static_cast<std::uint8_t>(input[pos]) % piece : input.size() - pos;
        n = std::min({n, capacity, input.size() - pos});
        std::memcpy(buf, input.data() + pos, n);
        pos += n;
        return ReadChunk{ReadChunk::End::Data, n, {}};
    };
}
