/*
 * Loads a Hugging Face tokenizer.json with a BPE model and converts text to token IDs and back.
 * The constructor parses the file into an Impl and throws on settings it doesn't support, so
 * encode and decode work from tables that are already checked. Encoding cuts added tokens out of
 * the raw text, normalizes the gaps, cuts out the added tokens that match normalized text, and
 * sends the rest through pre_tokenize and bpe_word. Decoding maps IDs to their texts and runs the
 * decoder components over that list in file order. Callback strings registered through
 * add_special_token join the same scans, but only when encode is given a callback.
 */
#include "tokenizers/hf_tokenizer.h"

#include <utf8proc.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <queue>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>

#include "core/base/log.h"
#include "core/base/regex.h"

using json = nlohmann::json;

namespace {

// The alternatives are tried in order. The whitespace branch with the lookahead leaves the last
// space of a run for the next word: "a  b" with two spaces splits into "a", " " and " b".
const char* const kByteLevelPattern =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Being noreturn, it may end a branch of a function that returns a value, or guard a lookup result
// that the next line uses.
[[noreturn]] void refuse(const std::string& message) {
    throw std::runtime_error("tokenizer.json: " + message);
}

// Failure inside encode/decode; turned into a false result with its message.
struct StepError {
    // Held without the "tokenizer.json: " prefix, which encode adds when it reports the failure.
    std::string message;
};

// Four bytes hold the longest UTF-8 form. A value outside the Unicode range encodes to zero bytes
// and so gives an empty string.
std::string cp_to_utf8(int32_t cp) {
    utf8proc_uint8_t buf[4];
    auto n = utf8proc_encode_char(cp, buf);
    return std::string(reinterpret_cast<const char*>(buf), static_cast<size_t>(n));
}

// Code points of a UTF-8 text with their byte offsets; invalid UTF-8 gives false.
bool code_points(const std::string& s, std::vector<std::pair<size_t, size_t>>* spans) {
    // `spans` may be null when only validity matters. Spans are appended without clearing, and
    // after a failure those found before the bad byte remain. Empty text is valid and has no
    // spans.
    size_t i = 0;
    while (i < s.size()) {
        utf8proc_int32_t cp;
        auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()) + i,
                                  static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
        if (n <= 0 || cp < 0) return false;
        if (spans) spans->emplace_back(i, i + static_cast<size_t>(n));
        i += static_cast<size_t>(n);
    }
    return true;
}

// The member `key` of `j` read in place, or null when absent (or `j` is no object). Hostile files
// may nest values arbitrarily deep, and copying such a value recurses once per level.
const json& member_or_null(const json& j, const char* key) {
    // Static, so the returned reference outlives the call. Iterating over this null value runs
    // zero times, which lets the constructor loop over an absent added_tokens list without a test.
    static const json null_value;
    const auto it = j.find(key);
    return it == j.end() ? null_value : *it;
}

// Accepts 0 to INT32_MAX. Negative IDs are refused because -1 means "no token" throughout this
// code.
int32_t read_id(const json& v) {
    if (!v.is_number_integer()) refuse("token ID must be an integer");
    // Unsigned values are compared as uint64_t first, since one above INT64_MAX would change its
    // value if read as int64_t.
    if (v.is_number_unsigned()) {
        if (v.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)) refuse("token ID outside int32 range");
    } else {
        const int64_t x = v.get<int64_t>();
        if (x < 0 || x > INT32_MAX) refuse("token ID outside int32 range");
    }
    return static_cast<int32_t>(v.get<int64_t>());
}

// Replaces each maximal invalid UTF-8 subsequence by U+FFFD.
std::string repair_utf8(const std::string& bytes) {
    std::string out;
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i       = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        size_t need;
        // These bounds apply to the first continuation byte alone. They are narrowed for E0 and F0
        // to exclude overlong forms, for ED to exclude surrogates, and for F4 to exclude values
        // above U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            need = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            need = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            need = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            // Bytes 80 to C1 and F5 to FF can't start a sequence, so each one is replaced by
            // itself.
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // k counts the accepted bytes including the lead. For E2 82 41 the loop stops at k = 2, so
        // those two bytes become one U+FFFD and 41 is read again as the letter A.
        size_t k = 1;
        while (k <= need && i + k < n) {
            unsigned char b = s[i + k];
            const unsigned char l = (k == 1) ? lo : 0x80, h = (k == 1) ? hi : 0xBF;
            if (b < l || b > h) break;
            ++k;
        }
        if (k == need + 1) {
            out.append(bytes, i, k);
        } else {
            out += "\xEF\xBF\xBD";
        }
        i += k;
    }
    return out;
}

}  // namespace

