// The account commands of the command line: sign-in, the printer listing and
// the profile of a named printer, run in process against the local cloud
// stand-in with the console given as text.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "cloud_standin.hpp"
#include "json.hpp"
#include "main.hpp"
#include "platform.hpp"
#include "test_support.hpp"

using namespace cloud_standin;

namespace {

using test_support::slurp;

JsonValue account_cases() {
    JsonValue cases = json_object();
    auto add = [&](std::string name, JsonValue c) { json_set_member(cases, std::move(name), std::move(c)); };
    // Every path of a case gets its reply, so a sign-in's report lists no
    // printers: the sign-in reply has no "devices".
    add("signin", reply_case(200, R"({"accessToken":"tok-main-secret","uid":9,"region":"eu"})"));
    // An empty token with no loginType: the test below expects the command to report the type as
    // "verifyCode".
    add("needcode", reply_case(200, R"({"accessToken":""})"));
    add("needcode-typed", reply_case(200, R"({"accessToken":"","loginType":"tfa"})"));
    add("needcode-empty", reply_case(200, R"({"loginType":""})"));
    JsonValue code_flow = reply_case(200, R"({"accessToken":"","loginType":"emailCode"})");
    JsonValue by_body = json_object();
    json_set_member(by_body, R"("code":"654321")", reply_case(200, R"({"accessToken":"tok-coded","uid":"5"})"));
    json_set_member(code_flow, "if_body_contains", std::move(by_body));
    add("codeflow", std::move(code_flow));
    add("s400", reply_case(400, "{}"));
    add("none", reply_case(200, R"({"devices":[]})"));
    // The first device has an access code and an IP address; the second has neither, and its model
    // code contains a quote, which checks escaping.
    add("two", reply_case(200, R"({"devices":[
        {"name":"Workshop Ünïcode printer name","dev_id":"S1","dev_model_name":"n2s","online":true,"dev_access_code":"12345678","dev_ip":"10.0.0.4"},
        {"name":"Old","dev_id":"S2","dev_model_name":"Q9-\"X","online":false}
    ]})"));
    return cases;
}

// Text for a command's stdin, and what it wrote on stdout and stderr.
struct ConsoleText {
    // Members initialise in declaration order, so `out_buf`, `out_len`, `err_buf` and `err_len`
    // exist before the memory streams that write through their addresses are opened.
    std::FILE* in = std::tmpfile();
    char* out_buf = nullptr;
    std::size_t out_len = 0;
    char* err_buf = nullptr;
    std::size_t err_len = 0;
    std::FILE* out = open_memstream(&out_buf, &out_len);
    std::FILE* err = open_memstream(&err_buf, &err_len);

    explicit ConsoleText(const std::string& input) {
        std::fwrite(input.data(), 1, input.size(), in);
        std::rewind(in);
    }
    // Each memory stream is closed before its buffer is freed, because `open_memstream` may still
    // update the buffer and its length at close.
    ~ConsoleText() {
        std::fclose(in);
        std::fclose(out);
        std::fclose(err);
        std::free(out_buf);
        std::free(err_buf);
    }
    // Copying is deleted so that the streams are closed and the buffers freed exactly once.
    ConsoleText(const ConsoleText&) = delete;
    ConsoleText& operator=(const ConsoleText&) = delete;

    // The returned Console only borrows these streams, so this object must outlive any run that
    // uses it.
    Console console() const { return Console{in, out, err}; }
    // With `open_memstream`, the buffer and length reflect what was written only after a flush.
    std::string out_text() {
        std::fflush(out);
        return std::string(out_buf, out_len);
    }
    std::string err_text() {
        std::fflush(err);
        return std::string(err_buf, err_len);
    }
    // What is left unread on stdin.
    std::string rest() {
        std::string left;
        for (int c; (c = std::fgetc(in)) != EOF;) left += static_cast<char>(c);
        return left;
    }
};

// Prefixes "login" before parsing. A parse failure is recorded as a test failure, and default
// options are returned so the test can carry on.
CliOptions login_options(const std::vector<std::string>& words) {
    std::vector<std::string> args = {"login"};
    args.insert(args.end(), words.begin(), words.end());
    auto parsed = parse_command_line(args);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? *parsed : CliOptions{};
}

const std::string kPasswordPrompt =
    "Password: (typed here, sent once, never stored - only the returned token is kept)\n";
const std::string kAccountPrompt = "Bambu account (email or phone): ";

// The report names this config's session file and counts 0 printers, because the "signin" reply
// has no "devices".
std::string signed_in_lines(const TempConfig& config) {
    return "SIGNED_IN=1\nsigned in. Token saved to " + config.session_file() +
           "\n0 printer(s) on this account. `quorvane printers` to list them.\n";
}

