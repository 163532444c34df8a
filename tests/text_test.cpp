/*
 * Checks the text helpers against fixed cases and against the standard library's charconv
 * functions. Number printing and reading are run on chosen values and on many pseudo-random
 * doubles from a linear congruential generator with a fixed seed, so every run sees the same
 * inputs. Fixed decimals must match to_chars character for character, and plain decimals must read
 * back bit for bit as from_chars reads them. The rest covers padding, error text, trimming and
 * splitting on Unicode white space, rounding and saturation, NaN-aware min, max and clamp, and
 * lossy UTF-8 decoding.
 */
#include "text.hpp"

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>
#include <string>
#include <vector>

TEST(text, shortest_number_has_no_exponent) {
    struct Case { double v; std::string want; } cases[] = {
        {50, "50"}, {0.3, "0.3"}, {236, "236"}, {-0.0, "-0"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e16, "10000000000000000"}, {1e-6, "0.000001"}, {0.00001, "0.00001"},
        // Large values keep their shortest digits, padded with zeros, not the
        // exact integer the double holds.
        {1e23, "100000000000000000000000"}, {-1e23, "-100000000000000000000000"},
        {1152921504606846976.0, "1152921504606847000"}, {9007199254740993.0, "9007199254740992"},
        {1.5e300, "15" + std::string(299, '0')}, {123.456, "123.456"}, {-0.0625, "-0.0625"},
        {5e-324, "0." + std::string(323, '0') + "5"}, {2.5e-7, "0.00000025"},
        {std::nan(""), "NaN"}, {INFINITY, "inf"}, {-INFINITY, "-inf"},
    };
    // The expected text is streamed with a failure, so the failing case shows by its wanted
    // output.
    for (const auto& c : cases) EXPECT_EQ(fmt_num(c.v), c.want) << c.want;
}

TEST(text, shortest_number_reads_back_across_the_range) {
    // Bit patterns spread over every exponent: each prints without exponent,
    // with at most 17 significant digits, and reads back to the same double.
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    // Each step reinterprets the full 64-bit state as a double, so signs, exponents and subnormals
    // are all hit.
    for (int i = 0; i < 20000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        double v;
        std::uint64_t bits = state;
        std::memcpy(&v, &bits, sizeof v);
        // NaN and infinities print as words and cannot pass the read-back and digit checks below.
        if (!std::isfinite(v)) continue;
        std::string s = fmt_num(v);
        ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
        double back = 0;
        ASSERT_TRUE(parse_double(s, back)) << s;
        // Bits are compared rather than values, so a negative zero must come back as negative
        // zero.
        ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
        std::string digits;
        for (char c : s)
            if (c >= '0' && c <= '9') digits += c;
        // Leading zeros go; std::min keeps the erase in range when every character is a zero.
        digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size()));
        // On an all-zero string find_last_not_of gives npos, and npos + 1 wraps to 0, so
        // everything is erased.
        digits.erase(digits.find_last_not_of('0') + 1);
        ASSERT_LE(digits.size(), 17u) << s;
    }
}

TEST(text, fixed_decimals_round_the_binary_value) {
    EXPECT_EQ(fmt_fixed(0.4, 1), "0.4");
    EXPECT_EQ(fmt_fixed(1.5, 2), "1.50");
    // 28.125 and -2.25 are stored exactly, so they are true ties and go to the even digit: 28.12
    // and -2.2.
    EXPECT_EQ(fmt_fixed(28.125, 2), "28.12");
    EXPECT_EQ(fmt_fixed(0.0005, 3), "0.001");  // 0.0005 is stored slightly above
    EXPECT_EQ(fmt_fixed(-2.25, 1), "-2.2");
}

