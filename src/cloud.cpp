// The cloud account; see cloud.hpp. The session reader works on the text with
// the strict JSON reader, so its messages and positions match the profile
// readers'. The HTTP side is a thin layer over libcurl's easy interface.
#include "cloud.hpp"

#include <curl/curl.h>

#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include "platform.hpp"
#include "text.hpp"

namespace {

// Name of the session file, joined to the user state directory by get_session_path.
constexpr std::string_view kSessionFile = "bambu-session.json";
// load_session returns this whenever the session file cannot be read or is not valid UTF-8, so a
// missing file and a damaged one give the same message.
constexpr std::string_view kNotSignedIn = "not signed in. Run `quorvane login` first";

// The object form; the reader stands just past the opening brace.
Result<Session> read_session_fields(JsonReader& r) {
    Session session;
    // fields and names line up by index: 0 is token, 1 is uid, 2 is region, so a matched name
    // picks the Session string that json_read_string_field fills.
    std::string* fields[] = {&session.token, &session.uid, &session.region};
    constexpr std::string_view names[] = {"token", "uid", "region"};
    // seen catches a key given twice during the loop. After the loop it is checked for indexes 0
    // and 1 only, so token and uid are required and region may be left out.
    bool seen[3] = {false, false, false};
    bool first = true;
    for (;;) {
        // An error from the reader ends parsing at once. An empty key result means the object has
        // closed.
        auto key = json_next_key(r, first);
        if (!key) return key.take_error();
        if (!*key) break;
        std::optional<std::size_t> index;
        // Compares the key with each of the three names. A key that matches none leaves index
        // empty and takes the skip path below.
        for (std::size_t i = 0; i < 3; ++i)
            if (**key == names[i]) index = i;
        // The duplicate is reported before its colon or value is read. For example,
        // {"token":"a","token":"b"} fails on the second key.
        if (index && seen[*index])
            return json_error_at(r, r.pos, "duplicate field `" + std::string(names[*index]) + "`");
        // The colon is required for known and unknown keys alike.
        if (Status s = json_expect_colon(r); !s) return s.take_error();
        if (!index) {
            // Unknown keys are skipped, but their values must still be JSON.
            auto skipped = json_read_value(r);
            if (!skipped) return skipped.take_error();
            continue;
        }
        // The key is marked before its value is read. A failed read returns straight away, so the
        // mark does no harm.
        seen[*index] = true;
        if (Status s = json_read_string_field(r, *fields[*index]); !s) return s.take_error();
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
    // Reads at most three elements, one per Session field.
    for (; count < 3; ++count) {
        auto more = json_next_element(r, first);
        if (!more) return more.take_error();
        // The loop stops early when the reader reports no further element, with count equal to the
        // number of elements read.
        if (!*more) break;
        if (Status s = json_read_string_field(r, *fields[count]); !s) return s.take_error();
    }
    // Runs after either exit from the loop: after three elements, or after the reader reported no
    // more.
    if (Status s = json_close_array(r); !s) return s.take_error();
    // Examples: ["t"] gives count 1 and fails with "invalid length 1, expected struct Session with
    // 3 elements". ["t","u"] passes with an empty region.
    if (count < 2)
        return json_error_at(r, r.pos,
                             "invalid length " + std::to_string(count) + ", expected " +
                                 std::string(describe_expected_session()) + " with 3 elements");
    return session;
}

// request appends each path to settings.cloud_api_base. Both sign-in calls POST to this one.
constexpr std::string_view kLoginPath = "/v1/user-service/user/login";
// Read with GET and the session token as bearer. The reply's "devices" array is the bound printer
// list.
constexpr std::string_view kBindPath = "/v1/iot-service/api/user/bind";
// Read with GET and the bearer token, only for the reply's "uid".
constexpr std::string_view kPreferencePath = "/v1/design-user-service/my/preference";

// Where the system keeps its hashed root certificates; searched beside an
// extra CA file, which would otherwise replace the default bundle.
constexpr const char* kSystemCertDir = "/etc/ssl/certs";

// Every handle made by make_cloud_agent sends this fixed user agent.
void set_cloud_user_agent(CURL* curl) { curl_easy_setopt(curl, CURLOPT_USERAGENT, "quorvane"); }

// libcurl write callback. It appends each chunk to the std::string given as CURLOPT_WRITEDATA. Any
// return other than size * count makes libcurl abort the transfer.
std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* user) {
    try {
        static_cast<std::string*>(user)->append(data, size * count);
    } catch (const std::bad_alloc&) {
        return 0;  // libcurl then fails the transfer with a write error
    }
    return size * count;
}

// The scheme of a URL in lower case, empty when it has none.
std::string url_scheme(std::string_view url) {
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos) return {};
    return ascii_lower(url.substr(0, colon));
}

