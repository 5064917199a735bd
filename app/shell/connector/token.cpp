#include "shell/connector/token.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "shell/base/atomic_file.h"

namespace talvora::connector {

namespace fs = std::filesystem;

std::optional<std::string> new_token() {
    std::array<unsigned char, 32> bytes{};
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::nullopt;
        }
        got += static_cast<size_t>(n);
    }
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += kHex[b >> 4];
        out += kHex[b & 15];
    }
    return out;
}

fs::path token_file(const std::string& runtime_dir, const std::string& state_home, const fs::path& home) {
    // Relative values are ignored, as the base-directory rules say.
    fs::path base;
    if (!runtime_dir.empty() && runtime_dir[0] == '/') {
        base = runtime_dir;
    } else if (!state_home.empty() && state_home[0] == '/') {
        base = state_home;
    } else {
        base = home / ".local/state";
    }
    return base / "TALVORA" / "connector-token";
}

fs::path token_file() {
    auto env = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    return token_file(env("XDG_RUNTIME_DIR"), env("XDG_STATE_HOME"), env("HOME"));
}

namespace {

// The folder made (parents 0700 too) or checked: a folder of this user that only this user may enter.
// It is opened without following a link, and its mode is only changed through that descriptor once it is
// known to be ours.
std::optional<std::string> private_folder(const fs::path& folder) {
    fs::path at;
    for (const fs::path& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (::lstat(folder.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return folder.string() + " is not a folder.";
        return "The folder " + folder.string() + " cannot be made: " + error_sentence(err);
    }
    struct stat st {};
    std::optional<std::string> refusal;
    if (::fstat(fd, &st) != 0) {
        refusal = "The folder " + folder.string() + " cannot be read: " + error_sentence(errno);
    } else if (st.st_uid != ::geteuid()) {
        refusal = "The folder " + folder.string() + " belongs to another user.";
    } else if ((st.st_mode & 077) != 0 && (::fchmod(fd, 0700) != 0 || ::fstat(fd, &st) != 0 || (st.st_mode & 077) != 0)) {
        refusal = "Others may enter the folder " + folder.string() + ".";
    }
    ::close(fd);
    return refusal;
}

}  // namespace

std::optional<std::string> write_token(const fs::path& file, const std::string& token) {
    if (auto error = private_folder(file.parent_path())) return error;
    return write_atomically(file, token + "\n", 0600);
}

std::optional<std::string> token_file_private(const fs::path& file) {
    const uid_t me = ::geteuid();
    struct stat folder {}, st {};
    const bool folder_ok = ::lstat(file.parent_path().c_str(), &folder) == 0 && S_ISDIR(folder.st_mode) &&
                           folder.st_uid == me && (folder.st_mode & 077) == 0;
    const bool file_ok = ::lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == me &&
                         (st.st_mode & 077) == 0;
    if (folder_ok && file_ok) return std::nullopt;
    return "TALVORA's connector token file " + file.string() +
           " is no longer private (it, or its folder, was changed or opened to others), so its token is not "
           "accepted: restart TALVORA to make a new one";
}

bool valid_challenge(const std::string& challenge) {
    return challenge.size() == 64 && challenge.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string proof(const std::string& token, const std::string& challenge) {
    const std::string message = "TALVORA connector " + challenge;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!::HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()),
                reinterpret_cast<const unsigned char*>(message.data()), message.size(), mac, &length))
        return "";
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < length; ++i) {
        out += kHex[mac[i] >> 4];
        out += kHex[mac[i] & 15];
    }
    return out;
}

bool authorized(const std::string* header, const std::string& token) {
    if (!header || token.empty()) return false;
    const std::string expected = "Bearer " + token;
    const std::string& got = *header;
    // Every byte of the expected value is looked at, whatever the sent value's length.
    unsigned char diff = got.size() == expected.size() ? 0 : 1;
    for (size_t i = 0; i < expected.size(); ++i)
        diff |= static_cast<unsigned char>(expected[i] ^ (i < got.size() ? got[i] : 0));
    return diff == 0;
}

}  // namespace talvora::connector
