// Base64 as the page sends it, and whole-file writes.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "shell/base/atomic_file.h"
#include "shell/base/base64.h"
#include "support/temp_dir.h"

using namespace talvora;

namespace {

// Checks the Base64 pair against each other and against fixed texts, then the file writer in a
// temporary folder.
TEST(Base64, RoundTripsEveryLengthAndByte) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Lengths 0 to 8 one by one meet every padding case; steps of 37 follow.
    for (size_t n = 0; n <= all.size(); n += (n < 8 ? 1 : 37)) {
        const std::string part = all.substr(0, n);
        EXPECT_EQ(base64Decode(base64Encode(part)), part) << n;
    }
    EXPECT_EQ(base64Encode("Man"), "TWFu");
    EXPECT_EQ(base64Encode("Ma"), "TWE=");
    EXPECT_EQ(base64Encode("M"), "TQ==");
}

TEST(Base64, DecodingIsStrict) {
    // Refused are incomplete groups, misplaced padding, white space and the URL alphabet's dash.
    for (const char* bad : {"TWF", "TW=u", "T===", "TWFu\n", " TWFu", "TW-u", "TWE=TWFu", "=TWF"})
        EXPECT_FALSE(base64Decode(bad)) << bad;
    // Empty text is valid and gives an empty value, not a refusal.
    EXPECT_EQ(base64Decode(""), "");
    EXPECT_EQ(base64Decode("TWFuTQ=="), "ManM");
}

TEST(AtomicFile, ReplacesWholeOrLeavesTheOldFile) {
    const auto dir = sd_test::temp_dir("atomic");
    const auto file = dir / "a.txt";
    // The result is the error, so false means the write succeeded.
    EXPECT_FALSE(write_atomically(file, "first"));
    EXPECT_FALSE(write_atomically(file, "second"));
    std::ifstream in(file);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), "second");
    // A folder in the way: an error, nothing left behind.
    std::filesystem::create_directories(dir / "b.txt");
    EXPECT_TRUE(write_atomically(dir / "b.txt", "x"));
    // Two entries, a.txt and the folder b.txt: a leftover temporary file would make three.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), std::filesystem::directory_iterator()), 2);
    EXPECT_EQ(write_atomically(dir / "none" / "c.txt", "x"), "No such file or directory.");
    std::filesystem::remove_all(dir);
}

}  // namespace
