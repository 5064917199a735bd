/*
 * Sets up a byte-level BPE tokenizer by filling in the base class's settings and then loading a
 * vocabulary and merge rules, either the caller's pair or the built-in one.
 */
#include "tokenizers/mistral_tokenizer.h"

#include "tokenizers/vocab.h"

const std::vector<std::string>& MistralTokenizer::default_special_tokens() {
    static const std::vector<std::string> list = [] {
        std::vector<std::string> l = {
            "<unk>", "<s>", "</s>", "[INST]", "[/INST]", "[AVAILABLE_TOOLS]",
            "[/AVAILABLE_TOOLS]", "[TOOL_RESULTS]", "[/TOOL_RESULTS]", "[TOOL_CALLS]", "[IMG]",
            "<pad>", "[IMG_BREAK]", "[IMG_END]", "[PREFIX]", "[MIDDLE]", "[SUFFIX]",
            "[SYSTEM_PROMPT]", "[/SYSTEM_PROMPT]", "[TOOL_CONTENT]"};
        // The names above fill positions 0 to 19, so numbering starts at 20 and <SPECIAL_999>
        // lands at position 999.
        for (int i = 20; i <= 999; ++i) l.push_back("<SPECIAL_" + std::to_string(i) + ">");
        return l;
    }();
    return list;
}

MistralTokenizer::MistralTokenizer(const std::string& merges, const std::string& vocab_json)
    : BPETokenizer(kPattern) {
    unk_token      = "<unk>";
    bos_token      = "<s>";
    eos_token      = "</s>";
    pad_token      = "<pad>";
    unk_token_id   = 0;
    bos_token_id   = 1;
    eos_token_id   = 2;
    // Has to equal the position of <pad> in the special list, which is 11 counting from zero.
    pad_token_id   = 11;
    add_bos        = true;
    add_eos        = false;
    pad_left       = false;
    byte_level     = true;
    byte_fallback  = false;
    special_tokens = default_special_tokens();
    // Both texts must be given: a caller who passes only one gets the built-in pair, and the text
    // passed is not used.
    if (!merges.empty() && !vocab_json.empty())
        load_from_merges(merges, vocab_json);
    else
        load_from_merges(load_mistral_merges(), load_mistral_vocab_json());
}

void MistralTokenizer::load_from_merges(const std::string& merges, const std::string& vocab_json) {
    load_vocab_json(vocab_json);
    fill_byte_encoder();
    load_merge_rules(merges);
}
