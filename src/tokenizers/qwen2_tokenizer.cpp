/*
 * Builds BPE tokenizers whose vocabulary is derived from the merges text, so ids follow from order
 * alone. The constructors set special_tokens before load_from_merges runs, because that step
 * appends them after the rules. The fixed ids assigned in the constructors hold only for a merges
 * text with the matching number of rules.
 */
#include "tokenizers/qwen2_tokenizer.h"

#include "core/base/log.h"
#include "core/base/text.h"
#include "tokenizers/vocab.h"

const std::vector<std::string>& Qwen2Tokenizer::default_special_tokens() {
    static const std::vector<std::string> list = {
        "<|endoftext|>", "<|im_start|>", "<|im_end|>", "<|object_ref_start|>",
        "<|object_ref_end|>", "<|box_start|>", "<|box_end|>", "<|quad_start|>", "<|quad_end|>",
        "<|vision_start|>", "<|vision_end|>", "<|vision_pad|>", "<|image_pad|>", "<|video_pad|>",
        "<tool_call>", "</tool_call>", "<|fim_prefix|>", "<|fim_middle|>", "<|fim_suffix|>",
        "<|fim_pad|>", "<|repo_name|>", "<|file_sep|>", "<tool_response>", "</tool_response>",
        "<think>", "</think>", "<|boi_token|>", "<|bor_token|>", "<|eor_token|>",
        "<|bot_token|>", "<|tms_token|>"};
    return list;
}

const std::vector<std::string>& SenseNovaU1Tokenizer::default_special_tokens() {
    static const std::vector<std::string> list = [] {
        const auto& q = Qwen2Tokenizer::default_special_tokens();
        // The 26 entries kept run from <|endoftext|> to </think>; the three image tokens then take
        // positions 26 to 28.
        std::vector<std::string> l(q.begin(), q.begin() + 26);
        l.insert(l.end(), {"<IMG_CONTEXT>", "<img>", "</img>"});
        return l;
    }();
    return list;
}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges, const std::vector<std::string>& specials)
    : BPETokenizer(kPattern) {
    unk_token      = "<|endoftext|>";
    eos_token      = "<|endoftext|>";
    pad_token      = "<|endoftext|>";
    unk_token_id   = 151643;
    bos_token_id   = 0;
    // With 256 byte symbols in front, the first special token gets this id when the merges hold
    // 151387 rules: 256 + 151387 = 151643.
    eos_token_id   = 151643;
    pad_token_id   = 151643;
    byte_level     = true;
    byte_fallback    = false;
    normalize_pieces = true;
    special_tokens   = specials;
    load_from_merges(merges.empty() ? load_qwen2_merges() : merges);
}

Qwen2Tokenizer::Qwen2Tokenizer(const std::string& merges)
    : Qwen2Tokenizer(merges, default_special_tokens()) {}

void Qwen2Tokenizer::load_from_merges(const std::string& merges_text) {
    fill_byte_encoder();
    std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    LOG_DEBUG("merges size %zu", lines.size());
    std::vector<std::pair<std::u32string, std::u32string>> rules;
    rules.reserve(lines.size());
    for (const auto& l : lines) rules.push_back(split_rule(l));

    std::vector<std::u32string> vocab;
    vocab.reserve(256 + rules.size() + special_tokens.size());
    for (const auto& [b, cp] : bytes_to_unicode()) vocab.emplace_back(1, cp);
    // Each line counts as one rule, so a line more or less moves the ids of all special tokens by
    // one.
    for (const auto& r : rules) vocab.push_back(r.first + r.second);
    for (const auto& s : special_tokens) vocab.push_back(utf8_to_utf32(s));
    encoder.clear();
    decoder.clear();
    bpe_ranks.clear();
    encoder.reserve(vocab.size());
    decoder.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) {
        // When two entries have the same text, encoder keeps the later id while decoder keeps
        // both.
        encoder[vocab[i]]                = static_cast<int32_t>(i);
        decoder[static_cast<int32_t>(i)] = vocab[i];
    }
    LOG_DEBUG("vocab size: %d", static_cast<int>(vocab.size()));
    bpe_ranks.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) bpe_ranks[rules[i]] = static_cast<int32_t>(i);
}

std::string Qwen2Tokenizer::normalize(const std::string& text) const { return nfc(text); }

// Inside this class the unqualified name finds the SenseNova list, not the Qwen2 one.
SenseNovaU1Tokenizer::SenseNovaU1Tokenizer(const std::string& merges)
    : Qwen2Tokenizer(merges, default_special_tokens()) {
    eos_token    = "<|im_end|>";
    // <|im_end|> is at position 2 of the list: 151643 + 2. Padding and unknown stay on
    // <|endoftext|>.
    eos_token_id = 151645;
}
