// What the benchmark programs share: the sizes to run from the command line,
// milliseconds since a start time, and appending a number with three
// decimals to generated G-code.
#pragma once

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

// The sizes given as arguments, or `defaults` when there are none.
inline std::vector<std::size_t> sizes_from_args(int argc, char** argv, std::vector<std::size_t> defaults) {
    std::vector<std::size_t> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
    return sizes.empty() ? defaults : sizes;
}

inline double ms_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Appends v with exactly three decimals, independent of the locale.
inline void append_fixed3(std::string& out, double v) {
    char buf[32];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 3);
    out.append(buf, r.ptr);
}