// Maps a libcurl result code to a TransportKind. refused_url matters only for an unsupported
// protocol, where it tells an http attempt apart from any other scheme.
TransportKind transport_kind_of(CURLcode code, std::string_view refused_url) {
    switch (code) {
    case CURLE_URL_MALFORMAT: return TransportKind::BadUrl;
    case CURLE_UNSUPPORTED_PROTOCOL:
        // The client allows HTTPS alone, so plain HTTP (asked for or
        // redirected to) is refused for being insecure.
        return url_scheme(refused_url) == "http" ? TransportKind::InsecureRequest
                                                 : TransportKind::UnknownScheme;
    case CURLE_COULDNT_RESOLVE_HOST: return TransportKind::DnsFailed;
    // Connect failures and every TLS set-up or certificate problem listed here are reported as
    // ConnectionFailed.
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE: return TransportKind::ConnectionFailed;
    case CURLE_TOO_MANY_REDIRECTS: return TransportKind::TooManyRedirects;
    case CURLE_WEIRD_SERVER_REPLY: return TransportKind::BadStatus;
    case CURLE_BAD_CONTENT_ENCODING: return TransportKind::BadHeader;
    case CURLE_COULDNT_RESOLVE_PROXY: return TransportKind::ProxyConnect;
    case CURLE_HTTP_RETURNED_ERROR:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
    case CURLE_HTTP3: return TransportKind::Http;
    // Any code not listed, a timeout among them, is reported as Io.
    default: return TransportKind::Io;
    }
}

// A request's reply body, or why there is none.
struct Exchange {
    // When failure is set, perform has already cleared body, so callers never see a partial reply.
    std::optional<CloudFailure> failure;
    std::string body;
};

// Status 0 means no HTTP status. describe_cloud_error looks at the transport kind first, so the
// status is never read for these failures.
CloudFailure transport_failure(TransportKind kind) { return CloudFailure{kind, 0}; }

// Frees a header list when it goes away.
struct HeaderList {
    // Starts null. curl_slist_append on a null list starts a new one.
    curl_slist* list = nullptr;
    HeaderList() = default;
    // Copying is deleted so that each list is freed by exactly one owner.
    HeaderList(const HeaderList&) = delete;
    HeaderList& operator=(const HeaderList&) = delete;
    ~HeaderList() { curl_slist_free_all(list); }
    bool add(const std::string& line) {
        // When curl_slist_append fails it returns null, so list is replaced only on success and
        // the destructor still frees what was already built.
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown == nullptr) return false;
        list = grown;
        return true;
    }
};