// Filled by the constructor. After that only callback_strings changes, through add_special_token;
// encode and decode read it through a const reference.
struct HFTokenizer::Impl {
    // If `regex` is set it is used, otherwise `literal`. With no regex and an empty literal, the
    // pattern matches at every code point boundary (see match).
    struct Pattern {
        std::string literal;
        std::shared_ptr<sd::Regex> regex;
    };
    // One struct serves normalizers, pre-tokenizers and decoders; `type` decides which other
    // fields mean something. `pattern` stays null for a ByteLevel step without use_regex, so test
    // use_regex before reading it.
    struct Component {
        std::string type;
        std::string content;
        std::string behavior;
        std::shared_ptr<Pattern> pattern;
        bool invert           = false;
        bool add_prefix_space = true;
        bool use_regex        = true;
    };
    // Prefix tree over bytes, with children held as indices because the node vector moves its
    // elements when it grows. An id of -1 marks a node where no string ends, so stored values must
    // be 0 or more.
    struct ByteTrie {
        struct Node {
            std::unordered_map<unsigned char, int32_t> children;
            int32_t id = -1;
        };
        std::vector<Node> nodes{Node{}};
        void insert(const std::string& s, int32_t id) {
            size_t cur = 0;
            for (unsigned char c : s) {
                auto it = nodes[cur].children.find(c);
                if (it == nodes[cur].children.end()) {
                    // This can reallocate `nodes`, so nodes[cur] is indexed afresh below rather
                    // than kept as a reference across the call.
                    nodes.emplace_back();
                    const auto next = static_cast<int32_t>(nodes.size() - 1);
                    nodes[cur].children[c] = next;
                    cur                    = static_cast<size_t>(next);
                } else {
                    cur = static_cast<size_t>(it->second);
                }
            }
            // Inserting the same string again replaces the earlier id.
            nodes[cur].id = id;
        }
        // Longest string starting at pos: (end, id), or end 0 / id -1 when none.
        std::pair<size_t, int32_t> longest(const std::string& s, size_t pos) const {
            // The last node that carried an id is remembered while the walk goes on. With "ab" and
            // "abcd" stored, scanning "abcx" passes c, stops at x and returns end 2, the id of
            // "ab".
            std::pair<size_t, int32_t> best{0, -1};
            size_t cur = 0;
            for (size_t i = pos; i < s.size(); ++i) {
                auto it = nodes[cur].children.find(static_cast<unsigned char>(s[i]));
                if (it == nodes[cur].children.end()) break;
                cur = static_cast<size_t>(it->second);
                if (nodes[cur].id >= 0) best = {i + 1, nodes[cur].id};
            }
            return best;
        }
    };
    // `rank` is the pair's position in the merges list, where a lower one is applied first.
    // `merged` is the ID of the joined token.
    struct MergeValue {
        int32_t rank;
        int32_t merged;
    };

    // Tokens of the model's own vocabulary. bpe_word searches this map alone, so an added token
    // that isn't also here can't come out of an ordinary character lookup.
    std::unordered_map<std::string, int32_t> vocab;
    std::unordered_map<std::string, int32_t> added;
    // Reverse map over both vocab and added; add_token keeps one text per ID.
    std::unordered_map<int32_t, std::string> id_to_token;
    // The key is the left ID in the upper 32 bits and the right ID in the lower 32. The
    // constructor and the offer lambda in bpe_word must build it the same way.
    std::unordered_map<uint64_t, MergeValue> merges;
    // IDs that decode leaves out of its result.
    std::unordered_set<int32_t> special_ids;
    // The callback tries built in encode store indices into this vector, so its order must not
    // change during a call.
    std::vector<std::string> callback_strings;
    std::vector<Component> normalizers, pre_tokenizers, decoders;
    // The first trie is matched against the text as given, the second against normalized text and
    // therefore holds normalized token strings.
    ByteTrie raw_added_trie, normalized_added_trie;
    std::string byte_encoder[256];
    std::unordered_map<int32_t, unsigned char> byte_decoder;
    // Appended to the last character of a word before its vocabulary lookup; empty when the model
    // sets none.
    std::string word_suffix;
    // -1 means the model has no unknown token, in which case bpe_word drops characters it can't
    // map.
    int32_t unk_id     = -1;
    bool fuse_unk      = false;
    bool byte_fallback = false;
    bool ignore_merges = false;
    bool has_decoder   = false;

    // Builds the reversible byte-to-character table used by ByteLevel steps. 188 byte values stand
    // for the code point of the same number; the other 68 take U+0100 to U+0143 in ascending
    // order. A space (byte 32) is the 33rd of those, so it becomes 256 + 32 = 288, U+0120.
    Impl() {
        bool taken[256] = {};
        std::vector<int> order;
        for (int b = 33; b <= 126; ++b) order.push_back(b);
        for (int b = 161; b <= 172; ++b) order.push_back(b);
        for (int b = 174; b <= 255; ++b) order.push_back(b);
        for (int b : order) {
            taken[b]        = true;
            byte_encoder[b] = cp_to_utf8(b);
            byte_decoder[b] = static_cast<unsigned char>(b);
        }
        int32_t next = 256;
        for (int b = 0; b < 256; ++b) {
            if (taken[b]) continue;
            byte_encoder[b]      = cp_to_utf8(next);
            byte_decoder[next++] = static_cast<unsigned char>(b);
        }
    }

    // Returns -1 when the text is unknown. A text may be in both maps, but add_token has then made
    // sure that both give the same ID.
    int32_t lookup(const std::string& text) const {
        auto a = added.find(text);
        if (a != added.end()) return a->second;
        auto v = vocab.find(text);
        return v != vocab.end() ? v->second : -1;
    }

    // Keeps IDs and texts one to one across both maps. Repeating an identical pair is accepted,
    // which is how an added token may restate a vocabulary entry; a second text for an ID, or a
    // second ID for a text, is refused.
    void add_token(const std::string& text, int32_t id, bool to_added) {
        auto it = id_to_token.find(id);
        if (it != id_to_token.end() && it->second != text) refuse("conflicting token ID " + std::to_string(id));
        const int32_t known = lookup(text);
        if (known >= 0 && known != id) refuse("conflicting ID for token " + text);
        id_to_token[id] = text;
        if (to_added)
            added[text] = id;
        else
            vocab[text] = id;
    }

    // Expects an object with exactly one member, such as {"String": " "}. An invalid regex is
    // refused here at load time and not on first use.
    std::shared_ptr<Pattern> parse_pattern(const json& j) const {
        if (!j.is_object() || j.size() != 1) refuse("invalid String/Regex pattern");
        auto p = std::make_shared<Pattern>();
        if (j.contains("String")) {
            p->literal = j["String"].get<std::string>();
        } else if (j.contains("Regex")) {
            auto re = std::make_shared<sd::Regex>();
            std::string err;
            if (!re->compile(j["Regex"].get<std::string>(), &err)) refuse("invalid regex: " + err);
            p->regex = std::move(re);
        } else {
            refuse("unsupported pattern");
        }
        return p;
    }

