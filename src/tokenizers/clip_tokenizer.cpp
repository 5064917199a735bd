/*
 * Supplies the CLIP-specific parts of the shared engine: prompt clean-up with Unicode
 * lower-casing, and a vocabulary derived entirely from the merge rules. The constructor sets the
 * flags and ids that encode reads, then builds the tables, then registers the two markers. Token
 * ids are positions in a list, so the order in which load_from_merges appends entries defines the
 * encoding. During encode, normalize runs once on the whole prompt before anything is split.
 */
#include "tokenizers/clip_tokenizer.h"

#include <stdexcept>

#include <utf8proc.h>

#include "core/base/log.h"
#include "core/base/text.h"
#include "tokenizers/vocab.h"

namespace {
const char* const kStart = "<|startoftext|>";
const char* const kEnd   = "<|endoftext|>";

// U+FEFF counts as white space here, so normalize drops a byte order mark at the start of a
// prompt.
bool is_space(char32_t c) {
    return c == U' ' || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

// Testing the case mappings as well as the letter categories catches characters such as U+2170, a
// small Roman numeral that is classed as a number but has an upper-case form.
bool is_cased(char32_t c) {
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT ||
           utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
           utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c);
}

// These characters, such as apostrophes, full stops and combining marks, are looked through when
// lower_case decides whether a sigma ends a word.
bool is_case_ignorable(char32_t c) {
    switch (c) {
        case 0x27: case 0x2E: case 0x3A: case 0x5E: case 0x60: case 0xA8: case 0xAD: case 0xAF:
        case 0xB4: case 0xB7: case 0xB8: case 0x387: case 0x5F4: case 0x2018: case 0x2019:
        case 0x2024: case 0x2027: case 0xFE13: case 0xFE52: case 0xFE55: case 0xFF07: case 0xFF0E:
        case 0xFF1A:
            return true;
        default: break;
    }
    const auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
    return cat == UTF8PROC_CATEGORY_MN || cat == UTF8PROC_CATEGORY_ME || cat == UTF8PROC_CATEGORY_CF ||
           cat == UTF8PROC_CATEGORY_LM || cat == UTF8PROC_CATEGORY_SK;
}

// Full Unicode lower case: the simple mappings, U+0130 to "i" + U+0307, and capital sigma to
// final sigma at the end of a word.
std::u32string lower_case(const std::u32string& s) {
    std::u32string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        const char32_t c = s[i];
        // Handled apart because it yields two code points, while utf8proc_tolower returns one.
        if (c == 0x130) {
            out += U"i\u0307";
            continue;
        }
        if (c == 0x3A3) {
            // b and a move outward past ignorable characters to the nearest deciding neighbours.
            // They read the input, not the output, so earlier replacements have no influence.
            size_t b = i;
            while (b > 0 && is_case_ignorable(s[b - 1])) --b;
            size_t a = i + 1;
            while (a < s.size() && is_case_ignorable(s[a])) ++a;
            const bool after_cased  = b > 0 && is_cased(s[b - 1]);
            const bool before_cased = a < s.size() && is_cased(s[a]);
            // Final sigma needs a cased letter before and none after: the last letter of "ΟΔΟΣ"
            // becomes U+03C2, while a sigma standing alone becomes U+03C3.
            out.push_back(after_cased && !before_cased ? 0x3C2 : 0x3C3);
            continue;
        }
        out.push_back(static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(c))));
    }
    return out;
}
}  // namespace

CLIPTokenizer::CLIPTokenizer(int32_t pad_id, const std::string& merges) : BPETokenizer(kPattern) {
    end_of_word_suffix   = "</w>";
    unk_token            = kEnd;
    eos_token            = kEnd;
    pad_token            = kEnd;
    bos_token            = kStart;
    unk_token_id         = 49407;
    bos_token_id         = 49406;
    eos_token_id         = 49407;
    pad_token_id         = pad_id;
    add_bos              = true;
    add_eos              = true;
    pad_left             = false;
    // Normalization therefore also touches special tokens written in the prompt; both markers are
    // lower case without spaces and come through unchanged.
    normalize_whole_text = true;
    byte_level           = true;
    byte_fallback        = false;
    load_from_merges(merges.empty() ? load_clip_merges() : merges);
    add_special_token(kStart);
    add_special_token(kEnd);
}

void CLIPTokenizer::load_from_merges(const std::string& merges_text) {
    fill_byte_encoder();
    std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    // Lines count only when ended by a line feed, so a text lacking the final one comes up short
    // and is refused.
    if (lines.size() != 48895)
        throw std::runtime_error("CLIP merges text has " + std::to_string(lines.size()) +
                                 " lines (merges.size() == 48895 expected)");
    std::vector<std::pair<std::u32string, std::u32string>> rules;
    rules.reserve(lines.size() - 1);
    for (size_t i = 1; i < lines.size(); ++i) rules.push_back(split_rule(lines[i]));

    std::vector<std::u32string> vocab;
    vocab.reserve(49408);
    const auto table = bytes_to_unicode();
    // The entries add up to 256 + 256 + 48894 + 2 = 49408. Plain byte characters take ids 0 to 255
    // in table order, so "!" (byte 33) is 0, and their end-of-word forms take 256 to 511.
    for (const auto& [b, cp] : table) vocab.emplace_back(1, cp);
    const std::u32string eow = U"</w>";
    for (const auto& [b, cp] : table) vocab.push_back(std::u32string(1, cp) + eow);
    // Rule i gets id 512 + i, and its text is the same joined string that bpe produces, so a
    // merged token can be found. The two markers then land on 49406 and 49407, matching the ids
    // set in the constructor.
    for (const auto& r : rules) vocab.push_back(r.first + r.second);
    vocab.push_back(utf8_to_utf32(kStart));
    vocab.push_back(utf8_to_utf32(kEnd));
    LOG_DEBUG("vocab size: %zu", vocab.size());

    encoder.clear();
    decoder.clear();
    bpe_ranks.clear();
    encoder.reserve(vocab.size());
    decoder.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) {
        encoder[vocab[i]]                 = static_cast<int32_t>(i);
        decoder[static_cast<int32_t>(i)] = vocab[i];
    }
    bpe_ranks.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) bpe_ranks[rules[i]] = static_cast<int32_t>(i);
}

std::string CLIPTokenizer::normalize(const std::string& text) const {
    // Composing comes first, so a letter followed by a combining accent becomes one code point
    // where one exists, before case mapping and word splitting see it.
    const std::u32string in = utf8_to_utf32(nfc(text));
    std::u32string squeezed;
    squeezed.reserve(in.size());
    bool in_space = false;
    for (char32_t c : in) {
        if (is_space(c)) {
            in_space = true;
            continue;
        }
        // A space is written only once a further character arrives, which trims both ends: "  A \t
        // B " becomes "a b".
        if (in_space && !squeezed.empty()) squeezed.push_back(U' ');
        in_space = false;
        squeezed.push_back(c);
    }
    return utf32_to_utf8(lower_case(squeezed));
}