// One request: a POST of `json_body` when it is given, else a GET with the
// session token as the bearer. The body of a failed status is not read.
Exchange perform(CloudAgent& agent, const std::string& url, const std::string* json_body,
                 const std::string* bearer) {
    Exchange out;
    CURL* curl = agent.handle.get();
    // make_cloud_agent leaves the handle empty when curl_easy_init fails. That case ends here as
    // an Io failure.
    if (curl == nullptr) {
        out.failure = transport_failure(TransportKind::Io);
        return out;
    }
    HeaderList headers;
    bool headers_ok = true;
    if (json_body) headers_ok = headers.add("Content-Type: application/json");
    // Once an add has failed, the && skips the bearer header and the request stops below.
    if (bearer) headers_ok = headers_ok && headers.add("Authorization: Bearer " + *bearer);
    if (!headers_ok) {
        out.failure = transport_failure(TransportKind::Io);
        return out;
    }
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    // A null list, when no header was added, sets no custom headers.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
    if (json_body) {
        // The size is given explicitly so libcurl sends exactly this many bytes. libcurl reads
        // json_body in place during the transfer, so the caller's string must outlive
        // curl_easy_perform.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(json_body->size()));
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, json_body->data());
    } else {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
    // Reply chunks go through collect_body into out.body.
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out.body);
    CURLcode code = curl_easy_perform(curl);
    // The handle keeps pointers to the header list and the body: clear them
    // before either goes away.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, nullptr);
    // status stays 0 when no response arrived.
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // With CURLOPT_FAILONERROR set, a status of 400 or more ends as CURLE_HTTP_RETURNED_ERROR.
    // Example: a 401 reply becomes CloudFailure{nullopt, 401}, while HTTP_RETURNED_ERROR with a
    // lower status becomes a transport Http failure.
    if (code == CURLE_OK || code == CURLE_HTTP_RETURNED_ERROR) {
        if (status >= 400) out.failure = CloudFailure{std::nullopt, status};
        else if (code != CURLE_OK) out.failure = transport_failure(TransportKind::Http);
    } else {
        char* effective = nullptr;
        curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &effective);
        out.failure = transport_failure(transport_kind_of(code, effective ? effective : url));
    }
    if (out.failure) out.body.clear();
    return out;
}

// The reply body of one request on a fresh client, or the failure's message.
Result<std::string> request(const CloudSettings& settings, std::string_view path,
                            const std::string* json_body, const std::string* bearer) {
    // Each request builds and frees its own handle, so no connection is shared between calls.
    CloudAgent agent = make_cloud_agent(settings);
    Exchange ex = perform(agent, settings.cloud_api_base + std::string(path), json_body, bearer);
    // On failure the caller gets only the text from describe_cloud_error, never the reply body.
    if (ex.failure) return fail(describe_cloud_error(*ex.failure));
    return std::move(ex.body);
}

// The reply body parsed as JSON, or the failure's message.
Result<JsonValue> request_json(const CloudSettings& settings, std::string_view path,
                               const std::string* json_body, const std::string* bearer) {
    auto body = request(settings, path, json_body, bearer);
    if (!body) return body.take_error();
    auto reply = parse_json(*body);
    // The parser's message is kept, behind a prefix naming the JSON step.
    if (!reply) return fail("Failed to read JSON: " + reply.error());
    return reply;
}

// The sign-in body: compact JSON, keys sorted.
std::string login_body(std::string_view account, std::string_view second_key,
                       std::string_view second_value) {
    // The object holds "account" and one second key: "password" for password sign-in or "code" for
    // code sign-in.
    JsonValue body = json_object();
    json_set_member(body, "account", json_string(std::string(account)));
    json_set_member(body, std::string(second_key), json_string(std::string(second_value)));
    return write_json(body);
}

// Returns null both when the key is missing and when its value is not a string, so callers need a
// single check.
const JsonValue* string_member(const JsonValue& obj, std::string_view key) {
    const JsonValue* v = json_member(obj, key);
    return v && v->kind == JsonKind::String ? v : nullptr;
}

// On a kind mismatch, out is left untouched and false is returned, which makes decode_device drop
// the whole device.
bool take_string(const JsonValue& v, std::string& out) {
    if (v.kind != JsonKind::String) return false;
    out = v.text;
    return true;
}

bool take_bool(const JsonValue& v, bool& out) {
    if (v.kind != JsonKind::Bool) return false;
    out = v.boolean;
    return true;
}