// Runs the test in a folder of its own, for the relative "profiles" folder.
class InFolder {
public:
    // The working directory is restored only if `getcwd` succeeded and its path fit in 4096 bytes.
    InFolder() {
        char here[4096];
        if (getcwd(here, sizeof here)) old_ = here;
        EXPECT_EQ(chdir(dir_.path().c_str()), 0);
    }
    ~InFolder() {
        if (!old_.empty()) {
            EXPECT_EQ(chdir(old_.c_str()), 0);
        }
    }
    InFolder(const InFolder&) = delete;
    InFolder& operator=(const InFolder&) = delete;
    const std::string& path() const { return dir_.path(); }

private:
    // Members are destroyed after the destructor body, so the old folder is already current again
    // when this folder goes away.
    TempDir dir_;
    std::string old_;
};

}  // namespace

class AccountCommands : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        standin_ = std::make_unique<StandIn>();
        standin_->start(account_cases());
    }
    static void TearDownTestSuite() { standin_.reset(); }
    void SetUp() override { ASSERT_TRUE(standin_->failure.empty()) << standin_->failure; }

    static const StandIn& standin() { return *standin_; }

    // The body of the last sign-in request of a case, or "<none>".
    static std::string last_login_body(const std::string& case_name) {
        std::string body = "<none>";
        for (const JsonValue& req : standin().requests(case_name))
            if (member_text(req, "path").find("/user/login") != std::string::npos)
                body = member_text(req, "body");
        return body;
    }

private:
    static std::unique_ptr<StandIn> standin_;
};

std::unique_ptr<StandIn> AccountCommands::standin_;

TEST_F(AccountCommands, prompted_sign_in_trims_saves_and_reports_without_the_secrets) {
    TempConfig config;
    // Surrounding spaces, tabs and the CRLF are trimmed from both lines, but the inner space of
    // "pass word" is kept.
    ConsoleText io("  me@example.com \n\t pass word \r\n");
    Status s = run_login(login_options({}), standin().settings("signin"), io.console());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(io.out_text(), kAccountPrompt + kPasswordPrompt + signed_in_lines(config));
    EXPECT_EQ(last_login_body("signin"), R"({"account":"me@example.com","password":"pass word"})");
    auto saved = load_session();
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The numeric uid 9 of the reply is saved as the text "9".
    EXPECT_EQ(*saved, (Session{"tok-main-secret", "9", "eu"}));
    EXPECT_EQ(io.out_text().find("pass word"), std::string::npos);
    EXPECT_EQ(io.out_text().find("tok-main"), std::string::npos);
    EXPECT_EQ(io.err_text(), "");
}

TEST_F(AccountCommands, account_from_the_command_line_or_the_prompt) {
    struct Case {
        const char* label;
        std::vector<std::string> words;
        std::string input;
        std::string out;            // before the signed-in lines
        std::string body;           // of the sign-in request
        std::string rest;           // stdin left unread
    };
    const Case cases[] = {
        // --account reads the password from stdin, with no prompt.
        {"account", {"--account", "  me@example.com \t"}, "pw\nmore\n", "",
         R"({"account":"me@example.com","password":"pw"})", "more\n"},
        {"password-stdin", {"--password-stdin"}, "me\n pw \n", kAccountPrompt,
         R"({"account":"me","password":"pw"})", ""},
        // The code is sent at once: no password is read.
        {"login-code", {"--account", "me", "--login-code", " 123456 "}, "not a password\n", "",
         R"({"account":"me","code":"123456"})", "not a password\n"},
        {"prompt then code", {"--login-code", "123456"}, "me\nnot a password\n", kAccountPrompt,
         R"({"account":"me","code":"123456"})", "not a password\n"},
        // The end of input is an empty password, sent as it is.
        {"no password", {"--account", "me"}, "", "", R"({"account":"me","password":""})", ""},
    };
    // Each case uses a fresh TempConfig, so `load_session` sees only what this case saved.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempConfig config;
        ConsoleText io(c.input);
        Status s = run_login(login_options(c.words), standin().settings("signin"), io.console());
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(io.out_text(), c.out + signed_in_lines(config));
        EXPECT_EQ(last_login_body("signin"), c.body);
        EXPECT_EQ(io.rest(), c.rest);
        EXPECT_TRUE(load_session().ok());
    }
}

