#include "cloud/cloud_text.h"

#include <utf8proc.h>

#include <cctype>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <system_error>

#include "platform/secret_store.h"
#include "shell/base/read_file.h"

namespace talvora::CloudText {

std::string trimmed(const std::string& text) {
    const char* blank = " \t\r\n\v\f";
    const size_t a = text.find_first_not_of(blank);
    if (a == std::string::npos) return "";
    return text.substr(a, text.find_last_not_of(blank) - a + 1);
}

std::string lastFour(const std::string& key) {
    size_t at = key.size(), seen = 0;
    while (at > 0 && seen < 4) {
        --at;
        if ((static_cast<unsigned char>(key[at]) & 0xC0) != 0x80) ++seen;
    }
    return key.substr(at);
}

std::string replaceInvalidUtf8(const std::string& bytes) {
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool ok = n > 0 && i + n <= bytes.size();
        for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(bytes[i + k]) & 0xC0) == 0x80;
        if (ok) {
            out.append(bytes, i, n);
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string firstChars(const std::string& text, size_t n) {
    size_t seen = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && seen++ == n) return text.substr(0, i);
    }
    return text;
}

size_t characterCount(const std::string& text) {
    size_t count = 0;
    utf8proc_int32_t previous = -1, state = 0;
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    utf8proc_ssize_t left = utf8proc_ssize_t(text.size());
    while (left > 0) {
        utf8proc_int32_t cp = 0;
        utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
        if (n <= 0) {  // an invalid byte counts as one character of its own
            n = 1;
            cp = 0xFFFD;
            previous = -1;
        }
        if (previous < 0 || utf8proc_grapheme_break_stateful(previous, cp, &state)) ++count;
        previous = cp;
        p += n;
        left -= n;
    }
    return count;
}

bool formsUrl(const std::string& url) {
    static const std::regex shape("^https?://[A-Za-z0-9.-]+(:[0-9]{1,5})?/[A-Za-z0-9._~:/@!$&'()*+,;=%-]*$");
    return std::regex_match(url, shape);
}

std::string percentEncoded(const std::string& text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char ch : text) {
        if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
            out += char(ch);
        } else {
            out += '%';
            out += hex[ch >> 4];
            out += hex[ch & 15];
        }
    }
    return out;
}

std::string reasonPhrase(long status) {
    static const std::map<long, const char*> phrases = {
        {400, "bad request"},     {401, "unauthorized"},         {403, "forbidden"},          {404, "not found"},
        {408, "request timed out"}, {409, "conflict"},           {413, "request too large"},  {415, "unsupported media type"},
        {422, "unprocessable"},   {429, "too many requests"},    {500, "internal server error"}, {502, "bad gateway"},
        {503, "service unavailable"}, {504, "gateway timed out"}};
    auto it = phrases.find(status);
    return it != phrases.end() ? it->second : (status >= 500 ? "server error" : status >= 400 ? "client error" : "no error");
}

bool plainKeyText(const std::string& text, size_t min, size_t max) {
    if (text.size() < min || text.size() > max) return false;
    for (unsigned char c : text)
        if (c <= ' ' || c >= 0x7F || c == '"') return false;
    return true;
}

bool storeKey(const std::string& service, const std::string& account, const std::string& secret,
              const std::filesystem::path& legacy) {
    if (!platform::secret_store().set(service, account, secret)) return false;
    std::error_code ec;
    std::filesystem::remove(legacy, ec);
    return true;
}

void removeKey(const std::string& service, const std::string& account, const std::filesystem::path& legacy) {
    platform::secret_store().remove(service, account);
    std::error_code ec;
    std::filesystem::remove(legacy, ec);
}

std::optional<std::string> readKeyFile(const std::filesystem::path& file, std::size_t limit) {
    // Only plain files: a device or a pipe in its place could hand out bytes without end or never answer.
    return read_regular_bytes(file, limit);
}

}  // namespace talvora::CloudText
