/*
 * Turns text into token ids by greedy pair merging, and holds the table loaders that derived
 * tokenizers call before the first encode. In encode, text passes through normalization, the
 * special-token cut, token_split and bpe, and the resulting strings are looked up in encoder. The
 * loaders and bpe share bpe_ranks, where a lower number means an earlier merge. Vocabulary and
 * rules are held as UTF-32, so text is converted on the way in and again for decode_token.
 * Failures inside the helpers travel as exceptions; encode turns std::range_error into a false
 * return.
 */
#include "tokenizers/bpe_tokenizer.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <utf8proc.h>

#include "core/base/log.h"
#include "core/base/text.h"


BPETokenizer::BPETokenizer(const std::string& pattern) {
    if (!pattern.empty()) {
        auto re = std::make_unique<sd::Regex>();
        std::string err;
        if (!re->compile(pattern, &err)) throw std::runtime_error("invalid tokenizer regex: " + err);
        pre_tokenizer = std::move(re);
    }
}

// The order of the table matters as well as its content, because CLIPTokenizer uses positions in
// it as token ids. The three ranges keep 94 + 12 + 82 = 188 bytes at their own value and come
// first.
std::vector<std::pair<int, char32_t>> BPETokenizer::bytes_to_unicode() {
    std::vector<std::pair<int, char32_t>> table;
    table.reserve(256);
    bool taken[256] = {};
    auto add_range = [&](int lo, int hi) {
        for (int b = lo; b <= hi; ++b) {
            table.emplace_back(b, static_cast<char32_t>(b));
            taken[b] = true;
        }
    };
    add_range(33, 126);
    add_range(161, 172);
    add_range(174, 255);
    char32_t next = 256;
    // The 68 bytes left over get code points 256 to 323 in byte order. Bytes 0 to 32 take 256 to
    // 288, so a space becomes U+0120 and can't be confused with the space that separates the parts
    // of a merge rule.
    for (int b = 0; b < 256; ++b)
        if (!taken[b]) table.emplace_back(b, next++);
    return table;
}

std::vector<std::u32string> BPETokenizer::split_utf32(const std::string& text, char32_t delimiter) {
    std::u32string all = utf8_to_utf32(text);
    std::vector<std::u32string> out;
    size_t start = 0;
    // Empty pieces are kept, so positions in the result equal line numbers: "a\n\nb\nc" gives "a",
    // "" and "b", and "c" is dropped.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i] == delimiter) {
            out.emplace_back(all, start, i - start);
            start = i + 1;
        }
    }
    return out;
}

std::string BPETokenizer::nfc(const std::string& text) {
    if (text.empty()) return text;
    utf8proc_uint8_t* res = nullptr;
    // The length is passed and no null-termination option is set, so zero bytes inside the text
    // are processed like others. The library allocates the result with malloc, which is why it is
    // copied and then released with free.
    const auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(text.data()),
                                static_cast<utf8proc_ssize_t>(text.size()), &res,
                                static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
    // The exception type matters: encode catches std::range_error and reports it as invalid UTF-8.
    if (n < 0) throw std::range_error("invalid UTF-8 input");
    std::string out(reinterpret_cast<const char*>(res), static_cast<size_t>(n));
    std::free(res);
    return out;
}

void BPETokenizer::fill_byte_encoder() {
    byte_encoder.clear();
    for (const auto& [b, cp] : bytes_to_unicode()) byte_encoder[b] = std::u32string(1, cp);
}

// Later spaces stay in the second part, so "a b c" gives "a" and "b c". A line ending in its only
// space gives an empty second part.
std::pair<std::u32string, std::u32string> BPETokenizer::split_rule(const std::u32string& line) {
    size_t sp = line.find(U' ');
    if (sp == std::u32string::npos) return {line, line};
    return {line.substr(0, sp), line.substr(sp + 1)};
}

