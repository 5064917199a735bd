#include "core/base/regex.h"

#include <oniguruma.h>

#include <cstdint>
#include <limits>
#include <mutex>

namespace sd {

namespace {

constexpr size_t kMaxOffset = static_cast<size_t>(std::numeric_limits<int32_t>::max());

std::once_flag g_init_once;
int g_init_result = 0;

std::mutex& compile_mutex() {
    static std::mutex m;
    return m;
}

std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
    OnigUChar buf[ONIG_MAX_ERROR_MESSAGE_LEN];
    int n = info ? onig_error_code_to_str(buf, code, info) : onig_error_code_to_str(buf, code);
    if (n < 0) n = 0;
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

}  // namespace

bool is_valid_utf8(const char* data, size_t size) {
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    size_t i = 0;
    while (i < size) {
        unsigned char c = s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp  = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp  = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp  = c & 0x07;
        } else {
            return false;
        }
        if (size - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char b = s[i + k];
            if ((b & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (b & 0x3F);
        }
        if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return false;
        if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return false;
        i += len;
    }
    return true;
}

struct Regex::Handle {
    explicit Handle(OnigRegex r) : re(r) {}
    ~Handle() { onig_free(re); }
    Handle(const Handle&)            = delete;
    Handle& operator=(const Handle&) = delete;
    OnigRegex re;
};

Regex::Regex() = default;
Regex::Regex(Regex&& other) noexcept = default;
Regex& Regex::operator=(Regex&& other) noexcept = default;
Regex::~Regex() = default;

bool Regex::compile(const std::string& pattern, std::string* error) {
    if (error) error->clear();
    std::call_once(g_init_once, [] {
        OnigEncoding encs[1] = {ONIG_ENCODING_UTF8};
        g_init_result = onig_initialize(encs, 1);
        if (g_init_result == ONIG_NORMAL) g_init_result = 0;
    });
    if (g_init_result != 0) {
        if (error) *error = onig_message(g_init_result);
        return false;
    }
    if (pattern.size() > kMaxOffset) {
        if (error) *error = "regex pattern exceeds Oniguruma's offset range";
        return false;
    }
    if (!is_valid_utf8(pattern.data(), pattern.size())) {
        if (error) *error = "regex pattern is not valid UTF-8";
        return false;
    }
    const auto* p = reinterpret_cast<const OnigUChar*>(pattern.data());
    OnigRegex re  = nullptr;
    OnigErrorInfo info{};
    int rc;
    {
        std::lock_guard<std::mutex> lock(compile_mutex());
        rc = onig_new(&re, p, p + pattern.size(), ONIG_OPTION_NONE, ONIG_ENCODING_UTF8,
                      ONIG_SYNTAX_ONIGURUMA, &info);
    }
    if (rc != ONIG_NORMAL) {
        if (error) *error = onig_message(rc, &info);
        if (re) onig_free(re);
        return false;
    }
    handle_ = std::make_unique<Handle>(re);
    return true;
}

bool Regex::find_matches(const std::string& text, std::vector<Match>& matches,
                         std::string* error) const {
    matches.clear();
    if (error) error->clear();
    if (!handle_) {
        if (error) *error = "regex has not been compiled";
        return false;
    }
    if (text.size() > kMaxOffset) {
        if (error) *error = "regex input exceeds Oniguruma's offset range";
        return false;
    }
    if (!is_valid_utf8(text.data(), text.size())) {
        if (error) *error = "regex input is not valid UTF-8";
        return false;
    }
    std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(
        onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
    if (!region) {
        if (error) *error = "failed to allocate regex match region";
        return false;
    }
    const auto* start = reinterpret_cast<const OnigUChar*>(text.data());
    const auto* end   = start + text.size();
    const size_t n    = text.size();
    size_t pos        = 0;
    for (;;) {
        int rc = onig_search(handle_->re, start, end, start + pos, end, region.get(),
                             ONIG_OPTION_NONE);
        if (rc == ONIG_MISMATCH) return true;
        if (rc < 0) {
            matches.clear();
            if (error) *error = onig_message(rc);
            return false;
        }
        const size_t b = static_cast<size_t>(region->beg[0]);
        const size_t e = static_cast<size_t>(region->end[0]);
        if (b == e && !matches.empty() && e == matches.back().second) {
            if (pos >= n) return true;
            int len = ONIGENC_MBC_ENC_LEN(ONIG_ENCODING_UTF8, start + pos);
            pos += len > 0 ? static_cast<size_t>(len) : 1;
            if (pos > n) pos = n;
            continue;
        }
        matches.emplace_back(b, e);
        pos = e;
        if (pos > n) return true;
    }
}

}  // namespace sd