TEST_F(AccountCommands, an_empty_account_is_refused_before_any_request) {
    // Requests from earlier tests are already recorded, so the count is taken first; an unchanged
    // count afterwards shows no request was sent.
    const std::size_t before = standin().requests("signin").size();
    struct Case {
        std::vector<std::string> words;
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {{}, "\n", kAccountPrompt},
        {{}, " \t \r\n", kAccountPrompt},
        {{}, "", kAccountPrompt},
        {{"--account", "  "}, "pw\n", ""},
        {{"--login-code", "1"}, "", kAccountPrompt},
    };
    for (const Case& c : cases) {
        TempConfig config;
        ConsoleText io(c.input);
        Status s = run_login(login_options(c.words), standin().settings("signin"), io.console());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "no account given");
        EXPECT_EQ(io.out_text(), c.out);
        EXPECT_EQ(load_session().error(), "not signed in. Run `quorvane login` first");
    }
    EXPECT_EQ(standin().requests("signin").size(), before);
}

TEST_F(AccountCommands, a_wanted_code_is_handed_back_from_the_command_line) {
    struct Case {
        const char* name;
        const char* record;
    };
    const Case cases[] = {
        {"needcode", "NEEDS_CODE=verifyCode\n"},
        {"needcode-typed", "NEEDS_CODE=tfa\n"},
        {"needcode-empty", "NEEDS_CODE=\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempConfig config;
        // The second line would be a code; `rest` below shows it is left unread.
        ConsoleText io("secret-pw\n123456\n");
        Status s = run_login(login_options({"--account", "me", "--password-stdin"}),
                             standin().settings(c.name), io.console());
        ASSERT_TRUE(s.ok()) << s.error();
        // Only the record is printed: the account came from the command line and
        // `--password-stdin` shows no prompt.
        EXPECT_EQ(io.out_text(), c.record);
        EXPECT_EQ(io.rest(), "123456\n");  // no code was asked for
        EXPECT_FALSE(load_session().ok());
    }
}

TEST_F(AccountCommands, a_wanted_code_is_asked_for_at_the_prompt) {
    TempConfig config;
    ConsoleText io("me\npw\n 654321 \n");
    Status s = run_login(login_options({}), standin().settings("codeflow"), io.console());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(io.out_text(), kAccountPrompt + kPasswordPrompt +
                                 "Bambu wants a verification code (emailCode). Check your email or "
                                 "authenticator.\nCode: " +
                                 signed_in_lines(config));
    EXPECT_EQ(last_login_body("codeflow"), R"({"account":"me","code":"654321"})");
    auto saved = load_session();
    ASSERT_TRUE(saved.ok()) << saved.error();
    // The uid arrives as the string "5"; the reply has no region, so the saved region is empty.
    EXPECT_EQ(*saved, (Session{"tok-coded", "5", ""}));

    // No code at all: the cloud refuses the empty one and nothing is saved.
    TempConfig fresh;
    ConsoleText closed("me\npw\n");
    s = run_login(login_options({}), standin().settings("codeflow"), closed.console());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "sign-in did not return a token; check the code and try again");
    EXPECT_FALSE(load_session().ok());
}

TEST_F(AccountCommands, failures_end_the_sign_in_and_save_nothing) {
    TempConfig config;
    ConsoleText io("pw\n");
    Status s = run_login(login_options({"--account", "me"}), standin().settings("s400"), io.console());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Bambu rejected the request (400). Wrong account or code?");
    EXPECT_FALSE(load_session().ok());

    // A console that cannot be read ends the run with the system's text.
    TempDir dir;
    // A directory opens for reading with `fopen`, but reading from it fails with EISDIR, whose
    // system text appears in the error.
    std::FILE* folder = std::fopen(dir.path().c_str(), "r");
    ASSERT_NE(folder, nullptr);
    ConsoleText out("");
    s = run_login(login_options({}), standin().settings("signin"), Console{folder, out.out, out.err});
    std::fclose(folder);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Is a directory (os error 21)");
}

TEST_F(AccountCommands, printers_give_records_first_then_rows) {
    TempConfig config;
    ConsoleText unsigned_in("");
    // The fresh TempConfig holds no session, so listing fails with the not-signed-in text.
    Status s = run_printers(standin().settings("two"), unsigned_in.console());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "not signed in. Run `quorvane login` first");

    ASSERT_TRUE(save_session(Session{"tok-list", "1", ""}));
    ConsoleText none("");
    s = run_printers(standin().settings("none"), none.console());
    ASSERT_TRUE(s.ok()) << s.error();
    EXPECT_EQ(none.out_text(), "no printers bound to this account\n");

    ConsoleText two("");
    s = run_printers(standin().settings("two"), two.console());
    ASSERT_TRUE(s.ok()) << s.error();
    // Model code "n2s" maps to A1 and the "bambu_a1_0.4" profile, while "Q9-\"X" has no table
    // entry. The records carry `has_code` and `has_ip` flags rather than the values themselves.
    EXPECT_EQ(two.out_text(),
              "PRINTER_JSON={\"has_code\":true,\"has_ip\":true,\"model\":\"A1\",\"name\":\"Workshop "
              "Ünïcode printer name\",\"online\":true,\"profile\":\"bambu_a1_0.4\"}\n"
              "PRINTER_JSON={\"has_code\":false,\"has_ip\":false,\"model\":\"unknown model\","
              "\"name\":\"Old\",\"online\":false,\"profile\":\"\"}\n"
              // Padded by characters, and a longer name is not cut.
              "  Workshop Ünïcode printer name A1         online   bambu_a1_0.4\n"
              "  Old                      unknown model offline  no profile for model code Q9-\"X\n");
    // The access code must not appear anywhere in the output.
    EXPECT_EQ(two.out_text().find("12345678"), std::string::npos);
    auto requests = standin().requests("two");
    ASSERT_FALSE(requests.empty());
    // The listing request carries the saved session token as a bearer credential.
    EXPECT_EQ(header(requests.back(), "authorization"), "Bearer tok-list");
}

