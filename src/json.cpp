// Strict JSON reading and writing; see json.hpp. The reader works on the text
// in one forward pass and computes line and column only when it fails.
#include "json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "text.hpp"

namespace {

constexpr int kMaxDepth = 128;

// Texts echoed in messages (found strings) are cut to this many bytes, so a
// hostile file cannot turn one error line into megabytes.
constexpr std::size_t kEchoLimit = 200;

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Encodes a code point as UTF-8 in one to four bytes, chosen by its range; for example U+00E9 is
// below 0x800 and becomes 0xC3 0xA9. The value is not checked here, so callers pass only values up
// to 0x10FFFF that are not surrogates, as json_read_string does.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0.
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
    // Expects i < s.size(). The lead byte picks the length, and lo and hi narrow the second byte
    // to reject overlong forms (after 0xE0 or 0xF0), surrogates (after 0xED) and code points above
    // U+10FFFF (after 0xF4); bytes 0x80..0xC1 and 0xF5..0xFF cannot lead. For example E0 9F 80
    // gives 0 because 0x9F is below 0xA0.
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len;
    unsigned char lo = 0x80, hi = 0xBF;  // bounds of the second byte
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c == 0xE0) { len = 3; lo = 0xA0; }
    else if (c == 0xED) { len = 3; hi = 0x9F; }  // no surrogates
    else if (c >= 0xE1 && c <= 0xEF) len = 3;
    else if (c == 0xF0) { len = 4; lo = 0x90; }
    else if (c == 0xF4) { len = 4; hi = 0x8F; }
    else if (c >= 0xF1 && c <= 0xF3) len = 4;
    else return 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the reads below
    // in bounds.
    if (i + len > s.size()) return 0;
    unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
    if (c1 < lo || c1 > hi) return 0;
    // The third and fourth bytes only need the 10xxxxxx continuation form.
    for (std::size_t k = 2; k < len; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
    return len;
}

// A text echoed in a message: control characters escaped (so no byte of the
// input can break or cut the message line), quotes and backslashes too when
// it stands in double quotes; long texts cut at a character boundary and
// marked with "...".
std::string escape_for_message(std::string_view s, bool quoted) {
    bool cut = false;
    // Steps back from byte 200 past continuation bytes so the cut falls just before a lead byte
    // and no multi-byte character is split; if byte 200 is the second byte of a two-byte character
    // starting at 199, 199 bytes are kept.
    if (s.size() > kEchoLimit) {
        std::size_t end = kEchoLimit;
        while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
        s = s.substr(0, end);
        cut = true;
    }
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        // Quotes and backslashes matter only inside the double quotes of quote_for_message; an
        // unquoted echo keeps them as they are.
        case '"': out += quoted ? "\\\"" : "\""; break;
        case '\\': out += quoted ? "\\\\" : "\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case 0: out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                char buf[16];
                std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                out += buf;
            } else {
                out += ch;
            }
        }
    }
    if (cut) out += "...";
    return out;
}

std::string quote_for_message(std::string_view s) {
    return '"' + escape_for_message(s, true) + '"';
}

// Matches a keyword byte by byte, its first letter having only been peeked; a mismatch is reported
// just past the wrong byte. Nothing after the word is checked, so "nullx" is left to the caller's
// comma or end-of-text check.
Result<JsonValue> read_ident(JsonReader& r, std::string_view word, JsonValue value) {
    for (char want : word) {
        if (r.pos >= r.text.size()) return json_error_at(r, r.pos, "EOF while parsing a value");
        char got = r.text[r.pos++];
        if (got != want) return json_error_at(r, r.pos, "expected ident");
    }
    return value;
}

// Declared ahead because they and json_read_value call each other for nested values.
Result<JsonValue> read_array(JsonReader& r);
Result<JsonValue> read_object(JsonReader& r);

}  // namespace

JsonValue json_null() { return JsonValue{}; }

JsonValue json_bool(bool b) {
    JsonValue v;
    v.kind = JsonKind::Bool;
    v.boolean = b;
    return v;
}

JsonValue json_uint(std::uint64_t u) {
    JsonValue v;
    v.kind = JsonKind::UInt;
    v.uint = u;
    return v;
}

JsonValue json_real(double d) {
    JsonValue v;
    v.kind = JsonKind::Float;
    v.real = d;
    return v;
}

JsonValue json_string(std::string s) {
    JsonValue v;
    v.kind = JsonKind::String;
    v.text = std::move(s);
    return v;
}

