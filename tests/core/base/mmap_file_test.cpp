#include "core/base/mmap_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

class MmapFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("mmap_test_" + std::to_string(getpid()));
        fs::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        fs::permissions(dir_ / "locked.bin", fs::perms::owner_all, ec);
        fs::remove_all(dir_, ec);
    }
    std::string write_file(const std::string& name, const std::string& bytes) {
        fs::path p = dir_ / name;
        std::ofstream(p, std::ios::binary) << bytes;
        return p.string();
    }
    static std::string read_file(const std::string& path) {
        std::ifstream f(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(f), {});
    }
    fs::path dir_;
};

TEST_F(MmapFileTest, MapsWholeFileAndCopiesWithinBounds) {
    const std::string content = "0123456789";
    auto m                    = MmapWrapper::create(write_file("ten.bin", content).c_str());
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(m->size(), content.size());
    EXPECT_EQ(std::memcmp(m->data(), content.data(), content.size()), 0);

    char buf[16] = {};
    std::memset(buf, 'x', sizeof(buf));
    EXPECT_TRUE(m->copy_data(buf, 3, 2));
    EXPECT_EQ(std::string(buf, 3), "234");
    EXPECT_TRUE(m->copy_data(buf, 1, 9));  // the last byte
    EXPECT_EQ(buf[0], '9');
    EXPECT_TRUE(m->copy_data(buf, 10, 0));
    EXPECT_TRUE(m->copy_data(buf, 0, 9));  // a count of 0 below the size

    std::memset(buf, 'x', sizeof(buf));
    EXPECT_FALSE(m->copy_data(buf, 2, 9));   // runs past the end
    EXPECT_FALSE(m->copy_data(buf, 0, 10));  // offset equal to the size
    EXPECT_FALSE(m->copy_data(buf, 1, SIZE_MAX));
    EXPECT_FALSE(m->copy_data(buf, SIZE_MAX, 1));  // no overflow in the range test
    EXPECT_EQ(buf[0], 'x');
}

TEST_F(MmapFileTest, WritableMappingIsPrivate) {
    const std::string path = write_file("cow.bin", "abcdef");
    auto m                 = MmapWrapper::create(path.c_str(), true);
    ASSERT_NE(m, nullptr);
    m->data()[0] = 'Z';
    EXPECT_EQ(m->data()[0], 'Z');
    m.reset();
    EXPECT_EQ(read_file(path), "abcdef");
}

TEST_F(MmapFileTest, BadFilesGiveNull) {
    EXPECT_EQ(MmapWrapper::create((dir_ / "missing.bin").c_str()), nullptr);
    EXPECT_EQ(MmapWrapper::create(dir_.c_str()), nullptr);  // a directory
    EXPECT_EQ(MmapWrapper::create(write_file("empty.bin", "").c_str()), nullptr);
    EXPECT_EQ(MmapWrapper::create(nullptr), nullptr);
    const std::string fifo = (dir_ / "pipe").string();
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(MmapWrapper::create(fifo.c_str()), nullptr);  // a named pipe without a writer

    const std::string locked = write_file("locked.bin", "secret");
    chmod(locked.c_str(), 0);
    if (geteuid() != 0) {  // root reads files whatever their mode
        EXPECT_EQ(MmapWrapper::create(locked.c_str()), nullptr);
    }
}

TEST_F(MmapFileTest, NoDescriptorLeaksOnFailureOrRelease) {
    const std::string empty = write_file("empty.bin", "");
    const std::string good  = write_file("good.bin", "x");
    auto count_fds          = [] {
        return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{});
    };
    const auto before = count_fds();
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(MmapWrapper::create(empty.c_str()), nullptr);
        EXPECT_NE(MmapWrapper::create(good.c_str()), nullptr);
    }
    EXPECT_EQ(count_fds(), before);
}

}  // namespace