// Two shapes are accepted. In an object, name, dev_id and dev_model_name are required strings, and
// online, dev_access_code and dev_ip are optional but must have the right kind when present. Any
// other value kind is rejected.
std::optional<Device> decode_device(const JsonValue& v) {
    Device d;
    if (v.kind == JsonKind::Object) {
        std::string* required[] = {&d.name, &d.dev_id, &d.dev_model_name};
        constexpr std::string_view required_keys[] = {"name", "dev_id", "dev_model_name"};
        for (std::size_t i = 0; i < 3; ++i) {
            const JsonValue* m = json_member(v, required_keys[i]);
            if (!m || !take_string(*m, *required[i])) return std::nullopt;
        }
        if (const JsonValue* m = json_member(v, "online"); m && !take_bool(*m, d.online)) return std::nullopt;
        if (const JsonValue* m = json_member(v, "dev_access_code"); m && !take_string(*m, d.dev_access_code))
            return std::nullopt;
        if (const JsonValue* m = json_member(v, "dev_ip"); m && !take_string(*m, d.dev_ip)) return std::nullopt;
        return d;
    }
    // An array needs 3 to 6 items in a fixed order. Example: ["P","id","N2S",true] sets online to
    // true and leaves the access code and ip as Device's defaults.
    if (v.kind != JsonKind::Array || v.items.size() < 3 || v.items.size() > 6) return std::nullopt;
    const auto& f = v.items;
    if (!take_string(f[0], d.name) || !take_string(f[1], d.dev_id) || !take_string(f[2], d.dev_model_name))
        return std::nullopt;
    if (f.size() > 3 && !take_bool(f[3], d.online)) return std::nullopt;
    if (f.size() > 4 && !take_string(f[4], d.dev_access_code)) return std::nullopt;
    if (f.size() > 5 && !take_string(f[5], d.dev_ip)) return std::nullopt;
    return d;
}

}  // namespace

// The type name used in session error messages, both for a wrong top-level kind and for a bad
// array length.
std::string_view describe_expected_session() { return "struct Session"; }

// Fails only when user_state_path gives no directory. The path is only built here, never checked
// or created.
Result<std::string> get_session_path() {
    auto dir = user_state_path();
    if (!dir) return fail("no config directory on this system");
    return *dir + "/" + std::string(kSessionFile);
}

// Always writes all three fields in object form, each escaped by json_quote, so parse_session can
// read the result back.
std::string write_session_json(const Session& session) {
    return "{\n  \"token\": " + json_quote(session.token) + ",\n  \"uid\": " + json_quote(session.uid) +
           ",\n  \"region\": " + json_quote(session.region) + "\n}";
}

// The top level must be an object or an array. Anything else is reported as a type error at the
// next token.
Result<Session> parse_session(std::string_view text) {
    JsonReader r(text);
    json_skip_ws(r);
    int c = json_peek(r);
    if (c != '{' && c != '[') return json_type_error_ahead(r, describe_expected_session());
    // Depth and position move past the opening bracket here because both field readers start just
    // after it.
    ++r.depth;
    ++r.pos;
    auto session = c == '{' ? read_session_fields(r) : read_session_elements(r);
    if (!session) return session;
    // After the closing bracket, json_expect_end checks whatever text remains.
    if (Status s = json_expect_end(r); !s) return s.take_error();
    return session;
}

// The directory step must succeed before the file is written, and its error is returned unchanged.
Status save_session(const Session& session) {
    auto path = get_session_path();
    if (!path) return path.take_error();
    if (auto dir = user_state_dir(); !dir) return dir.take_error();
    return write_file_atomic(*path, write_session_json(session), true);
}

// A failed read or invalid UTF-8 reports "not signed in". A readable file with bad content reports
// the parser's message instead.
Result<Session> load_session() {
    auto path = get_session_path();
    if (!path) return path.take_error();
    auto text = read_file(*path);
    if (!text || !is_valid_utf8(*text)) return fail(std::string(kNotSignedIn));
    return parse_session(*text);
}