JsonValue json_array() {
    JsonValue v;
    v.kind = JsonKind::Array;
    return v;
}

JsonValue json_object() {
    JsonValue v;
    v.kind = JsonKind::Object;
    return v;
}

bool json_is_number(const JsonValue& v) {
    return v.kind == JsonKind::UInt || v.kind == JsonKind::NegInt || v.kind == JsonKind::Float;
}

// Integer kinds are converted to double, so magnitudes above 2^53 may round; anything that is not
// a number yields 0.
double json_number_value(const JsonValue& v) {
    switch (v.kind) {
    case JsonKind::UInt: return static_cast<double>(v.uint);
    case JsonKind::NegInt: return static_cast<double>(v.sint);
    case JsonKind::Float: return v.real;
    default: return 0;
    }
}

// Binary search over obj.keys, which must stay sorted and unique with each value in items at the
// same index; read_object and json_set_member both keep that order. Null for a non-object or a
// missing key.
const JsonValue* json_member(const JsonValue& obj, std::string_view key) {
    if (obj.kind != JsonKind::Object) return nullptr;
    auto it = std::lower_bound(obj.keys.begin(), obj.keys.end(), key);
    if (it == obj.keys.end() || *it != key) return nullptr;
    return &obj.items[static_cast<std::size_t>(it - obj.keys.begin())];
}

JsonValue* json_member(JsonValue& obj, std::string_view key) {
    // Reuses the const lookup; casting the result back is sound because obj itself is non-const
    // here.
    return const_cast<JsonValue*>(json_member(static_cast<const JsonValue&>(obj), key));
}

// Replaces the value of an existing key in place; otherwise inserts key and value at the same
// sorted index so keys and items stay parallel. Each insertion shifts the later members, and obj's
// kind is not checked.
void json_set_member(JsonValue& obj, std::string key, JsonValue value) {
    auto it = std::lower_bound(obj.keys.begin(), obj.keys.end(), key);
    auto index = it - obj.keys.begin();
    if (it != obj.keys.end() && *it == key) {
        obj.items[static_cast<std::size_t>(index)] = std::move(value);
        return;
    }
    obj.keys.insert(it, std::move(key));
    obj.items.insert(obj.items.begin() + index, std::move(value));
}

// Names a value for "invalid type: ..., expected ..." messages; strings go through
// quote_for_message, so their bytes are escaped and their length cut.
std::string describe_json_kind(const JsonValue& v) {
    switch (v.kind) {
    case JsonKind::Null: return "null";
    case JsonKind::Bool: return v.boolean ? "boolean `true`" : "boolean `false`";
    case JsonKind::UInt: return "integer `" + std::to_string(v.uint) + "`";
    case JsonKind::NegInt: return "integer `" + std::to_string(v.sint) + "`";
    case JsonKind::Float: return "floating point `" + json_number_text(v.real) + "`";
    case JsonKind::String: return "string " + quote_for_message(v.text);
    case JsonKind::Array: return "sequence";
    case JsonKind::Object: return "map";
    }
    // Reached only for a kind value outside the enumerators.
    return "null";
}

// The unquoted echo: control bytes escaped and long texts cut, but quotes and backslashes kept.
std::string echo_for_message(std::string_view s) { return escape_for_message(s, false); }

// Non-finite values have no JSON form and are written as null. shortest_digits gives the digit
// string and the decimal exponent of its first digit; exponents -5..15 use plain notation, others
// d.ddde±x, so 1e20 is "1e+20" and 1.25e-7 is "1.25e-7".
std::string json_number_text(double v) {
    if (!std::isfinite(v)) return "null";
    const ShortestDigits d = shortest_digits(v);
    const std::string& digits = d.digits;
    const int exp = d.exponent;
    const int n = static_cast<int>(digits.size());
    std::string out = d.negative ? "-" : "";
    if (exp >= -5 && exp <= 15) {
        append_plain_digits(out, digits, exp);
        // exp >= n - 1 means no digit lies after the point; for 123.0, digits "123" and exp 2 give
        // "123.0", so the text reads back as a Float rather than an integer.
        if (exp >= n - 1) out += ".0";  // whole values keep a point
        return out;
    }
    out += digits[0];
    if (n > 1) {
        out += '.';
        out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    out += std::to_string(exp < 0 ? -exp : exp);
    return out;
}

std::string json_quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes not yet copied
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(s.substr(run, i - run));
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case 8: out += "\\b"; break;
        case 9: out += "\\t"; break;
        case 10: out += "\\n"; break;
        case 12: out += "\\f"; break;
        case 13: out += "\\r"; break;
        default: {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
        }
        }
    }
    out.append(s.substr(run));
    out += '"';
    return out;
}

