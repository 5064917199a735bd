#include "tokenizers/t5_unigram_tokenizer.h"

#include <darts.h>

#include <algorithm>
#include <climits>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "core/base/log.h"
#include "tokenizers/vocab.h"

namespace {
const char* const kEmptyPiece = "<empty_token>";
}

std::string MetaspacePreTokenizer::tokenize(const std::string& text) const {
    std::vector<std::string> fields;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t sp = text.find(' ', pos);
        if (sp == std::string::npos) {
            fields.push_back(text.substr(pos));
            break;
        }
        fields.push_back(text.substr(pos, sp - pos));
        pos = sp + 1;
    }
    std::string out = add_prefix_space_ ? replacement_ : std::string();
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out += replacement_;
        out += fields[i];
    }
    return out;
}

void T5UniGramTokenizer::setup(bool is_umt5) {
    special_tokens = {"<pad>", "</s>", "<unk>"};
    if (is_umt5) special_tokens.push_back("<s>");
    unk_token    = "<unk>";
    unk_token_id = is_umt5 ? 3 : 2;
    eos_token    = "</s>";
    eos_token_id = 1;
    pad_token    = "<pad>";
    pad_token_id = 0;
    bos_token    = is_umt5 ? "<s>" : "";
    bos_token_id = is_umt5 ? 2 : 0;
    add_bos      = false;
    add_eos      = true;
    pad_left     = false;
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5) {
    setup(is_umt5);
    std::string text;
    if (is_umt5) {
        if (!has_builtin_vocab("umt5_tokenizer"))
            throw std::runtime_error(
                "the built-in UMT5 vocabulary is not part of this build; give a UMT5 "
                "tokenizer.json file through the tokenizer option");
        text = load_umt5_tokenizer_json();
    } else {
        text = load_t5_tokenizer_json();
    }
    load(text);
}

T5UniGramTokenizer::T5UniGramTokenizer(bool is_umt5, const std::string& tokenizer_json) {
    setup(is_umt5);
    load(tokenizer_json);
    if (status_ != kOk)
        throw std::runtime_error("tokenizer.json: not a readable Unigram model (status " +
                                 std::to_string(static_cast<int>(status_)) + ")");
    if (static_cast<size_t>(unk_token_id) >= pieces_.size())
        throw std::runtime_error("tokenizer.json: unk_id " + std::to_string(unk_token_id) + " names no piece");
}

T5UniGramTokenizer::~T5UniGramTokenizer() = default;

void T5UniGramTokenizer::load(const std::string& json_text) {
    InitializePieces(json_text);
    std::vector<std::pair<std::string, int>> list;
    list.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); ++i) {
        min_score_ = std::min(min_score_, pieces_[i].second);
        list.emplace_back(pieces_[i].first, static_cast<int>(i));
    }
    BuildTrie(&list);
}

void T5UniGramTokenizer::InitializePieces(const std::string& json_text) {
    nlohmann::json j = nlohmann::json::parse(json_text, nullptr, false);
    if (j.is_discarded()) {
        status_ = kBadFile;
        return;
    }
    if (!j.is_object() || !j.contains("model") || !j["model"].is_object() ||
        !j["model"].contains("vocab")) {
        status_ = kBadFile;
        return;
    }
    const auto& model = j["model"];
    if (model.contains("unk_id")) {
        // A fraction or an out-of-range number would silently become some other id.
        const auto& unk = model["unk_id"];
        if (!unk.is_number_integer() || unk.get<int64_t>() < 0 || unk.get<int64_t>() > INT32_MAX)
            throw std::runtime_error("tokenizer.json: unk_id must be a non-negative 32-bit integer");
        unk_token_id = static_cast<int32_t>(unk.get<int64_t>());
    }
    const auto& pre = j.at("pre_tokenizer");
    metaspace_ = MetaspacePreTokenizer(pre.at("replacement").get<std::string>(),
                                       pre.at("add_prefix_space").get<bool>());
    const auto& vocab = model["vocab"];
    if (!vocab.is_array()) {
        status_ = kBadFile;
        return;
    }
    pieces_.reserve(vocab.size());
    for (const auto& e : vocab) {
        if (!e.is_array() || e.size() != 2 || !e[0].is_string() || !e[1].is_number_float()) {
            status_ = kBadFile;
            return;
        }
        std::string text = e[0].get<std::string>();
        if (text.empty()) text = kEmptyPiece;
        pieces_.emplace_back(std::move(text), e[1].get<float>());
    }
}