TEST_F(AccountCommands, a_named_printer_gives_its_model_profile_from_the_profiles_folder) {
    TempConfig config;
    InFolder here;
    ASSERT_TRUE(save_session(Session{"tok-pick", "1", ""}));

    ConsoleText missing("");
    // A lowercase "workshop" here and an uppercase "WORKSHOP" below both find the printer named
    // "Workshop Ünïcode printer name".
    auto none = load_printer_profile("workshop", standin().settings("two"), missing.err);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), "profiles/bambu_a1_0.4.json: No such file or directory (os error 2)");
    // The printer line is written to stderr before the profile file is read, so it appears even
    // when that file is missing.
    EXPECT_EQ(missing.err_text(), "  printer: Workshop Ünïcode printer name (A1) -> profiles/bambu_a1_0.4.json\n");

    Config a1 = make_default_config();
    a1.machine.name = "A1 from the folder";
    ASSERT_EQ(mkdir((here.path() + "/profiles").c_str(), 0755), 0);
    // The profile path is relative, which is why InFolder moves the test into a folder of its own.
    ASSERT_TRUE(write_file(here.path() + "/profiles/bambu_a1_0.4.json", write_config_json_pretty(a1)));
    ConsoleText found("");
    auto loaded = load_printer_profile("WORKSHOP", standin().settings("two"), found.err);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(loaded->machine.name, "A1 from the folder");
    EXPECT_EQ(found.err_text(), "  printer: Workshop Ünïcode printer name (A1) -> profiles/bambu_a1_0.4.json\n");

    // A model outside the table is never guessed, and no line is printed.
    ConsoleText unknown("");
    auto old = load_printer_profile("old", standin().settings("two"), unknown.err);
    ASSERT_FALSE(old.ok());
    // `rfind` with position 0 succeeds only at the start, so this checks that the error begins
    // with the quoted, escaped model code.
    EXPECT_EQ(old.error().rfind("unknown Bambu model code \"Q9-\\\"X\". ", 0), 0u) << old.error();
    EXPECT_EQ(unknown.err_text(), "");
}

TEST(main_account, program_login_and_printer_profile_source) {
    TempDir dir;
    ASSERT_FALSE(dir.path().empty());
    // Runs the built program through the shell in the temporary folder, with its own
    // XDG_CONFIG_HOME and stdin from /dev/null. It returns the exit code, or -1 when the program
    // did not exit normally.
    auto run = [&](const std::string& words, std::string& out, std::string& err) {
        // Nothing on stdin, and the per-user folder of this test alone.
        std::string cmd = "cd '" + dir.path() + "' && XDG_CONFIG_HOME='" + dir.path() + "/cfg' '" +
                          QUORVANE_BINARY + "' " + words + " </dev/null >out.txt 2>err.txt";
        int status = std::system(cmd.c_str());
        out = slurp(dir.path() + "/out.txt");
        err = slurp(dir.path() + "/err.txt");
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    };
    std::string out, err;
    // With stdin at end of input, the account is empty: the prompt is printed and the program
    // exits with 1.
    EXPECT_EQ(run("login", out, err), 1);
    EXPECT_EQ(out, kAccountPrompt);
    EXPECT_EQ(err, "quorvane: no account given\n");

    // -c wins: the account is never asked, and no printer line is printed.
    ASSERT_TRUE(write_file(dir.path() + "/p.json", write_config_json_pretty(make_default_config())));
    // With `-c`, the profile comes from p.json and is dumped as pretty JSON followed by a newline.
    EXPECT_EQ(run("-c p.json --printer shop --dump-profile", out, err), 0);
    EXPECT_EQ(out, write_config_json_pretty(make_default_config()) + "\n");
    EXPECT_EQ(err, "");
    // Without `-c`, `--printer` needs a saved session, and this folder's config has none.
    EXPECT_EQ(run("--printer shop --dump-profile", out, err), 1);
    EXPECT_EQ(err, "quorvane: not signed in. Run `quorvane login` first\n");
}