namespace {

// Compact output with no whitespace; object members are written in the stored order of keys, with
// items read at the same index.
void write_json_into(std::string& out, const JsonValue& v) {
    switch (v.kind) {
    case JsonKind::Null: out += "null"; break;
    case JsonKind::Bool: out += v.boolean ? "true" : "false"; break;
    case JsonKind::UInt: out += std::to_string(v.uint); break;
    case JsonKind::NegInt: out += std::to_string(v.sint); break;
    case JsonKind::Float: out += json_number_text(v.real); break;
    case JsonKind::String: out += json_quote(v.text); break;
    case JsonKind::Array:
        out += '[';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ',';
            write_json_into(out, v.items[i]);
        }
        out += ']';
        break;
    case JsonKind::Object:
        out += '{';
        for (std::size_t i = 0; i < v.items.size(); ++i) {
            if (i) out += ',';
            out += json_quote(v.keys[i]);
            out += ':';
            write_json_into(out, v.items[i]);
        }
        out += '}';
        break;
    }
}

}  // namespace

std::string write_json(const JsonValue& v) {
    std::string out;
    write_json_into(out, v);
    return out;
}

// Only space, tab, newline and carriage return count as whitespace, as in JSON.
void json_skip_ws(JsonReader& r) {
    while (r.pos < r.text.size()) {
        char c = r.text[r.pos];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++r.pos;
    }
}

int json_peek(const JsonReader& r) {
    // Returns the byte as 0..255 so bytes from 0x80 up never equal the -1 that marks the end.
    return r.pos < r.text.size() ? static_cast<unsigned char>(r.text[r.pos]) : -1;
}

// The line is one plus the newlines before `at`; the column counts bytes since the last newline,
// which makes it the 1-based column of the byte just before `at`. For "{\n  x" with at 5, line is
// 2 and column 3, naming the x. `at` is clamped to the text's end.
Error json_error_at(const JsonReader& r, std::size_t at, std::string_view message) {
    at = std::min(at, r.text.size());
    std::string_view before = r.text.substr(0, at);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t nl = before.rfind('\n');
    std::size_t column = nl == std::string_view::npos ? at : at - nl - 1;
    return fail(std::string(message) + " at line " + std::to_string(line) + " column " +
                std::to_string(column));
}

// Passes r.pos + 1 so the column names the byte at r.pos itself.
Error json_error_here(const JsonReader& r, std::string_view message) {
    return json_error_at(r, r.pos + 1, message);
}

// Expects r.pos on the opening quote and leaves it past the closing one. Non-ASCII bytes are
// checked as whole UTF-8 sequences and copied raw, escapes are decoded, and raw control bytes or
// the end of text are errors.
Result<std::string> json_read_string(JsonReader& r) {
    std::string out;
    const std::string_view t = r.text;
    ++r.pos;  // opening quote
    for (;;) {
        // Copy the run of plain bytes in one step.
        std::size_t start = r.pos;
        while (r.pos < t.size()) {
            unsigned char c = static_cast<unsigned char>(t[r.pos]);
            if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
            ++r.pos;
        }
        out.append(t.substr(start, r.pos - start));
        if (r.pos >= t.size()) return json_error_at(r, t.size(), "EOF while parsing a string");
        unsigned char c = static_cast<unsigned char>(t[r.pos]);
        if (c == '"') {
            ++r.pos;
            return out;
        }
        if (c < 0x20) {
            ++r.pos;
            return json_error_at(r, r.pos,
                                 "control character (\\u0000-\\u001F) found while parsing a string");
        }
        // An invalid sequence is reported at its lead byte.
        if (c >= 0x80) {
            std::size_t len = utf8_sequence_length(t, r.pos);
            if (len == 0) return json_error_here(r, "invalid unicode code point");
            out.append(t.substr(r.pos, len));
            r.pos += len;
            continue;
        }
        // Escape.
        ++r.pos;
        if (r.pos >= t.size()) return json_error_at(r, t.size(), "EOF while parsing a string");
        char e = t[r.pos++];
        switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
            // Reads exactly four hex digits into n, failing at the end of text or on a byte for
            // which hex_digit gives a negative value.
            auto read_hex4 = [&](std::uint32_t& n) -> Status {
                n = 0;
                for (int k = 0; k < 4; ++k) {
                    if (r.pos >= t.size()) return json_error_at(r, t.size(), "EOF while parsing a string");
                    int h = hex_digit(t[r.pos++]);
                    if (h < 0) return json_error_at(r, r.pos, "invalid escape");
                    n = (n << 4) | static_cast<std::uint32_t>(h);
                }
                return {};
            };
            std::uint32_t n;
            if (Status s = read_hex4(n); !s) return s.take_error();
            // A value in DC00..DFFF here has no high surrogate before it and is rejected.
            if (n >= 0xDC00 && n <= 0xDFFF)
                return json_error_at(r, r.pos, "lone leading surrogate in hex escape");
            if (n >= 0xD800 && n <= 0xDBFF) {
                for (char want : {'\\', 'u'}) {
                    if (r.pos >= t.size()) return json_error_at(r, t.size(), "EOF while parsing a string");
                    if (t[r.pos++] != want)
                        return json_error_at(r, r.pos, "unexpected end of hex escape");
                }
                std::uint32_t n2;
                if (Status s = read_hex4(n2); !s) return s.take_error();
                if (n2 < 0xDC00 || n2 > 0xDFFF)
                    return json_error_at(r, r.pos, "lone leading surrogate in hex escape");
                n = 0x10000 + ((n - 0xD800) << 10) + (n2 - 0xDC00);
            }
            append_utf8(out, n);
            break;
        }
        default: return json_error_at(r, r.pos, "invalid escape");
        }
    }
}

