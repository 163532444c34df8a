// The cloud account; see cloud.hpp. The session reader works on the text with
// the strict JSON reader, so its messages and positions match the profile
// readers'.
#include "cloud.hpp"

#include <optional>

#include "json.hpp"
#include "platform.hpp"
#include "text.hpp"

namespace {

constexpr std::string_view kSessionFile = "bambu-session.json";
constexpr std::string_view kNotSignedIn = "not signed in. Run `quorvane login` first";

// "invalid type" for the value ahead, which is described (and, for scalars,
// read) first; a syntax error in it wins.
Error type_error_ahead(JsonReader& r, std::string_view expected) {
    auto found = json_describe_ahead(r);
    if (!found) return found.take_error();
    return json_error_at(r, r.pos, "invalid type: " + *found + ", expected " + std::string(expected));
}

Status read_string_field(JsonReader& r, std::string& out) {
    json_skip_ws(r);
    if (json_peek(r) != '"') return type_error_ahead(r, "a string");
    auto s = json_read_string(r);
    if (!s) return s.take_error();
    out = std::move(*s);
    return {};
}

// Closes the array form once its wanted elements are read.
Status end_of_array(JsonReader& r) {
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

// The object form; the reader stands just past the opening brace.
Result<Session> read_session_fields(JsonReader& r) {
    Session session;
    std::string* fields[] = {&session.token, &session.uid, &session.region};
    constexpr std::string_view names[] = {"token", "uid", "region"};
    bool seen[3] = {false, false, false};
    bool first = true;
    for (;;) {
        auto key = json_next_key(r, first);
        if (!key) return key.take_error();
        if (!*key) break;
        std::optional<std::size_t> index;
        for (std::size_t i = 0; i < 3; ++i)
            if (**key == names[i]) index = i;
        if (index && seen[*index])
            return json_error_at(r, r.pos, "duplicate field `" + std::string(names[*index]) + "`");
        if (Status s = json_expect_colon(r); !s) return s.take_error();
        if (!index) {
            // Unknown keys are skipped, but their values must still be JSON.
            auto skipped = json_read_value(r);
            if (!skipped) return skipped.take_error();
            continue;
        }
        seen[*index] = true;
        if (Status s = read_string_field(r, *fields[*index]); !s) return s.take_error();
    }
    // The brace is read by now, so the position is the end of the object.
    for (std::size_t i = 0; i < 2; ++i)
        if (!seen[i]) return json_error_at(r, r.pos, "missing field `" + std::string(names[i]) + "`");
    return session;
}

// The array form: token, uid, then an optional region.
Result<Session> read_session_elements(JsonReader& r) {
    Session session;
    std::string* fields[] = {&session.token, &session.uid, &session.region};
    bool first = true;
    std::size_t count = 0;
    for (; count < 3; ++count) {
        auto more = json_next_element(r, first);
        if (!more) return more.take_error();
        if (!*more) break;
        if (Status s = read_string_field(r, *fields[count]); !s) return s.take_error();
    }
    if (Status s = end_of_array(r); !s) return s.take_error();
    if (count < 2)
        return json_error_at(r, r.pos,
                             "invalid length " + std::to_string(count) + ", expected " +
                                 std::string(describe_expected_session()) + " with 3 elements");
    return session;
}

}  // namespace

std::string_view describe_expected_session() { return "struct Session"; }

Result<std::string> get_session_path() {
    auto dir = user_state_path();
    if (!dir) return fail("no config directory on this system");
    return *dir + "/" + std::string(kSessionFile);
}

std::string write_session_json(const Session& session) {
    return "{\n  \"token\": " + json_quote(session.token) + ",\n  \"uid\": " + json_quote(session.uid) +
           ",\n  \"region\": " + json_quote(session.region) + "\n}";
}

Result<Session> parse_session(std::string_view text) {
    JsonReader r(text);
    json_skip_ws(r);
    int c = json_peek(r);
    if (c != '{' && c != '[') return type_error_ahead(r, describe_expected_session());
    ++r.depth;
    ++r.pos;
    auto session = c == '{' ? read_session_fields(r) : read_session_elements(r);
    if (!session) return session;
    if (Status s = json_expect_end(r); !s) return s.take_error();
    return session;
}

Status save_session(const Session& session) {
    auto path = get_session_path();
    if (!path) return path.take_error();
    if (auto dir = user_state_dir(); !dir) return dir.take_error();
    return write_file_atomic(*path, write_session_json(session), true);
}

Result<Session> load_session() {
    auto path = get_session_path();
    if (!path) return path.take_error();
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text)) return fail(std::string(kNotSignedIn));
    return parse_session(*text);
}
