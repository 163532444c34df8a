// Times writing and reading the built-in profile (the work of every server
// profile request and of each dotted override).
#include <chrono>
#include <cstdio>

#include "profile.hpp"

// Times the built-in profile three ways, 2000 rounds each: writing compact JSON, reading the
// indented text as a profile, and parsing it into a tree before reading the config from that tree.
// Prints the average per round and exits with 1 if any read fails.
int main() {
    using clock = std::chrono::steady_clock;
    const Config config = make_default_config();
    const int rounds = 2000;
    std::size_t bytes = 0;

    auto t0 = clock::now();
    // Summing the compact sizes lets the first printed line show their average per round.
    for (int i = 0; i < rounds; ++i) bytes += write_config_json(config).size();
    auto t1 = clock::now();
    const std::string text = write_config_json_pretty(config);
    std::size_t walls = 0;
    for (int i = 0; i < rounds; ++i) {
        auto back = parse_profile(text);
        if (!back.ok()) return 1;
        // Summing wall counts keeps each result in use and gives the final exit-code check
        // something to test.
        walls += back->print.walls;
    }
    auto t2 = clock::now();
    for (int i = 0; i < rounds; ++i) {
        auto tree = parse_json(text);
        if (!tree.ok()) return 1;
        auto back = read_config_from_value(*tree);
        if (!back.ok()) return 1;
        walls += back->print.walls;
    }
    auto t3 = clock::now();

    auto us = [&](auto a, auto b) {
        return std::chrono::duration<double, std::micro>(b - a).count() / rounds;
    };
    std::printf("profile text: %zu bytes compact, %zu bytes indented\n", bytes / rounds, text.size());
    std::printf("write compact:      %8.1f us\n", us(t0, t1));
    std::printf("read text:          %8.1f us\n", us(t1, t2));
    std::printf("parse tree + read:  %8.1f us\n", us(t2, t3));
    // Both loops read 2000 times each, so 4000 reads must add up to 4000, which means one wall per
    // read on average.
    return walls == 2u * rounds ? 0 : 1;
}
