/*
 * Reads emphasis marks in a prompt and turns them into text pieces with weights. The parser walks
 * the text token by token, remembers where each bracket opened as an index into the result, and
 * multiplies everything added since then when the bracket closes. A second, separate pass can take
 * the parsed pieces and cut quoted text into single characters without touching the weights. The
 * renderer only formats pieces for reading.
 */
#include "conditioning/prompt_attention.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <regex>

#include "core/base/text.h"

namespace {

constexpr float kRoundMultiplier = 1.1f;
const float kSquareMultiplier    = 1.0f / 1.1f;

// Pieces are only appended while brackets are open, so the index stored at an opening bracket
// covers all that bracket's contents, nested ones included. When nothing was added, as in "()",
// start equals the size and nothing happens.
void multiply_range(WeightedPrompt& res, size_t start, float factor) {
    for (size_t p = start; p < res.size(); ++p) {
        res[p].second *= factor;
    }
}

// An explicit weight right after ':' in `suffix`: [+-]?[0-9.]* followed by ')'.
// On success returns the value and the count of bytes consumed, the ')' included.
bool parse_weight(const std::string& suffix, float& value, size_t& consumed) {
    size_t i = 0;
    if (i < suffix.size() && (suffix[i] == '+' || suffix[i] == '-')) {
        ++i;
    }
    // The cast matters because isdigit is undefined for negative values, which bytes of multi-byte
    // characters are where char is signed.
    while (i < suffix.size() && (std::isdigit(static_cast<unsigned char>(suffix[i])) || suffix[i] == '.')) {
        ++i;
    }
    // A missing number, as in ":)", or a missing closing bracket means the colon is ordinary text.
    if (i == 0 || i >= suffix.size() || suffix[i] != ')') {
        return false;
    }
    std::string number = suffix.substr(0, i);
    char* end          = nullptr;
    float v            = std::strtof(number.c_str(), &end);
    // The scan above accepts any mix of digits and dots, so strtof must use up the whole string:
    // "1.2.3" stops after "1.2" and is refused, and so is a lone sign. A number too large for a
    // float becomes infinite and is refused too.
    if (end != number.c_str() + number.size() || !std::isfinite(v)) {
        return false;
    }
    value    = v;
    consumed = i + 1;
    return true;
}

}  // namespace

WeightedPrompt parse_prompt_attention(const std::string& text) {
    // Escaped marks come before the lone backslash so that they match as one token. Plain runs
    // exclude 'B' so that they cannot swallow the start of a BREAK; a word such as "aBc" is cut
    // into three tokens, and the final merge joins them again, as it does runs longer than 1024
    // bytes.
    static const std::string token_pattern =
        "\\\\\\(|\\\\\\)|\\\\\\[|\\\\\\]|\\\\\\\\|\\\\|\\(|\\[|\\)|\\]|\\bBREAK\\b|[^\\\\()\\[\\]:B]{1," +
        std::to_string(1024) + "}|:|\\bB";
    const std::regex re_attention(token_pattern, std::regex::ECMAScript);
    const std::regex re_break("\\s*\\bBREAK\\b\\s*", std::regex::ECMAScript);

    WeightedPrompt res;
    std::vector<size_t> round_brackets;
    std::vector<size_t> square_brackets;

    std::string remaining = text;
    std::smatch m;
    // Each search runs on a fresh copy of the rest, so its first letter counts as a word start.
    // That is how a 'B' in the middle of a word still matches the last alternative.
    while (std::regex_search(remaining, m, re_attention)) {
        const std::string token = m[0].str();
        std::string suffix      = m.suffix().str();

        if (token == ":") {
            float weight    = 0.0f;
            size_t consumed = 0;
            if (parse_weight(suffix, weight, consumed)) {
                if (!round_brackets.empty()) {
                    // An explicit weight replaces the 1.1 of its bracket, because the bracket is
                    // popped here and its ')' is consumed. In "(a [b] c:1.5)" the outer pieces get
                    // 1.5 and "b" gets 1.5 / 1.1, about 1.36.
                    multiply_range(res, round_brackets.back(), weight);
                    round_brackets.pop_back();
                }
                remaining = suffix.substr(consumed);
                continue;
            }
        }

        if (token == "(") {
            round_brackets.push_back(res.size());
        } else if (token == "[") {
            square_brackets.push_back(res.size());
        } else if (token == ")" && !round_brackets.empty()) {
            // Nested brackets multiply: "((a))" gives 1.1 x 1.1 = 1.21. A closing bracket with no
            // partner falls through to the end and stays as text.
            multiply_range(res, round_brackets.back(), kRoundMultiplier);
            round_brackets.pop_back();
        } else if (token == "]" && !square_brackets.empty()) {
            multiply_range(res, square_brackets.back(), kSquareMultiplier);
            square_brackets.pop_back();
        } else if (token == "\\(") {
            res.emplace_back("(", 1.0f);
        } else if (std::regex_search(token, re_break)) {
            res.emplace_back("BREAK", -1.0f);
        } else {
            res.emplace_back(token, 1.0f);
        }
        remaining = suffix;
    }

    // Brackets left open act as if closed at the end of the text, so "(a" gives "a" the weight
    // 1.1.
    for (size_t pos : round_brackets) {
        multiply_range(res, pos, kRoundMultiplier);
    }
    for (size_t pos : square_brackets) {
        multiply_range(res, pos, kSquareMultiplier);
    }

    if (res.empty()) {
        res.emplace_back("", 1.0f);
    }

    size_t i = 1;
    // The index stays put after a merge because the grown piece must be compared with its new
    // neighbour. Weights must be exactly equal to merge.
    while (i < res.size()) {
        if (res[i].second == res[i - 1].second) {
            res[i - 1].first += res[i].first;
            res.erase(res.begin() + static_cast<std::ptrdiff_t>(i));
        } else {
            ++i;
        }
    }
    return res;
}