// Without a pattern the whole piece is one word. With one, only matched text survives, so whatever
// the pattern doesn't cover, such as white space under the CLIP pattern, disappears here. On a
// false return the reason is left in error by the regex.
bool BPETokenizer::token_split(const std::string& piece, std::vector<std::string>& words,
                               std::string* error) const {
    words.clear();
    if (!pre_tokenizer) {
        if (!piece.empty()) words.push_back(piece);
        return true;
    }
    std::vector<sd::Regex::Match> matches;
    if (!pre_tokenizer->find_matches(piece, matches, error)) return false;
    // A match is a begin and end byte offset into piece; zero-length matches would give empty
    // words and are skipped.
    for (const auto& [b, e] : matches)
        if (e > b) words.push_back(piece.substr(b, e - b));
    return true;
}

// Repeats passes that find the lowest-ranked adjacent pair and join its occurrences, until no pair
// has a rule. With rules (a, b) rank 0 and (ab, ab) rank 1 and no suffix, "abab" goes from a b a b
// to ab ab to abab.
std::vector<std::u32string> BPETokenizer::bpe(const std::u32string& word) const {
    const std::u32string suffix = utf8_to_utf32(end_of_word_suffix);
    std::vector<std::u32string> parts;
    parts.reserve(word.size());
    for (char32_t c : word) parts.emplace_back(1, c);
    // This must come before the suffix and the rank table: back() needs an element, and size() - 1
    // would wrap around for an empty list.
    if (parts.empty()) return parts;
    // The suffix joins the last character instead of standing alone, so "cat" with "</w>" starts
    // as c, a, t</w>, and rules can tell the end of a word from its middle.
    parts.back() += suffix;

    constexpr int32_t kNone = INT32_MAX;  // pair without a rule
    // One key is reused by the lookups, so its string buffers need not be allocated anew each
    // time.
    std::pair<std::u32string, std::u32string> probe;
    auto rank_of = [&](const std::u32string& a, const std::u32string& b) {
        probe.first  = a;
        probe.second = b;
        auto it      = bpe_ranks.find(probe);
        return it == bpe_ranks.end() ? kNone : it->second;
    };
    // ranks[i] is the rank of the pair (parts[i], parts[i + 1]); only pairs touching a merged
    // element are looked up again after a pass.
    std::vector<int32_t> ranks(parts.size() - 1);
    for (size_t i = 0; i + 1 < parts.size(); ++i) ranks[i] = rank_of(parts[i], parts[i + 1]);
    std::vector<std::u32string> merged;
    std::vector<long> origin;  // index in the previous pass, or -1 for a merged element
    // A pass that gets beyond the rank check joins at least one pair, so parts shrinks and the
    // loop ends. ranks keeps one entry fewer than parts throughout.
    while (parts.size() > 1) {
        size_t best = 0;
        // The strict comparison keeps the leftmost of equal ranks.
        for (size_t i = 1; i < ranks.size(); ++i)
            if (ranks[i] < ranks[best]) best = i;
        if (ranks[best] == kNone) break;
        const std::u32string left = parts[best], right = parts[best + 1];
        merged.clear();
        origin.clear();
        for (size_t i = 0; i < parts.size();) {
            // Occurrences are taken from left to right without overlap: for the pair (a, a), "aaa"
            // becomes aa, a.
            if (i + 1 < parts.size() && parts[i] == left && parts[i + 1] == right) {
                merged.push_back(parts[i] + parts[i + 1]);
                origin.push_back(-1);
                i += 2;
            } else {
                // Moving empties an element that is not needed again, since the loop looks only at
                // position i and beyond.
                merged.push_back(std::move(parts[i]));
                origin.push_back(static_cast<long>(i));
                i += 1;
            }
        }
        std::vector<int32_t> next_ranks(merged.size() > 0 ? merged.size() - 1 : 0);
        for (size_t k = 0; k + 1 < merged.size(); ++k) {
            // Two unmerged neighbours keep their old rank. If a b c d becomes ab c d, origin is
            // -1, 2, 3: the pair (ab, c) is looked up, while (c, d) copies ranks[2].
            if (origin[k] >= 0 && origin[k + 1] == origin[k] + 1)
                next_ranks[k] = ranks[static_cast<size_t>(origin[k])];
            else
                next_ranks[k] = rank_of(merged[k], merged[k + 1]);
        }
        parts.swap(merged);
        ranks.swap(next_ranks);
    }
    return parts;
}

