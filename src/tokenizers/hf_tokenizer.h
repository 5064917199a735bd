// HFTokenizer: a tokenizer read from a user's tokenizer.json file. Only a fixed subset is accepted
// (a BPE model, NFC/Lowercase/Replace normalizers, Split/ByteLevel pre-tokenizers, Replace/
// ByteLevel/ByteFallback/Fuse decoders, Roberta/Template/ByteLevel post-processors); anything else
// is refused at load time with "tokenizer.json: ..." runtime errors. Padding and truncation belong
// to the text encoder (the base's pad_tokens), never to the file. A Replace whose pattern matches the
// empty text is refused; a Replace that would grow a text past 16 times its size plus 64 KiB makes
// encode or decode fail with "Replace result grows too large".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tokenizers/tokenizer.h"

class HFTokenizer : public Tokenizer {
public:
    struct Impl;

    // Reads and validates the whole file; throws std::runtime_error on any refusal (JSON library
    // errors pass through unchanged).
    explicit HFTokenizer(const std::string& path);
    ~HFTokenizer() override;

    // Every id must fit an embedding table of n rows, and so must the padding id.
    void validate_vocab_size(int64_t n) const;
    void set_padding(int32_t pad_id, bool pad_left);
    // Added tokens first, then the vocabulary; -1 when absent.
    int32_t token_to_id(const std::string& token) const;

    std::string decode_token(int32_t id) const override;  // empty for an unknown id
    void add_special_token(const std::string& text) override;
    bool encode(const std::string& text, std::vector<int32_t>& ids,
                const TokenCallback& callback = {}, std::string* error = nullptr) override;
    bool decode(const std::vector<int32_t>& ids, std::string& out,
                std::string* error = nullptr) override;

private:
    std::unique_ptr<Impl> impl_;
};
