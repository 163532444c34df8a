#include "cloud.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cloud_standin.hpp"
#include "json.hpp"
#include "platform.hpp"

using namespace cloud_standin;

namespace {

// Returns only the permission bits, or 0 when the path cannot be stat'ed, so a missing file fails
// a mode check instead of passing it.
unsigned mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace

TEST(cloud, session_path_follows_the_per_user_folder_and_creates_nothing) {
    // Both variables are guarded because this test sets them and later tests need them back.
    EnvGuard xdg("XDG_CONFIG_HOME");
    EnvGuard home("HOME");
    TempDir dir;
    setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
    auto path = get_session_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir.path() + "/cfg/quorvane/bambu-session.json");
    // Asking for the path alone must not create the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cfg"));

    // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    // A relative XDG_CONFIG_HOME falls back to HOME plus .config.
    setenv("HOME", dir.path().c_str(), 1);
    path = get_session_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir.path() + "/.config/quorvane/bambu-session.json");

    // With HOME empty and XDG_CONFIG_HOME relative there is no config folder at all. Saving and
    // loading then report the same text as the path lookup.
    setenv("HOME", "", 1);
    path = get_session_path();
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), "no config directory on this system");
    EXPECT_EQ(save_session(Session{"T", "U", "R"}).error(), "no config directory on this system");
    EXPECT_EQ(load_session().error(), "no config directory on this system");
}