bool BPETokenizer::encode(const std::string& text, std::vector<int32_t>& ids,
                          const TokenCallback& callback, std::string* error) {
    ids.clear();
    if (error) error->clear();
    // Ids are collected here and moved to the caller's vector only at the end, so a failed call
    // leaves ids empty. The callback also receives this vector and can append to it.
    std::vector<int32_t> out;
    std::string units = "[";
    auto note         = [&units](const std::string& unit) { units += "\"" + unit + "\", "; };
    try {
        const std::string work = normalize_whole_text ? normalize(text) : text;
        for (std::string piece : split_with_special_tokens(work, special_tokens)) {
            const bool special = is_special_token(piece);
            // Normalization happens at one level only; text already normalized as a whole is not
            // processed again here.
            if (!special && normalize_pieces && !normalize_whole_text) piece = normalize(piece);
            if (special) {
                // The callback is asked before the vocabulary. Returning true means the piece is
                // dealt with, and no id is added for it here.
                if (callback && callback(piece, out)) {
                    note(piece);
                    continue;
                }
                // A special token the vocabulary lacks encodes as id 0 (and is remembered so).
                out.push_back(encoder[utf8_to_utf32(piece)]);
                note(piece);
                continue;
            }
            std::vector<std::string> words;
            std::string split_error;
            if (!token_split(piece, words, &split_error)) {
                if (error) *error = split_error;
                return false;
            }
            for (std::string& word : words) {
                if (callback && callback(word, out)) {
                    note(word);
                    continue;
                }
                // When normalization is per word, the callback above has seen the word in its raw
                // form.
                const std::string w = normalize_whole_text || normalize_pieces ? word : normalize(word);
                std::u32string u;
                if (byte_level) {
                    // The unsigned type is required: a signed char would turn bytes from 128 up
                    // into negative keys, and at() would throw. The table must have been filled by
                    // fill_byte_encoder beforehand.
                    for (unsigned char b : w) u += byte_encoder.at(b);
                } else {
                    u = utf8_to_utf32(w);
                }
                for (const auto& tok : bpe(u)) {
                    auto it = encoder.find(tok);
                    if (it != encoder.end()) {
                        out.push_back(it->second);
                        note(utf32_to_utf8(tok));
                    } else if (byte_fallback) {
                        // A token missing from the vocabulary is spelled out byte by byte: U+00E9
                        // is C3 A9 in UTF-8 and looks up "<0xC3>" and "<0xA9>". A byte name that
                        // is missing too gives the unknown id.
                        for (unsigned char b : utf32_to_utf8(tok)) {
                            char name[8];
                            std::snprintf(name, sizeof(name), "<0x%02X>", b);
                            auto bt = encoder.find(utf8_to_utf32(name));
                            out.push_back(bt != encoder.end() ? bt->second : unk_token_id);
                            note(name);
                        }
                    } else {
                        out.push_back(unk_token_id);
                        note(utf32_to_utf8(tok));
                    }
                }
            }
        }
    } catch (const std::range_error&) {
        // Text that is not valid UTF-8 where code points are needed.
        if (error) *error = "invalid UTF-8 input";
        return false;
    }
    units += "]";
    LOG_DEBUG("split prompt \"%s\" to %zu tokens %s", text.c_str(), out.size(), units.c_str());
    ids = std::move(out);
    return true;
}

// The text comes back as the vocabulary stores it: byte-level characters are not mapped back to
// bytes, and an end-of-word marker stays attached.
std::string BPETokenizer::decode_token(int32_t id) const {
    auto it = decoder.find(id);
    if (it == decoder.end()) throw std::out_of_range("map::at:  key not found");
    return utf32_to_utf8(it->second);
}