// Checks the JSON number grammar (optional '-', a lone 0 or digits without a leading zero,
// optional fraction, optional exponent) in one pass, then picks the kind: plain integers become
// UInt or NegInt, while anything with a point, an exponent or too many digits is converted as a
// whole by from_chars into a Float.
Result<JsonValue> json_read_number(JsonReader& r) {
    const std::string_view t = r.text;
    const std::size_t start = r.pos;
    bool negative = false;
    if (json_peek(r) == '-') {
        negative = true;
        ++r.pos;
    }
    // Decimal exponent of the leading non-zero digit, to tell an overflow from
    // an underflow when the conversion gives up.
    long long lead_exp = 0;
    bool seen_nonzero = false;
    bool overflow = false;
    std::uint64_t mag = 0;
    int c = json_peek(r);
    if (c < 0) return json_error_at(r, t.size(), "EOF while parsing a value");
    if (c == '0') {
        ++r.pos;
        // A leading zero followed by more digits, as in "01", is rejected.
        if (is_digit(json_peek(r))) return json_error_here(r, "invalid number");
    } else if (is_digit(c)) {
        long long int_digits = 0;
        while (is_digit(json_peek(r))) {
            unsigned d = static_cast<unsigned>(t[r.pos] - '0');
            // mag * 10 + d exceeds 2^64 - 1 exactly when mag > (max - d) / 10; after that mag
            // stops growing but the digits are still counted.
            if (mag > (std::numeric_limits<std::uint64_t>::max() - d) / 10) overflow = true;
            else mag = mag * 10 + d;
            ++int_digits;
            ++r.pos;
        }
        seen_nonzero = true;
        // lead_exp is the power of ten of the first digit: "123" gives 2.
        lead_exp = int_digits - 1;
    } else {
        return json_error_here(r, "invalid number");
    }
    // An integer too large for uint64, such as 18446744073709551616, is read as a double instead.
    bool is_float = overflow;
    if (json_peek(r) == '.') {
        is_float = true;
        ++r.pos;
        c = json_peek(r);
        if (c < 0) return json_error_at(r, t.size(), "EOF while parsing a value");
        if (!is_digit(c)) return json_error_here(r, "invalid number");
        long long k = 0;
        while (is_digit(json_peek(r))) {
            ++k;
            // Only when the integer part was 0: the first non-zero fraction digit at place k gives
            // -k, so "0.001" gives -3.
            if (!seen_nonzero && t[r.pos] != '0') {
                seen_nonzero = true;
                lead_exp = -k;
            }
            ++r.pos;
        }
    }
    if (json_peek(r) == 'e' || json_peek(r) == 'E') {
        is_float = true;
        ++r.pos;
        bool exp_negative = false;
        if (json_peek(r) == '+' || json_peek(r) == '-') exp_negative = t[r.pos++] == '-';
        c = json_peek(r);
        if (c < 0) return json_error_at(r, t.size(), "EOF while parsing a value");
        if (!is_digit(c)) return json_error_here(r, "invalid number");
        long long exp = 0;
        while (is_digit(json_peek(r))) {
            // Digits are still consumed once exp reaches a billion but no longer added, so exp
            // cannot overflow; such exponents are far outside a double's range either way.
            if (exp < 1'000'000'000) exp = exp * 10 + (t[r.pos] - '0');
            ++r.pos;
        }
        // For "123.4e5" lead_exp is 2 + 5 = 7.
        lead_exp += exp_negative ? -exp : exp;
    }
    if (!is_float) {
        if (!negative) return json_uint(mag);
        // Negative integers fit int64 down to -2^63; that one value is set directly because
        // negating 2^63 as int64 would overflow.
        if (mag != 0 && mag <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1) {
            JsonValue v;
            v.kind = JsonKind::NegInt;
            v.sint = mag == static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1
                         ? std::numeric_limits<std::int64_t>::min()
                         : -static_cast<std::int64_t>(mag);
            return v;
        }
        // "-0" and integers below the int64 range are doubles.
    }
    double value = 0;
    // Parses the same span the code above checked, sign included.
    auto res = std::from_chars(t.data() + start, t.data() + r.pos, value);
    // A lead_exp above 0 means the value was too large; otherwise it was too small and becomes a
    // zero of its sign, so "1e-400" reads as 0.0 while "1e400" fails.
    if (res.ec == std::errc::result_out_of_range) {
        if (seen_nonzero && lead_exp > 0) return json_error_at(r, r.pos, "number out of range");
        value = negative ? -0.0 : 0.0;
    } else if (res.ec != std::errc() || !std::isfinite(value)) {
        return json_error_at(r, r.pos, "number out of range");
    }
    return json_real(value);
}

// Dispatches on the first byte after whitespace and leaves r.pos just past the value, without
// skipping whitespace after it.
Result<JsonValue> json_read_value(JsonReader& r) {
    json_skip_ws(r);
    int c = json_peek(r);
    switch (c) {
    case -1: return json_error_at(r, r.text.size(), "EOF while parsing a value");
    case 'n': return read_ident(r, "null", json_null());
    case 't': return read_ident(r, "true", json_bool(true));
    case 'f': return read_ident(r, "false", json_bool(false));
    case '"': {
        auto s = json_read_string(r);
        if (!s) return s.take_error();
        return json_string(std::move(*s));
    }
    case '[': return read_array(r);
    case '{': return read_object(r);
    default:
        if (c == '-' || is_digit(c)) return json_read_number(r);
        return json_error_here(r, "expected value");
    }
}

namespace {

// Expects r.pos on '['. json_next_element stops before ']' without consuming it, so this function
// steps past it and lowers the depth it raised.
Result<JsonValue> read_array(JsonReader& r) {
    if (++r.depth > kMaxDepth) return json_error_here(r, "recursion limit exceeded");
    ++r.pos;
    JsonValue arr = json_array();
    bool first = true;
    for (;;) {
        auto more = json_next_element(r, first);
        if (!more) return more.take_error();
        if (!*more) break;
        auto v = json_read_value(r);
        if (!v) return v.take_error();
        arr.items.push_back(std::move(*v));
    }
    ++r.pos;
    --r.depth;
    return arr;
}

Result<JsonValue> read_object(JsonReader& r) {
    if (++r.depth > kMaxDepth) return json_error_here(r, "recursion limit exceeded");
    ++r.pos;
    // Members are gathered in text order and sorted once at the end, so a
    // large object costs n log n rather than an insertion per member.
    std::vector<std::string> keys;
    std::vector<JsonValue> values;
    bool first = true;
    for (;;) {
        auto key = json_next_key(r, first);
        if (!key) return key.take_error();
        if (!*key) break;
        if (Status s = json_expect_colon(r); !s) return s.take_error();
        auto v = json_read_value(r);
        if (!v) return v.take_error();
        keys.push_back(std::move(**key));
        values.push_back(std::move(*v));
    }
    // A stable sort of indices keeps equal keys in text order, so in each run of equal keys the
    // last one is the one given last; {"a":1,"b":2,"a":3} yields a:3 and b:2.
    std::vector<std::size_t> order(keys.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    JsonValue obj = json_object();
    for (std::size_t k = 0; k < order.size(); ++k) {
        // A repeated key keeps the value given last.
        if (k + 1 < order.size() && keys[order[k + 1]] == keys[order[k]]) continue;
        obj.keys.push_back(std::move(keys[order[k]]));
        obj.items.push_back(std::move(values[order[k]]));
    }
    // json_next_key consumed the '}' and lowered the depth, so nothing is left to undo here.
    return obj;
}

}  // namespace

// Arrays and maps are named without being read; any other value is read, moving r.pos past it, and
// described, or its read error is returned.
Result<std::string> json_describe_ahead(JsonReader& r) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c == '[') return std::string("sequence");
    if (c == '{') return std::string("map");
    auto v = json_read_value(r);
    if (!v) return v.take_error();
    return describe_json_kind(*v);
}

