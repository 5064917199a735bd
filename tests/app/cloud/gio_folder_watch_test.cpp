// Folder listings through GIO on a real temporary folder: only regular files count as regular (links are
// not followed), hidden entries are left out, and each file has a size and a creation time.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <map>

#include "platform/linux/gio_folder_watch.h"
#include "support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

TEST(GioFolderWatch, ListsTheTopLevelWithTypeSizeAndCreation) {
    const fs::path dir = sd_test::temp_dir("gio-watch");
    const auto before = std::chrono::system_clock::now() - std::chrono::seconds(2);
    std::ofstream(dir / "file.png", std::ios::binary) << std::string(1234, 'x');
    std::ofstream(dir / ".hidden.png") << "h";
    std::ofstream(dir / "old.png") << "o";
    // A file system without creation times answers the modification time: an old one here.
    const auto old = std::chrono::system_clock::now() - std::chrono::hours(24 * 400);
    fs::last_write_time(dir / "old.png", std::chrono::file_clock::from_sys(old));
    fs::create_directories(dir / "sub" / "inner.png");
    fs::create_symlink(dir / "file.png", dir / "link.png");
    fs::create_symlink("/dev/zero", dir / "zero.png");
    ASSERT_EQ(::mkfifo((dir / "pipe.png").c_str(), 0600), 0);
    const auto after = std::chrono::system_clock::now() + std::chrono::seconds(2);

    talvora::platform::GioFolderWatch watch;
    const auto listing = watch.list(dir);
    ASSERT_TRUE(listing);
    std::map<std::string, talvora::platform::FolderEntry> by;
    for (const auto& e : *listing) by[e.name] = e;
    const std::map<std::string, bool> regular = {{"file.png", true}, {"old.png", true}, {"sub", false},
                                                 {"link.png", false}, {"zero.png", false}, {"pipe.png", false}};
    ASSERT_EQ(by.size(), regular.size());
    for (const auto& [name, isRegular] : regular) {
        ASSERT_TRUE(by.count(name)) << name;
        EXPECT_EQ(by[name].regular, isRegular) << name;
        EXPECT_EQ(by[name].path, dir / name);
    }
    EXPECT_EQ(by["file.png"].size, 1234u);
    ASSERT_TRUE(by["file.png"].created);
    EXPECT_GE(*by["file.png"].created, before);
    EXPECT_LE(*by["file.png"].created, after);
    ASSERT_TRUE(by["old.png"].created);
    const bool birth = *by["old.png"].created >= before;
    if (!birth) {
        EXPECT_LT(std::chrono::abs(*by["old.png"].created - old), std::chrono::seconds(1));
    }

    EXPECT_FALSE(watch.list(dir / "missing"));
    EXPECT_FALSE(watch.list(dir / "file.png"));
    EXPECT_FALSE(watch.downloads().empty());
}

}  // namespace