    // Appends to `out` in file order and flattens nested Sequences, so the code that runs the
    // steps needs just one loop. A null component adds nothing, and the depth limit bounds the
    // recursion.
    void parse_component(const std::string& kind, const json& j, int depth, std::vector<Component>& out) {
        if (depth >= 32) refuse(kind + " nesting is too deep");
        if (j.is_null()) return;
        const std::string type = j.at("type").get<std::string>();
        if (type == "Sequence") {
            const char* member = kind == "normalizer" ? "normalizers" : kind == "pre_tokenizer" ? "pretokenizers" : "decoders";
            for (const auto& e : j.at(member)) parse_component(kind, e, depth + 1, out);
            return;
        }
        Component c;
        c.type = type;
        // These types have no parameters, so the branch is empty; it exists to keep them out of
        // the refusal at the end.
        if (kind == "normalizer" && (type == "NFC" || type == "Lowercase")) {
        } else if ((kind == "normalizer" || kind == "decoder") && type == "Replace") {
            c.pattern = parse_pattern(j.at("pattern"));
            c.content = j.at("content").get<std::string>();
            // A pattern matching the empty text inserts the content at every character.
            std::vector<sd::Regex::Match> m;
            std::string msg;
            // Runs the pattern once against empty text. An empty literal yields the match (0, 0)
            // there and is refused, as is a regex like "x*"; a search that fails is refused too.
            if (!match(*c.pattern, std::string(), m, msg) || !m.empty())
                refuse(kind + " Replace with a pattern that matches the empty string is unsupported");
        } else if (kind == "pre_tokenizer" && type == "Split") {
            // A pattern that can match empty text is allowed here, unlike in Replace, because a
            // zero-length match merely marks a place to cut.
            c.pattern  = parse_pattern(j.at("pattern"));
            c.behavior = j.at("behavior").get<std::string>();
            c.invert   = j.value("invert", false);
            static const char* behaviors[] = {"Removed", "Isolated", "Contiguous", "MergedWithPrevious", "MergedWithNext"};
            bool ok = false;
            for (const char* b : behaviors) ok = ok || c.behavior == b;
            if (!ok) refuse("unsupported Split behavior: " + c.behavior);
        } else if (kind == "pre_tokenizer" && type == "ByteLevel") {
            c.add_prefix_space = j.value("add_prefix_space", true);
            c.use_regex        = j.value("use_regex", true);
            if (c.use_regex) {
                // Held by shared pointer, so pre_tokenize can hand the compiled regex to a
                // temporary Split component without compiling it again.
                c.pattern        = std::make_shared<Pattern>();
                c.pattern->regex = std::make_shared<sd::Regex>();
                std::string err;
                if (!c.pattern->regex->compile(kByteLevelPattern, &err)) refuse("invalid regex: " + err);
            }
        } else if (kind == "decoder" && type == "ByteLevel") {
            c.add_prefix_space = j.value("add_prefix_space", true);
        } else if (kind == "decoder" && (type == "ByteFallback" || type == "Fuse")) {
        } else {
            // An unknown step stops the load, since skipping it would silently change the
            // resulting tokens or text.
            refuse("unsupported " + kind + ": " + type);
        }
        out.push_back(std::move(c));
    }

    // Byte spans of the pattern's matches; false with a message on failure.
    static bool match(const Pattern& p, const std::string& text, std::vector<sd::Regex::Match>& out, std::string& msg) {
        out.clear();
        if (p.regex) {
            std::string err;
            if (!p.regex->find_matches(text, out, &err)) {
                msg = "regex search failed: " + err;
                return false;
            }
            return true;
        }
        if (!p.literal.empty()) {
            // The search resumes after the whole literal, so matches don't overlap: "aa" in "aaa"
            // gives just (0, 2).
            for (size_t at = text.find(p.literal); at != std::string::npos; at = text.find(p.literal, at + p.literal.size()))
                out.emplace_back(at, at + p.literal.size());
            return true;
        }
        // An empty literal matches before each code point and at the end: "ab" gives (0,0), (1,1)
        // and (2,2). Working on code points keeps a later cut from falling inside a multi-byte
        // character.
        std::vector<std::pair<size_t, size_t>> cps;
        if (!code_points(text, &cps)) {
            msg = "invalid UTF-8 input";
            return false;
        }
        for (const auto& cp : cps) out.emplace_back(cp.first, cp.first);
        out.emplace_back(text.size(), text.size());
        return true;
    }

    // Text may grow this much in one normalize or decode call (16 times its size plus 64 KiB).
    static size_t growth_limit(size_t n) { return n > (SIZE_MAX - 65536) / 16 ? SIZE_MAX : 16 * n + 65536; }

    // Rebuilds the text from the stretches between matches and the content put in place of each
    // match. It relies on matches that are in ascending order and don't overlap, as b - last is
    // unsigned. On failure `text` is left as it was.
    static bool replace(const Component& c, std::string& text, std::string& msg, size_t limit = SIZE_MAX) {
        std::vector<sd::Regex::Match> m;
        if (!match(*c.pattern, text, m, msg)) return false;
        std::string out;
        size_t last = 0;
        for (const auto& [b, e] : m) {
            // Tested before appending, so the result isn't built past the limit. For a 10-byte
            // input to normalize the limit is 16 * 10 + 65536 = 65696 bytes.
            if (out.size() + (b - last) + c.content.size() > limit) {
                msg = "Replace result grows too large";
                return false;
            }
            out.append(text, last, b - last);
            out += c.content;
            last = e;
        }
        // The text after the last match counts as well; without matches this is the whole text.
        if (out.size() + (text.size() - last) > limit) {
            msg = "Replace result grows too large";
            return false;
        }
        out.append(text, last, std::string::npos);
        text = std::move(out);
        return true;
    }

