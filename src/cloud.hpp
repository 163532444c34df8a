// The printer maker's cloud account: the session file that keeps a sign-in
// between runs, and the client of the HTTPS JSON API that signs in, lists
// the printers bound to the account and reads its user id.
//
// The session file "bambu-session.json" sits in the per-user folder (mode
// 0700) with mode 0600; it is one JSON object with the keys "token", "uid"
// and "region" in that order, indented by two blanks, UTF-8 unescaped, with
// no line end after the closing brace. The token is a secret: it is never
// printed, and no message carries it.
//
// Every API call builds its own libcurl client, makes one request and drops
// the client: no retries, no caching. The client verifies the server's
// certificate and host name, takes no proxy from the environment and follows
// at most 10 redirects, over HTTPS only. The password goes only into the
// sign-in body, and no message carries a request body. Reply decoding works
// on the parsed value tree and never fails on a printer entry: one it cannot
// read is left out.
//
// The printer model table turns the cloud's model codes into display names
// and built-in profile names. A code outside the table is never guessed: the
// wrong profile would drive the head off the plate.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "json.hpp"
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

// Where the cloud lives. The built-in values are the maker's public
// addresses; nothing on the command line or in the environment changes them
// (tests point a value of their own at a local stand-in).
struct CloudSettings {
    std::string cloud_api_base = "https://api.bambulab.com";  // https origin, no trailing slash
    std::string cloud_broker_host_cn = "cn.mqtt.bambulab.com";
    std::string cloud_broker_host_us = "us.mqtt.bambulab.com";
    // A PEM file of extra trusted certificates, used beside the system's
    // roots; empty for none.
    std::string ca_file;
};

// A printer bound to the account, as the bind list reports it.
struct Device {
    std::string name;
    std::string dev_id;          // serial number
    std::string dev_model_name;  // model code such as "N2S"
    bool online = false;
    std::string dev_access_code;  // empty when the account does not know it
    std::string dev_ip;           // empty when the account does not know it

    bool operator==(const Device&) const = default;
};

// Why a request got no HTTP status.
enum class TransportKind {
    BadUrl,            // malformed address
    UnknownScheme,     // neither http nor https
    DnsFailed,         // name resolution failed
    InsecureRequest,   // plain HTTP refused: the client is HTTPS only
    ConnectionFailed,  // no connection, or no verified TLS session on it
    TooManyRedirects,  // more than 10
    BadStatus,         // malformed status line
    BadHeader,         // malformed header
    Io,                // reading or writing failed, time-outs included
    InvalidProxyUrl,   // malformed proxy setting
    ProxyConnect,      // proxy connection failed
    ProxyUnauthorized, // proxy refused the credentials
    Http,              // any other HTTP-level failure
};

// The kind's text, such as "Dns Failed".
std::string_view transport_kind_text(TransportKind kind);

// A failed request: a transport failure, or an HTTP status of 400 or above.
struct CloudFailure {
    std::optional<TransportKind> transport;  // set for a transport failure
    long status = 0;                         // else the HTTP status
};

// The message of a failed request. It never quotes the reply or the request.
std::string describe_cloud_error(const CloudFailure& failure);

// Frees the libcurl handle of a CloudAgent.
struct CloudHandleFree {
    void operator()(void* handle) const;
};

// One HTTP client set up for the cloud (User-Agent "quorvane", connect
// time-out 15 s, whole request 45 s, no proxy, verified TLS, HTTPS-only
// redirects). A null handle (out of memory) makes every request fail with
// "Network Error".
struct CloudAgent {
    std::unique_ptr<void, CloudHandleFree> handle;
};

CloudAgent make_cloud_agent(const CloudSettings& settings);

// A password sign-in either signs in or asks for a verification code.
struct LoginOutcome {
    bool signed_in = false;
    Session session;         // when signed in
    std::string login_type;  // when a code is needed: the cloud's word for it
};

// Signs in with the account and password (both already trimmed).
Result<LoginOutcome> login_with_password(const CloudSettings& settings, std::string_view account,
                                         std::string_view password);
// Signs in with the verification code; fails when the reply has no token.
Result<Session> login_with_code(const CloudSettings& settings, std::string_view account,
                                std::string_view code);

// What a password sign-in reply means: signed in when its "accessToken" is
// a non-empty string, else a code is needed ("loginType" when it is a
// string, even empty, else "verifyCode").
LoginOutcome login_outcome_from_reply(const JsonValue& reply);

// The session a sign-in reply gives: "accessToken" and "region" when they
// are strings, and the uid by the rule of uid_from_value. Empty fields for
// a reply that is no object.
Session parse_login_reply(const JsonValue& reply);

// A user id as the cloud gives it: a number's JSON text, a string itself,
// and empty for anything else (absent, null, boolean, array, object).
std::string uid_from_value(const JsonValue* value);

// The printers of the bound-devices reply. Takes its "devices" array (none
// when missing or no array) and keeps every entry that decodes, in order.
std::vector<Device> devices_from_reply(const JsonValue& reply);

// The next entry of `items` from `next` on that decodes as a Device, with
// `next` moved past it; none when the entries run out. An entry is an object
// (repeated keys keep their last value, other keys ignored) or an array of 3
// to 6 fields in declaration order; name, dev_id and dev_model_name are
// required, a field of the wrong type (null included) drops the entry.
std::optional<Device> decode_next_device(std::span<const JsonValue> items, std::size_t& next);


// The printers bound to the account of the session's token.
Result<std::vector<Device>> fetch_bound_devices(const CloudSettings& settings, const Session& session);

// The account's user id from its preferences; fails when it reports none.
Result<std::string> fetch_account_uid(const CloudSettings& settings, const Session& session);

// After a saved sign-in: writes "SIGNED_IN=1", where the token was saved and
// how many printers the account has to `out`. A failing device listing fails
// it; the session file stays.
Status report_sign_in(const CloudSettings& settings, const Session& session, std::FILE* out);

// Model codes match after trimming white space and upper-casing ASCII
// letters, byte for byte and whole; "unknown model" for any other code.
std::string_view lookup_model_name(std::string_view code);
// The profile name, or a message that quotes the code as passed and lists
// every known code.
Result<std::string> lookup_model_profile(std::string_view code);

// A printer of the account found by name, with its model's profile.
struct AccountPrinter {
    std::string name;
    std::string dev_id;
    std::string dev_model_name;
    bool online = false;
    std::string dev_access_code;
    std::string dev_ip;
    std::string profile;

    bool operator==(const AccountPrinter&) const = default;
};

// Picks a printer from the account's list by name, ASCII letters compared
// in lower case and the name not trimmed: an exact match first, else the
// first name that contains it (an empty name is in every name). A found
// printer whose model is not in the table fails with the model-code message.
Result<AccountPrinter> pick_account_printer(const std::vector<Device>& devices, std::string_view name);

// pick_account_printer over the printers of the signed-in account.
Result<AccountPrinter> find_account_printer(const CloudSettings& settings, std::string_view name);