TEST(cloud, saved_session_has_five_lines_mode_0600_and_reads_back) {
    TempConfig config;
    // The folder is missing at first: saving makes it, private.
    ASSERT_FALSE(std::filesystem::exists(config.state_dir()));
    // The quote, backslash, non-ASCII letter and newline check that the writer escapes JSON and
    // that reading it back gives the same bytes.
    Session session{"tok\"en\\1", "42", "Zürich\n"};
    ASSERT_TRUE(save_session(session));
    EXPECT_EQ(mode_of(config.state_dir()), 0700u);
    EXPECT_EQ(mode_of(config.session_file()), 0600u);
    auto bytes = read_file(config.session_file());
    ASSERT_TRUE(bytes.ok());
    // The file is written with two-space indentation, keys in token, uid, region order and no
    // trailing newline.
    EXPECT_EQ(*bytes,
              "{\n"
              "  \"token\": \"tok\\\"en\\\\1\",\n"
              "  \"uid\": \"42\",\n"
              "  \"region\": \"Zürich\\n\"\n"
              "}");
    auto back = load_session();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, session);

    // A later save replaces the file whole, and an older loose mode does not
    // survive it.
    chmod(config.session_file().c_str(), 0644);
    // An empty uid and an empty region still come back as saved.
    Session next{"T2", "", ""};
    ASSERT_TRUE(save_session(next));
    EXPECT_EQ(mode_of(config.session_file()), 0600u);
    back = load_session();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, next);
    // Only the session file is left in the folder: no temporary file.
    std::size_t entries = 0;
    // Counting every entry catches any extra file that a save might leave next to the session
    // file.
    for (const auto& e : std::filesystem::directory_iterator(config.state_dir())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(cloud, unreadable_session_file_means_not_signed_in) {
    TempConfig config;
    // Each unreadable form below maps to this one message. A file that parses but lacks a field is
    // the exception: it keeps the parser's text.
    const std::string kNotSignedIn = "not signed in. Run `quorvane login` first";
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // no folder, no file
    // user_state_dir creates the folder, so the next check covers a folder that has no file in it.
    ASSERT_TRUE(user_state_dir().ok());
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // no file
    // The byte 0xff is not valid UTF-8.
    ASSERT_TRUE(write_file(config.session_file(), "{\"token\":\"\xff\",\"uid\":\"U\"}"));
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // not UTF-8
    std::filesystem::remove(config.session_file());
    std::filesystem::create_directory(config.session_file());
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // a folder in its place
    std::filesystem::remove(config.session_file());
    ASSERT_TRUE(write_file(config.session_file(), "{\"token\":\"T\"}"));
    // Column 13 is the length of {"token":"T"}, so the position is reported at the closing brace.
    EXPECT_EQ(load_session().error(), "missing field `uid` at line 1 column 13");
}

TEST(cloud, session_reader_cases) {
    // A Case with an empty error expects success with want; any other error is the exact message
    // expected.
    struct Case {
        const char* text;
        Session want;       // when `error` is empty
        const char* error;  // the whole message
    };
    // Objects may list fields in any order and carry unknown members of any type, and a repeated
    // unknown key is allowed while a repeated token is not. Arrays are read by position and need
    // two or three items, and a missing region reads as empty. Columns point at the error, so for
    // ["T"] the length error is at column 5, the end of the text.
    const Case cases[] = {
        {R"({"token":"T","uid":"U","region":"R"})", {"T", "U", "R"}, ""},
        {R"({"token":"T","uid":"U"})", {"T", "U", ""}, ""},
        {R"({"token":"","uid":""})", {"", "", ""}, ""},
        {R"( {"uid":"U","extra":[1,{"a":null}],"token":"T","n":5,"n":true} )", {"T", "U", ""}, ""},
        {R"(["T","U"])", {"T", "U", ""}, ""},
        {R"(["T","U","R"])", {"T", "U", "R"}, ""},
        {R"({"token":"T"})", {}, "missing field `uid` at line 1 column 13"},
        {R"({"uid":"U"})", {}, "missing field `token` at line 1 column 11"},
        {"{\n  \"token\": \"T\"\n}", {}, "missing field `uid` at line 3 column 1"},
        {"[]", {}, "invalid length 0, expected struct Session with 3 elements at line 1 column 2"},
        {R"(["T"])", {}, "invalid length 1, expected struct Session with 3 elements at line 1 column 5"},
        {R"(["T","U","R","X"])", {}, "trailing characters at line 1 column 14"},
        {R"({"token":"T","token":"X","uid":"U"})", {}, "duplicate field `token` at line 1 column 20"},
        {"", {}, "EOF while parsing a value at line 1 column 0"},
        {"42", {}, "invalid type: integer `42`, expected struct Session at line 1 column 2"},
        {"\"T\"", {}, "invalid type: string \"T\", expected struct Session at line 1 column 3"},
        {R"({"token":5,"uid":"U"})", {}, "invalid type: integer `5`, expected a string at line 1 column 10"},
        {R"({"token":"T","uid":"U","region":null})", {},
         "invalid type: null, expected a string at line 1 column 36"},
        {R"({"token":"T","uid":"U"} x)", {}, "trailing characters at line 1 column 25"},
        {R"({"token":"T","uid":"U","x":[1,]})", {}, "trailing comma at line 1 column 31"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = parse_session(c.text);
        // An empty error string selects the success branch.
        if (*c.error == '\0') {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}

namespace {

// The stand-in's replies, by the first segment of the request path.
JsonValue standin_cases() {
    // bind_path is the device-list path that the redirect cases point at, so following "moved"
    // lands on the bind case.
    const std::string bind_path = "/v1/iot-service/api/user/bind";
    JsonValue cases = json_object();
    // Each case is stored under its name, which a test then sends as the first path segment.
    auto add = [&](std::string name, JsonValue c) { json_set_member(cases, std::move(name), std::move(c)); };
    // The signin reply has a numeric uid and extra members that the decoder must ignore.
    add("signin", reply_case(200, R"({"accessToken":"tok-1","uid":42,"region":"eu","loginType":"x","refreshToken":"r"})"));
    // The needcode variants all lack a usable token: it is empty, missing, or not a string.
    add("needcode", reply_case(200, R"({"accessToken":"","tfaKey":"k"})"));
    add("needcode-typed", reply_case(200, R"({"accessToken":"","loginType":"tfa"})"));
    add("needcode-empty-type", reply_case(200, R"({"loginType":""})"));
    add("needcode-odd-type", reply_case(200, R"({"accessToken":7,"loginType":3})"));
    add("array", reply_case(200, R"([{"accessToken":"t"}])"));
    add("uid-number", reply_case(200, R"({"accessToken":"t","uid":42})"));
    add("uid-string", reply_case(200, R"({"accessToken":"t","uid":"42"})"));
    add("uid-absent", reply_case(200, R"({"accessToken":"t"})"));
    add("uid-null", reply_case(200, R"({"accessToken":"t","uid":null,"region":"us"})"));
    // The status cases share one body. The tests expect fixed texts, so this body never shows in
    // an error.
    for (long status : {400L, 401L, 403L, 429L, 500L})
        add("s" + std::to_string(status), reply_case(status, R"({"message":"body-of-the-failure"})"));
    add("notjson", reply_case(200, "<html>busy</html>"));
    // The list mixes full objects and objects with a null or wrongly typed field. It also has
    // positional arrays of 6, 3, 2 and 7 items, an object with a repeated name, one with no name,
    // and a bare string. The bind test shows which five of these survive.
    add("bind", reply_case(200, R"({"message":"ok","devices":[
        {"name":"A","dev_id":"1","dev_model_name":"N2S","online":true,"dev_access_code":"c1","dev_ip":"192.168.1.5","x":{}},
        {"name":"B","dev_id":"2","dev_model_name":"N1","dev_ip":null},
        {"name":"C","dev_id":"3","dev_model_name":"C11","online":"yes"},
        ["D","4","BL-P001",false,"c4","10.0.0.2"],
        {"name":"E","dev_id":"5","dev_model_name":"C12","name":"E2"},
        ["F","6","N2S"],
        ["G","7"],
        ["H","8","X",true,"","","extra"],
        {"dev_id":"9","dev_model_name":"N2S"},
        "I",
        {"name":"J","dev_id":"10","dev_model_name":"C13","online":false,"dev_access_code":"","dev_ip":""}
    ]})"));
    add("nodevices", reply_case(200, R"({"message":"ok"})"));
    // Here devices is an object instead of an array.
    add("devices-object", reply_case(200, R"({"devices":{"name":"A"}})"));
    // The pref cases give uid as each JSON type; only the number and the string yield a uid.
    add("pref-bool", reply_case(200, R"({"uid":true})"));
    add("pref-null", reply_case(200, R"({"uid":null})"));
    add("pref-number", reply_case(200, R"({"uid":1234567890123})"));
    add("pref-string", reply_case(200, R"({"uid":"u-9"})"));
    // "moved" redirects to the bind case over HTTPS, while "to-http" points at the same path over
    // plain http.
    add("moved", reply_case(302, "", "https://127.0.0.1:{port}/bind" + bind_path));
    add("to-http", reply_case(302, "", "http://127.0.0.1:{port}/bind" + bind_path));
    // "loop" redirects to a path under /loop/, so every hop is logged under this case, and the
    // redirect test counts them.
    add("loop", reply_case(302, "", "/loop/again"));
    // "Shop A1" comes before "A1", and the second model code is lower case with a trailing blank.
    // This checks that an exact name wins and that the code is trimmed before the profile lookup.
    add("shop", reply_case(200, R"({"devices":[
        {"name":"Shop A1","dev_id":"S1","dev_model_name":"N2S","online":true,"dev_access_code":"c","dev_ip":"10.0.0.9"},
        {"name":"A1","dev_id":"S2","dev_model_name":"n1 "}
    ]})"));
    return cases;
}

}  // namespace

class CloudApi : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin_ = std::make_unique<StandIn>();
        standin_->start(standin_cases());
    }
    static void TearDownTestSuite() { standin_.reset(); }
    void SetUp() override { ASSERT_TRUE(standin_->failure.empty()) << standin_->failure; }

    static const StandIn& standin() { return *standin_; }

private:
    static std::unique_ptr<StandIn> standin_;
};

