#include "shell/base/base64.h"

namespace talvora {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::optional<std::string> base64Decode(std::string_view t) {
    if (t.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(t.size() / 4 * 3);
    for (size_t i = 0; i < t.size(); i += 4) {
        const bool last = i + 4 == t.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = t[i + k];
            if (c == '=' && last && k >= 2) {
                ++pad;
                v[k] = 0;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = value(c);
            if (v[k] < 0) return std::nullopt;
        }
        const unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

std::string base64Encode(std::string_view b) {
    std::string out;
    out.reserve((b.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 3 <= b.size(); i += 3) {
        const unsigned n = (unsigned(static_cast<unsigned char>(b[i])) << 16) |
                           (unsigned(static_cast<unsigned char>(b[i + 1])) << 8) | static_cast<unsigned char>(b[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    if (i < b.size()) {
        unsigned n = unsigned(static_cast<unsigned char>(b[i])) << 16;
        if (i + 1 < b.size()) n |= unsigned(static_cast<unsigned char>(b[i + 1])) << 8;
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += i + 1 < b.size() ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::string> base64DecodeData(std::string_view text) {
    if (const size_t comma = text.find(','); text.starts_with("data:") && comma != std::string_view::npos)
        text.remove_prefix(comma + 1);
    std::string plain;
    plain.reserve(text.size());
    for (char c : text)
        if (c != '\n' && c != '\r' && c != ' ') plain.push_back(c);
    if (plain.size() % 4 == 1) return std::nullopt;
    while (plain.size() % 4) plain.push_back('=');
    return base64Decode(plain);
}

}  // namespace talvora
