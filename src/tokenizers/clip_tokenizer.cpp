#include "tokenizers/clip_tokenizer.h"

#include <stdexcept>

#include "core/base/log.h"
#include "core/base/text.h"
#include "tokenizers/vocab.h"

namespace {
const char* const kStart = "<|startoftext|>";
const char* const kEnd   = "<|endoftext|>";
}  // namespace

CLIPTokenizer::CLIPTokenizer(int32_t pad_id, const std::string& merges) : BPETokenizer(kPattern) {
    end_of_word_suffix   = "</w>";
    unk_token            = kEnd;
    eos_token            = kEnd;
    pad_token            = kEnd;
    bos_token            = kStart;
    unk_token_id         = 49407;
    bos_token_id         = 49406;
    eos_token_id         = 49407;
    pad_token_id         = pad_id;
    add_bos              = true;
    add_eos              = true;
    pad_left             = false;
    normalize_whole_text = true;
    byte_level           = true;
    byte_fallback        = false;
    load_from_merges(merges.empty() ? load_clip_merges() : merges);
    add_special_token(kStart);
    add_special_token(kEnd);
}

void CLIPTokenizer::load_from_merges(const std::string& merges_text) {
    fill_byte_encoder();
    std::vector<std::u32string> lines = split_utf32(merges_text, U'\n');
    if (lines.size() != 48895)
        throw std::runtime_error("CLIP merges text has " + std::to_string(lines.size()) +
                                 " lines (merges.size() == 48895 expected)");
    std::vector<std::pair<std::u32string, std::u32string>> rules;
    rules.reserve(lines.size() - 1);
    for (size_t i = 1; i < lines.size(); ++i) rules.push_back(split_rule(lines[i]));

    std::vector<std::u32string> vocab;
    vocab.reserve(49408);
    const auto table = bytes_to_unicode();
    for (const auto& [b, cp] : table) vocab.emplace_back(1, cp);
    const std::u32string eow = U"</w>";
    for (const auto& [b, cp] : table) vocab.push_back(std::u32string(1, cp) + eow);
    for (const auto& r : rules) vocab.push_back(r.first + r.second);
    vocab.push_back(utf8_to_utf32(kStart));
    vocab.push_back(utf8_to_utf32(kEnd));
    LOG_DEBUG("vocab size: %zu", vocab.size());

    encoder.clear();
    decoder.clear();
    bpe_ranks.clear();
    encoder.reserve(vocab.size());
    decoder.reserve(vocab.size());
    for (size_t i = 0; i < vocab.size(); ++i) {
        encoder[vocab[i]]                 = static_cast<int32_t>(i);
        decoder[static_cast<int32_t>(i)] = vocab[i];
    }
    bpe_ranks.reserve(rules.size());
    for (size_t i = 0; i < rules.size(); ++i) bpe_ranks[rules[i]] = static_cast<int32_t>(i);
}

std::string CLIPTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    bool in_space = false;
    for (char c : text) {
        if ((c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r')) {
            in_space = true;
            continue;
        }
        if (in_space && !out.empty()) out.push_back(' ');
        in_space = false;
        out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
    }
    return out;
}