// This defines the static member that the suite set-up fills and the tear-down resets.
std::unique_ptr<StandIn> CloudApi::standin_;

TEST_F(CloudApi, password_sign_in_posts_sorted_compact_json_and_reads_the_session) {
    // The quote in the password checks that the request body escapes JSON.
    auto out = login_with_password(standin().settings("signin"), "me@example.com", "pa\"ss");
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_TRUE(out->signed_in);
    EXPECT_EQ(out->session, (Session{"tok-1", "42", "eu"}));

    auto requests = standin().requests("signin");
    ASSERT_EQ(requests.size(), 1u);
    const JsonValue& req = requests[0];
    EXPECT_EQ(member_text(req, "method"), "POST");
    EXPECT_EQ(member_text(req, "path"), "/signin/v1/user-service/user/login");
    // The body is compact JSON with account before password.
    EXPECT_EQ(member_text(req, "body"), R"({"account":"me@example.com","password":"pa\"ss"})");
    EXPECT_EQ(header(req, "content-type"), "application/json");
    EXPECT_EQ(header(req, "user-agent"), "quorvane");
    // Password sign-in sends no bearer token.
    EXPECT_EQ(header(req, "authorization"), "<absent>");
}

TEST_F(CloudApi, password_sign_in_without_a_token_asks_for_a_code) {
    struct Case {
        const char* name;
        const char* login_type;
    };
    // Every case replies 200 without a usable token. login_type falls back to "verifyCode" unless
    // the reply carries a string loginType, and an empty string is kept as it is.
    const Case cases[] = {
        {"needcode", "verifyCode"},            // empty token, no login type
        {"needcode-typed", "tfa"},             // the cloud's own word
        {"needcode-empty-type", ""},           // an empty word stays empty
        {"needcode-odd-type", "verifyCode"},   // token and type of other types
        {"array", "verifyCode"},               // a reply that is no object
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = login_with_password(standin().settings(c.name), "me", "pw");
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_FALSE(out->signed_in);
        EXPECT_EQ(out->login_type, c.login_type);
        // The session stays empty when not signed in.
        EXPECT_EQ(out->session, Session{});
    }
}

