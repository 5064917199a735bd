// A scratch folder of the running test alone: ctest runs every test as its own process, many at
// once, so a fixed folder name would let tests overwrite each other's files.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace sd_test {

inline std::filesystem::path temp_dir(const std::string& tag) {
    std::string name = tag + "-" + std::to_string(static_cast<long>(::getpid()));
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info()) {
        name += std::string("-") + info->test_suite_name() + "." + info->name();
    }
    auto dir = std::filesystem::temp_directory_path() / name;
    std::filesystem::create_directories(dir);
    return dir;
}

}  // namespace sd_test