    bool normalize(const std::string& in, std::string& out, std::string& msg) const {
        // Taken once from the original input, so several Replace steps share one limit instead of
        // each multiplying the size left by the one before.
        const size_t limit = growth_limit(in.size());
        out = in;
        for (const auto& c : normalizers) {
            if (c.type == "NFC") {
                // utf8proc_map allocates the result and the caller must release it with free. On a
                // negative return there is no buffer to release. The length is passed explicitly,
                // so a NUL byte inside the text doesn't end it.
                utf8proc_uint8_t* res = nullptr;
                auto rc = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(out.data()),
                                       static_cast<utf8proc_ssize_t>(out.size()), &res,
                                       static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
                if (rc < 0) {
                    msg = std::string("NFC normalization failed: ") + utf8proc_errmsg(rc);
                    return false;
                }
                out.assign(reinterpret_cast<const char*>(res), static_cast<size_t>(rc));
                std::free(res);
            } else if (c.type == "Lowercase") {
                std::vector<std::pair<size_t, size_t>> cps;
                if (!code_points(out, &cps)) {
                    msg = "invalid UTF-8 input";
                    return false;
                }
                std::string low;
                for (const auto& [b, e] : cps) {
                    utf8proc_int32_t cp;
                    // The return value needs no test because code_points has just accepted this
                    // span.
                    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(out.data()) + b,
                                     static_cast<utf8proc_ssize_t>(e - b), &cp);
                    // U+0130 lowercases to two code points, i followed by U+0307, which the
                    // one-to-one utf8proc_tolower can't return.
                    if (cp == 0x130)
                        low += "i\xCC\x87";
                    else
                        low += cp_to_utf8(utf8proc_tolower(cp));
                }
                out = std::move(low);
            } else if (c.type == "Replace") {
                if (!replace(c, out, msg, limit)) return false;
            }
        }
        return true;
    }

    // Each step works on the pieces left by the one before. With no pre-tokenizers the piece comes
    // back whole, as a single word.
    std::vector<std::string> pre_tokenize(const std::string& piece) const {
        std::vector<std::string> pieces{piece};
        for (const auto& c : pre_tokenizers) {
            std::vector<std::string> next;
            for (const auto& p : pieces) {
                // Skipping empty pieces also guarantees that s[0] exists below.
                if (p.empty()) continue;
                if (c.type == "Split") {
                    split(c, p, next);
                } else {
                    std::string s = p;
                    // Applies to each incoming piece, not just to the start of the text, so after
                    // an earlier Split every piece can gain a space.
                    if (c.add_prefix_space && s[0] != ' ') s.insert(s.begin(), ' ');
                    std::vector<std::string> parts;
                    if (c.use_regex) {
                        Component iso;
                        iso.pattern  = c.pattern;
                        // Isolated keeps both the matches and the gaps between them, so no byte of
                        // the piece is lost.
                        iso.behavior = "Isolated";
                        split(iso, s, parts);
                    } else {
                        parts.push_back(s);
                    }
                    for (const auto& part : parts) {
                        std::string enc;
                        // Each byte becomes one code point, so bpe_word starts from single bytes.
                        // The two bytes C3 A9 of one accented letter turn into the two characters
                        // U+00C3 and U+00A9.
                        for (unsigned char b : part) enc += byte_encoder[b];
                        next.push_back(std::move(enc));
                    }
                }
            }
            pieces = std::move(next);
        }
        return pieces;
    }

    // Cuts `p` into spans that cover it without gaps, marks each as delimiter or text, then drops
    // or joins spans by behavior. For "a-b" split on "-": Removed gives a, b; Isolated a, -, b;
    // MergedWithPrevious a-, b; MergedWithNext a, -b. A failed match is thrown as a StepError,
    // which encode catches.
    static void split(const Component& c, const std::string& p, std::vector<std::string>& out) {
        struct Span {
            size_t b, e;
            bool delim;
        };
        std::vector<sd::Regex::Match> m;
        std::string msg;
        if (!match(*c.pattern, p, m, msg)) throw StepError{msg};
        std::vector<Span> spans;
        size_t last = 0;
        for (const auto& [b, e] : m) {
            // `invert` swaps the roles, so the matches become the text and the gaps become the
            // delimiters.
            if (b > last) spans.push_back({last, b, c.invert});
            spans.push_back({b, e, !c.invert});
            last = e;
        }
        if (last < p.size()) spans.push_back({last, p.size(), c.invert});
        auto merged_with_previous = [](const std::vector<Span>& in) {
            std::vector<Span> res;
            bool prev = false;
            for (const auto& s : in) {
                // Only the first delimiter after a text span is joined to it: "a--b" gives a-, -
                // and b. The min and max are needed because MergedWithNext passes the spans in
                // reverse, where the previous span lies to the right.
                if (s.delim && !prev && !res.empty()) {
                    res.back().b = std::min(res.back().b, s.b);
                    res.back().e = std::max(res.back().e, s.e);
                } else {
                    res.push_back(s);
                }
                prev = s.delim;
            }
            return res;
        };
        std::vector<Span> res;
        if (c.behavior == "Removed") {
            for (const auto& s : spans)
                if (!s.delim) res.push_back(s);
        } else if (c.behavior == "Isolated") {
            res = std::move(spans);
        } else if (c.behavior == "Contiguous") {
            bool prev = false;
            for (const auto& s : spans) {
                // Neighbors of the same kind grow into one span, so "a--b" gives a, -- and b.
                if (s.delim == prev && !res.empty())
                    res.back().e = s.e;
                else
                    res.push_back(s);
                prev = s.delim;
            }
        } else if (c.behavior == "MergedWithPrevious") {
            res = merged_with_previous(spans);
        } else {
            // Merging with the next span is merging with the previous one on the reversed list;
            // the result is then turned back into text order.
            std::vector<Span> rev(spans.rbegin(), spans.rend());
            auto r = merged_with_previous(rev);
            res.assign(r.rbegin(), r.rend());
        }
        // Zero-length spans, which come from empty matches, are dropped here.
        for (const auto& s : res)
            if (s.e > s.b) out.push_back(p.substr(s.b, s.e - s.b));
    }

    // Maps each character of the word to a starting ID, then repeatedly joins the neighboring pair
    // with the lowest merge rank until no listed pair is left. The resulting IDs are appended to
    // `out`.
    void bpe_word(const std::string& word, std::vector<int32_t>& out) const {
        // A word found whole in the vocabulary is taken as it is. The lookup uses the bare word,
        // without word_suffix.
        if (ignore_merges) {
            auto it = vocab.find(word);
            if (it != vocab.end()) {
                out.push_back(it->second);
                return;
            }
        }
        std::vector<std::pair<size_t, size_t>> cps;
        if (!code_points(word, &cps)) throw StepError{"invalid UTF-8 input"};
        std::vector<int32_t> ids;
        // True while an unknown character has been seen whose unk_id isn't written yet; the delay
        // is what makes fusing possible.
        bool pending = false;
        for (size_t k = 0; k < cps.size(); ++k) {
            std::string ch = word.substr(cps[k].first, cps[k].second - cps[k].first);
            // With the suffix "</w>", the word "at" is looked up as "a" and "t</w>".
            if (k + 1 == cps.size()) ch += word_suffix;
            auto it = vocab.find(ch);
            if (it != vocab.end()) {
                if (pending) ids.push_back(unk_id);
                pending = false;
                ids.push_back(it->second);
                continue;
            }
            if (byte_fallback) {
                // All or nothing: if one byte of the character has no <0xNN> token, the bytes
                // already collected are discarded and the character is treated as unknown.
                std::vector<int32_t> bytes;
                for (unsigned char b : ch) {
                    char name[8];
                    std::snprintf(name, sizeof(name), "<0x%02X>", b);
                    auto bt = vocab.find(name);
                    if (bt == vocab.end()) break;
                    bytes.push_back(bt->second);
                }
                if (bytes.size() == ch.size()) {
                    ids.insert(ids.end(), bytes.begin(), bytes.end());
                    continue;
                }
            }
            if (unk_id < 0) continue;
            // Writes the earlier unknown when unknowns aren't fused. Two unknown characters in a
            // row thus give two unk_id with fuse_unk off and one with it on.
            if (pending && !fuse_unk) ids.push_back(unk_id);
            pending = true;
        }
        if (pending) ids.push_back(unk_id);

        // Node of a doubly linked list laid over the vector by index, with -1 at either end.
        // `version` rises when the symbol absorbs its right neighbor, which outdates candidates
        // that were queued with the older number.
        struct Symbol {
            int32_t id;
            long prev, next;
            uint32_t version;
            bool alive;
        };
        // A possible merge together with the versions both symbols had when it was queued. Lower
        // rank comes first and, among equal ranks, the pair further left.
        struct Candidate {
            int32_t rank;
            long left, right;
            uint32_t vl, vr;
            int32_t merged;
            bool operator>(const Candidate& o) const {
                return rank != o.rank ? rank > o.rank : left > o.left;
            }
        };
        std::vector<Symbol> sym(ids.size());
        for (size_t i = 0; i < ids.size(); ++i)
            sym[i] = {ids[i], static_cast<long>(i) - 1,
                      i + 1 < ids.size() ? static_cast<long>(i + 1) : -1, 0, true};
        // std::greater turns the queue into a min-heap, so top() is the next merge to apply.
        std::priority_queue<Candidate, std::vector<Candidate>, std::greater<Candidate>> heap;
        // Queues the pair if it has a merge rule. Index -1 is accepted and ignored, so callers
        // needn't test for the ends of the word.
        auto offer = [&](long l, long r) {
            if (l < 0 || r < 0) return;
            const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(sym[l].id)) << 32) |
                                 static_cast<uint32_t>(sym[r].id);
            auto it = merges.find(key);
            if (it == merges.end()) return;
            heap.push({it->second.rank, l, r, sym[l].version, sym[r].version, it->second.merged});
        };
        for (size_t i = 0; i + 1 < sym.size(); ++i) offer(static_cast<long>(i), static_cast<long>(i + 1));
        while (!heap.empty()) {
            Candidate c = heap.top();
            heap.pop();
            Symbol& L = sym[c.left];
            Symbol& R = sym[c.right];
            // Entries can't be removed from the middle of the queue, so outdated ones are skipped
            // here. With a+b at rank 0, ab+c at rank 1 and b+c at rank 2, "abc" becomes ab, then
            // abc; the queued b+c is then dropped because b is no longer alive.
            if (!L.alive || !R.alive || L.next != c.right || L.version != c.vl || R.version != c.vr) continue;
            // The left symbol takes the merged ID in place and the right one leaves the list, so
            // the vector stays in text order.
            L.id   = c.merged;
            L.next = R.next;
            L.version++;
            R.alive = false;
            if (R.next >= 0) sym[R.next].prev = c.left;
            // Only the two pairs touching the merged symbol are new; the other queued pairs remain
            // valid.
            offer(L.prev, c.left);
            offer(c.left, L.next);
        }
        for (const auto& s : sym)
            if (s.alive) out.push_back(s.id);
    }
};