TEST_F(CloudApi, code_sign_in_sends_the_code_and_reads_the_uid) {
    struct Case {
        const char* name;
        Session want;
    };
    // uid is accepted as a number or a string and turned into text, and region is empty when it is
    // absent.
    const Case cases[] = {
        {"signin", {"tok-1", "42", "eu"}},
        {"uid-number", {"t", "42", ""}},
        {"uid-string", {"t", "42", ""}},
        {"uid-absent", {"t", "", ""}},
        // A null uid is no uid, not the text "null".
        {"uid-null", {"t", "", "us"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto out = login_with_code(standin().settings(c.name), "me", "123456");
        ASSERT_TRUE(out.ok()) << out.error();
        EXPECT_EQ(*out, c.want);
    }
    // Only this test sends to uid-null, so there is exactly one logged request. The code sign-in
    // body lists account, then code.
    auto requests = standin().requests("uid-null");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(member_text(requests[0], "body"), R"({"account":"me","code":"123456"})");

    // For code sign-in a reply without a token is an error. For password sign-in the same reply
    // meant asking for a code.
    for (const char* name : {"array", "needcode"}) {
        auto out = login_with_code(standin().settings(name), "me", "123456");
        ASSERT_FALSE(out.ok());
        EXPECT_EQ(out.error(), "sign-in did not return a token; check the code and try again");
    }
}

TEST_F(CloudApi, failed_statuses_and_unreadable_replies_have_fixed_texts) {
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"s400", "Bambu rejected the request (400). Wrong account or code?"},
        {"s401", "Bambu says not authorised (401/403). The saved token has probably expired, run "
                 "`quorvane login` again"},
        {"s403", "Bambu says not authorised (401/403). The saved token has probably expired, run "
                 "`quorvane login` again"},
        {"s429", "Bambu is rate limiting (429). Wait a minute"},
        {"s500", "Bambu returned HTTP 500"},
        {"no-such-case", "Bambu returned HTTP 404"},
        {"notjson", "Failed to read JSON: expected value at line 1 column 1"},
    };
    // Only the token is set, since these calls need nothing else.
    const Session session{"tok-1", "", ""};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CloudSettings settings = standin().settings(c.name);
        auto password = login_with_password(settings, "me", "secret-password");
        ASSERT_FALSE(password.ok());
        EXPECT_EQ(password.error(), c.message);
        auto code = login_with_code(settings, "me", "123456");
        ASSERT_FALSE(code.ok());
        EXPECT_EQ(code.error(), c.message);
        auto devices = fetch_bound_devices(settings, session);
        ASSERT_FALSE(devices.ok());
        EXPECT_EQ(devices.error(), c.message);
        auto uid = fetch_account_uid(settings, session);
        ASSERT_FALSE(uid.ok());
        // The account uid lookup reports an unreadable body with its own text instead of the
        // parser's.
        EXPECT_EQ(uid.error(), std::string_view(c.name) == "notjson" ? "could not read the account reply"
                                                                      : c.message);
    }
}

