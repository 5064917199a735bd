#include "shell/base/text.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <random>

namespace talvora {

std::optional<std::string> safeName(std::string_view name) {
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    const size_t slash = name.rfind('/');
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    if (name.empty() || name.front() == '.') return std::nullopt;
    for (char c : name) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '_' || c == '-';
        if (!ok) return std::nullopt;
    }
    return std::string(name);
}

std::string newUUID() {
    unsigned char b[16];
    if (RAND_bytes(b, sizeof b) != 1) {
        static std::mt19937_64 fallback{std::random_device{}()};
        for (auto& c : b) c = static_cast<unsigned char>(fallback());
    }
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
    char out[37];
    std::snprintf(out, sizeof out, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string sha(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string out;
    out.reserve(len * 2);
    char hex[3];
    for (unsigned int i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", digest[i]);
        out += hex;
    }
    return out;
}

std::string fmt(double value) {
    // snprintf honours LC_NUMERIC; write the digits ourselves through the "C" conventions by
    // replacing whatever decimal mark the locale chose.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.4f", value);
    std::string s(buf);
    for (char& c : s)
        if (c == ',') c = '.';
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) s.pop_back();
    if (s == "-0") return "0";
    return s;
}

}  // namespace talvora