std::string_view transport_kind_text(TransportKind kind) {
    switch (kind) {
    case TransportKind::BadUrl: return "Bad URL";
    case TransportKind::UnknownScheme: return "Unknown Scheme";
    case TransportKind::DnsFailed: return "Dns Failed";
    case TransportKind::InsecureRequest: return "Insecure request attempted with https_only set";
    case TransportKind::ConnectionFailed: return "Connection Failed";
    case TransportKind::TooManyRedirects: return "Too Many Redirects";
    case TransportKind::BadStatus: return "Bad Status";
    case TransportKind::BadHeader: return "Bad Header";
    case TransportKind::Io: return "Network Error";
    case TransportKind::InvalidProxyUrl: return "Malformed proxy";
    case TransportKind::ProxyConnect: return "Proxy failed to connect";
    case TransportKind::ProxyUnauthorized: return "Provided proxy credentials are incorrect";
    case TransportKind::Http: return "HTTP status error";
    }
    // Reached only for a value outside the listed enumerators.
    return "Network Error";
}

// A transport kind takes priority over any status. Statuses without their own case, such as 404 or
// 500, fall to the default, which reports the number.
std::string describe_cloud_error(const CloudFailure& failure) {
    if (failure.transport)
        return "could not reach Bambu (" + std::string(transport_kind_text(*failure.transport)) + ")";
    switch (failure.status) {
    case 400: return "Bambu rejected the request (400). Wrong account or code?";
    case 401:
    case 403:
        return "Bambu says not authorised (401/403). The saved token has probably expired, run "
               "`quorvane login` again";
    case 429: return "Bambu is rate limiting (429). Wait a minute";
    default: return "Bambu returned HTTP " + std::to_string(failure.status);
    }
}

// Deleter for CloudAgent's handle, run when the agent goes out of scope.
void CloudHandleFree::operator()(void* handle) const { curl_easy_cleanup(static_cast<CURL*>(handle)); }

// When curl_easy_init fails, the agent is returned with an empty handle and perform reports Io.
CloudAgent make_cloud_agent(const CloudSettings& settings) {
    CloudAgent agent;
    CURL* curl = curl_easy_init();
    if (curl == nullptr) return agent;
    agent.handle.reset(curl);
    set_cloud_user_agent(curl);
    // Signals cannot time out name lookups on other threads' behalf.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    // Allows 15 seconds to connect and 45 seconds for the whole transfer.
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 15L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 45L);
    // An empty proxy turns off the proxies libcurl would take from the
    // environment.
    curl_easy_setopt(curl, CURLOPT_PROXY, "");
    // The account API speaks HTTP/1.1; libcurl would offer HTTP/2 otherwise.
    curl_easy_setopt(curl, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    // Both the first URL and each redirect are limited to https. A refused http URL fails with
    // CURLE_UNSUPPORTED_PROTOCOL, which transport_kind_of maps to InsecureRequest.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    // TLS 1.2 is the lowest version accepted.
    curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    // A value of 2 requires the certificate to match the host name.
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!settings.ca_file.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, settings.ca_file.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, kSystemCertDir);
    }
    // A failed status ends the transfer before its body is read.
    curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
    return agent;
}

// A non-empty accessToken means the user is signed in, and the session is parsed from the same
// reply. Otherwise loginType names the next step, and "verifyCode" is used when it is missing or
// not a string.
LoginOutcome login_outcome_from_reply(const JsonValue& reply) {
    LoginOutcome out;
    const JsonValue* token = string_member(reply, "accessToken");
    if (token && !token->text.empty()) {
        out.signed_in = true;
        out.session = parse_login_reply(reply);
        return out;
    }
    const JsonValue* type = string_member(reply, "loginType");
    out.login_type = type ? type->text : "verifyCode";
    return out;
}

// No bearer is sent, since there is no session yet.
Result<LoginOutcome> login_with_password(const CloudSettings& settings, std::string_view account,
                                         std::string_view password) {
    std::string body = login_body(account, "password", password);
    auto reply = request_json(settings, kLoginPath, &body, nullptr);
    if (!reply) return reply.take_error();
    return login_outcome_from_reply(*reply);
}