// The order of the sections matters: merges and unk_token need the vocabulary, normalized added
// tokens need the normalizers, and the post-processor check needs the added tokens.
HFTokenizer::HFTokenizer(const std::string& path) : impl_(std::make_unique<Impl>()) {
    std::ifstream f(path, std::ios::binary);
    if (!f) refuse("cannot open " + path);
    // Malformed JSON, and the at() calls below on absent members, throw the JSON library's own
    // exceptions, which don't derive from std::runtime_error. Callers have to expect both kinds.
    const json j = json::parse(f);
    Impl& im     = *impl_;

    if (j.contains("version") && j["version"] != "1.0") refuse("unsupported version");
    if (j.contains("padding") && !j["padding"].is_null())
        refuse("JSON padding is unsupported; padding is controlled by the text encoder");
    if (j.contains("truncation") && !j["truncation"].is_null())
        refuse("JSON truncation is unsupported; truncation is controlled by the text encoder");
    const json& model = j.at("model");
    if (!model.contains("type") || model["type"] != "BPE") refuse("only BPE models are supported");
    // Absent, null and zero dropout all mean that merging is deterministic, which is the one mode
    // bpe_word has.
    if (model.contains("dropout") && !model["dropout"].is_null() && !(model["dropout"] == 0))
        refuse("BPE dropout is unsupported");
    if (model.contains("continuing_subword_prefix") && !model["continuing_subword_prefix"].is_null() &&
        model["continuing_subword_prefix"] != "")
        refuse("nonempty continuing_subword_prefix is unsupported");
    if (model.contains("end_of_word_suffix") && !model["end_of_word_suffix"].is_null())
        im.word_suffix = model["end_of_word_suffix"].get<std::string>();
    im.fuse_unk      = model.value("fuse_unk", false);
    im.byte_fallback = model.value("byte_fallback", false);
    im.ignore_merges = model.value("ignore_merges", false);

    const json& vocab = model.at("vocab");
    if (!vocab.is_object()) refuse("BPE vocab must be an object");
    im.vocab.reserve(vocab.size());
    im.id_to_token.reserve(vocab.size());
    for (const auto& [text, value] : vocab.items()) im.add_token(text, read_id(value), false);

    unk_token_id = -1;
    if (model.contains("unk_token") && !model["unk_token"].is_null()) {
        unk_token      = model["unk_token"].get<std::string>();
        // Added tokens aren't loaded yet, so the unknown token has to be part of the model
        // vocabulary itself.
        const int32_t id = im.lookup(unk_token);
        if (id < 0) refuse("unk_token is absent from vocab");
        unk_token_id = id;
    }
    im.unk_id = unk_token_id;

    const json& merges = model.at("merges");
    if (!merges.is_array()) refuse("BPE merges must be an array");
    im.merges.reserve(merges.size());
    int32_t rank = 0;
    for (const auto& m : merges) {
        std::string left, right;
        if (m.is_array()) {
            if (m.size() != 2) refuse("BPE merge must contain two tokens");
            left  = m[0].get<std::string>();
            right = m[1].get<std::string>();
        } else if (m.is_string()) {
            const std::string s = m.get<std::string>();
            // The string form needs exactly one space, as in "a b". A token that contains a space
            // itself can be written only in the array form.
            const size_t sp     = s.find(' ');
            if (sp == std::string::npos || s.find(' ', sp + 1) != std::string::npos) refuse("invalid legacy BPE merge");
            left  = s.substr(0, sp);
            right = s.substr(sp + 1);
        } else {
            refuse("BPE merge must contain two tokens");
        }
        // Both halves and their concatenation must have IDs, because bpe_word works purely on IDs
        // and never joins texts.
        const int32_t l = im.lookup(left), r = im.lookup(right), lr = im.lookup(left + right);
        if (l < 0 || r < 0 || lr < 0) refuse("BPE merge references a missing vocab token");
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(l)) << 32) | static_cast<uint32_t>(r);
        // If a pair is listed twice, the later rank replaces the earlier one.
        im.merges[key]     = {rank, lr};
        ++rank;
    }

    im.parse_component("normalizer", member_or_null(j, "normalizer"), 0, im.normalizers);
    im.parse_component("pre_tokenizer", member_or_null(j, "pre_tokenizer"), 0, im.pre_tokenizers);
    im.parse_component("decoder", member_or_null(j, "decoder"), 0, im.decoders);
    // Kept apart from decoders.empty(): an empty Sequence is still a decoder, and decode then
    // joins the texts without spaces.
    im.has_decoder = j.contains("decoder") && !j["decoder"].is_null();

    // New tokens must be numbered on from the vocabulary size. With 100 entries the first new one
    // must have ID 100 and the next 101; an added token already in the vocabulary keeps its ID and
    // doesn't advance the count.
    int64_t next_id = static_cast<int64_t>(im.vocab.size());
    for (const auto& a : member_or_null(j, "added_tokens")) {
        // The scan in encode matches token strings exactly, with no word-boundary test and no
        // trimming of spaces around them.
        for (const char* flag : {"single_word", "lstrip", "rstrip"})
            if (a.value(flag, false)) refuse(std::string("added_tokens.") + flag + "=true is unsupported");
        const std::string content = a.at("content").get<std::string>();
        if (content.empty()) refuse("empty added token is unsupported");
        const int32_t id = read_id(a.at("id"));
        if (im.lookup(content) < 0) {
            if (id != next_id) refuse("nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers");
            ++next_id;
        }
        im.add_token(content, id, true);
        if (a.value("special", false)) {
            special_tokens.push_back(content);
            im.special_ids.insert(id);
        }
        // Counts as normalized when the flag is absent. The stored form must be normalized in the
        // same way as the text, or the second scan in encode wouldn't find it.
        if (a.value("normalized", true)) {
            std::string norm, msg;
            if (!im.normalize(content, norm, msg)) refuse(msg);
            if (norm.empty()) refuse("added token normalizes to an empty string");
            im.normalized_added_trie.insert(norm, id);
        } else {
            im.raw_added_trie.insert(content, id);
        }
    }

    bos_token_id = -1;
    eos_token_id = -1;
    // Confirms that the ID in the post-processor is the one the vocabulary gives for that text,
    // then returns it.
    auto check_token = [&](const json& text, const json& id_value) {
        const int32_t id = read_id(id_value);
        if (im.lookup(text.get<std::string>()) != id) refuse("postprocessor token/ID does not match vocab");
        return id;
    };
    auto special_check = [&](const json& pair) {
        if (!pair.is_array() || pair.size() != 2) refuse("invalid postprocessor special token");
        return check_token(pair[0], pair[1]);
    };
    if (j.contains("post_processor") && !j["post_processor"].is_null()) {
        const json& pp         = j["post_processor"];
        const std::string type = pp.at("type").get<std::string>();
        if (type == "RobertaProcessing") {
            bos_token_id = special_check(pp.at("cls"));
            eos_token_id = special_check(pp.at("sep"));
        } else if (type == "TemplateProcessing") {
            // Tokens before sequence A fill the BOS slot and those after it the EOS slot, so a
            // template of one token, A and one token sets both. Either side may be empty, but a
            // second token on the same side is refused.
            bool seen_a = false;
            for (const auto& e : pp.at("single")) {
                if (e.is_object() && e.contains("Sequence")) {
                    if (seen_a || e["Sequence"].at("id") != "A") refuse("single template must contain exactly one sequence A");
                    seen_a = true;
                    continue;
                }
                const std::string sid = e.at("SpecialToken").at("id").get<std::string>();
                const json& st        = pp.at("special_tokens").at(sid);
                const json& ids       = st.at("ids");
                const json& toks      = st.at("tokens");
                if (ids.size() != 1 || toks.size() != 1) refuse("multi-ID template special tokens are unsupported");
                const int32_t id = check_token(toks[0], ids[0]);
                // Refers to whichever of the two IDs belongs to the current side of A; a value of
                // 0 or more means that it is taken.
                int32_t& slot    = seen_a ? eos_token_id : bos_token_id;
                if (slot >= 0) refuse("single template supports at most one prefix and one suffix token");
                slot = id;
            }
            if (!seen_a) refuse("single template has no sequence A");
        } else if (type != "ByteLevel") {
            refuse("unsupported post_processor: " + type);
        }
    }
    add_bos      = bos_token_id >= 0;
    add_eos      = eos_token_id >= 0;
    // For an ID of -1 this gives an empty string, since no token has a negative ID.
    bos_token    = decode_token(bos_token_id);
    eos_token    = decode_token(eos_token_id);
    // Default padding is ID 0 on the right until set_padding changes it.
    pad_token_id = 0;
    pad_token    = decode_token(0);
    pad_left     = false;
}