namespace {

struct QuotePair {
    std::string open;
    std::string close;
};

const std::vector<QuotePair>& quote_pairs() {
    static const std::vector<QuotePair> pairs = {
        {"'", "'"},
        {"\"", "\""},
        {"\xE2\x80\x98", "\xE2\x80\x99"},  // U+2018, U+2019
        {"\xE2\x80\x9C", "\xE2\x80\x9D"},  // U+201C, U+201D
    };
    return pairs;
}

// Bytes of non-ASCII characters fail this test, so an accented letter does not count as a letter
// here.
bool is_ascii_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The position must not lie past the end of s, or compare throws. Close to the end the shorter
// rest simply compares unequal.
bool at(const std::string& s, size_t pos, const std::string& mark) {
    return s.compare(pos, mark.size(), mark) == 0;
}

// An apostrophe at `pos` with a letter on both sides (not at either end) lies inside a word.
bool inside_word(const std::string& s, size_t pos) {
    return pos > 0 && pos + 1 < s.size() && is_ascii_letter(s[pos - 1]) && is_ascii_letter(s[pos + 1]);
}

// Position just past the closing mark of a quotation that opens at `pos`, or 0 when refused.
size_t match_quotation(const std::string& s, size_t pos, const QuotePair& q) {
    if (!at(s, pos, q.open)) {
        return 0;
    }
    const bool apostrophe = q.open == "'";
    if (apostrophe && inside_word(s, pos)) {
        return 0;
    }
    size_t j = pos + q.open.size();
    if (j >= s.size()) {
        return 0;
    }
    const bool distinct = q.open != q.close;
    while (j < s.size()) {
        // With different opening and closing marks, a second opening before the close refuses the
        // outer quotation; the scan may then still match the inner one.
        if (distinct && at(s, j, q.open)) {
            return 0;
        }
        if (at(s, j, q.close)) {
            // Skips apostrophes within words. In "say 'don't' x" the quotation opens at 4, the
            // apostrophe at 8 is passed over, and the mark at 10 closes it, so 11 is returned.
            if (q.close == "'" && inside_word(s, j)) {
                j += q.close.size();
                continue;
            }
            return j + q.close.size();
        }
        j += utf8_sequence_length(s, j);
    }
    return 0;
}

}  // namespace

WeightedPrompt split_quotation_attention(const WeightedPrompt& pieces) {
    WeightedPrompt out;
    // Each piece is scanned alone, so a quotation that opens in one piece and closes in another is
    // not recognised.
    for (const auto& piece : pieces) {
        const std::string& text = piece.first;
        const float weight      = piece.second;
        size_t start = 0;
        size_t pos   = 0;
        auto plain   = [&](size_t end) {
            if (end > start) {
                out.emplace_back(text.substr(start, end - start), weight);
            }
        };
        while (pos < text.size()) {
            size_t end = 0;
            for (const QuotePair& q : quote_pairs()) {
                end = match_quotation(text, pos, q);
                if (end != 0) {
                    break;
                }
            }
            if (end == 0) {
                pos += utf8_sequence_length(text, pos);
                continue;
            }
            plain(pos);
            // The marks themselves become pieces too: a "hi" b turns into the plain start, four
            // single characters and the plain rest.
            for (size_t c = pos; c < end;) {
                size_t n = utf8_sequence_length(text, c);
                out.emplace_back(text.substr(c, n), weight);
                c += n;
            }
            start = pos = end;
        }
        plain(text.size());
    }
    return out;
}

std::string render_prompt_attention(const WeightedPrompt& pieces) {
    std::string out = "[";
    for (const auto& [text, weight] : pieces) {
        char w[32];
        // The %g form of a float fits the 32 bytes easily. Text goes in unescaped and each entry
        // ends in a comma, so "(a)b" shows as [['a', 1.1], ['b', 1], ].
        std::snprintf(w, sizeof(w), "%g", static_cast<double>(weight));
        out += "['" + text + "', " + w + "], ";
    }
    return out + "]";
}
