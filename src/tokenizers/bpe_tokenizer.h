// BPETokenizer: the common engine of the CLIP, Gemma, Mistral, Qwen2 and SenseNova tokenizers.
// Special tokens are cut out first, the rest is split into words by a regular expression, each word
// is mapped to byte-level characters (or code points), merged pair by pair in rank order and looked
// up, with byte-token fallback or the unknown id. Derived classes load the tables and set flags.
// `normalize` runs on the whole text (normalize_whole_text), on each piece between special tokens
// (normalize_pieces) or else on each word; text that is not valid UTF-8 where code points are needed
// makes encode fail with "invalid UTF-8 input".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/base/regex.h"
#include "tokenizers/tokenizer.h"

class BPETokenizer : public Tokenizer {
public:
    struct PairHash {
        size_t operator()(const std::pair<std::u32string, std::u32string>& p) const noexcept {
            size_t a = std::hash<std::u32string>()(p.first);
            size_t b = std::hash<std::u32string>()(p.second);
            return a ^ (b + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
        }
    };

    // Empty pattern: no pre-tokenizer (each piece is one word). A bad pattern throws
    // std::runtime_error("invalid tokenizer regex: ...").
    explicit BPETokenizer(const std::string& pattern);

    // The GPT-2 byte-to-Unicode table: 256 (byte, code point) pairs in table order.
    static std::vector<std::pair<int, char32_t>> bytes_to_unicode();
    // Pieces of the UTF-32 form of `text` that end in `delimiter`, without it; text after the
    // last delimiter is not returned.
    static std::vector<std::u32string> split_utf32(const std::string& text, char32_t delimiter);

    bool token_split(const std::string& piece, std::vector<std::string>& words,
                     std::string* error = nullptr) const;
    std::vector<std::u32string> bpe(const std::u32string& word) const;

    bool encode(const std::string& text, std::vector<int32_t>& ids,
                const TokenCallback& callback = {}, std::string* error = nullptr) override;
    // Throws std::out_of_range for an id the vocabulary lacks.
    std::string decode_token(int32_t id) const override;

    // Unicode NFC of a UTF-8 text; invalid UTF-8 throws std::range_error.
    static std::string nfc(const std::string& text);

    size_t vocab_size() const { return encoder.size(); }
    size_t merges_size() const { return bpe_ranks.size(); }

protected:
    // Fills byte_encoder from bytes_to_unicode.
    void fill_byte_encoder();
    // Splits a rule line at its first space (no space: the whole line as both parts).
    static std::pair<std::u32string, std::u32string> split_rule(const std::u32string& line);
    // Fills encoder/decoder from a JSON object of token text -> integer id. Malformed JSON throws
    // std::runtime_error("invalid vocab json str"); an id that is no 32-bit integer throws too.
    void load_vocab_json(const std::string& vocab_json);
    // Fills bpe_ranks with one rule per line-feed-ended line, ranks in line order; with
    // `final_line` a last line without a line feed is a rule too, and with `json_escaped` both
    // parts of a rule have their JSON backslash escapes decoded (a malformed escape throws
    // std::runtime_error).
    void load_merge_rules(const std::string& merges, bool final_line = false, bool json_escaped = false);

    std::unique_ptr<sd::Regex> pre_tokenizer;
    std::unordered_map<int, std::u32string> byte_encoder;
    std::unordered_map<std::u32string, int32_t> encoder;
    std::unordered_map<int32_t, std::u32string> decoder;
    std::unordered_map<std::pair<std::u32string, std::u32string>, int32_t, PairHash> bpe_ranks;
    bool byte_level       = true;
    bool byte_fallback    = false;
    bool normalize_pieces = false;
};
