// GemmaTokenizer: sentencepiece-style BPE over Unicode code points with byte fallback. No
// pre-tokenizer (each piece between special tokens is one word); spaces become U+2581. Merge rules
// are JSON-escaped lines (decoded when loaded), the last one possibly without a line feed.
#pragma once

#include "tokenizers/bpe_tokenizer.h"

class GemmaTokenizer : public BPETokenizer {
public:
    // The 6,671 special tokens, in id order of the built-in vocabulary.
    static const std::vector<std::string>& default_special_tokens();

    // When either text is empty the built-in pair is loaded.
    GemmaTokenizer(const std::string& merges = "", const std::string& vocab_json = "");

    void load_from_merges(const std::string& merges, const std::string& vocab_json);

    // Every ASCII space becomes U+2581.
    std::string normalize(const std::string& text) const override;
};
