#include "cloud.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include "platform.hpp"

namespace {

// Restores one environment variable when it goes away.
class EnvGuard {
public:
    explicit EnvGuard(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~EnvGuard() {
        if (old_) setenv(name_, old_->c_str(), 1);
        else unsetenv(name_);
    }
    EnvGuard(const EnvGuard&) = delete;
    EnvGuard& operator=(const EnvGuard&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/quorvane-cloud-XXXXXX";
        if (mkdtemp(tmpl) != nullptr) path_ = tmpl;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// Points the per-user folder at a fresh temporary one for the test's length.
class TempConfig {
public:
    TempConfig() { setenv("XDG_CONFIG_HOME", (dir_.path() + "/cfg").c_str(), 1); }
    std::string state_dir() const { return dir_.path() + "/cfg/quorvane"; }
    std::string session_file() const { return state_dir() + "/bambu-session.json"; }

private:
    EnvGuard xdg_{"XDG_CONFIG_HOME"};
    TempDir dir_;
};

unsigned mode_of(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

}  // namespace

TEST(cloud, session_path_follows_the_per_user_folder_and_creates_nothing) {
    EnvGuard xdg("XDG_CONFIG_HOME");
    EnvGuard home("HOME");
    TempDir dir;
    setenv("XDG_CONFIG_HOME", (dir.path() + "/cfg").c_str(), 1);
    auto path = get_session_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir.path() + "/cfg/quorvane/bambu-session.json");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/cfg"));

    // A relative XDG_CONFIG_HOME is ignored in favour of HOME.
    setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
    setenv("HOME", dir.path().c_str(), 1);
    path = get_session_path();
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, dir.path() + "/.config/quorvane/bambu-session.json");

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
    Session session{"tok\"en\\1", "42", "Zürich\n"};
    ASSERT_TRUE(save_session(session));
    EXPECT_EQ(mode_of(config.state_dir()), 0700u);
    EXPECT_EQ(mode_of(config.session_file()), 0600u);
    auto bytes = read_file(config.session_file());
    ASSERT_TRUE(bytes.ok());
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
    Session next{"T2", "", ""};
    ASSERT_TRUE(save_session(next));
    EXPECT_EQ(mode_of(config.session_file()), 0600u);
    back = load_session();
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, next);
    // Only the session file is left in the folder: no temporary file.
    std::size_t entries = 0;
    for (const auto& e : std::filesystem::directory_iterator(config.state_dir())) {
        (void)e;
        ++entries;
    }
    EXPECT_EQ(entries, 1u);
}

TEST(cloud, unreadable_session_file_means_not_signed_in) {
    TempConfig config;
    const std::string kNotSignedIn = "not signed in. Run `quorvane login` first";
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // no folder, no file
    ASSERT_TRUE(user_state_dir().ok());
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // no file
    ASSERT_TRUE(write_file(config.session_file(), "{\"token\":\"\xff\",\"uid\":\"U\"}"));
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // not UTF-8
    std::filesystem::remove(config.session_file());
    std::filesystem::create_directory(config.session_file());
    EXPECT_EQ(load_session().error(), kNotSignedIn);  // a folder in its place
    std::filesystem::remove(config.session_file());
    ASSERT_TRUE(write_file(config.session_file(), "{\"token\":\"T\"}"));
    EXPECT_EQ(load_session().error(), "missing field `uid` at line 1 column 13");
}

TEST(cloud, session_reader_cases) {
    struct Case {
        const char* text;
        Session want;       // when `error` is empty
        const char* error;  // the whole message
    };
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
        if (*c.error == '\0') {
            ASSERT_TRUE(got.ok()) << got.error();
            EXPECT_EQ(*got, c.want);
        } else {
            ASSERT_FALSE(got.ok());
            EXPECT_EQ(got.error(), c.error);
        }
    }
}
