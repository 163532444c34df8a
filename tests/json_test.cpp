/*
 * Pins down the JSON reader and writer through their public calls: the text written for numbers
 * and strings, the kinds the reader keeps, member order in objects, and the exact wording and
 * position of each error. Most tests are tables of input and expected text run through parse_json,
 * json_number_text, json_quote, write_json or describe_json_kind, so each expected string is
 * behaviour a change must keep. The last two tests use very deep and very large inputs to show
 * that nesting stops at 128 levels and that huge text still fails with one short message.
 */
#include "json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

// Whole values keep a trailing .0, and digits are the fewest that read back to the same double:
// 0.1 + 0.2 needs seventeen, and 1234567890123456.7 prints as ...456.8, the nearest double. Plain
// notation runs from 0.00001 up to 1e15; 1e16 and above get an exponent with a plus sign, 1e-6 and
// below one without. Negative zero keeps its sign, and NaN and both infinities become null.
TEST(json, numbers_use_the_writers_format) {
    struct Case { double v; const char* want; } cases[] = {
        {256, "256.0"}, {12000, "12000.0"}, {0.4, "0.4"}, {0.04, "0.04"}, {0, "0.0"},
        {-0.0, "-0.0"}, {-2.5, "-2.5"}, {0.1 + 0.2, "0.30000000000000004"},
        {1e15, "1000000000000000.0"}, {1234567890123456.7, "1234567890123456.8"},
        {1e16, "1e+16"}, {1.2345678901234568e17, "1.2345678901234568e+17"},
        {0.00001, "0.00001"}, {0.000012, "0.000012"}, {1e-6, "1e-6"}, {1.5e-7, "1.5e-7"},
        {-1e-6, "-1e-6"}, {5e-324, "5e-324"}, {1.7976931348623157e308, "1.7976931348623157e+308"},
        {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_number_text(c.v), c.want) << c.want;
}

// Each value is written, read back and compared exactly, with no tolerance, including values on
// both sides of the exponent switch and the smallest subnormal, 5e-324.
TEST(json, written_numbers_read_back_to_the_same_double) {
    for (double v : {0.1, 1e16, 1e-6, 0.00001, 123.456e100, -7.25e-300, 5e-324, 0.28}) {
        auto back = parse_json(json_number_text(v));
        ASSERT_TRUE(back.ok()) << v;
        EXPECT_EQ(json_number_value(*back), v);
    }
}

TEST(json, strings_escape_quotes_backslashes_and_controls) {
    EXPECT_EQ(json_quote("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ(json_quote("\b\t\n\f\r"), "\"\\b\\t\\n\\f\\r\"");
    EXPECT_EQ(json_quote(std::string("\x01\x1f\x7f", 3)), "\"\\u0001\\u001f\x7f\"");
    EXPECT_EQ(json_quote(std::string("\0", 1)), "\"\\u0000\"");
    // The literal is split so that C is not read as one more hex digit of \xB0.
    EXPECT_EQ(json_quote("\xC2\xB0" "C"), "\"\xC2\xB0" "C\"");
    auto back = parse_json(json_quote("G1 X1\r\nM400\t;\x01"));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->text, "G1 X1\r\nM400\t;\x01");
}

// A number with no fraction or exponent stays an integer: 0 to 2^64−1 is UInt and −1 to −2^63 is
// NegInt, and one step past either end falls back to Float. Any '.', 'e' or 'E' gives a Float even
// for whole values (3e0), "-0" is a Float so the sign of zero survives, and an exponent too small
// yields 0.0 or −0.0 rather than an error.
TEST(json, numbers_keep_their_kind) {
    struct Case { const char* text; JsonKind kind; const char* found; } cases[] = {
        {"0", JsonKind::UInt, "integer `0`"},
        {"18446744073709551615", JsonKind::UInt, "integer `18446744073709551615`"},
        {"-1", JsonKind::NegInt, "integer `-1`"},
        {"-9223372036854775808", JsonKind::NegInt, "integer `-9223372036854775808`"},
        {"-9223372036854775809", JsonKind::Float, "floating point `-9.223372036854776e+18`"},
        {"18446744073709551616", JsonKind::Float, "floating point `1.8446744073709552e+19`"},
        {"-0", JsonKind::Float, "floating point `-0.0`"},
        {"3.0", JsonKind::Float, "floating point `3.0`"},
        {"3e0", JsonKind::Float, "floating point `3.0`"},
        {"1E2", JsonKind::Float, "floating point `100.0`"},
        {"1e-400", JsonKind::Float, "floating point `0.0`"},
        {"-1e-400", JsonKind::Float, "floating point `-0.0`"},
        {"0.5e+1", JsonKind::Float, "floating point `5.0`"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->kind, c.kind) << c.text;
        EXPECT_EQ(describe_json_kind(*v), c.found) << c.text;
    }
}

// Arrays and objects are described only as sequence and map, and strings appear in double quotes
// with the writer's escapes, so x, a newline, y shows as "x\ny".
TEST(json, found_kinds_of_the_other_values) {
    struct Case { const char* text; const char* found; } cases[] = {
        {"null", "null"}, {"true", "boolean `true`"}, {"false", "boolean `false`"},
        {"[1]", "sequence"}, {"{}", "map"}, {"\"0.4\"", "string \"0.4\""},
        {"\"a\\\"b\\\\c\"", "string \"a\\\"b\\\\c\""}, {"\"x\\ny\"", "string \"x\\ny\""},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok()) << c.text;
        EXPECT_EQ(describe_json_kind(*v), c.found) << c.text;
    }
}

