/*
 * Turns text into ids by finding the best-scoring split over a scored vocabulary, all of it read
 * from one tokenizer.json text. setup must run before load, because the file's unk_id may replace
 * the preset one. load reads the pieces, tracks the lowest score and builds the trie, with status_
 * carrying a failure from one step to the next. encode cuts the text at special tokens and sends
 * the parts between them through normalize, the metaspace step and EncodeOptimized. A piece's id
 * is its position in pieces_, on which the trie values, the lattice and decode_token rely.
 */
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

// Standard base64 (padding optional); false on any other character.
bool base64_decode(const std::string& in, std::string* out) {
    out->clear();
    uint32_t acc = 0;
    int bits     = 0;
    for (char ch : in) {
        int v;
        if (ch >= 'A' && ch <= 'Z') v = ch - 'A';
        else if (ch >= 'a' && ch <= 'z') v = ch - 'a' + 26;
        else if (ch >= '0' && ch <= '9') v = ch - '0' + 52;
        else if (ch == '+') v = 62;
        else if (ch == '/') v = 63;
        else if (ch == '=') break;
        else return false;
        // Old bits may run off the top of acc, since just the lowest bits still count. "QUI="
        // gives 16, 20, 8: after 12 bits 'A' comes out and 4 bits stay, after 6 more 'B' comes
        // out. The last 2 bits are dropped.
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out->push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    return true;
}

// The "precompiled_charsmap" of a Precompiled normalizer, alone or inside Sequences; null when
// there is none.
const nlohmann::json* find_charsmap(const nlohmann::json& n, int depth = 0) {
    // The depth limit bounds the recursion on nested Sequences. The result points into the
    // caller's JSON document and is valid only while that document lives unchanged.
    if (!n.is_object() || depth > 32) return nullptr;
    const auto type = n.find("type");
    if (type == n.end() || !type->is_string()) return nullptr;
    if (*type == "Precompiled") {
        const auto m = n.find("precompiled_charsmap");
        return m != n.end() && m->is_string() ? &*m : nullptr;
    }
    if (*type == "Sequence") {
        const auto list = n.find("normalizers");
        if (list == n.end() || !list->is_array()) return nullptr;
        // The first map in list order wins; normalizers of other types are passed over.
        for (const auto& e : *list)
            if (const auto* m = find_charsmap(e, depth + 1)) return m;
    }
    return nullptr;
}

// Length of the well-formed UTF-8 character at the start of s (n > 0 bytes), 0 when malformed.
size_t utf8_char_len(const unsigned char* s, size_t n) {
    const unsigned char c = s[0];
    size_t len;
    uint32_t cp;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only start overlong two-byte forms, and 80 to BF
    // because they are continuation bytes.
    if (c >= 0xC2 && c <= 0xDF) len = 2, cp = c & 0x1F;
    else if (c >= 0xE0 && c <= 0xEF) len = 3, cp = c & 0x0F;
    else if (c >= 0xF0 && c <= 0xF4) len = 4, cp = c & 0x07;
    else return 0;
    if (n < len) return 0;
    for (size_t i = 1; i < len; ++i) {
        if ((s[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (s[i] & 0x3F);
    }
    // Refuses overlong forms, surrogates and values past U+10FFFF. E2 96 81 passes: its bits give
    // 0x2581, which is at least 0x800.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
        return 0;
    return len;
}
}  // namespace

// The blob holds a 4-byte little-endian trie size in bytes, the trie units, then a pool of
// replacement strings. Numbers are put together byte by byte, so the host's byte order does not
// matter.
bool PrecompiledCharsMap::load(const std::string& blob) {
    units_.clear();
    pool_.clear();
    if (blob.size() < 4) return false;
    const auto* b       = reinterpret_cast<const unsigned char*>(blob.data());
    const uint32_t size = static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                          static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24;
    // The size must be whole units and fit behind the 4-byte header. A size of 1024 gives 256
    // units, and the pool then starts at byte 1028.
    if (size == 0 || size % 4 != 0 || size > blob.size() - 4) return false;
    units_.resize(size / 4);
    for (size_t i = 0; i < units_.size(); ++i) {
        const unsigned char* u = b + 4 + 4 * i;
        units_[i] = static_cast<uint32_t>(u[0]) | static_cast<uint32_t>(u[1]) << 8 |
                    static_cast<uint32_t>(u[2]) << 16 | static_cast<uint32_t>(u[3]) << 24;
    }
    pool_.assign(blob, 4 + size, std::string::npos);
    return true;
}

size_t PrecompiledCharsMap::longest_prefix(const char* text, size_t n, std::string* out) const {
    // darts-clone units: bit 8 marks a leaf below, the low 8 bits (and bit 31) hold the label,
    // bits 10+ the offset to the children (shifted by 8 more when bit 9 is set).
    auto offset = [](uint32_t u) { return (u >> 10) << ((u & (1u << 9)) >> 6); };
    // Keeping bit 31 in the label means a unit with that bit set equals no text byte.
    auto label  = [](uint32_t u) { return u & ((1u << 31) | 0xFFu); };
    if (units_.empty()) return 0;
    size_t best = 0;
    uint32_t value = 0;
    size_t pos     = offset(units_[0]);
    for (size_t i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // A child sits at the parent's offset XOR the byte. The label test below confirms that the
        // slot really belongs to this parent, as slots of different parents are interleaved.
        pos ^= c;
        if (pos >= units_.size()) break;
        const uint32_t u = units_[pos];
        if (label(u) != c) break;
        pos ^= offset(u);
        if (pos >= units_.size()) break;
        // A rule ends here, but the walk goes on, so a longer match replaces a shorter one.
        if ((u >> 8) & 1) {
            best  = i + 1;
            value = units_[pos] & 0x7FFFFFFFu;
        }
    }
    if (best == 0) return 0;
    if (value >= pool_.size()) return 0;  // a value outside the pool: treat as no rule
    // Rules end at a NUL byte in the pool. An empty replacement is valid: out becomes empty while
    // the length returned is above zero, so the caller deletes those characters.
    const size_t end = pool_.find('\0', value);
    out->assign(pool_, value, (end == std::string::npos ? pool_.size() : end) - value);
    return best;
}

// Swaps spaces for the replacement text, with one more in front if asked. With "_" as replacement
// and the prefix on, "a  b" becomes "_a__b". A single space at the very end leaves no mark,
// because no field follows it.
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
    // These are matched by text, and their positions are not ids: for UMT5 <unk> stands third here
    // but has id 3, while <s> has id 2.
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
    // Checked after load because the file may have changed unk_token_id. EncodeOptimized hands
    // this id out for unknown characters, so it has to name an existing piece.
    if (static_cast<size_t>(unk_token_id) >= pieces_.size())
        throw std::runtime_error("tokenizer.json: unk_id " + std::to_string(unk_token_id) + " names no piece");
}

T5UniGramTokenizer::~T5UniGramTokenizer() = default;

void T5UniGramTokenizer::load(const std::string& json_text) {
    InitializePieces(json_text);
    std::vector<std::pair<std::string, int>> list;
    list.reserve(pieces_.size());
    for (size_t i = 0; i < pieces_.size(); ++i) {
        // The lowest score feeds the cost of an unknown character in EncodeOptimized.
        min_score_ = std::min(min_score_, pieces_[i].second);
        list.emplace_back(pieces_[i].first, static_cast<int>(i));
    }
    BuildTrie(&list);
}

void T5UniGramTokenizer::InitializePieces(const std::string& json_text) {
    // With exceptions switched off, broken JSON comes back as a discarded value and turns into a
    // status. The at() calls further down do throw when the pre-tokenizer or its fields are
    // absent.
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
    const auto normalizer = j.find("normalizer");
    // Without a map, charsmap_ gets no rules from the file and normalize leaves well-formed
    // characters as they are, apart from its space handling.
    if (const auto* m = normalizer == j.end() ? nullptr : find_charsmap(*normalizer)) {
        std::string blob;
        if (!base64_decode(m->get<std::string>(), &blob) || !charsmap_.load(blob))
            throw std::runtime_error("tokenizer.json: malformed precompiled_charsmap");
    }
    const auto& pre = j.at("pre_tokenizer");
    replacement_ = pre.at("replacement").get<std::string>();
    metaspace_   = MetaspacePreTokenizer(replacement_, pre.at("add_prefix_space").get<bool>());
    const auto& vocab = model["vocab"];
    if (!vocab.is_array()) {
        status_ = kBadFile;
        return;
    }
    pieces_.reserve(vocab.size());
    for (const auto& e : vocab) {
        // The score must be written as a fraction: the JSON library reads -2.0 as a float but -2
        // as an integer, which is refused here.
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
    // The trie builder needs its keys in byte order. Pairs with equal text are ordered by id,
    // which is what lets the loop below keep the lower one.
    std::sort(pieces->begin(), pieces->end());
    std::vector<const char*> keys;
    std::vector<size_t> lengths;
    std::vector<int> values;
    keys.reserve(pieces->size());
    for (size_t i = 0; i < pieces->size(); ++i) {
        if (i > 0 && (*pieces)[i].first == (*pieces)[i - 1].first) continue;  // keep the lower id
        // The key pointers refer to strings inside pieces, so the list must not change until build
        // has finished.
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
    // Walks each piece through the new trie and counts the pieces that are prefixes of it: with
    // "a" and "ab" stored, "ab" counts 2. Only a maximum of zero matters, as it shows that no
    // lookup succeeds.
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

// Reads the length from the top four bits of the first byte: 0xE2 gives index 14, so 3. A stray
// continuation byte counts as 1, which keeps the scan moving.
int T5UniGramTokenizer::OneCharLen(const char* src) {
    static const int table[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3, 4};
    return table[(static_cast<unsigned char>(*src) >> 4) & 0x0F];
}

// A Viterbi search in which lattice[i] holds the best split of the first i bytes. With scores a =
// -1, b = -2 and ab = -2.5, position 2 first gets -2.5 from "ab"; "a" plus "b" gives -3 and does
// not replace it.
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
        // Cut to the bytes left, so that a truncated last character cannot index past the lattice.
        const size_t mblen  = std::min<size_t>(static_cast<size_t>(OneCharLen(text.data() + start)), n - start);
        bool has_single     = false;
        size_t node         = 0;
        // Feeds the trie one byte per call, with node keeping the place between calls. -2 means no
        // piece continues this way, -1 means a path without a piece ending here, and other values
        // are piece ids.
        for (size_t key_pos = start; key_pos < n;) {
            size_t pos = key_pos;
            int r      = trie_->traverse(text.data(), node, pos, key_pos + 1);
            if (r == -2) break;
            key_pos = pos;
            if (r >= 0) {
                const size_t end = key_pos;
                float cand       = best + GetScoreInlined(r);
                Node& target     = lattice[end];
                // The first arrival is taken whatever its score, as 0.0 in a fresh node is no real
                // score. On a tie the earlier arrival stays.
                if (target.start == -1 || cand > target.best) {
                    target.id    = r;
                    target.best  = cand;
                    target.start = static_cast<long>(start);
                }
                if (end == start + mblen) has_single = true;
            }
        }
        // If no piece covers exactly this character, an unknown step bridges it. Every character
        // end is therefore reachable, which the walk back from n depends on.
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
    // Follows the start links from the end of the text, so pieces come out last first and are
    // reversed below.
    size_t pos = n;
    while (pos > 0) {
        const Node& nd = lattice[pos];
        if (nd.start < 0) break;  // unreachable with a consistent lattice
        const size_t s = static_cast<size_t>(nd.start);
        // Adjacent unknown characters form one unknown piece.
        if (nd.id == unk_token_id && !result.empty() && result.back().second == unk_token_id)
            result.back().first.insert(0, text, s, pos - s);
        else
            result.emplace_back(text.substr(s, pos - s), nd.id);
        pos = s;
    }
    std::reverse(result.begin(), result.end());
    return result;
}

std::string T5UniGramTokenizer::normalize(const std::string& text) const {
    // One character at a time: the longest character-map rule at this place, else the character
    // itself (a malformed byte becomes U+FFFD).
    std::string folded;
    auto next = [&](size_t at) {
        const size_t n = charsmap_.longest_prefix(text.data() + at, text.size() - at, &folded);
        if (n > 0) return n;
        const size_t len = utf8_char_len(reinterpret_cast<const unsigned char*>(text.data()) + at,
                                         text.size() - at);
        if (len == 0) {
            folded = "\xEF\xBF\xBD";
            return size_t{1};
        }
        folded.assign(text, at, len);
        return len;
    };
    size_t at = 0;
    // Skips leading characters that fold to exactly one space. The fold that ends the loop is not
    // used; the main loop computes it again.
    while (at < text.size()) {
        const size_t n = next(at);
        if (folded != " ") break;
        at += n;
    }
    std::string out;
    out.reserve(text.size() - at);
    // Starting as true makes the main loop also strip spaces at the front of the first fold.
    // Together with the final trim, "  a  b " becomes "a b".
    bool prev_space = true;
    while (at < text.size()) {
        at += next(at);
        size_t b = 0;
        // Only spaces at the start of a fold are dropped after a space. An empty fold adds nothing
        // and leaves prev_space as it was.
        if (prev_space)
            while (b < folded.size() && folded[b] == ' ') ++b;
        if (b < folded.size()) {
            out.append(folded, b, std::string::npos);
            prev_space = folded.back() == ' ';
        }
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

bool T5UniGramTokenizer::encode(const std::string& text, std::vector<int32_t>& ids,
                                const TokenCallback& callback, std::string* error) {
    // Ids are collected in out and moved over at the end, so an exception on the way leaves ids
    // empty. No end token is appended here, although add_eos is set.
    ids.clear();
    if (error) error->clear();
    if (text.empty()) return true;
    std::vector<std::string> parts = split_with_special_tokens(text, special_tokens);
    if (parts.empty()) parts.push_back(text);
    std::vector<int32_t> out;
    std::string list = "[";
    for (std::string& piece : parts) {
        if (is_special_token(piece)) {
            list += "\"" + piece + "\", ";
            // A callback that returns true has dealt with the token, and the default id is then
            // not added.
            if (callback && callback(piece, out)) continue;
            if (piece == unk_token)
                out.push_back(unk_token_id);
            else if (piece == eos_token)
                out.push_back(eos_token_id);
            else if (piece == pad_token)
                out.push_back(pad_token_id);
            continue;
        }
        // Each part is normalized and prefixed by itself, so text after a special token starts
        // like a new text. A part of spaces alone yields no ids.
        const std::string normalized = normalize(piece);
        if (normalized.empty()) continue;
        // The trimming loop below tests for an empty replacement_ because an empty suffix would
        // match without end.
        std::string escaped = metaspace_.tokenize(normalized);
        // Replacement characters of the text itself are dropped at the end too.
        while (!replacement_.empty() && escaped.size() >= replacement_.size() &&
               escaped.compare(escaped.size() - replacement_.size(), replacement_.size(), replacement_) == 0)
            escaped.resize(escaped.size() - replacement_.size());
        for (const auto& [p, id] : EncodeOptimized(escaped)) {
            out.push_back(id);
            list += "\"" + p + "\", ";
        }
    }
    list += "]";
    LOG_DEBUG("split prompt \"%s\" to tokens %s", text.c_str(), list.c_str());
    ids = std::move(out);
    return true;
}

// An id outside the vocabulary gives empty text. Replacement characters inside a piece are
// returned as stored, not turned back into spaces.
std::string T5UniGramTokenizer::decode_token(int32_t id) const {
    if (id < 0 || static_cast<size_t>(id) >= pieces_.size()) return "";
    const std::string& p = pieces_[static_cast<size_t>(id)].first;
    return p == kEmptyPiece ? std::string() : p;
}
