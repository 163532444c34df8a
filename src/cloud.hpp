// The printer maker's cloud account: the session file that keeps a sign-in
// between runs.
//
// The session file "bambu-session.json" sits in the per-user folder (mode
// 0700) with mode 0600; it is one JSON object with the keys "token", "uid"
// and "region" in that order, indented by two blanks, UTF-8 unescaped, with
// no line end after the closing brace. The token is a secret: it is never
// printed, and no message carries it.
#pragma once

#include <string>
#include <string_view>

#include "result.hpp"

// The signed-in account. `token` and `uid` are required in the file (either
// may be empty); `region` is empty when the file has none.
struct Session {
    std::string token;   // the access token, sent as "Bearer {}"
    std::string uid;     // the account's user id, empty when unknown
    std::string region;  // as the sign-in reply gave it

    bool operator==(const Session&) const = default;
};

// The record's name in reader messages: "struct Session".
std::string_view describe_expected_session();

// The full path of "bambu-session.json" in the per-user folder; looks at
// nothing on the disk. Fails with "no config directory on this system".
Result<std::string> get_session_path();

// The file's text for a session (five lines).
std::string write_session_json(const Session& session);

// Reads a session from the file's text: an object (other keys ignored,
// repeated ones refused, "token" and "uid" required) or an array of up to
// three strings. Errors end in " at line L column C".
Result<Session> parse_session(std::string_view text);

// Writes the session file whole, through a temporary file renamed over it,
// creating the per-user folder when missing.
Status save_session(const Session& session);

// Reads the session file. A missing, unreadable or non-UTF-8 file is "not
// signed in. Run `quorvane login` first"; a malformed one is the reader's
// message with its position.
Result<Session> load_session();