TEST_F(CloudApi, bound_devices_keep_what_decodes_in_order) {
    auto devices = fetch_bound_devices(standin().settings("bind"), Session{"tok-1", "42", "eu"});
    ASSERT_TRUE(devices.ok()) << devices.error();
    // An entry is kept only if name, id and model decode as strings. When present, online must be
    // a boolean and the access code and IP must be strings. Missing optional fields become false
    // and empty, and order follows the reply.
    const std::vector<Device> want = {
        {"A", "1", "N2S", true, "c1", "192.168.1.5"},
        {"D", "4", "BL-P001", false, "c4", "10.0.0.2"},
        {"E2", "5", "C12", false, "", ""},  // the repeated key's last value
        {"F", "6", "N2S", false, "", ""},
        {"J", "10", "C13", false, "", ""},
    };
    EXPECT_EQ(*devices, want);

    auto requests = standin().requests("bind");
    ASSERT_FALSE(requests.empty());
    // Several tests request bind, so only the last logged request is checked.
    const JsonValue& req = requests.back();
    EXPECT_EQ(member_text(req, "method"), "GET");
    EXPECT_EQ(member_text(req, "path"), "/bind/v1/iot-service/api/user/bind");
    EXPECT_EQ(header(req, "authorization"), "Bearer tok-1");
    EXPECT_EQ(header(req, "user-agent"), "quorvane");

    // A missing devices member, or one that is not an array, gives an empty list rather than an
    // error.
    for (const char* name : {"nodevices", "devices-object"}) {
        SCOPED_TRACE(name);
        auto none = fetch_bound_devices(standin().settings(name), Session{"tok-1", "", ""});
        ASSERT_TRUE(none.ok()) << none.error();
        EXPECT_TRUE(none->empty());
    }
}

TEST_F(CloudApi, account_uid_comes_from_the_preferences) {
    const Session session{"tok-1", "", ""};
    // A uid beyond 32 bits keeps all its digits, 1234567890123.
    auto number = fetch_account_uid(standin().settings("pref-number"), session);
    ASSERT_TRUE(number.ok()) << number.error();
    EXPECT_EQ(*number, "1234567890123");
    auto text = fetch_account_uid(standin().settings("pref-string"), session);
    ASSERT_TRUE(text.ok()) << text.error();
    EXPECT_EQ(*text, "u-9");
    auto requests = standin().requests("pref-string");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(member_text(requests[0], "path"), "/pref-string/v1/design-user-service/my/preference");
    EXPECT_EQ(header(requests[0], "authorization"), "Bearer tok-1");
    // A boolean or null uid, a reply without uid (nodevices) and a reply that is not an object
    // (array) all give the same error.
    for (const char* name : {"pref-bool", "pref-null", "nodevices", "array"}) {
        SCOPED_TRACE(name);
        auto none = fetch_account_uid(standin().settings(name), session);
        ASSERT_FALSE(none.ok());
        EXPECT_EQ(none.error(), "the account did not report a user id, which the cloud broker needs");
    }
}

TEST_F(CloudApi, redirects_are_followed_over_https_only_and_at_most_ten_times) {
    const Session session{"tok-1", "", ""};
    auto moved = fetch_bound_devices(standin().settings("moved"), session);
    ASSERT_TRUE(moved.ok()) << moved.error();
    // Five devices is the bind case's list, so the redirect reached it.
    EXPECT_EQ(moved->size(), 5u);

    auto to_http = fetch_bound_devices(standin().settings("to-http"), session);
    ASSERT_FALSE(to_http.ok());
    EXPECT_EQ(to_http.error(), "could not reach Bambu (Insecure request attempted with https_only set)");

    auto loop = fetch_bound_devices(standin().settings("loop"), session);
    ASSERT_FALSE(loop.ok());
    EXPECT_EQ(loop.error(), "could not reach Bambu (Too Many Redirects)");
    // Every hop is logged: the first request plus 10 followed redirects makes 11 before the client
    // gives up.
    EXPECT_EQ(standin().requests("loop").size(), 11u);  // the request and 10 redirects
}

