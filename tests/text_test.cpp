#include "text.hpp"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

TEST(text, shortest_number_has_no_exponent) {
    struct Case { double v; const char* want; } cases[] = {
        {50, "50"}, {0.3, "0.3"}, {236, "236"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "10000000000000000"}, {1e-6, "0.000001"}, {0.00001, "0.00001"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(fmt_num(c.v), c.want) << c.want;
}

TEST(text, fixed_decimals_round_the_binary_value) {
    EXPECT_EQ(fmt_fixed(0.4, 1), "0.4");
    EXPECT_EQ(fmt_fixed(1.5, 2), "1.50");
    EXPECT_EQ(fmt_fixed(28.125, 2), "28.12");
    EXPECT_EQ(fmt_fixed(0.0005, 3), "0.001");  // 0.0005 is stored slightly above
    EXPECT_EQ(fmt_fixed(-2.25, 1), "-2.2");
}

TEST(text, padding_counts_characters) {
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_left("ab", 4), "  ab");
    EXPECT_EQ(pad_right("\xC2\xB0" "C", 3), "\xC2\xB0" "C ");
    EXPECT_EQ(pad_right("long", 2), "long");
}

TEST(text, os_error_names_the_number) {
    EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
}

TEST(text, trims_unicode_white_space) {
    EXPECT_EQ(trim_ws("  a b\t\n"), "a b");
    EXPECT_EQ(trim_ws("\xE3\x80\x80x\xC2\xA0"), "x");  // ideographic space, no-break space
    EXPECT_EQ(trim_ws("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
    EXPECT_EQ(trim_ws("   "), "");
    EXPECT_EQ(trim_ws("\xFF "), "\xFF");
}

TEST(text, rounding_and_saturation) {
    EXPECT_EQ(round_half_away(2.5), 3);
    EXPECT_EQ(round_half_away(-2.5), -3);
    EXPECT_EQ(saturate<int32_t>(1e20), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturate<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturate<uint32_t>(-5.0), 0u);
    EXPECT_EQ(saturate<int64_t>(std::nan("")), 0);
    EXPECT_EQ(saturate<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturate<uint8_t>(255.9), 255);
    EXPECT_EQ(saturate<int>(-3.7), -3);
}

TEST(text, lossy_utf8_replaces_each_broken_sequence_once) {
    const std::string r = "\xEF\xBF\xBD";
    struct Case {
        std::string in, want;
    } cases[] = {
        {"plain \xC3\xA9", "plain \xC3\xA9"},
        {"a\xFF" "b", "a" + r + "b"},
        {"\xE2\x82", r},                  // a cut-off three-byte sequence is one
        {"\xE2\x82x", r + "x"},
        {"\xC0\x80", r + r},              // overlong: neither byte can start one
        {"\xED\xA0\x80", r + r + r},     // a surrogate
        {"\xF0\x9F\x98", r},
        {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
}

TEST(text, utf8_validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\x80"));      // overlong NUL
}

TEST(text, ws_tokens_split_at_unicode_white_space) {
    struct Case { const char* in; std::vector<std::string> want; } cases[] = {
        {"", {}},
        {"  \t ", {}},
        {"a", {"a"}},
        {" v  1\t2\r\n", {"v", "1", "2"}},
        {"1\xC2\xA0" "2\xE3\x80\x80" "3", {"1", "2", "3"}},  // NBSP, ideographic space
        {"x\xC3\xA9y z", {"x\xC3\xA9y", "z"}},               // letters stay whole
        {"a\xFF b", {"a\xFF", "b"}},                          // invalid bytes stay in a token
    };
    for (const auto& c : cases) {
        std::vector<std::string> got;
        std::size_t pos = 0;
        std::string_view in(c.in);
        for (auto t = next_ws_token(in, pos); !t.empty(); t = next_ws_token(in, pos))
            got.emplace_back(t);
        EXPECT_EQ(got, c.want) << c.in;
    }
}