TEST(text, fixed_decimals_match_the_library_digit_for_digit) {
    // The writer's own digits against the library's fixed form: every
    // precision the files use, exact halves (ties go to the even digit),
    // values just beside them, negative zero, tiny and huge magnitudes.
    auto library = [](double v, int d) {
        // A finite double has at most 309 integer digits, so a sign, the point and 12 decimals fit
        // in 400 characters.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, d);
        return std::string(buf, r.ptr);
    };
    std::vector<double> values = {0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 0.0625, -0.0625, 28.125,
                                  0.0005, -0.0005, 0.00049999999999999999, 1e-320, -5e-324,
                                  9.2e18, 1.8e19, 4e19, -1e22, 1e300, 123456.78901,
                                  std::nextafter(0.0625, 1.0), std::nextafter(0.0625, 0.0)};
    // Sums such as 1/16 + 1/1024 = 0.0634765625 are exact binary fractions with long decimal
    // expansions.
    for (int k = -20; k <= 20; ++k) values.push_back(k / 16.0 + k / 1024.0);
    std::uint64_t state = 0x2545F4914F6CDD1Du;
    for (int i = 0; i < 200000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // The top 53 bits of the state, scaled to a value in [0, 1).
        const double unit = static_cast<double>(state >> 11) / 9007199254740992.0;
        const int scale = static_cast<int>(state % 23) - 8;  // 1e-8 .. 1e14
        double v = (unit - 0.5) * std::pow(10.0, scale);
        if (i % 4 == 1) v = std::round(v * 2048.0) / 2048.0;  // exact binary halves
        if (i % 4 == 2) {
            std::uint64_t bits = state;
            std::memcpy(&v, &bits, sizeof v);
            if (!std::isfinite(v)) continue;
        }
        values.push_back(v);
    }
    for (double v : values)
        for (int d : {0, 1, 2, 3, 5, 9, 12}) {
            ASSERT_EQ(fmt_fixed(v, d), library(v, d)) << v << " at " << d;
            std::string appended = "x";
            // append_fixed must add after text already in the string, leaving the leading "x" in
            // place.
            append_fixed(appended, v, d);
            ASSERT_EQ(appended, "x" + library(v, d));
        }
    std::string special = "x";
    // Non-finite values print as words whatever the precision asked.
    append_fixed(special, std::nan(""), 3);
    append_fixed(special, -INFINITY, 5);
    EXPECT_EQ(special, "xNaN-inf");
}

TEST(text, plain_decimals_read_as_the_library_reads_them) {
    auto library = [](std::string_view t) {
        double v = 0;
        auto r = std::from_chars(t.data(), t.data() + t.size(), v);
        // The whole text must be consumed, so a partly read text fails the test.
        EXPECT_EQ(r.ptr, t.data() + t.size()) << t;
        return v;
    };
    std::vector<std::string> texts = {"0", "-0", "-0.000", "0.1", "123456789012345",
                                      "0.00000000000001", "-99999.99999", "007.50"};
    std::uint64_t state = 0x9E3779B97F4A7C15u;
    for (int i = 0; i < 200000; ++i) {
        state = state * 6364136223846793005u + 1442695040888963407u;
        // Texts come from fmt_fixed itself with 0 to 8 decimals over magnitudes from 1e-3 to 1e8,
        // so some exceed 15 digits.
        const int decimals = static_cast<int>(state % 9);
        const double v = (static_cast<double>(state >> 11) / 9007199254740992.0 - 0.5) *
                         std::pow(10.0, static_cast<int>((state >> 5) % 12) - 3);
        texts.push_back(fmt_fixed(v, decimals));
    }
    for (const std::string& t : texts) {
        double v = 0;
        const auto digits = std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
        // parse_plain_decimal must accept exactly the texts of at most 15 digits and refuse the
        // longer ones.
        ASSERT_EQ(parse_plain_decimal(t, v), digits <= 15) << t;
        if (digits > 15) continue;
        const double want = library(t);
        ASSERT_EQ(std::memcmp(&v, &want, sizeof v), 0) << t;
    }
    // Not plain: left to the general reader.
    for (std::string_view t : {"", "-", ".5", "5.", "1e3", "+1", "1.2.3", "1234567890123456", "nan"}) {
        double v = 7;
        EXPECT_FALSE(parse_plain_decimal(t, v)) << t;
        // A refused text must leave the output untouched.
        EXPECT_EQ(v, 7);
    }
    double v = 0;
    // A 16-digit text that the plain reader refuses is still read by parse_double.
    EXPECT_TRUE(parse_double("1234567890123456.5", v));
    EXPECT_EQ(v, 1234567890123456.5);
}