TEST_F(CloudApi, transport_failures_name_their_kind) {
    // A label longer than 63 bytes cannot go into a DNS query, so the lookup
    // fails on this machine without asking any name server.
    const std::string long_label(64, 'q');
    struct Case {
        std::string base;
        const char* kind;
    };
    // Each base fails at a different stage: name lookup, connecting to a closed port, the
    // https-only rule, an unknown scheme, and an IPv6 bracket that is never closed. No ca_file is
    // set, since none of these reaches certificate checks.
    const Case cases[] = {
        {"https://" + long_label + ".invalid", "Dns Failed"},
        {"https://127.0.0.1:" + std::to_string(closed_port()), "Connection Failed"},
        {"http://127.0.0.1:" + std::to_string(standin().good_port) + "/bind",
         "Insecure request attempted with https_only set"},
        {"ftp://127.0.0.1:1", "Unknown Scheme"},
        {"https://[::1", "Bad URL"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base);
        CloudSettings settings;
        settings.cloud_api_base = c.base;
        auto devices = fetch_bound_devices(settings, Session{"tok-1", "", ""});
        ASSERT_FALSE(devices.ok());
        EXPECT_EQ(devices.error(), "could not reach Bambu (" + std::string(c.kind) + ")");
    }
}

TEST_F(CloudApi, servers_that_fail_verification_are_refused) {
    const Session session{"tok-1", "", ""};
    // Signed by the configured CA, but for another host name.
    auto wrong_name = fetch_bound_devices(standin().settings("bind", standin().wrong_name_port), session);
    ASSERT_FALSE(wrong_name.ok());
    EXPECT_EQ(wrong_name.error(), "could not reach Bambu (Connection Failed)");
    // The right host name, signed by a CA the client was not given.
    auto untrusted = fetch_bound_devices(standin().settings("bind", standin().untrusted_port), session);
    ASSERT_FALSE(untrusted.ok());
    EXPECT_EQ(untrusted.error(), "could not reach Bambu (Connection Failed)");
    // The good server too, once its CA is not configured: the system's roots
    // alone do not know it.
    CloudSettings system_roots = standin().settings("bind");
    system_roots.ca_file.clear();
    auto unknown = fetch_bound_devices(system_roots, session);
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "could not reach Bambu (Connection Failed)");
    // None of them got a request through.
    for (const JsonValue& req : standin().requests("bind"))
        EXPECT_EQ(member_text(req, "path"), "/bind/v1/iot-service/api/user/bind");
}