void T5UniGramTokenizer::BuildTrie(std::vector<std::pair<std::string, int>>* pieces) {
    if (status_ != kOk) return;
    if (pieces->empty()) {
        status_ = kNoPieces;
        return;
    }
    std::sort(pieces->begin(), pieces->end());
    std::vector<const char*> keys;
    std::vector<size_t> lengths;
    std::vector<int> values;
    keys.reserve(pieces->size());
    for (size_t i = 0; i < pieces->size(); ++i) {
        if (i > 0 && (*pieces)[i].first == (*pieces)[i - 1].first) continue;  // keep the lower id
        keys.push_back((*pieces)[i].first.c_str());
        lengths.push_back((*pieces)[i].first.size());
        values.push_back((*pieces)[i].second);
    }
    auto trie = std::make_unique<Trie>();
    if (trie->build(keys.size(), keys.data(), lengths.data(), values.data()) != 0) {
        status_ = kTrieBuildFailed;
        return;
    }
    trie_ = std::move(trie);
    size_t max_prefixes = 0;
    for (const auto& [text, id] : *pieces) {
        size_t node = 0, count = 0;
        for (size_t k = 0; k < text.size(); ++k) {
            size_t key_pos = k;
            int r          = trie_->traverse(text.data(), node, key_pos, k + 1);
            if (r == -2) break;
            if (r >= 0) ++count;
        }
        max_prefixes = std::max(max_prefixes, count);
    }
    if (max_prefixes == 0) status_ = kNoTrieEntries;
}

int T5UniGramTokenizer::OneCharLen(const char* src) {
    static const int table[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return table[(static_cast<unsigned char>(*src) >> 4) & 0x0F];
}

std::vector<std::pair<std::string, int>> T5UniGramTokenizer::EncodeOptimized(
    const std::string& text) const {
    std::vector<std::pair<std::string, int>> result;
    const size_t n = text.size();
    if (status_ != kOk || n == 0 || !trie_) return result;
    struct Node {
        int id     = -1;
        float best = 0.0f;
        long start = -1;
    };
    std::vector<Node> lattice(n + 1);
    const float unk_score = min_score_ - unk_penalty_;
    size_t start          = 0;
    while (start < n) {
        const float best    = lattice[start].best;
        const size_t mblen  = std::min<size_t>(static_cast<size_t>(OneCharLen(text.data() + start)), n - start);
        bool has_single     = false;
        size_t node         = 0;
        for (size_t key_pos = start; key_pos < n;) {
            size_t pos = key_pos;
            int r      = trie_->traverse(text.data(), node, pos, key_pos + 1);
            if (r == -2) break;
            key_pos = pos;
            if (r >= 0) {
                const size_t end = key_pos;
                float cand       = best + GetScoreInlined(r);
                Node& target     = lattice[end];
                if (target.start == -1 || cand > target.best) {
                    target.id    = r;
                    target.best  = cand;
                    target.start = static_cast<long>(start);
                }
                if (end == start + mblen) has_single = true;
            }
        }
        if (!has_single) {
            Node& target = lattice[start + mblen];
            float cand   = unk_score + best;
            if (target.start == -1 || cand > target.best) {
                target.id    = unk_token_id;
                target.best  = cand;
                target.start = static_cast<long>(start);
            }
        }
        start += mblen;
    }
    size_t pos = n;
    while (pos > 0) {
        const Node& nd = lattice[pos];
        if (nd.start < 0) break;  // unreachable with a consistent lattice
        const size_t s = static_cast<size_t>(nd.start);
        result.emplace_back(text.substr(s, pos - s), nd.id);
        pos = s;
    }
    std::reverse(result.begin(), result.end());
    return result;
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == ' ' && !out.empty() && out.back() == ' ') continue;
        out.push_back(c);
    }
    return out;
}

bool T5UniGramTokenizer::encode(const std::string& text, std::vector<int32_t>& ids,
                                const TokenCallback& callback, std::string* error) {
    ids.clear();
    if (error) error->clear();
    const std::string t = normalize(text);
    if (t.empty()) return true;
    std::vector<std::string> parts = split_with_special_tokens(t, special_tokens);
    if (parts.empty()) parts.push_back(t);
    std::vector<int32_t> out;
    std::string list = "[";
    for (std::string& piece : parts) {
        if (is_special_token(piece)) {
            list += "\"" + piece + "\", ";
            if (callback && callback(piece, out)) continue;
            if (piece == unk_token)
                out.push_back(unk_token_id);
            else if (piece == eos_token)
                out.push_back(eos_token_id);
            else if (piece == pad_token)
                out.push_back(pad_token_id);
            continue;
        }
        for (const auto& [p, id] : EncodeOptimized(metaspace_.tokenize(piece))) {
            out.push_back(id);
            list += "\"" + p + "\", ";
        }
    }
    list += "]";
    LOG_DEBUG("split prompt \"%s\" to tokens %s", text.c_str(), list.c_str());
    ids = std::move(out);
    return true;
}

std::string T5UniGramTokenizer::decode_token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return "";
    const std::string& p = pieces_[static_cast<size_t>(id)].first;
    return p == kEmptyPiece ? std::string() : p;
}