// Defined here, where Impl is a complete type, as the unique_ptr needs that to destroy it.
HFTokenizer::~HFTokenizer() = default;

// Token IDs index the rows of the embedding table, so each must be below n. Throws at the first
// one that isn't.
void HFTokenizer::validate_vocab_size(int64_t n) const {
    if (n <= 0) refuse("text encoder has no token embedding rows");
    for (const auto& [id, text] : impl_->id_to_token)
        if (id >= n)
            refuse("token ID " + std::to_string(id) + " exceeds text encoder vocabulary (" + std::to_string(n) + ")");
    // Checked separately because set_padding accepts an ID that belongs to no token.
    if (pad_token_id < 0 || pad_token_id >= n) refuse("padding ID exceeds text encoder vocabulary");
}

// Does no range check and leaves pad_token empty for an unknown ID. Call validate_vocab_size
// afterwards to have the new ID checked.
void HFTokenizer::set_padding(int32_t pad_id, bool left) {
    pad_token_id = pad_id;
    pad_token    = decode_token(pad_id);
    pad_left     = left;
}

int32_t HFTokenizer::token_to_id(const std::string& token) const { return impl_->lookup(token); }

std::string HFTokenizer::decode_token(int32_t id) const {
    auto it = impl_->id_to_token.find(id);
    return it == impl_->id_to_token.end() ? std::string() : it->second;
}

