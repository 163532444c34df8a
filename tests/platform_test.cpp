#include "platform.hpp"

#include <cstdlib>
#include <gtest/gtest.h>
#include <sys/stat.h>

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