// Only whitespace may follow the value.
Status json_expect_end(JsonReader& r) {
    json_skip_ws(r);
    if (r.pos < r.text.size()) return json_error_here(r, "trailing characters");
    return {};
}

Result<JsonValue> parse_json(std::string_view text) {
    JsonReader r(text);
    auto v = json_read_value(r);
    if (!v) return v;
    if (Status s = json_expect_end(r); !s) return s.take_error();
    return v;
}

// One step of reading an object member by member: call it after the '{' has been consumed and
// r.depth raised, with first true, and after each key read the colon (json_expect_colon) and the
// value before calling again. At '}' it consumes the brace, lowers r.depth and returns no key; a
// comma just before '}' is a trailing-comma error.
Result<std::optional<std::string>> json_next_key(JsonReader& r, bool& first) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c == '}') {
        ++r.pos;
        --r.depth;
        return std::optional<std::string>();
    }
    if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing an object");
    if (!first) {
        if (c != ',') return json_error_here(r, "expected `,` or `}`");
        ++r.pos;
        json_skip_ws(r);
        c = json_peek(r);
        if (c == '}') return json_error_here(r, "trailing comma");
        if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing a value");
    }
    first = false;
    if (c != '"') return json_error_here(r, "key must be a string");
    auto key = json_read_string(r);
    if (!key) return key.take_error();
    return std::optional<std::string>(std::move(*key));
}

