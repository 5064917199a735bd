#include "shell/base/read_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "shell/base/atomic_file.h"

namespace talvora {

ReadFile read_regular_file(const std::filesystem::path& file, ReadOptions options) {
    ReadFile r;
    const int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (options.followLinks ? 0 : O_NOFOLLOW);
    const int fd = ::open(file.c_str(), flags);
    if (fd < 0) {
        r.err = errno;
        r.failure = r.err == ENOENT || r.err == ENOTDIR ? ReadFile::Failure::Missing
                    : r.err == ELOOP                    ? ReadFile::Failure::NotRegular
                                                        : ReadFile::Failure::Unreadable;
        return r;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        r.err = errno;
        r.failure = ReadFile::Failure::Unreadable;
    } else if (!S_ISREG(st.st_mode)) {
        r.failure = ReadFile::Failure::NotRegular;
    } else if (static_cast<uint64_t>(st.st_size) > options.cap) {
        r.failure = ReadFile::Failure::TooLarge;
    } else {
        // A regular file never blocks; the flag is dropped so that a slow disk reads in full.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        std::string bytes;
        bytes.reserve(static_cast<size_t>(st.st_size));
        char buf[65536];
        if (options.head) {
            // The head first, whole unless the file is shorter.
            size_t got = 0;
            while (got < ReadOptions::kHeadBytes) {
                const ssize_t n = ::read(fd, buf + got, ReadOptions::kHeadBytes - got);
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            if (!options.head(std::string_view(buf, got))) {
                ::close(fd);
                r.failure = ReadFile::Failure::Refused;
                return r;
            }
            bytes.append(buf, got);
        }
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                r.err = errno;
                r.failure = ReadFile::Failure::Unreadable;
                break;
            }
            if (n == 0) {
                r.bytes = std::move(bytes);
                break;
            }
            if (bytes.size() + static_cast<size_t>(n) > options.cap) {
                r.failure = ReadFile::Failure::TooLarge;
                break;
            }
            bytes.append(buf, static_cast<size_t>(n));
        }
    }
    ::close(fd);
    return r;
}

std::optional<std::string> read_regular_bytes(const std::filesystem::path& file, size_t cap) {
    return read_regular_file(file, {cap}).bytes;
}

std::filesystem::path set_aside_path(const std::filesystem::path& file, const std::string& why) {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
    std::filesystem::path kept = file.string() + why + stamp;
    std::error_code ec;
    for (int n = 2; std::filesystem::exists(std::filesystem::symlink_status(kept, ec)); ++n)
        kept = file.string() + why + stamp + "-" + std::to_string(n);
    return kept;
}

std::string size_words(size_t bytes) {
    if (bytes >= (size_t(1) << 30) && bytes % (size_t(1) << 30) == 0) return std::to_string(bytes >> 30) + " GB";
    if (bytes >= (1u << 20) && bytes % (1u << 20) == 0) return std::to_string(bytes >> 20) + " MB";
    if (bytes >= (1u << 10) && bytes % (1u << 10) == 0) return std::to_string(bytes >> 10) + " KB";
    return std::to_string(bytes) + " bytes";
}

std::string read_failure_sentence(const std::filesystem::path& file, const ReadFile& r, size_t cap) {
    const std::string name = file.string();
    switch (r.failure) {
        case ReadFile::Failure::None: return {};
        case ReadFile::Failure::Missing: return name + " was not found.";
        case ReadFile::Failure::NotRegular: return name + " is not a regular file, so it was not read.";
        case ReadFile::Failure::TooLarge:
            return name + " is larger than " + size_words(cap) + ", so it was not read.";
        case ReadFile::Failure::Refused: return name + " is not what was expected there, so it was not read.";
        case ReadFile::Failure::Unreadable:
            return name + " could not be read: " + (r.err ? error_sentence(r.err) : std::string("the read failed."));
    }
    return {};
}

}  // namespace talvora