TEST(text, padding_counts_characters) {
    EXPECT_EQ(pad_right("ab", 4), "ab  ");
    EXPECT_EQ(pad_left("ab", 4), "  ab");
    // The two-byte degree sign counts as one character, so only one space is added.
    EXPECT_EQ(pad_right("\xC2\xB0" "C", 3), "\xC2\xB0" "C ");
    // Text already wider than the width is returned unchanged, never cut.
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
    // An invalid byte is not white space and stays.
    EXPECT_EQ(trim_ws("\xFF "), "\xFF");
}

TEST(text, rounding_and_saturation) {
    EXPECT_EQ(round_half_away(2.5), 3);
    EXPECT_EQ(round_half_away(-2.5), -3);
    // Out-of-range values stop at the type's limits instead of overflowing.
    EXPECT_EQ(saturate<int32_t>(1e20), std::numeric_limits<int32_t>::max());
    EXPECT_EQ(saturate<int32_t>(-1e20), std::numeric_limits<int32_t>::min());
    EXPECT_EQ(saturate<uint32_t>(-5.0), 0u);
    // NaN saturates to zero.
    EXPECT_EQ(saturate<int64_t>(std::nan("")), 0);
    // 9.3e18 lies just above the int64 maximum of about 9.22e18.
    EXPECT_EQ(saturate<int64_t>(9.3e18), std::numeric_limits<int64_t>::max());
    EXPECT_EQ(saturate<uint8_t>(255.9), 255);
    // The fraction is dropped toward zero: 255.9 gives 255 and -3.7 gives -3.
    EXPECT_EQ(saturate<int>(-3.7), -3);
}

TEST(text, nan_min_and_max_pass_over_a_nan) {
    const double nan = std::nan("");
    EXPECT_EQ(nan_min(nan, 2.0), 2.0);
    EXPECT_EQ(nan_min(2.0, nan), 2.0);
    EXPECT_EQ(nan_max(nan, -2.0), -2.0);
    EXPECT_EQ(nan_max(-2.0, nan), -2.0);
    // Only when both sides are NaN is the result NaN.
    EXPECT_TRUE(std::isnan(nan_min(nan, nan)));
    EXPECT_EQ(nan_min(1.0, -3.0), -3.0);
    EXPECT_EQ(nan_max(1.0, -3.0), 1.0);
}

TEST(text, clamp01_holds_to_the_unit_range_and_sends_nan_to_zero) {
    const double inf = std::numeric_limits<double>::infinity();
    const struct {
        double in, out;
    } cases[] = {{std::nan(""), 0.0}, {-inf, 0.0}, {-0.5, 0.0}, {-0.0, 0.0},
                 {0.25, 0.25},        {1.0, 1.0},  {7.0, 1.0},  {inf, 1.0}};
    for (const auto& c : cases) {
        EXPECT_EQ(clamp01(c.in), c.out) << c.in;
        // Negative inputs, negative zero included, must come out as positive zero.
        EXPECT_FALSE(std::signbit(clamp01(c.in))) << c.in;
    }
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
    // Decoded to scalars the same way: one U+FFFD per broken run.
    for (const auto& c : cases) EXPECT_EQ(utf8_scalars(c.in).size(), utf8_length(c.want)) << c.in;
    // One run of valid and broken sequences decodes to scalars, the cut-off three-byte sequence
    // becoming a single replacement.
    EXPECT_EQ(utf8_scalars("a\xC3\xA9\xE2\x82x\xF0\x9F\x98\x80"), U"a\u00E9\uFFFDx\U0001F600");
}

TEST(text, utf8_validation) {
    EXPECT_TRUE(is_valid_utf8("plain \xC3\xA9"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    // The two-byte form of NUL is rejected even though it decodes to a valid scalar.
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
        // next_ws_token advances pos past each token and returns an empty view at the end, so no
        // real token is ever empty.
        for (auto t = next_ws_token(in, pos); !t.empty(); t = next_ws_token(in, pos))
            got.emplace_back(t);
        EXPECT_EQ(got, c.want) << c.in;
    }
}
