#include "core/base/text.h"

#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace {

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool only_space_from(const std::string& text, size_t pos) {
    for (size_t i = pos; i < text.size(); ++i) {
        if (!is_space(text[i])) return false;
    }
    return true;
}

}  // namespace

bool starts_with(const std::string& text, const std::string& prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() &&
           text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

void replace_all_chars(std::string& text, char from, char to) {
    for (char& c : text) {
        if (c == from) c = to;
    }
}

std::string ltrim(const std::string& text) {
    size_t b = 0;
    while (b < text.size() && is_space(text[b])) ++b;
    return text.substr(b);
}

std::string rtrim(const std::string& text) {
    size_t e = text.size();
    while (e > 0 && is_space(text[e - 1])) --e;
    return text.substr(0, e);
}

std::string trim(const std::string& text) {
    return rtrim(ltrim(text));
}

std::vector<std::string> split_string(const std::string& text, char separator) {
    std::vector<std::string> pieces;
    size_t start = 0;
    for (size_t pos = text.find(separator); pos != std::string::npos; pos = text.find(separator, start)) {
        pieces.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string sd_vformat(const char* format, va_list ap) {
    if (!format) return {};
    char small[128];
    va_list second;
    va_copy(second, ap);
    const int n = std::vsnprintf(small, sizeof(small), format, ap);
    if (n < 0) {
        va_end(second);
        return {};
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(second);
        return std::string(small, static_cast<size_t>(n));
    }
    std::string out(static_cast<size_t>(n), '\0');
    const int m = std::vsnprintf(out.data(), out.size() + 1, format, second);
    va_end(second);
    if (m < 0) return {};
    return out;
}

std::string sd_format(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string out = sd_vformat(format, ap);
    va_end(ap);
    return out;
}

int round_up_to(int value, int multiple) {
    if (multiple < 1 || value % multiple == 0) return value;
    const int64_t r = static_cast<int64_t>(value / multiple) * multiple + multiple;
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

bool parse_strict_float(const std::string& text, float& out) {
    const char* begin = text.c_str();
    char* end         = nullptr;
    errno             = 0;
    const float v     = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    if (!only_space_from(text, static_cast<size_t>(end - begin))) return false;
    out = v;
    return true;
}

bool parse_strict_int(const std::string& text, int& out) {
    const char* begin = text.c_str();
    char* end         = nullptr;
    errno             = 0;
    const long v      = std::strtol(begin, &end, 10);
    if (end == begin || errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
    if (!only_space_from(text, static_cast<size_t>(end - begin))) return false;
    out = static_cast<int>(v);
    return true;
}

bool parse_strict_bool(const std::string& text, bool& out) {
    std::string t = trim(text);
    for (char& c : t) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t == "1" || t == "true" || t == "yes" || t == "on") {
        out = true;
        return true;
    }
    if (t == "0" || t == "false" || t == "no" || t == "off") {
        out = false;
        return true;
    }
    return false;
}

std::u32string utf8_to_utf32(const std::string& utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(utf8.data());
    const auto n  = static_cast<utf8proc_ssize_t>(utf8.size());
    utf8proc_ssize_t i = 0;
    while (i < n) {
        utf8proc_int32_t cp = -1;
        const utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
        // utf8proc refuses truncated, overlong and surrogate sequences and values past U+10FFFF.
        if (len <= 0 || cp < 0) throw std::range_error("utf8_to_utf32: invalid UTF-8 at byte " + std::to_string(i));
        out.push_back(static_cast<char32_t>(cp));
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string& utf32) {
    std::string out;
    out.reserve(utf32.size());
    for (const char32_t cp : utf32) {
        if (!utf8proc_codepoint_valid(static_cast<utf8proc_int32_t>(cp)))
            throw std::range_error("utf32_to_utf8: invalid code point");
        utf8proc_uint8_t buf[4];
        const utf8proc_ssize_t len = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
        out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
    }
    return out;
}

size_t utf8_sequence_length(const std::string& text, size_t pos) {
    if (pos >= text.size()) return 0;
    utf8proc_int32_t cp = -1;
    const auto len = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data()) + pos,
                                      static_cast<utf8proc_ssize_t>(text.size() - pos), &cp);
    return len > 0 ? static_cast<size_t>(len) : 1;
}

std::u32string unicode_value_to_utf32(int value) {
    return std::u32string(1, static_cast<char32_t>(value));
}

namespace {

// `bytes` in unit 3 (GiB), 2 (MiB), 1 (KiB) or 0 (bytes) with `decimals` decimals.
std::string amount_in(uint64_t bytes, int unit, int decimals) {
    static const char* const names[] = {"bytes", "KiB", "MiB", "GiB"};
    if (unit == 0) return std::to_string(bytes) + " bytes";
    const double scaled = static_cast<double>(bytes) / static_cast<double>(uint64_t{1} << (10 * unit));
    char text[64];
    std::snprintf(text, sizeof(text), "%.*f %s", decimals, scaled, names[unit]);
    return text;
}

int memory_unit(uint64_t bytes) { return bytes >= (uint64_t{1} << 30) ? 3 : 2; }

}  // namespace

std::pair<std::string, std::string> memory_amounts(uint64_t first, uint64_t second) {
    std::pair<std::string, std::string> out{amount_in(first, memory_unit(first), 1),
                                            amount_in(second, memory_unit(second), 1)};
    if (out.first != out.second) return out;
    for (int unit = memory_unit(first); unit >= 0; --unit) {
        const int most = unit >= 2 ? 3 : unit;  // GiB and MiB up to three decimals, KiB one, bytes none
        for (int decimals = std::min(most, 1); decimals <= most; ++decimals) {
            out = {amount_in(first, unit, decimals), amount_in(second, unit, decimals)};
            if (out.first != out.second) return out;
        }
    }
    return out;
}
