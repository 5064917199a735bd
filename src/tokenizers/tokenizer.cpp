/*
 * Implements what the tokenizers share: cutting text at special tokens, encoding followed by
 * optional padding, shaping ids with their weights and mask, and turning ids back into text.
 * tokenize gets its ids from the derived class's encode and passes them to pad_tokens, which
 * builds the new sequence in local vectors and moves it over the caller's at the end. decode joins
 * the strings of the derived decode_token and then tidies the result. All of them read the special
 * ids and flags from public members, so these must be set before the calls.
 */
#include "tokenizers/tokenizer.h"

#include "core/base/log.h"
#include "core/base/text.h"

std::vector<std::string> split_with_special_tokens(const std::string& text,
                                                   const std::vector<std::string>& specials) {
    std::vector<std::string> out;
    // next[k]: the first occurrence of specials[k] at or after the position it was searched from;
    // it stays valid while it is not before the current position.
    constexpr size_t kUnsearched = std::string::npos - 1;
    // A slot holding npos is final: a token not found from an earlier position cannot turn up
    // later, so the text is not scanned for it again.
    std::vector<size_t> next(specials.size(), kUnsearched);
    size_t pos = 0;
    while (pos < text.size()) {
        size_t best_start = std::string::npos;
        size_t win        = 0;
        for (size_t k = 0; k < specials.size(); ++k) {
            const std::string& tok = specials[k];
            // An empty token would match at pos itself and never move pos forward, so the loop
            // would not end.
            if (tok.empty()) continue;
            if (next[k] == kUnsearched || (next[k] != std::string::npos && next[k] < pos))
                next[k] = text.find(tok, pos);
            const size_t at = next[k];
            if (at == std::string::npos) continue;
            // The first match satisfies the left side, so specials[win] is compared only after win
            // names a real match. The strict comparisons leave a full tie with the earlier entry.
            if (at < best_start || (at == best_start && tok.size() > specials[win].size())) {
                best_start = at;
                win        = k;
            }
        }
        const size_t run_end = best_start == std::string::npos ? text.size() : best_start;
        // Adjacent special tokens, or one at the very start, produce no empty run between them.
        if (run_end > pos) out.push_back(text.substr(pos, run_end - pos));
        if (best_start == std::string::npos) break;
        out.push_back(specials[win]);
        pos = best_start + specials[win].size();
    }
    return out;
}

bool Tokenizer::is_special_token(const std::string& text) const {
    for (const auto& t : special_tokens)
        if (t == text) return true;
    return false;
}

bool Tokenizer::tokenize(const std::string& text, std::vector<int32_t>& ids,
                         const TokenCallback& callback, bool padding, size_t min_length,
                         size_t max_length, bool split_into_chunks, std::string* error) {
    bool ok = encode(text, ids, callback, error);
    if (!ok) {
        ids.clear();
        return false;
    }
    if (padding) pad_tokens(ids, nullptr, nullptr, min_length, max_length, split_into_chunks);
    return true;
}

namespace {

struct Sequence {
    std::vector<int32_t> ids;
    std::vector<float> weights;
    std::vector<float> mask;
};

}  // namespace