TEST_F(CloudApi, report_sign_in_prints_three_lines_and_never_the_token) {
    TempConfig config;
    // The token is marked so that the printed text can be searched for it.
    const Session session{"tok-secret-1", "42", "eu"};
    ASSERT_TRUE(save_session(session));
    struct Case {
        const char* name;
        const char* last_line;  // empty when the report fails
        const char* error;
    };
    // The first two lines are printed before the listing, so they appear even when the listing
    // fails. The count is the number of decoded devices, 5 for bind.
    const Case cases[] = {
        {"bind", "5 printer(s) on this account. `quorvane printers` to list them.\n", ""},
        {"nodevices", "0 printer(s) on this account. `quorvane printers` to list them.\n", ""},
        {"s401", "", "Bambu says not authorised (401/403). The saved token has probably expired, run "
                     "`quorvane login` again"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char* buf = nullptr;
        std::size_t len = 0;
        // open_memstream collects the output in buf. buf and len are only final after a flush or
        // close, so fclose comes before they are read.
        std::FILE* out = open_memstream(&buf, &len);
        ASSERT_NE(out, nullptr);
        Status s = report_sign_in(standin().settings(c.name), session, out);
        std::fclose(out);
        std::string printed(buf, len);
        // open_memstream allocates buf, so it is released with free.
        std::free(buf);
        EXPECT_EQ(printed, "SIGNED_IN=1\nsigned in. Token saved to " + config.session_file() + "\n" +
                               c.last_line);
        EXPECT_EQ(printed.find("tok-secret"), std::string::npos);
        if (*c.error == '\0') {
            EXPECT_TRUE(s.ok()) << s.error();
        } else {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        }
    }
    // The failed listing kept the saved session.
    auto kept = load_session();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(*kept, session);
}

TEST(cloud, reply_decoders_on_value_trees) {
    struct UidCase {
        const char* json;
        const char* uid;
    };
    // Numbers keep their text as written, as in "-3" and "1.5", and strings are unescaped. Every
    // other type gives an empty uid, and the same rule holds for uid inside a login reply.
    const UidCase uids[] = {
        {"42", "42"}, {"-3", "-3"}, {"1.5", "1.5"}, {"\"\"", ""}, {"\"u\\\"1\"", "u\"1"},
        {"null", ""}, {"false", ""}, {"[42]", ""}, {"{\"uid\":42}", ""},
    };
    for (const UidCase& c : uids) {
        SCOPED_TRACE(c.json);
        auto v = parse_json(c.json);
        ASSERT_TRUE(v.ok()) << v.error();
        EXPECT_EQ(uid_from_value(&*v), c.uid);
        auto reply = parse_json(std::string("{\"accessToken\":\"t\",\"uid\":") + c.json + "}");
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(parse_login_reply(*reply).uid, c.uid);
    }
    EXPECT_EQ(uid_from_value(nullptr), "");
    // A login reply that is not an object gives an empty session.
    EXPECT_EQ(parse_login_reply(json_string("tok")), Session{});

    // The decoder hands out one device per call and stops past the last entry.
    auto list = parse_json(R"([1, ["A","1","N2S"], null, {"name":"B","dev_id":"2","dev_model_name":"C"}, []])");
    ASSERT_TRUE(list.ok());
    // next is the index to resume from. Each call skips entries that do not decode and leaves next
    // just past the one it returns. Here 1 at index 0 is skipped and A is returned with next 2;
    // null is skipped and B is returned with next 4. Then [] fails with next 5, the end, and later
    // calls stay empty.
    std::size_t next = 0;
    auto first = decode_next_device(list->items, next);
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(first->name, "A");
    EXPECT_EQ(next, 2u);
    auto second = decode_next_device(list->items, next);
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->name, "B");
    EXPECT_EQ(next, 4u);
    EXPECT_FALSE(decode_next_device(list->items, next).has_value());
    EXPECT_EQ(next, 5u);
    EXPECT_FALSE(decode_next_device(list->items, next).has_value());
}

namespace {

// This is the list of known codes that ends the unknown-code message, in this order.
const std::string kKnownCodes =
    "BL-P001 (X1 Carbon), BL-P002 (X1), C11 (P1P), C12 (P1S), C13 (X1E), N1 (A1 mini), N2S (A1)";

// quoted is the code already in JSON quotes, as the message shows it.
std::string unknown_code_message(const std::string& quoted) {
    return "unknown Bambu model code " + quoted +
           ". Quorvane will not guess a profile: bed size and start g-code both come from it, and "
           "the wrong one drives the head off the plate. Known codes: " +
           kKnownCodes + ". Pass -c profiles/<name>.json to choose by hand";
}

}  // namespace

