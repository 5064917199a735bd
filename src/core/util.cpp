/*
 * Turns loosely formatted text into typed values and back. Trimming, the strict parsers and the
 * key=value splitter share one white-space test, so they agree on what counts as padding. The
 * parsers write to their out argument only after the checks have passed and report failure by
 * return value, while the UTF conversions report it by throwing. The weight-type mapping uses the
 * type count both as its upper bound and as its answer for values outside the range, and the
 * naming function builds on that.
 */
#include "core/util.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "core/log.h"

namespace {

// A fixed byte set, unlike std::isspace, whose answer depends on the locale and which is undefined
// for negative char values.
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
    // The length test comes first because the unsigned subtraction would wrap for a suffix longer
    // than the text.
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
    // For "a," split at ',' start equals the size here; substr accepts that and yields the empty
    // last piece.
    pieces.push_back(text.substr(start));
    return pieces;
}

std::string path_join(const std::string& directory, const std::string& name) {
    if (directory.empty()) return name;
    if (name.empty()) return directory;
    const char last = directory.back();
    if (last == '/' || last == '\\') return directory + name;
    return directory + '/' + name;
}

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string sd_vformat(const char* format, va_list ap) {
    if (!format) return {};
    char small[128];
    // The first vsnprintf uses up ap, so a second pass over the arguments needs its own copy,
    // released on every return path after this.
    va_list second;
    va_copy(second, ap);
    const int n = std::vsnprintf(small, sizeof(small), format, ap);
    if (n < 0) {
        va_end(second);
        return {};
    }
    // n excludes the terminating NUL: 127 characters fit the buffer, 128 take the second pass at
    // the exact size.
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
    // Testing multiple first keeps the remainder from dividing by zero.
    if (multiple < 1 || value % multiple == 0) return value;
    // Computed in 64 bits because the next multiple can exceed int: INT_MAX rounded up to a
    // multiple of 2 gives 2147483648, which is capped.
    const int64_t r = static_cast<int64_t>(value / multiple) * multiple + multiple;
    return r > INT_MAX ? INT_MAX : static_cast<int>(r);
}

bool parse_strict_float(const std::string& text, float& out) {
    const char* begin = text.c_str();
    char* end         = nullptr;
    // strtof sets errno on a range error but does not clear it, so a stale ERANGE would reject a
    // good number.
    errno             = 0;
    const float v     = std::strtof(begin, &end);
    if (end == begin || errno == ERANGE) return false;
    // Scanning the std::string rather than the C string makes an embedded NUL, where strtof stops,
    // count as trailing junk. The texts inf and nan pass, as strtof accepts them.
    if (!only_space_from(text, static_cast<size_t>(end - begin))) return false;
    out = v;
    return true;
}

bool parse_strict_int(const std::string& text, int& out) {
    const char* begin = text.c_str();
    char* end         = nullptr;
    errno             = 0;
    const long v      = std::strtol(begin, &end, 10);
    // The explicit limits matter where long is wider than int. Base 10 means "010" is 10, while
    // "0x10" stops at x and fails the tail check.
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

KeyValueList parse_key_value_args(const std::string& text, const char* label) {
    KeyValueList result;
    if (!label) label = "key=value arg";
    size_t start = 0;
    // The condition admits start == size, which handles empty text or a trailing separator as one
    // more empty item; the last item sets start to size + 1 and ends the loop.
    while (start <= text.size()) {
        size_t end = text.find_first_of(",;", start);
        if (end == std::string::npos) end = text.size();
        const std::string item = trim(text.substr(start, end - start));
        start = end + 1;
        if (item.empty()) continue;
        // Only the first '=' splits, so "a=b=c" gives key a and value b=c; "=v" is kept with an
        // empty key.
        const size_t eq = item.find('=');
        if (eq == std::string::npos) {
            LOG_WARN("ignoring malformed %s '%s'", label, item.c_str());
            continue;
        }
        result.emplace_back(trim(item.substr(0, eq)), trim(item.substr(eq + 1)));
    }
    return result;
}

KeyValueList parse_key_value_args(const char* text, const char* label) {
    if (!text || !*text) return {};
    // Building a std::string selects the other overload.
    return parse_key_value_args(std::string(text), label);
}

std::u32string utf8_to_utf32(const std::string& utf8) {
    std::u32string out;
    out.reserve(utf8.size());
    const size_t n = utf8.size();
    size_t i       = 0;
    while (i < n) {
        const auto b0 = static_cast<unsigned char>(utf8[i]);
        size_t len;
        char32_t cp;
        // Smallest code point that needs len bytes; anything lower was encoded too long, as C0 80
        // for 0.
        char32_t min;
        if (b0 < 0x80) {
            out.push_back(b0);
            ++i;
            continue;
        } else if ((b0 & 0xE0) == 0xC0) {
            len = 2, cp = b0 & 0x1F, min = 0x80;
        } else if ((b0 & 0xF0) == 0xE0) {
            len = 3, cp = b0 & 0x0F, min = 0x800;
        } else if ((b0 & 0xF8) == 0xF0) {
            len = 4, cp = b0 & 0x07, min = 0x10000;
        } else {
            throw std::range_error("utf8_to_utf32: invalid lead byte");
        }
        if (n - i < len) throw std::range_error("utf8_to_utf32: truncated sequence");
        for (size_t k = 1; k < len; ++k) {
            const auto b = static_cast<unsigned char>(utf8[i + k]);
            if ((b & 0xC0) != 0x80) throw std::range_error("utf8_to_utf32: invalid continuation byte");
            // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
            cp = (cp << 6) | (b & 0x3F);
        }
        if (cp < min) throw std::range_error("utf8_to_utf32: overlong sequence");
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw std::range_error("utf8_to_utf32: invalid code point");
        out.push_back(cp);
        i += len;
    }
    return out;
}

std::string utf32_to_utf8(const std::u32string& utf32) {
    std::string out;
    out.reserve(utf32.size());
    for (const char32_t cp : utf32) {
        // Checking first guarantees that the last branch below gets at most 21 bits, which four
        // bytes hold.
        if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            throw std::range_error("utf32_to_utf8: invalid code point");
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

std::u32string unicode_value_to_utf32(int value) {
    // A negative value wraps to a huge code point, which utf32_to_utf8 refuses.
    return std::u32string(1, static_cast<char32_t>(value));
}

enum ggml_type sd_type_to_ggml_type(sd_type_t type) {
    const auto v = static_cast<uint32_t>(type);
    return static_cast<enum ggml_type>(v < SD_TYPE_COUNT ? v : static_cast<uint32_t>(SD_TYPE_COUNT));
}

bool validate_tensor_types(sd_type_t type, const std::string& /*rules*/) {
    if (static_cast<uint32_t>(type) <= SD_TYPE_COUNT) return true;
    LOG_ERROR("weight type %s is not supported by this ggml build", sd_type_name(type));
    return false;
}

extern "C" const char* sd_type_name(sd_type_t type) {
    // Compared on the raw value, because the mapping below folds everything from SD_TYPE_COUNT up
    // into one value.
    if (type == SD_TYPE_F8_E4M3) return "f8_e4m3";
    if (type == SD_TYPE_F8_E5M2) return "f8_e5m2";
    const enum ggml_type t = sd_type_to_ggml_type(type);
    if (static_cast<uint32_t>(t) >= SD_TYPE_COUNT) return "NONE";
    const char* name = ggml_type_name(t);
    return name ? name : "NONE";
}