// An empty string isn't recorded, as the trie search can't report a match of length zero.
void HFTokenizer::add_special_token(const std::string& text) {
    Tokenizer::add_special_token(text);
    if (!text.empty()) impl_->callback_strings.push_back(text);
}

// Collects IDs in `out` and moves them to `ids` on success, so after a failure `ids` is empty.
// BOS, EOS and padding aren't added here.
bool HFTokenizer::encode(const std::string& text, std::vector<int32_t>& ids, const TokenCallback& callback,
                         std::string* error) {
    ids.clear();
    if (error) error->clear();
    const Impl& im = *impl_;
    std::vector<int32_t> out;
    auto fail = [&](const std::string& msg) {
        if (error)
            *error = "tokenizer.json: " + msg;
        else
            LOG_ERROR("tokenizer.json: %s", msg.c_str());
        return false;
    };
    try {
        if (!code_points(text, nullptr)) throw StepError{"invalid UTF-8 input"};
        // Rebuilt on each call from callback_strings, whose indices serve as ids; one trie holds
        // the raw forms and the other the normalized ones.
        Impl::ByteTrie cb_raw, cb_norm;
        if (callback) {
            for (size_t i = 0; i < im.callback_strings.size(); ++i) {
                cb_raw.insert(im.callback_strings[i], static_cast<int32_t>(i));
                std::string norm, msg;
                if (!im.normalize(im.callback_strings[i], norm, msg)) throw StepError{msg};
                if (!norm.empty()) cb_norm.insert(norm, static_cast<int32_t>(i));
            }
        }
        auto word_level = [&](const std::string& piece) {
            for (std::string& w : im.pre_tokenize(piece)) {
                // The callback sees each word first. Returning true means it has dealt with the
                // word, having appended whatever IDs it wants to `out`.
                if (callback && callback(w, out)) continue;
                im.bpe_word(w, out);
            }
        };
        // Scans `s` for added tokens and callback strings; text between matches goes to `between`.
        auto scan = [&](const std::string& s, const Impl::ByteTrie& added, const Impl::ByteTrie& cbs,
                        const std::function<void(const std::string&)>& between) {
            // `a` is where the text not yet handed on begins, `i` is the position being tested.
            size_t a = 0, i = 0;
            while (i < s.size()) {
                auto [aend, aid] = added.longest(s, i);
                auto [cend, cid] = callback ? cbs.longest(s, i) : std::pair<size_t, int32_t>{0, -1};
                if (aid < 0 && cid < 0) {
                    ++i;
                    continue;
                }
                // The text before the match goes first, so that IDs are appended in text order.
                if (i > a) between(s.substr(a, i - a));
                // The longer match wins, and a tie goes to the callback.
                if (aid >= 0 && (cid < 0 || cend < aend)) {
                    out.push_back(aid);
                    i = a = aend;
                    continue;
                }
                std::string registered = im.callback_strings[static_cast<size_t>(cid)];
                // If the callback declines, an added token of the same length supplies its ID;
                // otherwise the string is handled as plain text. Declined at the raw stage, it can
                // be offered again when its normalized form is found in the second scan.
                if (!callback(registered, out)) {
                    if (aid >= 0 && aend == cend)
                        out.push_back(aid);
                    else
                        between(s.substr(i, cend - i));
                }
                i = a = cend;
            }
            if (s.size() > a) between(s.substr(a));
        };
        // Runs on each raw gap separately, so normalization doesn't reach across a raw added
        // token.
        auto normalized_level = [&](const std::string& raw) {
            std::string norm, msg;
            if (!im.normalize(raw, norm, msg)) throw StepError{msg};
            scan(norm, im.normalized_added_trie, cb_norm, word_level);
        };
        scan(text, im.raw_added_trie, cb_raw, normalized_level);
    } catch (const StepError& e) {
        return fail(e.message);
    }
    std::string list = "[";
    for (int32_t id : out) {
        // A callback may have appended IDs this tokenizer doesn't know; they are logged by number.
        auto it = im.id_to_token.find(id);
        list += "\"" + (it != im.id_to_token.end() ? it->second : "<id:" + std::to_string(id) + ">") + "\", ";
    }
    list += "]";
    LOG_DEBUG("split prompt \"%s\" to %zu tokens %s", text.c_str(), out.size(), list.c_str());
    ids = std::move(out);
    return true;
}

