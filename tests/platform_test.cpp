#include "platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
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

namespace {

// The names in a folder, sorted.
std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How a child process ended: its exit code, or minus the signal that ended it.
int child_end(pid_t pid) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return INT_MIN;
    if (WIFSIGNALED(status)) return -WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : INT_MIN;
}

bool ignored(int sig) {
    struct sigaction now {};
    return ::sigaction(sig, nullptr, &now) == 0 && (now.sa_flags & SA_SIGINFO) == 0 && now.sa_handler == SIG_IGN;
}

}  // namespace

// In a shared folder another user can plant a link at the temporary name
// before the write: writing through it would fill the file it points at. The
// child plants one at the name the write tries first ("<out>.tmp<pid>",
// the only one it can know) and then writes.
TEST(platform, atomic_write_never_writes_through_a_link_planted_at_its_temporary_name) {
    for (const bool hard : {true, false}) {
        char tmpl[] = "/tmp/quorvane-plant-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        const std::string dir = tmpl, out = dir + "/out.gcode", victim = dir + "/victim";
        ASSERT_TRUE(write_file(victim, "the victim's own bytes\n"));
        ASSERT_TRUE(write_file(out, "the previous output\n"));
        const std::string text(100000, 'g');
        const pid_t pid = ::fork();
        if (pid == 0) {
            const std::string planted = out + ".tmp" + std::to_string(::getpid());
            const int made = hard ? ::link(victim.c_str(), planted.c_str()) : ::symlink(victim.c_str(), planted.c_str());
            if (made != 0) ::_exit(2);
            ::_exit(write_file_atomic(out, text, false).ok() ? 0 : 1);
        }
        const std::string what = hard ? "hard link" : "symlink";
        ASSERT_EQ(child_end(pid), 0) << what;
        EXPECT_EQ(*read_file(victim), "the victim's own bytes\n") << what;
        EXPECT_EQ(*read_file(out), text) << what;
        // Only the planted link is left over, untouched.
        const std::vector<std::string> names = names_in(dir);
        ASSERT_EQ(names.size(), 3u) << what;
        EXPECT_EQ(names[0], "out.gcode") << what;
        EXPECT_EQ(names[1], "out.gcode.tmp" + std::to_string(pid)) << what;
        EXPECT_EQ(names[2], "victim") << what;
        std::filesystem::remove_all(dir);
    }
}

// The signal handler itself: a guarded file goes, a released one stays, and
// the signal still ends the process (a signal the tests run with ignored
// stays ignored, and then nothing is removed).
TEST(platform, sigint_and_sigterm_remove_guarded_files_and_still_end_the_process) {
    char tmpl[] = "/tmp/quorvane-guard-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl;
    for (const int sig : {SIGINT, SIGTERM})
        for (const bool released : {false, true}) {
            const std::string path = dir + "/part" + std::to_string(sig) + (released ? "r" : "g");
            ASSERT_TRUE(write_file(path, "partial"));
            const pid_t pid = ::fork();
            if (pid == 0) {
                RemoveOnSignal guard(path);
                if (!guard.guarding()) ::_exit(3);
                if (released) guard.release();
                std::raise(sig);
                ::_exit(0);
            }
            const std::string what = std::string(sig == SIGINT ? "SIGINT" : "SIGTERM") + (released ? " released" : "");
            const bool ends = !ignored(sig);
            EXPECT_EQ(child_end(pid), ends ? -sig : 0) << what;
            EXPECT_EQ(path_exists(path), released || !ends) << what;
        }
    std::filesystem::remove_all(dir);
}

// A process killed while it writes its output leaves the previous output or
// a new one, whole, and no temporary file beside it. The child writes 4 MB
// over and over; it is killed once a temporary file is seen, so most likely
// in the middle of a write.
TEST(platform, sigterm_during_an_atomic_write_leaves_a_whole_output_and_no_temporary_file) {
    if (ignored(SIGTERM)) GTEST_SKIP() << "SIGTERM is ignored here";
    char tmpl[] = "/tmp/quorvane-kill-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string dir = tmpl, out = dir + "/out.gcode";
    ASSERT_TRUE(write_file(out, "previous"));
    const std::size_t size = std::size_t(4) << 20;
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (char c = 'a';; c = c == 'z' ? 'a' : static_cast<char>(c + 1))
            if (!write_file_atomic(out, std::string(size, c), false)) ::_exit(1);
    }
    bool seen = false;
    for (int i = 0; i < 20000 && !seen; ++i) {
        for (const std::string& name : names_in(dir))
            if (name.rfind("out.gcode.tmp", 0) == 0) seen = true;
        if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(seen);
    EXPECT_EQ(child_end(pid), -SIGTERM);
    EXPECT_EQ(names_in(dir), std::vector<std::string>{"out.gcode"});
    const std::string left = *read_file(out);
    if (left != "previous") {
        ASSERT_EQ(left.size(), size);
        EXPECT_EQ(left.find_first_not_of(left[0]), std::string::npos);
    }
    std::filesystem::remove_all(dir);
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
