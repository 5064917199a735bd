#include "shell/connector/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <system_error>
#include <thread>

extern char** environ;

namespace talvora {

SystemConnectorDesktop::SystemConnectorDesktop(std::filesystem::path resources, std::string opener)
    : resources_(std::move(resources)), opener_(std::move(opener)) {}

std::optional<std::filesystem::path> SystemConnectorDesktop::package() {
    const std::filesystem::path file = resources_ / kPackageName;
    std::error_code ec;
    if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
    return file;
}

void SystemConnectorDesktop::open_with_assistant(const std::filesystem::path&,
                                                 std::function<void(std::optional<std::string>)> done) {
    done(std::string("there is no desktop assistant application on this system"));
}

void SystemConnectorDesktop::reveal(const std::filesystem::path& package) {
    const std::string folder = package.parent_path().string();
    // The path goes to the opener as one argument, never through a shell.
    std::string program = opener_;
    char* argv[] = {program.data(), const_cast<char*>(folder.c_str()), nullptr};
    pid_t pid = 0;
    if (posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0) return;
    std::thread([pid] {
        int status = 0;
        waitpid(pid, &status, 0);
    }).detach();
}

}  // namespace talvora