TEST(cloud, model_codes_match_trimmed_and_upper_cased_only) {
    struct Case {
        std::string code;
        const char* name;
        const char* profile;  // empty: the model-code message quoting `quoted`
        const char* quoted;
    };
    const Case cases[] = {
        {"BL-P001", "X1 Carbon", "bambu_x1c_0.4", ""},
        {"bl-p002", "X1", "bambu_x1c_0.4", ""},
        {"C11", "P1P", "bambu_p1p_0.4", ""},
        {"c12", "P1S", "bambu_p1s_0.4", ""},
        {"\tC13\n", "X1E", "bambu_x1e_0.4", ""},
        {"n1", "A1 mini", "bambu_a1_mini_0.4", ""},
        {" n2s ", "A1", "bambu_a1_0.4", ""},
        {"", "unknown model", "", "\"\""},
        {"   ", "unknown model", "", "\"   \""},
        {"N2", "unknown model", "", "\"N2\""},         // a prefix of a code
        {"N2S2", "unknown model", "", "\"N2S2\""},     // a code with more after it
        {"BL-P003", "unknown model", "", "\"BL-P003\""},
        {"n\u00e9", "unknown model", "", "\"n\u00e9\""},  // no case folding outside ASCII
        {"a\"b\\c\x01", "unknown model", "", "\"a\\\"b\\\\c\\u0001\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(lookup_model_name(c.code), c.name);
        auto profile = lookup_model_profile(c.code);
        if (*c.profile != '\0') {
            ASSERT_TRUE(profile.ok()) << profile.error();
            EXPECT_EQ(*profile, c.profile);
        } else {
            ASSERT_FALSE(profile.ok());
            EXPECT_EQ(profile.error(), unknown_code_message(c.quoted));
        }
    }
}

TEST(cloud, account_printer_by_exact_name_then_first_containing_name) {
    const std::vector<Device> devices = {
        {"Shop A1", "1", "N2S", true, "c1", "10.0.0.1"},
        {"A1", "2", "N1", false, "", ""},
        {" Desk ", "3", "C11", true, "", ""},
        {"Odd", "4", "Z9", true, "", ""},
        {"Odd twin", "5", "C12", true, "", ""},
    };
    struct Case {
        const char* given;
        const char* dev_id;  // empty: fails with `error`
        const char* error;
    };
    // Matching ignores case. An exact name anywhere in the list wins; otherwise the first name
    // containing the given text is picked, and blanks are never trimmed. A failure lists every
    // name joined by ", ", so " Desk " shows its own blanks.
    const Case cases[] = {
        {"a1", "2", ""},       // the exact match beats the earlier containing name
        {"A1", "2", ""},
        {"shop", "1", ""},
        {"SHOP A1", "1", ""},
        {"sk", "3", ""},
        {" desk ", "3", ""},   // blanks are part of the name
        {" a1", "1", ""},      // only "Shop A1" holds " a1"
        {"", "1", ""},         // an empty name is in every name
        {"odd t", "5", ""},
        {"a1 ", "", "no printer called \"a1 \" on this account. Have: Shop A1, A1,  Desk , Odd, Odd twin"},
        {"x\"y", "", "no printer called \"x\\\"y\" on this account. Have: Shop A1, A1,  Desk , Odd, Odd twin"},
        // Found, but of a model outside the table: the model's message, not
        // the no-printer one.
        {"odd", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.given);
        auto got = pick_account_printer(devices, c.given);
        if (*c.dev_id != '\0') {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(got->dev_id, c.dev_id);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), *c.error ? std::string(c.error) : unknown_code_message("\"Z9\""));
        }
    }
    auto first = pick_account_printer(devices, "shop a1");
    ASSERT_TRUE(first.ok()) << first.error();
    // The picked printer carries its device fields plus the profile from its model code, so N2S
    // gives bambu_a1_0.4.
    EXPECT_EQ(*first, (AccountPrinter{"Shop A1", "1", "N2S", true, "c1", "10.0.0.1", "bambu_a1_0.4"}));
    auto none = pick_account_printer({}, "a1");
    ASSERT_FALSE(none.ok());
    // With no devices, nothing follows "Have: ".
    EXPECT_EQ(none.error(), "no printer called \"a1\" on this account. Have: ");
}

TEST_F(CloudApi, account_printer_lookup_needs_a_session_and_the_account_list) {
    TempConfig config;
    // With no saved session the lookup fails before any request, which the empty log confirms.
    auto unsigned_in = find_account_printer(standin().settings("shop"), "a1");
    ASSERT_FALSE(unsigned_in.ok());
    EXPECT_EQ(unsigned_in.error(), "not signed in. Run `quorvane login` first");
    EXPECT_TRUE(standin().requests("shop").empty());

    ASSERT_TRUE(save_session(Session{"tok-shop", "7", "eu"}));
    auto found = find_account_printer(standin().settings("shop"), "a1");
    ASSERT_TRUE(found.ok()) << found.error();
    // The device keeps its model code "n1 " as sent, while the profile comes from the trimmed,
    // upper-cased code.
    EXPECT_EQ(*found, (AccountPrinter{"A1", "S2", "n1 ", false, "", "", "bambu_a1_mini_0.4"}));
    auto requests = standin().requests("shop");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(header(requests[0], "authorization"), "Bearer tok-shop");

    // The saved session is reused here, and a 401 from the listing gives the usual not-authorised
    // text.
    auto expired = find_account_printer(standin().settings("s401"), "a1");
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), "Bambu says not authorised (401/403). The saved token has probably expired, run "
                               "`quorvane login` again");
}