// Unlike the password path, a reply without a token is an error here, not a request for another
// step.
Result<Session> login_with_code(const CloudSettings& settings, std::string_view account,
                                std::string_view code) {
    std::string body = login_body(account, "code", code);
    auto reply = request_json(settings, kLoginPath, &body, nullptr);
    if (!reply) return reply.take_error();
    Session session = parse_login_reply(*reply);
    if (session.token.empty()) return fail("sign-in did not return a token; check the code and try again");
    return session;
}

// A string is kept as is, and a number is written as its JSON text (123 gives "123"). Null, a
// missing value or any other kind gives an empty string.
std::string uid_from_value(const JsonValue* value) {
    if (value == nullptr) return {};
    if (value->kind == JsonKind::String) return value->text;
    if (json_is_number(*value)) return write_json(*value);
    return {};
}

// A reply that is not an object gives a Session with every field empty.
Session parse_login_reply(const JsonValue& reply) {
    Session session;
    if (reply.kind != JsonKind::Object) return session;
    if (const JsonValue* token = string_member(reply, "accessToken")) session.token = token->text;
    // A null or other non-id uid gives an empty uid, which the cloud road
    // then fetches, rather than the text "null".
    session.uid = uid_from_value(json_member(reply, "uid"));
    if (const JsonValue* region = string_member(reply, "region")) session.region = region->text;
    return session;
}

// Skips items that do not decode. next ends one past the returned item, so the following call
// resumes there.
std::optional<Device> decode_next_device(std::span<const JsonValue> items, std::size_t& next) {
    while (next < items.size()) {
        auto device = decode_device(items[next++]);
        if (device) return device;
    }
    return std::nullopt;
}

// A missing or non-array "devices" member gives an empty list, not an error.
std::vector<Device> devices_from_reply(const JsonValue& reply) {
    std::vector<Device> out;
    const JsonValue* list = json_member(reply, "devices");
    if (!list || list->kind != JsonKind::Array) return out;
    std::size_t next = 0;
    while (auto device = decode_next_device(list->items, next)) out.push_back(std::move(*device));
    return out;
}

Result<std::vector<Device>> fetch_bound_devices(const CloudSettings& settings, const Session& session) {
    auto reply = request_json(settings, kBindPath, nullptr, &session.token);
    if (!reply) return reply.take_error();
    return devices_from_reply(*reply);
}

// The raw body is parsed here, so a bad reply gets a fixed message without the parser's detail.
Result<std::string> fetch_account_uid(const CloudSettings& settings, const Session& session) {
    auto body = request(settings, kPreferencePath, nullptr, &session.token);
    if (!body) return body.take_error();
    auto reply = parse_json(*body);
    if (!reply) return fail("could not read the account reply");
    // A reply that is not an object, or has no usable uid, leaves uid empty and so fails below.
    std::string uid = reply->kind == JsonKind::Object ? uid_from_value(json_member(*reply, "uid")) : "";
    if (uid.empty()) return fail("the account did not report a user id, which the cloud broker needs");
    return uid;
}

// The marker line is written and flushed first, so it reaches out even when the path or device
// lookup later fails.
Status report_sign_in(const CloudSettings& settings, const Session& session, std::FILE* out) {
    std::fputs("SIGNED_IN=1\n", out);
    std::fflush(out);
    auto path = get_session_path();
    if (!path) return path.take_error();
    // The path is passed through utf8_lossy before it is printed.
    std::string saved = "signed in. Token saved to " + utf8_lossy(*path) + "\n";
    std::fwrite(saved.data(), 1, saved.size(), out);
    std::fflush(out);
    // A failed device fetch returns its error after the sign-in lines have already been written.
    auto devices = fetch_bound_devices(settings, session);
    if (!devices) return devices.take_error();
    std::string count = std::to_string(devices->size()) +
                        " printer(s) on this account. `quorvane printers` to list them.\n";
    std::fwrite(count.data(), 1, count.size(), out);
    return {};
}

