// xclip holding the display's clipboard with one file's bytes as one type, in the foreground (-quiet) so
// that a test can end it; its output is dropped.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace sd_test {

inline constexpr const char* kXclip = "/usr/bin/xclip";

// The server's process id, or -1 when it could not start.
inline pid_t xclip_serve(const std::string& type, const std::filesystem::path& file) {
    std::vector<std::string> args = {kXclip, "-quiet", "-selection", "clipboard", "-t", type, "-i", file.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, kXclip, &quiet, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&quiet);
    return spawned == 0 ? pid : -1;
}

}  // namespace sd_test
