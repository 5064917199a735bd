// Qwen2Tokenizer (byte-level BPE over the Qwen2 merges; vocabulary = byte alphabet + one entry per
// rule + the special tokens) and SenseNovaU1Tokenizer (Qwen2 with image tokens, EOS <|im_end|>).
// Each piece between special tokens is brought to Unicode NFC before it is split into words.
#pragma once

#include <memory>

#include "tokenizers/bpe_tokenizer.h"

class Qwen2Tokenizer : public BPETokenizer {
public:
    static constexpr const char* kPattern =
        R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // The shared default list (31 entries), built once per process.
    static const std::vector<std::string>& default_special_tokens();

    // Empty merges text: the built-in Qwen2 merges.
    Qwen2Tokenizer(const std::string& merges, const std::vector<std::string>& special_tokens);
    explicit Qwen2Tokenizer(const std::string& merges = "");

    void load_from_merges(const std::string& merges);
    // Unicode NFC; invalid UTF-8 throws std::range_error (encode reports it).
    std::string normalize(const std::string& text) const override;
};

class SenseNovaU1Tokenizer : public Qwen2Tokenizer {
public:
    // The SenseNova list (29 entries), built once per process.
    static const std::vector<std::string>& default_special_tokens();

    explicit SenseNovaU1Tokenizer(const std::string& merges = "");
};
