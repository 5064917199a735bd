#include "platform/files.h"

#include <atomic>
#include <stdexcept>

namespace talvora::platform {

namespace {
std::atomic<Files*> g_files{nullptr};
}

void install_files(Files* files) { g_files.store(files); }

Files& files() {
    Files* f = g_files.load();
    if (!f) throw std::logic_error("no file services are installed");
    return *f;
}

std::string file_uri(const std::filesystem::path& path) {
    static const char* hex = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           c == '/' || c == '-' || c == '.' || c == '_' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace talvora::platform
