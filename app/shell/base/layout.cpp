#include "shell/base/layout.h"

#include <system_error>

#ifndef TALVORA_BIN_TO_DATA
#define TALVORA_BIN_TO_DATA "../share/talvora"
#endif

namespace talvora {

namespace fs = std::filesystem;

ShippedFolders installed_folders(const fs::path& data) {
    return {data / "web", data, data / "office", data / "models"};
}

std::optional<fs::path> installed_data(const fs::path& program, const fs::path& bin_to_data) {
    if (program.empty() || !program.is_absolute()) return std::nullopt;
    const fs::path data = (program.parent_path() / bin_to_data).lexically_normal();
    std::error_code ec;
    if (!fs::is_regular_file(data / "web" / "index.html", ec)) return std::nullopt;
    // A trailing separator ("share/talvora/") would make every joined path differ in its text.
    return data.has_filename() ? data : data.parent_path();
}

fs::path running_program() {
    std::error_code ec;
    fs::path p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

std::optional<fs::path> this_installation() { return installed_data(running_program(), TALVORA_BIN_TO_DATA); }

}  // namespace talvora
