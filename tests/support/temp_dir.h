// Scratch folders. ctest runs every test as its own process, many at once, so a fixed folder name
// would let tests overwrite each other's files: each folder here belongs to one process.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <system_error>

namespace sd_test {

// The whole contents of a file (empty when it cannot be read).
inline std::string file_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A folder of the running test alone.
inline std::filesystem::path temp_dir(const std::string& tag) {
    std::string name = tag + "-" + std::to_string(static_cast<long>(::getpid()));
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("-") + info->test_suite_name() + "." + info->name();
    }
    auto dir = std::filesystem::temp_directory_path() / name;
    // Process numbers come round again: a folder of the same name left by an earlier process is
    // cleared the first time this process asks for it, and this process's folders go when it ends.
    struct Owned {
        std::set<std::filesystem::path> paths;
        pid_t owner = ::getpid();
        ~Owned() {
            std::error_code ec;
            if (::getpid() == owner) {
                for (const auto& p : paths) std::filesystem::remove_all(p, ec);
            }
        }
    };
    static Owned owned;
    if (owned.paths.insert(dir).second) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::filesystem::create_directories(dir);
    return dir;
}

// A folder shared by the tests of this process (fixtures written once and reused by the tests that
// follow), removed when the process ends. A forked child that exits leaves it to its parent.
inline const std::filesystem::path& process_dir() {
    struct Owned {
        std::filesystem::path path;
        pid_t owner;
        ~Owned() {
            std::error_code ec;
            if (::getpid() == owner) std::filesystem::remove_all(path, ec);
        }
    };
    static const Owned dir{std::filesystem::temp_directory_path() / ("sd-test-fixtures-" + std::to_string(static_cast<long>(::getpid()))),
                           ::getpid()};
    static const bool cleared = [] {   // a folder left by an earlier process of the same number
        std::error_code ec;
        std::filesystem::remove_all(dir.path, ec);
        return true;
    }();
    (void)cleared;
    std::filesystem::create_directories(dir.path);
    return dir.path;
}

// Removes a folder on every way out of a scope (large model sets are not kept until the process ends).
struct RemovedAtExit {
    std::filesystem::path path;
    ~RemovedAtExit() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

}  // namespace sd_test
