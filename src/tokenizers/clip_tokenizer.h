// CLIPTokenizer: the byte-level BPE tokenizer of the CLIP text encoders. Lower-cases and cleans the
// whole prompt, splits words with the CLIP pattern, merges with the "</w>" end-of-word marker and
// frames sequences with <|startoftext|> (49406) and <|endoftext|> (49407).
#pragma once

#include "tokenizers/bpe_tokenizer.h"

class CLIPTokenizer : public BPETokenizer {
public:
    static constexpr const char* kPattern = R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|\p{L}+|\p{N}|[^\s\p{L}\p{N}]+)";

    // Empty merges text: the built-in CLIP merges.
    explicit CLIPTokenizer(int32_t pad_token_id = 49407, const std::string& merges = "");

    // Builds the 49,408-entry vocabulary from a 48,895-line merges text (header + rules);
    // another line count throws std::runtime_error.
    void load_from_merges(const std::string& merges);

    // Unicode NFC, white-space runs to one space, trimmed, then lower case for all of Unicode
    // (invalid UTF-8 throws std::range_error, which encode reports).
    std::string normalize(const std::string& text) const override;
};
