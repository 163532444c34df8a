// same_file: the identity test that keeps derived outputs off the inputs.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform.hpp"

TEST(platform, same_file_compares_identity_not_spelling) {
    char tmpl[] = "/tmp/quorvane-same-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    ASSERT_TRUE(write_file(dir + "/a.stl", "x").ok());
    ASSERT_TRUE(write_file(dir + "/b.stl", "x").ok());
    // link.stl reaches a.stl through a symlink, giving a third spelling of the same file.
    ASSERT_EQ(symlink((dir + "/a.stl").c_str(), (dir + "/link.stl").c_str()), 0);

    EXPECT_TRUE(same_file(dir + "/a.stl", dir + "/./a.stl"));
    EXPECT_TRUE(same_file(dir + "/a.stl", dir + "/link.stl"));
    // b.stl holds the same byte as a.stl, so equal content alone does not make two paths the same
    // file.
    EXPECT_FALSE(same_file(dir + "/a.stl", dir + "/b.stl"));
    EXPECT_FALSE(same_file(dir + "/a.stl", dir + "/missing.stl"));
    // A path that names no file never matches, not even its own identical spelling.
    EXPECT_FALSE(same_file(dir + "/missing.stl", dir + "/missing.stl"));

    std::system(("rm -rf '" + dir + "'").c_str());
}