void BPETokenizer::load_vocab_json(const std::string& vocab_json) {
    nlohmann::json j;
    try {
        j = nlohmann::json::parse(vocab_json);
    } catch (const nlohmann::json::parse_error&) {
        throw std::runtime_error("invalid vocab json str");
    }
    if (!j.is_object()) throw std::runtime_error("invalid vocab json str");
    // Clearing waits until the text has parsed as an object, so malformed JSON leaves the earlier
    // tables as they were.
    encoder.clear();
    decoder.clear();
    encoder.reserve(j.size());
    decoder.reserve(j.size());
    for (const auto& [name, value] : j.items()) {
        if (!value.is_number_integer()) throw std::runtime_error("vocab id of '" + name + "' is not an integer");
        // Reading 64 bits first lets 2147483648 be refused instead of narrowed to a negative id.
        const int64_t id = value.get<int64_t>();
        if (id < INT32_MIN || id > INT32_MAX)
            throw std::runtime_error("vocab id of '" + name + "' is outside the int32 range");
        std::u32string u = utf8_to_utf32(name);
        encoder[u]                       = static_cast<int32_t>(id);
        // The string is moved only after encoder has copied it as a key. If two names share an id,
        // both encode to it and decoder keeps the one visited last.
        decoder[static_cast<int32_t>(id)] = std::move(u);
    }
    LOG_DEBUG("vocab size: %d", static_cast<int>(j.size()));
}

namespace {
// Decodes the JSON backslash escapes of a rule part (\n, \t, \", \\, \uXXXX with surrogate
// pairs, and the other one-letter forms).
std::u32string json_unescape(const std::u32string& in) {
    if (in.find(U'\\') == std::u32string::npos) return in;
    // Reads exactly four hex digits starting at the given index; "00e9" gives 0xE9. Too few
    // characters or another character throws.
    auto hex4 = [&](size_t at) {
        if (at + 4 > in.size()) throw std::runtime_error("malformed escape in merge rule");
        char32_t v = 0;
        for (size_t k = at; k < at + 4; ++k) {
            const char32_t c = in[k];
            int d;
            if (c >= U'0' && c <= U'9') d = static_cast<int>(c - U'0');
            else if (c >= U'a' && c <= U'f') d = static_cast<int>(c - U'a') + 10;
            else if (c >= U'A' && c <= U'F') d = static_cast<int>(c - U'A') + 10;
            else throw std::runtime_error("malformed escape in merge rule");
            v = v * 16 + static_cast<char32_t>(d);
        }
        return v;
    };
    std::u32string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] != U'\\') {
            out.push_back(in[i]);
            continue;
        }
        if (++i >= in.size()) throw std::runtime_error("malformed escape in merge rule");
        switch (in[i]) {
            case U'n': out.push_back(U'\n'); break;
            case U't': out.push_back(U'\t'); break;
            case U'r': out.push_back(U'\r'); break;
            case U'b': out.push_back(U'\b'); break;
            case U'f': out.push_back(U'\f'); break;
            case U'"': case U'\\': case U'/': out.push_back(in[i]); break;
            case U'u': {
                char32_t cp = hex4(i + 1);
                // This leaves i on the last digit, and the loop's own increment steps past it.
                i += 4;
                // A second escape would fill positions i + 1 to i + 6, hence the bound.
                if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 < in.size() && in[i + 1] == U'\\' &&
                    in[i + 2] == U'u') {
                    const char32_t lo = hex4(i + 3);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        i += 6;
                    }
                }
                out.push_back(cp);
                break;
            }
            default: throw std::runtime_error("malformed escape in merge rule");
        }
    }
    return out;
}
}  // namespace

void BPETokenizer::load_merge_rules(const std::string& merges, bool final_line, bool json_escaped) {
    std::string text = merges;
    // split_utf32 drops text after the last line feed, so an unfinished last rule would be lost
    // without this.
    if (final_line && !text.empty() && text.back() != '\n') text.push_back('\n');
    std::vector<std::u32string> lines = split_utf32(text, U'\n');
    bpe_ranks.clear();
    bpe_ranks.reserve(lines.size());
    for (size_t i = 0; i < lines.size(); ++i) {
        auto rule = split_rule(lines[i]);
        if (json_escaped) rule = {json_unescape(rule.first), json_unescape(rule.second)};
        // The rank is the line index, counting from 0 and including blank lines. A repeated rule
        // ends up with the rank of its last line.
        bpe_ranks[std::move(rule)] = static_cast<int32_t>(i);
    }
    LOG_DEBUG("merges size %zu", lines.size());
}
