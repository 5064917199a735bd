#include "shell/connector/request.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <vector>

namespace talvora::connector {

namespace {

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Characters a URL reference may hold outside percent-escapes (RFC 3986: unreserved, sub-delims and
// the general delimiters that separate its parts). Brackets belong to the authority only.
bool is_url_char(char c) {
    if (is_alpha(c) || is_digit(c)) return true;
    switch (c) {
        case '-': case '.': case '_': case '~':
        case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
        case ':': case '/': case '?': case '#': case '@':
            return true;
        default:
            return false;
    }
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string_view trim_blanks(std::string_view text) {
    size_t b = 0, e = text.size();
    while (b < e && (text[b] == ' ' || text[b] == '\t')) ++b;
    while (e > b && (text[e - 1] == ' ' || text[e - 1] == '\t')) --e;
    return text.substr(b, e - b);
}

// Length of the well-formed UTF-8 sequence at the start of `s`, or 0.
size_t utf8_sequence(std::string_view s) {
    const auto b0 = static_cast<unsigned char>(s[0]);
    if (b0 < 0x80) return 1;
    size_t n;
    unsigned char lo = 0x80, hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
    else if (b0 >= 0xE0 && b0 <= 0xEF) {
        n = 3;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        n = 4;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (s.size() < n) return 0;
    for (size_t i = 1; i < n; ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < (i == 1 ? lo : 0x80) || b > (i == 1 ? hi : 0xBF)) return 0;
    }
    return n;
}

}  // namespace

std::string utf8_repaired(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    size_t i = 0;
    while (i < bytes.size()) {
        const size_t n = utf8_sequence(bytes.substr(i));
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(bytes.substr(i, n));
            i += n;
        }
    }
    return out;
}

size_t content_length(const std::string& value) {
    std::string_view v = value;
    if (!v.empty() && v[0] == '+') v.remove_prefix(1);
    if (v.empty() || v[0] == '-') return 0;  // a negative length is treated as no body
    uint64_t n = 0;
    const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || end != v.data() + v.size()) return 0;
    if (n > std::numeric_limits<size_t>::max()) return 0;
    return static_cast<size_t>(n);
}

std::string target_path(std::string_view target) {
    // Every character must be allowed, every "%" must start an escape, and there is at most one "#".
    bool seen_fragment = false;
    for (size_t i = 0; i < target.size(); ++i) {
        const char c = target[i];
        if (c == '%') {
            if (i + 2 >= target.size()) return "/";
            if (!is_hex(target[i + 1]) || !is_hex(target[i + 2])) return "/";
            i += 2;
            continue;
        }
        if (c == '#') {
            if (seen_fragment) return "/";
            seen_fragment = true;
            continue;
        }
        if (c == '[' || c == ']') continue;  // checked below: authority only
        if (!is_url_char(c)) return "/";
    }

    std::string_view rest = target;
    // A scheme: a letter, then letters, digits, "+", "-" or ".", then ":".
    size_t s = 0;
    if (!rest.empty() && is_alpha(rest[0])) {
        s = 1;
        while (s < rest.size() && (is_alpha(rest[s]) || is_digit(rest[s]) || rest[s] == '+' || rest[s] == '-' ||
                                   rest[s] == '.'))
            ++s;
        if (s < rest.size() && rest[s] == ':') rest.remove_prefix(s + 1);
        else s = 0;
    }
    const bool has_scheme = s != 0;
    if (rest.substr(0, 2) == "//") {
        const size_t end = rest.find_first_of("/?#", 2);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
    const size_t path_end = rest.find_first_of("?#");
    const std::string_view path = rest.substr(0, path_end);
    if (path.find_first_of("[]") != std::string_view::npos) return "/";
    if (!has_scheme && target.substr(0, 2) != "//") {
        // A relative reference's first segment may not hold a colon (it would read as a scheme).
        const std::string_view first = path.substr(0, path.find('/'));
        if (first.find(':') != std::string_view::npos) return "/";
    }

    std::string decoded;
    decoded.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '%') {
            decoded += static_cast<char>(hex_value(path[i + 1]) * 16 + hex_value(path[i + 2]));
            i += 2;
        } else {
            decoded += path[i];
        }
    }
    return utf8_repaired(decoded);
}

std::optional<size_t> find_head_end(std::string_view bytes, size_t from) {
    const size_t at = bytes.find("\r\n\r\n", from);
    if (at == std::string_view::npos) return std::nullopt;
    return at + 4;
}

std::optional<ReqHead> parse_head(std::string_view head_bytes, size_t body_start) {
    const std::string head = utf8_repaired(head_bytes);
    std::vector<std::string_view> lines;
    std::string_view rest = head;
    for (;;) {
        const size_t at = rest.find("\r\n");
        if (at == std::string_view::npos) {
            lines.push_back(rest);
            break;
        }
        lines.push_back(rest.substr(0, at));
        rest.remove_prefix(at + 2);
    }

    std::vector<std::string_view> words;
    std::string_view line = lines[0];
    while (!line.empty()) {
        const size_t at = line.find(' ');
        const std::string_view word = line.substr(0, at);
        if (!word.empty()) words.push_back(word);
        if (at == std::string_view::npos) break;
        line.remove_prefix(at + 1);
    }
    if (words.size() < 2) return std::nullopt;

    ReqHead out;
    out.body_start = body_start;
    for (size_t i = 1; i < lines.size(); ++i) {
        const size_t colon = lines[i].find(':');
        if (colon == std::string_view::npos) continue;
        out.req.headers[lower(lines[i].substr(0, colon))] = std::string(trim_blanks(lines[i].substr(colon + 1)));
    }
    const auto length = out.req.headers.find("content-length");
    out.body_length = length == out.req.headers.end() ? 0 : content_length(length->second);
    out.req.method = std::string(words[0]);
    out.req.path = target_path(words[1]);
    return out;
}

std::optional<Req> parse_request(std::string_view bytes) {
    const auto end = find_head_end(bytes);
    if (!end) return std::nullopt;
    auto head = parse_head(bytes.substr(0, *end - 4), *end);
    if (!head) return std::nullopt;
    if (bytes.size() - head->body_start < head->body_length) return std::nullopt;
    head->req.body = std::string(bytes.substr(head->body_start, head->body_length));
    return std::move(head->req);
}

Dict Req::json() const {
    Dict value = parse_json(body);
    return value.is_object() ? value : Dict::object();
}

const std::string* Req::header(const std::string& lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? nullptr : &it->second;
}

}  // namespace talvora::connector