// IDs without a token are skipped silently, like the special ones. `out` stays empty if a decoder
// step fails.
bool HFTokenizer::decode(const std::vector<int32_t>& ids, std::string& out, std::string* error) {
    out.clear();
    if (error) error->clear();
    const Impl& im = *impl_;
    std::vector<std::string> texts;
    for (int32_t id : ids) {
        if (im.special_ids.count(id)) continue;
        auto it = im.id_to_token.find(id);
        if (it == im.id_to_token.end()) continue;
        texts.push_back(it->second);
    }
    auto fail = [&](const std::string& msg) {
        if (error)
            *error = "tokenizer.json: " + msg;
        else
            LOG_ERROR("tokenizer.json: %s", msg.c_str());
        return false;
    };
    for (const auto& d : im.decoders) {
        if (d.type == "Replace") {
            // Works on one token text at a time, so a pattern can't match across tokens unless an
            // earlier step has joined them.
            for (auto& t : texts) {
                std::string msg;
                if (!Impl::replace(d, t, msg, Impl::growth_limit(t.size()))) return fail(msg);
            }
        } else if (d.type == "ByteLevel") {
            // The bytes of all tokens are joined before UTF-8 is repaired, because one character's
            // bytes may be spread over several tokens.
            std::string bytes;
            for (const auto& t : texts) {
                std::vector<std::pair<size_t, size_t>> cps;
                if (!code_points(t, &cps)) return fail("invalid UTF-8 input");
                std::string mapped;
                bool whole = true;
                for (const auto& [b, e] : cps) {
                    utf8proc_int32_t cp;
                    utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(t.data()) + b,
                                     static_cast<utf8proc_ssize_t>(e - b), &cp);
                    auto it = im.byte_decoder.find(cp);
                    if (it == im.byte_decoder.end()) {
                        // One code point outside the table makes the whole token pass through
                        // unchanged, for example an added token containing a plain space.
                        whole = false;
                        break;
                    }
                    mapped.push_back(static_cast<char>(it->second));
                }
                bytes += whole ? mapped : t;
            }
            texts = {repair_utf8(bytes)};
        } else if (d.type == "Fuse") {
            std::string all;
            for (const auto& t : texts) all += t;
            texts = {all};
        } else if (d.type == "ByteFallback") {
            std::vector<std::string> res;
            std::string run;
            size_t run_len = 0;
            // Ends a run of byte tokens. <0xC3><0xA9> becomes one character, while a run that
            // isn't valid UTF-8 as a whole gives one U+FFFD per byte, even for the parts that
            // would be valid alone.
            auto flush     = [&] {
                if (run_len == 0) return;
                if (sd::is_valid_utf8(run.data(), run.size())) {
                    res.push_back(run);
                } else {
                    std::string bad;
                    for (size_t k = 0; k < run_len; ++k) bad += "\xEF\xBF\xBD";
                    res.push_back(bad);
                }
                run.clear();
                run_len = 0;
            };
            for (const auto& t : texts) {
                unsigned v = 0;
                // Both digits are tested first because sscanf's %x would also accept a leading
                // space or sign.
                if (t.size() == 6 && t.compare(0, 3, "<0x") == 0 && t[5] == '>' && std::isxdigit(static_cast<unsigned char>(t[3])) &&
                    std::isxdigit(static_cast<unsigned char>(t[4])) && std::sscanf(t.c_str() + 3, "%2x", &v) == 1) {
                    run.push_back(static_cast<char>(v));
                    ++run_len;
                } else {
                    flush();
                    res.push_back(t);
                }
            }
            // Writes out a run that reaches the end of the list.
            flush();
            texts = std::move(res);
        }
    }
    for (size_t i = 0; i < texts.size(); ++i) {
        // Without a decoder the token texts are separated by single spaces; with one, the spacing
        // is left to the decoder steps.
        if (i > 0 && !im.has_decoder) out += ' ';
        out += texts[i];
    }
    return true;
}
