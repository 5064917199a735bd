/*
 * Gives the computer a display name and a stable id bound to this application. Both start from
 * small text files read afresh at each call: the name from a shell-style assignment, with the host
 * name as fallback, and the id from a keyed hash of the machine id shaped into a UUID. An
 * unreadable file leads to the fallback name or an empty id, not to an exception.
 */
#include "platform/linux/sync/linux_identity.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <sstream>

namespace talvora::platform {

namespace {

// Reads at most limit bytes; the text is then cut to what was really read, which is nothing when
// the file cannot be opened.
std::string fileText(const std::filesystem::path& p, size_t limit) {
    std::ifstream in(p, std::ios::binary);
    std::string text(limit, '\0');
    in.read(text.data(), static_cast<std::streamsize>(limit));
    text.resize(static_cast<size_t>(in.gcount()));
    return text;
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// 16 bytes from 32 hexadecimal digits.
bool idBytes(const std::string& hex, unsigned char out[16]) {
    if (hex.size() != 32) return false;
    for (size_t i = 0; i < 16; ++i) {
        const int hi = hexDigit(hex[2 * i]), lo = hexDigit(hex[2 * i + 1]);
        if (hi < 0 || lo < 0) return false;
        // The digits 5 and a give 5 << 4 | 10, which is 0x5A.
        out[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    return true;
}

}  // namespace

LinuxIdentity::LinuxIdentity(std::filesystem::path machine_info, std::filesystem::path machine_id)
    : info_(std::move(machine_info)), id_(std::move(machine_id)) {}

std::optional<std::string> LinuxIdentity::info_value(const std::string& text, const std::string& key) {
    std::istringstream lines(text);
    std::string line;
    std::optional<std::string> found;
    while (std::getline(lines, line)) {
        size_t i = line.find_first_not_of(" \t");
        if (i == std::string::npos || line[i] == '#' || line[i] == ';') continue;
        // The '=' must follow the key at once, so a longer name that merely begins with the key
        // does not match.
        if (line.compare(i, key.size(), key) != 0 || i + key.size() >= line.size() || line[i + key.size()] != '=')
            continue;
        std::string value;
        char quote = 0;
        for (i += key.size() + 1; i < line.size(); ++i) {
            const char c = line[i];
            // Tested before the backslash, which is an ordinary character inside single quotes.
            if (quote == '\'') {
                if (c == '\'') quote = 0; else value += c;
            } else if (c == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else if (quote == '"') {
                if (c == '"') quote = 0; else value += c;
            } else if (c == '"' || c == '\'') {
                // Quotes may open in the middle of a value: a"b c"d gives ab cd.
                quote = c;
            } else if (c == '#' && (value.empty() || std::isspace(static_cast<unsigned char>(line[i - 1])))) {
                // A '#' starts a comment only at the start of the value or after a blank: a#b
                // stays whole, while a #b gives a.
                break;
            } else {
                value += c;
            }
        }
        // Unquoted trailing blanks are not part of the value.
        while (!quote && !value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
            value.pop_back();
        // The last assignment of a key wins.
        found = value;
    }
    return found;
}

std::string LinuxIdentity::app_specific(const std::string& machine_id) {
    unsigned char key[16], app[16];
    if (!idBytes(machine_id, key) || !idBytes(kAppId, app)) return {};
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!HMAC(EVP_sha256(), key, sizeof key, app, sizeof app, mac, &len) || len < 16) return {};
    // A version 4 UUID, as systemd marks application-specific ids.
    mac[6] = static_cast<unsigned char>((mac[6] & 0x0F) | 0x40);
    mac[8] = static_cast<unsigned char>((mac[8] & 0x3F) | 0x80);
    std::string out;
    char two[3];
    for (int i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give the usual 8-4-4-4-12 grouping.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        std::snprintf(two, sizeof two, "%02X", mac[i]);
        out += two;
    }
    return out;
}

std::string LinuxIdentity::computer_name() const {
    if (auto pretty = info_value(fileText(info_, 65536), "PRETTY_HOSTNAME"); pretty && !pretty->empty())
        return *pretty;
    char host[256] = {};
    // The last byte of the buffer stays zero, so the name is terminated even if it fills the rest.
    if (::gethostname(host, sizeof host - 1) != 0) return {};
    return host;
}

std::string LinuxIdentity::machine_uuid() const {
    std::string id = fileText(id_, 64);
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return app_specific(id);
}

}  // namespace talvora::platform
