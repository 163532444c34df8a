// Number and text formatting shared by every module: messages, notes, reports
// and G-code all print numbers the same way, in the "C" locale. Also the
// small number helpers every stage uses: rounding, saturating conversion and
// a minimum and maximum that pass over NaN.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

// "{}": the shortest digits that read back to the same double, written out
// without an exponent; whole values without a point (50, 0.3, 236, 1e23 as
// 100000000000000000000000). NaN gives "NaN", infinities "inf" and "-inf".
std::string fmt_num(double v);

// A finite double as its shortest round-trip decimal digits: the value is
// (negative ? -1 : 1) x 0.digits x 10^(exponent + 1), that is, the first
// digit stands at 10^exponent.
struct ShortestDigits {
    bool negative = false;
    std::string digits;
    int exponent = 0;
};
ShortestDigits shortest_digits(double v);

// Appends the digits in plain notation, without an exponent: "1230",
// "1.23", "0.00123"; whole values without a point.
void append_plain_digits(std::string& out, const std::string& digits, int exponent);

// "{:.N}": exactly `decimals` digits after the point, rounding the exact
// binary value (so 28.125 gives 28.12 at two decimals).
std::string fmt_fixed(double v, int decimals);

// Appends fmt_fixed(v, decimals) to `out`, without a string of its own.
void append_fixed(std::string& out, double v, int decimals);

// Column padding by character count (UTF-8 aware): text on the left or the
// right of a field at least `width` characters wide.
std::string pad_right(std::string_view s, std::size_t width);
std::string pad_left(std::string_view s, std::size_t width);

// Number of Unicode scalar values in UTF-8 text.
std::size_t utf8_length(std::string_view s);

// The input-output failure text: the system's description of `err` followed by
// " (os error N)".
std::string os_error_text(int err);

// Drops leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_ws(std::string_view s);

// The next token of `s` from `pos` when splitting at runs of Unicode
// White_Space; advances `pos` past it. Empty when no token is left. Bytes that
// are not valid UTF-8 count as part of a token.
std::string_view next_ws_token(std::string_view s, std::size_t& pos);

// True when `s` is valid UTF-8.
bool is_valid_utf8(std::string_view s);

// UTF-8 text from bytes: each longest run that cannot be completed into a
// valid sequence becomes one U+FFFD (file names are bytes on Linux).
std::string utf8_lossy(std::string_view s);

// The Unicode scalar values of UTF-8 text, decoded the way `utf8_lossy` reads
// it: each run that cannot be completed gives one U+FFFD.
std::u32string utf8_scalars(std::string_view s);

// Smallest / largest of two values where a NaN operand yields the other one.
double nan_min(double p, double q);
double nan_max(double p, double q);
// v held to [0, 1]; a v that is not a number gives 0.
double clamp01(double v);

// Halves away from zero (2.5 -> 3, -2.5 -> -3).
double round_half_away(double v);

// As round_half_away without the library call, for hot loops: below 2^52 the
// fraction left by truncation is exact, and from there on every double is a
// whole number already. A zero result is always +0 (round_half_away keeps
// the sign of a negative input), so it is not for text that prints a sign.
inline double round_half_away_fast(double v) {
    if (!(std::fabs(v) < 0x1p52)) return v;
    const double t = static_cast<double>(static_cast<long long>(v));
    const double f = v - t;
    // Without branches: the fraction's side is a coin toss on most inputs.
    return t + (static_cast<double>(f >= 0.5) - static_cast<double>(f <= -0.5));
}

// Converts a real to an integer type, saturating at the type's range; NaN
// gives 0. Converting out-of-range reals directly is undefined behaviour.
template <class Int>
Int saturate(double v) {
    static_assert(std::is_integral_v<Int>);
    if (v != v) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<Int>::min());
    // max() as a double may round up past the range, so compare with >=.
    constexpr double hi = static_cast<double>(std::numeric_limits<Int>::max());
    if (v <= lo) return std::numeric_limits<Int>::min();
    if (v >= hi) return std::numeric_limits<Int>::max();
    return static_cast<Int>(v);
}

// Parses a decimal real the way our readers accept one ("C" locale only).
// Fails on trailing characters.
bool parse_double(std::string_view s, double& out);

// The quick case of parse_double: "[-]digits[.digits]" with at most 15
// digits, read to the same double; false, leaving `out`, for anything else.
// Inline: G-code readers call it for every number.
inline bool parse_plain_decimal(std::string_view s, double& out) {
    // Up to 15 digits read as a whole number m and k digits after the
    // point: m and 10^k are exact doubles, so m / 10^k is the correctly
    // rounded value, the same double any exact reader gives.
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7,
                                        1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
    std::size_t i = 0;
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) ++i;
    std::uint64_t m = 0;
    int digits = 0;
    const std::size_t int_begin = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
        m = m * 10 + static_cast<unsigned>(s[i] - '0');
        ++digits;
        ++i;
    }
    if (i == int_begin) return false;
    int after = 0;
    if (i < s.size() && s[i] == '.') {
        ++i;
        const std::size_t frac_begin = i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
            m = m * 10 + static_cast<unsigned>(s[i] - '0');
            ++digits;
            ++i;
        }
        if (i == frac_begin) return false;
        after = static_cast<int>(i - frac_begin);
    }
    if (i != s.size() || digits > 15) return false;
    const double v = static_cast<double>(m) / kPow10[after];
    out = negative ? -v : v;
    return true;
}

// ASCII lower case of a text; other bytes pass unchanged.
std::string ascii_lower(std::string_view s);

// The value of one hexadecimal digit of either case, or -1.
inline int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Replaces every occurrence of `from` (not empty), left to right and without
// overlaps, by `to`; the inserted text is not searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to);
