#include "shell/base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace talvora {

std::string error_sentence(int err) {
    std::string s = std::strerror(err);
    if (!s.empty() && s.back() != '.') s += '.';
    return s;
}

std::string folder_failure(const std::filesystem::path& folder, const std::error_code& ec) {
    namespace fs = std::filesystem;
    // The nearest part of the path that is there, and whether it is something other than a folder.
    fs::path there = folder;
    std::error_code probe;
    while (!there.empty() && !fs::exists(fs::symlink_status(there, probe))) {
        if (there == there.parent_path()) break;
        there = there.parent_path();
    }
    const fs::file_status st = fs::status(there, probe);
    if (!there.empty() && fs::exists(st) && !fs::is_directory(st))
        return "TALVORA cannot make the folder " + folder.string() + " because " + there.string() +
               " is a file, not a folder. Move that file elsewhere (or delete it), then try again.";
    const std::string place = there.empty() ? folder.string() : there.string();
    switch (ec.value()) {
        case EACCES:
        case EPERM:
            return "TALVORA may not write in the folder " + place +
                   ". Give your account permission to write there, then try again.";
        case EROFS:
            return "The folder " + place + " is on a disk that cannot be written. Make it writable, then try again.";
        case ENOSPC:
        case EDQUOT:
            return "The disk of the folder " + place + " is full. Free some space on it, then try again.";
        default:
            return "TALVORA cannot write in the folder " + place + " (" + ec.message() +
                   "). Check that folder, then try again.";
    }
}

std::optional<std::string> write_atomically(const std::filesystem::path& target, std::string_view bytes, unsigned mode) {
    const std::filesystem::path folder = target.parent_path().empty() ? "." : target.parent_path();
    std::string name = folder.string();
    name += "/.";
    name += target.filename().string();
    name += ".XXXXXX";
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return error_sentence(errno);
    const char* p = bytes.data();
    size_t left = bytes.size();
    int err = 0;
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            err = errno;
            break;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
    if (!err && ::fsync(fd) != 0) err = errno;
    // The temporary file is 0600. File systems without permissions (FAT) refuse the change; that is a
    // failure only when the file would stay more open than asked.
    if (!err && ::fchmod(fd, static_cast<mode_t>(mode)) != 0 && (0600 & ~mode) != 0) err = errno;
    if (::close(fd) != 0 && !err) err = errno;
    if (!err && ::rename(name.c_str(), target.c_str()) != 0) err = errno;
    if (err) {
        ::unlink(name.c_str());
        return error_sentence(err);
    }
    return std::nullopt;
}

}  // namespace talvora
