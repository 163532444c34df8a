// A small strict JSON reader and writer.
//
// The reader follows the JSON grammar exactly (no comments, no trailing commas,
// no leading '+', no byte-order mark) and words its errors in a fixed way,
// each followed by " at line L column C" (line from 1; the column counts the
// bytes of that line up to where the reader stopped, 0 at the start of a
// line). Numbers keep their kind: an integer without fraction and exponent is
// unsigned (fits 0..2^64-1) or negative (fits the int64 range); anything else,
// including "-0" and integers out of those ranges, is a double. A double that
// overflows is "number out of range". Nesting deeper than 128 arrays/objects
// is "recursion limit exceeded".
//
// JsonValue is a plain tree whose objects keep their members sorted by key
// (a repeated key keeps its last value). JsonReader is the streaming side that
// record readers use to read typed values straight from the text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "result.hpp"

enum class JsonKind {
    Null,
    Bool,
    UInt,    // integer 0..2^64-1, in `uint`
    NegInt,  // negative integer in the int64 range, in `sint`
    Float,   // any other number, in `real`
    String,  // in `text`
    Array,   // elements in `items`
    Object,  // values in `items`, keys in `keys` (same length, sorted)
};

struct JsonValue {
    JsonKind kind = JsonKind::Null;
    bool boolean = false;
    std::uint64_t uint = 0;
    std::int64_t sint = 0;
    double real = 0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<std::string> keys;

    bool operator==(const JsonValue&) const = default;
};

JsonValue json_null();
JsonValue json_bool(bool b);
JsonValue json_uint(std::uint64_t v);
JsonValue json_real(double v);
JsonValue json_string(std::string s);
JsonValue json_array();
JsonValue json_object();

// True for UInt, NegInt and Float.
bool json_is_number(const JsonValue& v);
// The number as a double (integers converted to the nearest double).
double json_number_value(const JsonValue& v);

// Member lookup in an object; null when absent or when `obj` is no object.
const JsonValue* json_member(const JsonValue& obj, std::string_view key);
JsonValue* json_member(JsonValue& obj, std::string_view key);
// Inserts the member in key order, or replaces the value of an existing key.
void json_set_member(JsonValue& obj, std::string key, JsonValue value);

// The found-kind text of type messages: "null", "boolean `true`",
// "integer `-1`", "floating point `3.0`", "string \"...\"", "sequence", "map".
std::string describe_json_kind(const JsonValue& v);
// A text such as a key, echoed in a message between backticks: control
// characters escaped as in the quoted found strings above, cut after 200
// bytes with "...".
std::string echo_for_message(std::string_view s);

// Number format of our writers: shortest round-trip digits; plain notation
// with ".0" on whole numbers for decimal exponents -5..15, else exponent form
// (1e+16, 1.5e-7); non-finite numbers as "null".
std::string json_number_text(double v);
// A JSON string literal: quote, backslash and control characters escaped,
// everything else as is.
std::string json_quote(std::string_view s);

// Compact text of a tree (members in their stored, sorted order).
std::string write_json(const JsonValue& v);

// Parses one value with optional white space around it; anything after it is
// "trailing characters".
Result<JsonValue> parse_json(std::string_view text);

// Streaming reader over a text. Record readers use it to read typed values
// without building a tree; every error carries the reader's position.
struct JsonReader {
    std::string_view text;
    std::size_t pos = 0;
    int depth = 0;  // arrays/objects currently open

    explicit JsonReader(std::string_view t) : text(t) {}
};

// Skips blanks, tabs, line feeds and carriage returns.
void json_skip_ws(JsonReader& r);
// The next byte, or -1 at the end of the text.
int json_peek(const JsonReader& r);
// `message` followed by " at line L column C" for byte offset `at` (the
// column counts bytes before `at` on its line).
Error json_error_at(const JsonReader& r, std::size_t at, std::string_view message);
// The same for the byte the reader is looking at (one past it; at the end of
// the text, the end).
Error json_error_here(const JsonReader& r, std::string_view message);

// Reads one value of any kind into a tree (used for values whose kind does
// not match, to describe them, and by parse_json).
Result<JsonValue> json_read_value(JsonReader& r);
// Reads a string literal; the reader stands on its opening quote.
Result<std::string> json_read_string(JsonReader& r);

// The next key of an object whose '{' was read, with the separating comma;
// empty at the closing brace, which it consumes (leaving the object's depth).
Result<std::optional<std::string>> json_next_key(JsonReader& r, bool& first);

// Moves to the next element of an array whose '[' was read, past the
// separating comma; false at the closing bracket, which it leaves unread.
Result<bool> json_next_element(JsonReader& r, bool& first);

// The ':' after an object key.
Status json_expect_colon(JsonReader& r);
// Reads a number; the reader stands on '-' or a digit.
Result<JsonValue> json_read_number(JsonReader& r);
// Describes the value ahead for a type message without reading past arrays
// and objects (they are "sequence" and "map"); fails on a syntax error.
Result<std::string> json_describe_ahead(JsonReader& r);
// After white space, fails with "trailing characters" when anything is left.
Status json_expect_end(JsonReader& r);

// Helpers of the record readers that skip unknown keys (the session, the
// slice request):
// "invalid type: {found}, expected {expected}" for the value ahead, which is
// described (and, for scalars, read) first; a syntax error in it wins.
Error json_type_error_ahead(JsonReader& r, std::string_view expected);
// A string value after white space, else the type message for "a string".
Status json_read_string_field(JsonReader& r, std::string& out);
// Closes an array form once its wanted elements are read; more elements are
// "trailing characters" (or "trailing comma" before the bracket).
Status json_close_array(JsonReader& r);
