// TokenizerConfig: the user's external tokenizer.json files by slot ("main", "clip-l", "clip-g"),
// parsed from the library's tokenizer option; hands each conditioner an HFTokenizer for the slot it
// asks for and, after all conditioners are built, refuses a configuration with an unused file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tokenizers/tokenizer.h"

class TokenizerConfig {
public:
    enum Slot { MAIN = 0, CLIP_L = 1, CLIP_G = 2 };

    // One plain path (no '='), or "main=FILE,clip-l=FILE,clip-g=FILE" in any subset and order.
    // A malformed text throws std::runtime_error. Null or empty: no slot set.
    explicit TokenizerConfig(const char* option);
    explicit TokenizerConfig(const std::string& option) : TokenizerConfig(option.c_str()) {}

    static const char* slot_name(Slot slot);

    bool has(Slot slot) const { return !paths_[slot].empty(); }
    const std::string& path(Slot slot) const { return paths_[slot]; }

    // The HFTokenizer of the slot with its padding set and checked against the embedding rows; an
    // empty pointer when the slot has no path. Failures throw "failed to load tokenizer '...': ...".
    std::shared_ptr<Tokenizer> create(Slot slot, int64_t vocab_rows, int32_t pad_id, bool pad_left,
                                      bool require_bos_eos) const;

    // A T5/UMT5 unigram tokenizer from the slot's tokenizer.json (Unigram model); for UMT5 this is
    // the only source when the build carries no built-in UMT5 vocabulary. Empty pointer when the
    // slot has no path; failures throw "failed to load tokenizer '...': ...".
    std::shared_ptr<Tokenizer> create_unigram(Slot slot, bool is_umt5) const;

    // Throws when a slot has a path that no create() used.
    void validate_usage() const;

private:
    std::string paths_[3];
    mutable bool used_[3] = {false, false, false};
};
