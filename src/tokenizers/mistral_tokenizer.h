// MistralTokenizer: byte-level BPE over the Mistral vocabulary and merges; the first 1,000 ids are
// the control tokens.
#pragma once

#include "tokenizers/bpe_tokenizer.h"

class MistralTokenizer : public BPETokenizer {
public:
    static constexpr const char* kPattern =
        R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+|[^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*|\p{N}| ?[^\s\p{L}\p{N}]+[\r\n/]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

    // The 1,000 control tokens; positions equal their ids.
    static const std::vector<std::string>& default_special_tokens();

    // When either text is empty the built-in pair is loaded.
    MistralTokenizer(const std::string& merges = "", const std::string& vocab_json = "");

    void load_from_merges(const std::string& merges, const std::string& vocab_json);
};
