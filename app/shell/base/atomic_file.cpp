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