// keys holds the member names sorted and without repeats, the second "b" having replaced the
// first. json_member gives nullptr both for a missing name and for a value that is not an object,
// here the array's first item, true.
TEST(json, objects_are_sorted_and_a_repeated_key_keeps_the_last_value) {
    auto v = parse_json(R"({"b": 1, "a": [true, null], "c": {"z": 1, "y": 2}, "b": 2})");
    ASSERT_TRUE(v.ok()) << v.error();
    EXPECT_EQ(v->keys, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ(json_member(*v, "b")->uint, 2u);
    EXPECT_EQ(json_member(*v, "missing"), nullptr);
    EXPECT_EQ(json_member(json_member(*v, "a")->items[0], "x"), nullptr);  // not an object
    EXPECT_EQ(write_json(*v), R"({"a":[true,null],"b":2,"c":{"y":2,"z":1}})");

    // json_set_member puts a new name in sorted place, "aa" between "a" and "b", and replaces an
    // existing one, here turning b from an integer into 0.5.
    json_set_member(*v, "aa", json_string("new"));
    json_set_member(*v, "b", json_real(0.5));
    EXPECT_EQ(write_json(*v), R"({"a":[true,null],"aa":"new","b":0.5,"c":{"y":2,"z":1}})");
}

TEST(json, escapes_resolve_to_utf8) {
    struct Case { const char* text; std::string want; } cases[] = {
        {R"("\u0041\u00e9\u20AC")", "A\xC3\xA9\xE2\x82\xAC"},
        {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
        {R"("\/\b\f")", "/\b\f"},
        {R"("\u0000")", std::string("\0", 1)},
        {"\"\xE2\x82\xAC\"", "\xE2\x82\xAC"},
    };
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_TRUE(v.ok()) << c.text << ": " << v.error();
        EXPECT_EQ(v->text, c.want) << c.text;
    }
}

// Each message is a fixed phrase plus "at line L column C". At end of input the column counts the
// characters read on the last line, so "[1, 2" gives 5 and empty text 0; otherwise it is the
// 1-based place of the failing character, so in "[1 2]" the 2 is column 4. A newline starts the
// next line at column 0. A byte order mark is not skipped, and a number too big for a double is
// reported at its last character.
TEST(json, syntax_errors_have_fixed_messages_and_positions) {
    struct Case { std::string text; const char* want; } cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"  \n ", "EOF while parsing a value at line 2 column 1"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"[1, 2", "EOF while parsing a list at line 1 column 5"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\": 1", "EOF while parsing an object at line 1 column 7"},
        {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\": 1 \"b\": 2}", "expected `,` or `}` at line 1 column 9"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"fals3", "expected ident at line 1 column 5"},
        {"+1", "expected value at line 1 column 1"},
        {"[,]", "expected value at line 1 column 2"},
        {"'a'", "expected value at line 1 column 1"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
        {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-a", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.e5", "invalid number at line 1 column 3"},
        {"1e", "EOF while parsing a value at line 1 column 2"},
        {"1e+", "EOF while parsing a value at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"-1e400", "number out of range at line 1 column 6"},
        {"1e99999999999999999999999", "number out of range at line 1 column 25"},
        {"\"\xFF\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xED\xA0\x80\"", "invalid unicode code point at line 1 column 2"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {std::string("\"a\0b\"", 5), "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"{1: 2}", "key must be a string at line 1 column 2"},
        {"{\"a\": 1,}", "trailing comma at line 1 column 9"},
        {"{\"a\": 1, 2}", "key must be a string at line 1 column 10"},
        {"[1, ]", "trailing comma at line 1 column 5"},
        {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\ud800x\"", "unexpected end of hex escape at line 1 column 8"},
        {"\"\\ud800\\x\"", "unexpected end of hex escape at line 1 column 9"},
        {"1 2", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {std::string("{}\0", 3), "trailing characters at line 1 column 3"},
        {"[\n  1,\n  x]", "expected value at line 3 column 3"},
    };
    // A cut-off literal such as nul counts as end of input, while a wrong letter gives expected
    // ident at that letter; a comma before a closing bracket is reported at the bracket.
    for (const auto& c : cases) {
        auto v = parse_json(c.text);
        ASSERT_FALSE(v.ok()) << c.text;
        EXPECT_EQ(v.error(), c.want) << c.text;
    }
}

// Each object level is the five characters {"a": , so for the 100 000-level objects the 129th
// opener begins at column 128 × 5 + 1 = 641 and only the message's start is compared.
TEST(json, nesting_stops_at_128_levels) {
    auto nested = [](int depth, char open, char close) {
        std::string s;
        for (int i = 0; i < depth; ++i) s += open == '{' ? "{\"a\":" : "[";
        s += "1";
        for (int i = 0; i < depth; ++i) s += close;
        return s;
    };
    EXPECT_TRUE(parse_json(nested(128, '[', ']')).ok());
    EXPECT_TRUE(parse_json(nested(128, '{', '}')).ok());
    auto deep = parse_json(nested(129, '[', ']'));
    ASSERT_FALSE(deep.ok());
    EXPECT_EQ(deep.error(), "recursion limit exceeded at line 1 column 129");
    // Far deeper input must not exhaust the stack either.
    auto very_deep = parse_json(std::string(1'000'000, '['));
    ASSERT_FALSE(very_deep.ok());
    EXPECT_EQ(very_deep.error(), "recursion limit exceeded at line 1 column 129");
    auto objects = parse_json(nested(100'000, '{', '}'));
    ASSERT_FALSE(objects.ok());
    EXPECT_EQ(objects.error().substr(0, 24), "recursion limit exceeded");
}

TEST(json, huge_inputs_give_one_message) {
    const std::size_t big = 100'000'000;
    // One buffer, refilled for each input: only one 100 MB text is alive at a
    // time, and its memory is touched once.
    std::string text;
    auto fill = [&text](std::string_view head, std::size_t count, char c, std::string_view tail) {
        text.clear();
        text.reserve(head.size() + count + tail.size());
        text.append(head);
        text.append(count, c);
        text.append(tail);
        return std::string_view(text);
    };
    {
        // The braces free each result, the first holding a 100 MB string of its own, before fill
        // rewrites the buffer.
        auto v = parse_json(fill("\"", big, 'x', "\""));
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(v->text.size(), big);
        // A found string in a message is cut short.
        std::string found = describe_json_kind(*v);
        EXPECT_EQ(found, "string \"" + std::string(200, 'x') + "...\"");
    }
    {
        auto v = parse_json(fill("\"", big, 'x', ""));
        ASSERT_FALSE(v.ok());
        // The opening quote and all the x's are read, so input ends at column big + 1.
        EXPECT_EQ(v.error(), "EOF while parsing a string at line 1 column " + std::to_string(big + 1));
    }
    {
        auto v = parse_json(fill("", big, '9', ""));
        ASSERT_FALSE(v.ok());
        // The digits pass both the integer range and the largest double; the error lands on the
        // last digit, column big.
        EXPECT_EQ(v.error(), "number out of range at line 1 column " + std::to_string(big));
    }
    {
        auto v = parse_json(fill("0.", big, '0', "1"));
        ASSERT_TRUE(v.ok());
        // The value is 10^−100 000 001, which underflows to 0.0 without error, as 1e-400 does.
        EXPECT_EQ(v->real, 0.0);
    }
}