Status json_expect_colon(JsonReader& r) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing an object");
    if (c != ':') return json_error_here(r, "expected `:`");
    ++r.pos;
    return {};
}

// The array counterpart of json_next_key: true when an element follows, false at ']', which it
// neither consumes nor pairs with a depth change, so the caller does both. The first element needs
// no comma, so "[]" gives false at once.
Result<bool> json_next_element(JsonReader& r, bool& first) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c == ']') return false;
    if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing a list");
    if (first) {
        first = false;
        return true;
    }
    if (c != ',') return json_error_here(r, "expected `,` or `]`");
    ++r.pos;
    json_skip_ws(r);
    c = json_peek(r);
    if (c == ']') return json_error_here(r, "trailing comma");
    if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing a value");
    return true;
}

// Names whatever stands next and fails with "invalid type: ..., expected ...". The position is
// taken after the description, so it lies past a scalar, which was read, but at the unread bracket
// of an array or map.
Error json_type_error_ahead(JsonReader& r, std::string_view expected) {
    auto found = json_describe_ahead(r);
    if (!found) return found.take_error();
    return json_error_at(r, r.pos, "invalid type: " + *found + ", expected " + std::string(expected));
}

// Reads a string at the next non-whitespace position, or fails with a type error naming what is
// there instead.
Status json_read_string_field(JsonReader& r, std::string& out) {
    json_skip_ws(r);
    if (json_peek(r) != '"') return json_type_error_ahead(r, "a string");
    auto s = json_read_string(r);
    if (!s) return s.take_error();
    out = std::move(*s);
    return {};
}

// Ends an array whose elements were read one by one: ']' is consumed and r.depth lowered. A comma
// followed by ']' is a trailing comma, and any further element, with or without a comma, is
// reported as trailing characters.
Status json_close_array(JsonReader& r) {
    json_skip_ws(r);
    int c = json_peek(r);
    if (c == ']') {
        ++r.pos;
        --r.depth;
        return {};
    }
    if (c < 0) return json_error_at(r, r.text.size(), "EOF while parsing a list");
    if (c == ',') {
        ++r.pos;
        json_skip_ws(r);
        if (json_peek(r) == ']') return json_error_here(r, "trailing comma");
    }
    return json_error_here(r, "trailing characters");
}
