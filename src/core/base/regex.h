// sd::Regex: one UTF-8 regular expression compiled with Oniguruma (Oniguruma syntax), and a search
// returning every successive non-overlapping match as byte ranges. Failures come back as false with
// an optional error text; nothing throws on bad input.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace sd {

class Regex {
public:
    using Match = std::pair<size_t, size_t>;  // [begin, end) byte offsets

    Regex();
    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&)            = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // Compiles the pattern; on failure keeps the regex held before and writes the reason.
    bool compile(const std::string& pattern, std::string* error = nullptr);

    // Every successive match, left to right; an empty match where the previous recorded match
    // ended is skipped and the search moves on by one UTF-8 character.
    bool find_matches(const std::string& text, std::vector<Match>& matches,
                      std::string* error = nullptr) const;

    bool compiled() const { return handle_ != nullptr; }

private:
    struct Handle;  // owns one compiled Oniguruma regex
    std::unique_ptr<Handle> handle_;
};

// True when the bytes are well-formed UTF-8 (RFC 3629: no overlong forms, surrogates or values
// above U+10FFFF, no truncated sequence).
bool is_valid_utf8(const char* data, size_t size);

}  // namespace sd
