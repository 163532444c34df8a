#include "platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

TEST(platform, user_state_dir_follows_xdg_and_is_private) {
    char tmpl[] = "/tmp/quorvane-xdg-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string base = tmpl;
    setenv("XDG_CONFIG_HOME", (base + "/cfg").c_str(), 1);
    auto dir = user_state_dir();
    unsetenv("XDG_CONFIG_HOME");
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, base + "/cfg/quorvane");
    struct stat st;
    ASSERT_EQ(stat(dir->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(platform, atomic_write_replaces_and_keeps_secrets_private) {
    char tmpl[] = "/tmp/quorvane-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/state.json";
    ASSERT_TRUE(write_file(path, "old"));
    chmod(path.c_str(), 0644);
    ASSERT_TRUE(write_file_atomic(path, "new", true));
    auto back = read_file(path);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, "new");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(platform, read_errors_carry_the_os_number) {
    auto r = read_file("/nonexistent/quorvane/file");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
}

TEST(platform, input_file_reads_in_pieces) {
    char tmpl[] = "/tmp/quorvane-in-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string path = std::string(tmpl) + "/f";
    ASSERT_TRUE(write_file(path, "hello world").ok());
    auto f = open_input_file(path);
    ASSERT_TRUE(f.ok()) << f.error();
    auto size = input_file_size(*f);
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(*size, 11u);
    char buf[8];
    auto n = read_some(*f, buf, 5);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), "hello");
    n = read_some(*f, buf, 8);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, *n), " world");
    n = read_some(*f, buf, 8);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(*n, 0u);

    auto missing = open_input_file(std::string(tmpl) + "/none");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
    auto dir = open_input_file(tmpl);
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

namespace {

// Reads every line of `text` through the console reader, then one more.
std::vector<std::string> console_lines(const std::string& text, std::size_t count) {
    std::FILE* in = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), in);
    std::rewind(in);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) {
        auto line = read_console_line(in, stdout, true);
        out.push_back(line.ok() ? *line : "error: " + line.error());
    }
    std::fclose(in);
    return out;
}

}  // namespace

TEST(platform, console_lines_drop_their_end_and_the_end_of_input_is_empty) {
    using Lines = std::vector<std::string>;
    EXPECT_EQ(console_lines("a\nb\r\n c \n", 4), (Lines{"a", "b", " c ", ""}));
    EXPECT_EQ(console_lines("last without end", 2), (Lines{"last without end", ""}));
    EXPECT_EQ(console_lines("\n\r\n", 3), (Lines{"", "", ""}));
    EXPECT_EQ(console_lines("", 2), (Lines{"", ""}));

    // A read that fails is the system's error, not an empty line.
    char tmpl[] = "/tmp/quorvane-console-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::FILE* folder = std::fopen(tmpl, "r");
    ASSERT_NE(folder, nullptr);
    auto line = read_console_line(folder, stdout, false);
    std::fclose(folder);
    rmdir(tmpl);
    ASSERT_FALSE(line.ok());
    EXPECT_EQ(line.error(), "Is a directory (os error 21)");
}

TEST(platform, hidden_console_input_is_not_echoed_and_echo_comes_back) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int slave = open(ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    std::FILE* in = fdopen(slave, "r");
    ASSERT_NE(in, nullptr);
    char* shown = nullptr;
    std::size_t shown_len = 0;
    std::FILE* out = open_memstream(&shown, &shown_len);

    Result<std::string> got = fail("not read");
    std::thread reader([&] { got = read_console_line(in, out, true); });
    // Type only once the reader has turned echo off (a reader that never
    // does is caught below, not waited for).
    termios t{};
    for (long spins = 0; spins < 5000000; ++spins) {
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        if (!(t.c_lflag & ECHO)) break;
        std::this_thread::yield();
    }
    ASSERT_EQ(write(master, "s3cret \n", 8), 8);
    reader.join();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, "s3cret ");
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_TRUE(t.c_lflag & ECHO);

    // Nothing came back on the terminal, and the unechoed line end went to
    // the output.
    std::fclose(out);
    EXPECT_EQ(std::string(shown, shown_len), "\n");
    std::free(shown);
    fcntl(master, F_SETFL, O_NONBLOCK);
    char echo[64];
    EXPECT_LE(read(master, echo, sizeof echo), 0);
    std::fclose(in);
    close(master);
}
