// T5UniGramTokenizer: the unigram tokenizer of the T5 and UMT5 text encoders. Pieces and scores come
// from a tokenizer.json text (the built-in one, or a caller-given one), are looked up through a
// double-array trie, and the best segmentation is found by a Viterbi pass over byte positions.
// Text is normalized the SentencePiece way: the file's precompiled character map (when it has one)
// folds characters, white space at both ends is dropped and inner runs become one space; a run of
// characters that no piece covers becomes one unknown token. A malformed character map in a
// caller-given file throws std::runtime_error; in the built-in one it leaves the text unfolded.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tokenizers/tokenizer.h"

namespace Darts {
template <class, class, class, class, class>
class DoubleArrayImpl;
template <class>
class Length;
}  // namespace Darts

class MetaspacePreTokenizer {
public:
    MetaspacePreTokenizer(std::string replacement, bool add_prefix_space)
        : replacement_(std::move(replacement)), add_prefix_space_(add_prefix_space) {}
    // Each space becomes the replacement except a final one; the replacement goes in front when
    // add_prefix_space is set.
    std::string tokenize(const std::string& text) const;

private:
    std::string replacement_;
    bool add_prefix_space_;
};

// The precompiled character map of a SentencePiece normalizer: a darts-clone double array over
// UTF-8 byte strings whose values are offsets into a pool of zero-terminated replacements.
class PrecompiledCharsMap {
public:
    PrecompiledCharsMap() = default;
    // From the map's bytes (as stored base64-decoded in "precompiled_charsmap"); false when they
    // cannot be one, leaving the map empty.
    bool load(const std::string& blob);
    bool empty() const { return units_.empty(); }
    // Length in bytes of the longest key that prefixes `text`, 0 when none does; *out receives
    // its replacement.
    size_t longest_prefix(const char* text, size_t n, std::string* out) const;

private:
    std::vector<uint32_t> units_;
    std::string pool_;
};

class T5UniGramTokenizer : public Tokenizer {
public:
    enum Status { kOk = 0, kNoPieces = 1, kNoTrieEntries = 2, kTrieBuildFailed = 3, kBadFile = 5 };

    // Built-in T5 (false) or UMT5 (true) vocabulary; a vocabulary this build does not carry throws
    // std::runtime_error.
    explicit T5UniGramTokenizer(bool is_umt5 = false);
    // From a caller-given tokenizer.json text (Unigram model); a text that cannot be read as one
    // throws std::runtime_error.
    T5UniGramTokenizer(bool is_umt5, const std::string& tokenizer_json);
    ~T5UniGramTokenizer() override;

    void InitializePieces(const std::string& json_text);
    void BuildTrie(std::vector<std::pair<std::string, int>>* pieces);
    std::vector<std::pair<std::string, int>> EncodeOptimized(const std::string& text) const;
    float GetScoreInlined(int id) const { return pieces_[static_cast<size_t>(id)].second; }
    static int OneCharLen(const char* src);

    // The text folded by the character map, without white space at either end and with inner
    // runs of spaces reduced to one; white space only gives the empty text.
    std::string normalize(const std::string& text) const override;
    bool encode(const std::string& text, std::vector<int32_t>& ids,
                const TokenCallback& callback = {}, std::string* error = nullptr) override;
    std::string decode_token(int32_t id) const override;

    Status status() const { return status_; }
    size_t piece_count() const { return pieces_.size(); }

private:
    using Trie = Darts::DoubleArrayImpl<char, unsigned char, int, unsigned int, Darts::Length<char>>;

    void setup(bool is_umt5);
    void load(const std::string& json_text);

    std::vector<std::pair<std::string, float>> pieces_;
    float min_score_   = 3.4028235e38f;
    float unk_penalty_ = 10.0f;
    std::unique_ptr<Trie> trie_;
    Status status_ = kOk;
    MetaspacePreTokenizer metaspace_{" ", true};
    std::string replacement_ = " ";
    PrecompiledCharsMap charsmap_;
};
