// Formatting helpers; see text.hpp. to_chars keeps us independent of the
// process locale.
#include "text.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

ShortestDigits shortest_digits(double v) {
    // The shortest digits come from the exponent form, [-]d[.ddd]e(+|-)xx,
    // and are placed by the caller: the plain form picks the fewest
    // characters, which for large values is the exact integer (1e23 as
    // 99999999999999991611392), not the shortest digits that read back.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
    ShortestDigits out;
    if (sci.front() == '-') {
        out.negative = true;
        sci.remove_prefix(1);
    }
    std::size_t e_at = sci.find('e');
    for (char c : sci.substr(0, e_at))
        if (c != '.') out.digits += c;
    std::size_t exp_at = e_at + (sci[e_at + 1] == '+' ? 2 : 1);
    std::from_chars(sci.data() + exp_at, sci.data() + sci.size(), out.exponent);
    return out;
}

void append_plain_digits(std::string& out, const std::string& digits, int exponent) {
    const int n = static_cast<int>(digits.size());
    if (exponent >= n - 1) {
        out += digits;
        out.append(static_cast<std::size_t>(exponent - n + 1), '0');
    } else if (exponent >= 0) {
        out.append(digits, 0, static_cast<std::size_t>(exponent + 1));
        out += '.';
        out.append(digits, static_cast<std::size_t>(exponent + 1));
    } else {
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

std::string fmt_num(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    const ShortestDigits d = shortest_digits(v);
    std::string out = d.negative ? "-" : "";
    append_plain_digits(out, d.digits, d.exponent);
    return out;
}

namespace {

constexpr std::uint32_t kPow5[] = {1, 5, 25, 125, 625, 3125, 15625, 78125, 390625, 1953125};
constexpr std::size_t kFixedBuf = 32;

// The text of fmt_fixed for 0..9 decimals when the rounded value fits in 64
// bits, written backwards so that it ends at the end of `buf`; returns where
// it starts, or nullptr when the case is not covered. The double is m x 2^e
// exactly, so v x 10^d = m x 5^d x 2^(e + d) is an exact integer in 128
// bits, shifted with its exact remainder: halves go to the even neighbour,
// as the library's fixed form rounds them.
const char* fixed_text(char (&buf)[kFixedBuf], double v, int decimals) {
    if (decimals < 0 || decimals > 9) return nullptr;
    const auto bits = std::bit_cast<std::uint64_t>(v);
    const int field = static_cast<int>((bits >> 52) & 0x7ff);
    if (field == 0x7ff) return nullptr;
    const std::uint64_t fraction = bits & ((std::uint64_t{1} << 52) - 1);
    const std::uint64_t m = field == 0 ? fraction : fraction | (std::uint64_t{1} << 52);
    const int s = (field == 0 ? -1074 : field - 1075) + decimals;
    const unsigned __int128 n = static_cast<unsigned __int128>(m) * kPow5[decimals];
    unsigned __int128 q;
    if (s >= 0) {
        if (s > 63 || (n >> (64 - s)) != 0) return nullptr;
        q = n << s;
    } else if (s <= -127) {
        q = 0;  // below 2^-53: rounds to zero
    } else {
        const int shift = -s;
        q = n >> shift;
        const unsigned __int128 rest = n & ((static_cast<unsigned __int128>(1) << shift) - 1);
        const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
        if (rest > half || (rest == half && (q & 1) != 0)) ++q;
        if ((q >> 64) != 0) return nullptr;
    }
    // Two digits per division where the point does not fall between them.
    static constexpr char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    char* p = buf + kFixedBuf;
    auto r = static_cast<std::uint64_t>(q);
    int k = 0;
    for (; k + 1 < decimals; k += 2) {
        const auto pair = static_cast<std::size_t>(r % 100) * 2;
        r /= 100;
        *--p = kPairs[pair + 1];
        *--p = kPairs[pair];
    }
    if (k < decimals) {
        *--p = static_cast<char>('0' + r % 10);
        r /= 10;
    }
    if (decimals > 0) *--p = '.';
    while (r >= 100) {
        const auto pair = static_cast<std::size_t>(r % 100) * 2;
        r /= 100;
        *--p = kPairs[pair + 1];
        *--p = kPairs[pair];
    }
    if (r >= 10) {
        *--p = kPairs[r * 2 + 1];
        *--p = kPairs[r * 2];
    } else {
        *--p = static_cast<char>('0' + r);
    }
    if (bits >> 63) *--p = '-';
    return p;
}

}  // namespace

void append_fixed(std::string& out, double v, int decimals) {
    char buf[kFixedBuf];
    if (const char* p = fixed_text(buf, v, decimals)) {
        out.append(p, static_cast<std::size_t>(buf + kFixedBuf - p));
        return;
    }
    out += fmt_fixed(v, decimals);
}

std::string fmt_fixed(double v, int decimals) {
    {
        char buf[kFixedBuf];
        if (const char* p = fixed_text(buf, v, decimals))
            return std::string(p, static_cast<std::size_t>(buf + kFixedBuf - p));
    }
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "inf" : "-inf";
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
    if (r.ec != std::errc()) {
        // Only absurd precisions overflow the buffer; snprintf sizes itself.
        int n = std::snprintf(nullptr, 0, "%.*f", decimals, v);
        std::string out(static_cast<std::size_t>(n), '\0');
        std::snprintf(out.data(), out.size() + 1, "%.*f", decimals, v);
        return out;
    }
    return std::string(buf, r.ptr);
}

std::size_t utf8_length(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

std::string pad_right(std::string_view s, std::size_t width) {
    std::string out(s);
    std::size_t len = utf8_length(s);
    if (len < width) out.append(width - len, ' ');
    return out;
}

std::string pad_left(std::string_view s, std::size_t width) {
    std::size_t len = utf8_length(s);
    std::string out;
    if (len < width) out.append(width - len, ' ');
    out.append(s);
    return out;
}

std::string os_error_text(int err) {
    return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

namespace {

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// Decodes the scalar that starts at s[i]; returns its byte length, or 0 when
// the bytes there are not valid UTF-8.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t cp;
    if (c < 0x80) { out = c; return 1; }
    if (c >= 0xC2 && c <= 0xDF) { len = 2; cp = c & 0x1F; }
    else if (c >= 0xE0 && c <= 0xEF) { len = 3; cp = c & 0x0F; }
    else if (c >= 0xF0 && c <= 0xF4) { len = 4; cp = c & 0x07; }
    else return 0;
    if (i + len > s.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if ((d & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (d & 0x3F);
    }
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    out = cp;
    return len;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

// Length of the bytes at s[i] that start a UTF-8 sequence but cannot be
// completed: a byte that can never start one, or a lead byte and the
// continuation bytes that still fit it. Called only where decoding failed.
std::size_t broken_prefix_length(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0xC2 || c > 0xF4) return 1;
    std::size_t need = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
    // The second byte's range excludes overlong forms, surrogates and code
    // points past U+10FFFF.
    unsigned char lo = c == 0xE0 ? 0xA0 : c == 0xF0 ? 0x90 : 0x80;
    unsigned char hi = c == 0xED ? 0x9F : c == 0xF4 ? 0x8F : 0xBF;
    std::size_t k = 1;
    while (k < need && i + k < s.size()) {
        unsigned char d = static_cast<unsigned char>(s[i + k]);
        if (k == 1 ? (d < lo || d > hi) : (d & 0xC0) != 0x80) break;
        ++k;
    }
    return k;
}

}  // namespace

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            i += broken_prefix_length(s, i);
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

std::u32string utf8_scalars(std::string_view s) {
    std::u32string out;
    for (std::size_t i = 0; i < s.size();) {
        char32_t cp;
        std::size_t n = decode_at(s, i, cp);
        if (n == 0) {
            out += U'\uFFFD';
            i += broken_prefix_length(s, i);
        } else {
            out += cp;
            i += n;
        }
    }
    return out;
}

std::string_view trim_ws(std::string_view s) {
    std::size_t begin = 0;
    while (begin < s.size()) {
        // ASCII is its own scalar: decided without decoding.
        const unsigned char c = static_cast<unsigned char>(s[begin]);
        if (c < 0x80) {
            if (c != 0x20 && (c < 0x09 || c > 0x0D)) break;
            ++begin;
            continue;
        }
        char32_t cp;
        std::size_t n = decode_at(s, begin, cp);
        if (n == 0 || !is_white_space(cp)) break;
        begin += n;
    }
    std::size_t end = s.size();
    while (end > begin) {
        const unsigned char c = static_cast<unsigned char>(s[end - 1]);
        if (c < 0x80) {
            if (c != 0x20 && (c < 0x09 || c > 0x0D)) break;
            --end;
            continue;
        }
        // Step back to the start of the last scalar.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
        char32_t cp;
        std::size_t n = decode_at(s, start, cp);
        if (n == 0 || start + n != end || !is_white_space(cp)) break;
        end = start;
    }
    return s.substr(begin, end - begin);
}

namespace {

// Byte length of the white-space scalar at s[i], or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) return (c == 0x20 || (c >= 0x09 && c <= 0x0D)) ? 1 : 0;
    char32_t cp;
    std::size_t n = decode_at(s, i, cp);
    return (n != 0 && is_white_space(cp)) ? n : 0;
}

}  // namespace

std::string_view next_ws_token(std::string_view s, std::size_t& pos) {
    while (pos < s.size()) {
        std::size_t n = white_space_at(s, pos);
        if (n == 0) break;
        pos += n;
    }
    std::size_t begin = pos;
    while (pos < s.size() && white_space_at(s, pos) == 0) ++pos;
    return s.substr(begin, pos - begin);
}

double nan_min(double p, double q) {
    if (p != p) return q;
    if (q != q) return p;
    return q < p ? q : p;
}

double nan_max(double p, double q) {
    if (p != p) return q;
    if (q != q) return p;
    return q > p ? q : p;
}

double clamp01(double v) {
    if (!(v > 0.0)) return 0.0;
    return v < 1.0 ? v : 1.0;
}

double round_half_away(double v) { return std::round(v); }

bool parse_double(std::string_view s, double& out) {
    if (parse_plain_decimal(s, out)) return true;
    if (s.empty()) return false;
    auto r = std::from_chars(s.data(), s.data() + s.size(), out);
    return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Built anew in one pass rather than replaced in place, which would move
    // the tail once per match.
    std::string out;
    std::size_t pos = 0;
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, pos)) {
        out.append(text, pos, at - pos);
        out += to;
        pos = at + from.size();
    }
    if (pos == 0) return;
    out.append(text, pos, std::string::npos);
    text = std::move(out);
}
