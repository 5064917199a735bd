#include "shell/connector/token.h"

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
std::optional<std::string> private_folder(const fs::path& folder) {
    fs::path at;
    for (const fs::path& part : folder) {
        at /= part;
        if (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST) break;
    }
    (void)::chmod(folder.c_str(), 0700);  // only takes when it is ours
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return "The folder " + folder.string() + " cannot be made: " + error_sentence(errno);
    if (!S_ISDIR(st.st_mode)) return folder.string() + " is not a folder.";
    if (st.st_uid != ::geteuid()) return "The folder " + folder.string() + " belongs to another user.";
    if ((st.st_mode & 077) != 0) return "Others may enter the folder " + folder.string() + ".";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> write_token(const fs::path& file, const std::string& token) {
    if (auto error = private_folder(file.parent_path())) return error;
    return write_atomically(file, token + "\n", 0600);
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