void Tokenizer::pad_tokens(std::vector<int32_t>& tokens, std::vector<float>* weights,
                           std::vector<float>* attention_mask, size_t min_length,
                           size_t max_length, bool split_into_chunks) const {
    if (weights && weights->size() != tokens.size()) {
        LOG_ERROR("tokens size != weights size");
        return;
    }
    const size_t S = (add_bos ? 1 : 0) + (add_eos ? 1 : 0);
    const size_t N = tokens.size();
    // Length of the framed sequence before any splitting or cutting: 75 tokens with BOS and EOS
    // and a min_length of 77 give 77, while 100 tokens give 102.
    const size_t F = std::max(N + S, min_length);

    Sequence result;
    // Frames tokens [begin, end) and pads them up to target; a target of 0 adds no padding. The
    // three vectors of the sequence stay equally long throughout.
    auto build = [&](size_t begin, size_t end, size_t target) {
        Sequence seq;
        if (add_bos) {
            seq.ids.push_back(bos_token_id);
            seq.weights.push_back(1.0f);
            seq.mask.push_back(1.0f);
        }
        for (size_t i = begin; i < end; ++i) {
            seq.ids.push_back(tokens[i]);
            seq.weights.push_back(weights ? (*weights)[i] : 1.0f);
            seq.mask.push_back(1.0f);
        }
        if (add_eos) {
            seq.ids.push_back(eos_token_id);
            seq.weights.push_back(1.0f);
            seq.mask.push_back(1.0f);
        }
        if (seq.ids.size() < target) {
            const size_t pad = target - seq.ids.size();
            // With pad_left the padding lands in front of BOS, otherwise behind EOS. Padding keeps
            // weight 1 and is told apart by its mask value of 0.
            auto at_ids      = pad_left ? seq.ids.begin() : seq.ids.end();
            seq.ids.insert(at_ids, pad, pad_token_id);
            auto at_w = pad_left ? seq.weights.begin() : seq.weights.end();
            seq.weights.insert(at_w, pad, 1.0f);
            auto at_m = pad_left ? seq.mask.begin() : seq.mask.end();
            seq.mask.insert(at_m, pad, 0.0f);
        }
        return seq;
    };
    auto append = [&](const Sequence& s) {
        result.ids.insert(result.ids.end(), s.ids.begin(), s.ids.end());
        result.weights.insert(result.weights.end(), s.weights.begin(), s.weights.end());
        result.mask.insert(result.mask.end(), s.mask.begin(), s.mask.end());
    };

    if (max_length == 0 || F <= max_length) {
        result = build(0, N, min_length);
    } else if (split_into_chunks) {
        // A min_length that leaves no room for tokens beside BOS and EOS would make the chunk size
        // zero or wrap around, so the text stays in one sequence here.
        if (min_length <= S) {
            result = build(0, N, min_length);
        } else {
            // Every chunk gets its own frame and padding. With min_length 77 and both markers,
            // chunk is 75, so 160 tokens become runs of 75, 75 and 10, together 231 ids.
            // max_length only triggers the split; it does not bound the total.
            const size_t chunk = min_length - S;
            for (size_t b = 0; b < N; b += chunk) append(build(b, std::min(N, b + chunk), min_length));
        }
    } else {
        result = build(0, N, 0);
        if (result.ids.size() > max_length) {
            result.ids.resize(max_length);
            result.weights.resize(max_length);
            result.mask.resize(max_length);
        } else {
            result.ids.resize(max_length, 0);
            result.weights.resize(max_length, 0.0f);
            result.mask.resize(max_length, 0.0f);
        }
        // Cutting may have removed EOS, so the last slot is overwritten with it: 100 tokens framed
        // to 102 and cut to 77 keep BOS, the first 75 tokens and EOS.
        if (add_eos && !result.ids.empty()) {
            result.ids.back()     = eos_token_id;
            result.weights.back() = 1.0f;
            result.mask.back()    = 1.0f;
        }
    }
    tokens = std::move(result.ids);
    if (weights) *weights = std::move(result.weights);
    if (attention_mask) *attention_mask = std::move(result.mask);
}

bool Tokenizer::decode(const std::vector<int32_t>& ids, std::string& out, std::string* error) {
    out.clear();
    if (error) error->clear();
    std::string text;
    for (int32_t id : ids) {
        if (id == bos_token_id || id == eos_token_id || id == pad_token_id) continue;
        std::string tok = decode_token(id);
        if (!end_of_word_suffix.empty() && ends_with(tok, end_of_word_suffix)) {
            tok.resize(tok.size() - end_of_word_suffix.size());
            text += tok;
            text += ' ';
        } else {
            text += tok;
        }
    }
    std::string fixed;
    fixed.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        // Drops only the space directly before a comma. With the suffix "</w>", the tokens
        // "a</w>", ",</w>" and "b</w>" first join to "a , b " and end as "a, b" after the trim.
        if (text[i] == ' ' && i + 1 < text.size() && text[i + 1] == ',') continue;
        fixed.push_back(text[i]);
    }
    out = trim(fixed);
    return true;
}
