#include "core/base/paths.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace {

TEST(PathTests, Join) {
    struct Case {
        std::string dir, name, expected;
    };
    const Case cases[] = {
        {"models/", "x", "models/x"}, {"models", "x", "models/x"},   {"", "x", "x"},
        {"models", "", "models"},     {"c:\\m\\", "x", "c:\\m\\x"}, {"/", "x", "/x"},
    };
    for (const Case& c : cases) EXPECT_EQ(path_join(c.dir, c.name), c.expected);
}

TEST(PathTests, FileExistsAndIsDirectoryFollowLinks) {
    const std::string dir  = testing::TempDir() + "util_test_" + std::to_string(::getpid());
    const std::string file = path_join(dir, "f.txt");
    ASSERT_TRUE(dir.size() > 0);
    ::mkdir(dir.c_str(), 0700);
    { std::ofstream(file) << "x"; }
    ::symlink(file.c_str(), path_join(dir, "link").c_str());
    ::symlink(path_join(dir, "missing").c_str(), path_join(dir, "dangling").c_str());
    ::symlink(dir.c_str(), path_join(dir, "dirlink").c_str());

    EXPECT_TRUE(file_exists(file));
    EXPECT_FALSE(is_directory(file));
    EXPECT_TRUE(file_exists(path_join(dir, "link")));
    EXPECT_FALSE(file_exists(path_join(dir, "dangling")));
    EXPECT_FALSE(is_directory(path_join(dir, "dangling")));
    EXPECT_TRUE(is_directory(dir));
    EXPECT_FALSE(file_exists(dir));
    EXPECT_TRUE(is_directory(path_join(dir, "dirlink")));
    EXPECT_FALSE(file_exists(path_join(dir, "missing")));
    EXPECT_FALSE(file_exists(""));

    for (const char* n : {"f.txt", "link", "dangling", "dirlink"}) ::unlink(path_join(dir, n).c_str());
    ::rmdir(dir.c_str());
}

}  // namespace