namespace {

// One row of the printer model table.
struct PrinterModel {
    std::string_view code;     // as the cloud reports it, such as "N2S"
    std::string_view name;     // display name, such as "A1"
    std::string_view profile;  // stem of the built-in profile file
};

// The seven known models.
constexpr PrinterModel kPrinterModels[] = {
    {"BL-P001", "X1 Carbon", "bambu_x1c_0.4"},
    {"BL-P002", "X1", "bambu_x1c_0.4"},
    {"C11", "P1P", "bambu_p1p_0.4"},
    {"C12", "P1S", "bambu_p1s_0.4"},
    {"C13", "X1E", "bambu_x1e_0.4"},
    {"N1", "A1 mini", "bambu_a1_mini_0.4"},
    {"N2S", "A1", "bambu_a1_0.4"},
};

// Trims whitespace and upper-cases ASCII letters, then compares exactly. " n2s " matches the A1
// row, "N2" matches nothing, and an empty code gives null.
const PrinterModel* match_model(std::string_view code) {
    std::string key(trim_ws(code));
    if (key.empty()) return nullptr;
    for (char& c : key)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    for (const PrinterModel& m : kPrinterModels)
        if (m.code == key) return &m;
    return nullptr;
}

}  // namespace


// An unmatched code gives the fixed text "unknown model" and no error.
std::string_view lookup_model_name(std::string_view code) {
    const PrinterModel* m = match_model(code);
    return m ? m->name : "unknown model";
}

// There is no fallback profile. The error lists every known code with its display name, in table
// order.
Result<std::string> lookup_model_profile(std::string_view code) {
    if (const PrinterModel* m = match_model(code)) return std::string(m->profile);
    std::string known;
    for (const PrinterModel& m : kPrinterModels) {
        if (!known.empty()) known += ", ";
        known += std::string(m.code) + " (" + std::string(m.name) + ")";
    }
    return fail("unknown Bambu model code " + json_quote(code) +
                ". Quorvane will not guess a profile: bed size and start g-code both come from it, "
                "and the wrong one drives the head off the plate. Known codes: " +
                known + ". Pass -c profiles/<name>.json to choose by hand");
}

// A case-insensitive exact name match is tried first, then the first name that contains the wanted
// text. Example: for "lab" with devices "Lab 2" and "Lab", the exact "Lab" wins even though it
// comes later.
Result<AccountPrinter> pick_account_printer(const std::vector<Device>& devices, std::string_view name) {
    const std::string wanted = ascii_lower(name);
    const Device* found = nullptr;
    for (const Device& d : devices)
        if (ascii_lower(d.name) == wanted) {
            found = &d;
            break;
        }
    if (found == nullptr)
        for (const Device& d : devices)
            if (ascii_lower(d.name).find(wanted) != std::string::npos) {
                found = &d;
                break;
            }
    if (found == nullptr) {
        std::string have;
        for (const Device& d : devices) {
            // The separator is skipped for the first device by comparing addresses. An empty
            // device list gives "Have: " with nothing after it.
            if (&d != &devices.front()) have += ", ";
            have += d.name;
        }
        return fail("no printer called " + json_quote(name) + " on this account. Have: " + have);
    }
    // The printer's model must be in the table, or the profile lookup's error is returned.
    auto profile = lookup_model_profile(found->dev_model_name);
    if (!profile) return profile.take_error();
    return AccountPrinter{found->name,         found->dev_id,          found->dev_model_name,
                          found->online,       found->dev_access_code, found->dev_ip,
                          std::move(*profile)};
}

// Needs a saved session, then fetches the bound devices and picks one by name. Any failure along
// the way returns its error unchanged.
Result<AccountPrinter> find_account_printer(const CloudSettings& settings, std::string_view name) {
    auto session = load_session();
    if (!session) return session.take_error();
    auto devices = fetch_bound_devices(settings, *session);
    if (!devices) return devices.take_error();
    return pick_account_printer(*devices, name);
}
