// tokenizer.json files: loading with component checks and refusals, encoding and decoding.
#include "support/temp_dir.h"
#include "tokenizers/hf_tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "core/base/text.h"
#include "tokenizers/vocab.h"

namespace {

using json = nlohmann::json;
using Ids  = std::vector<int32_t>;

std::string write_temp(const std::string& name, const std::string& text) {
    auto dir = sd_test::temp_dir("sd_hf_tokenizer_test");
    auto path = (dir / name).string();
    // The temporary stream is destroyed at the end of this statement, so the file is flushed and
    // closed before its path is returned. Binary mode keeps the bytes as given on every platform,
    // and a repeated name overwrites the earlier file.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A small byte-level-free BPE document: characters a, b, c and merges ab, abc.
json small_doc() {
    // Each call returns a new document that the caller may edit. Ids 0 to 6 are taken, so 7 is the
    // next free one in the tests below. The merges use both accepted spellings, a pair and the
    // older single string with a space.
    return json::parse(R"({
      "version": "1.0", "truncation": null, "padding": null,
      "added_tokens": [],
      "normalizer": null, "pre_tokenizer": null, "post_processor": null, "decoder": null,
      "model": {"type": "BPE", "dropout": null, "unk_token": "<unk>", "fuse_unk": false,
                "byte_fallback": false,
                "vocab": {"<unk>": 0, "a": 1, "b": 2, "c": 3, "ab": 4, "abc": 5, " ": 6},
                "merges": [["a", "b"], "ab c"]}})");
}

std::unique_ptr<HFTokenizer> load(const json& doc, const std::string& name = "t.json") {
    // The constructor takes a path, so the edited document is written out and read back like a
    // real tokenizer.json.
    return std::make_unique<HFTokenizer>(write_temp(name, doc.dump()));
}

// Returns the text of whatever exception the loader throws. "(accepted)" equals no expected
// message, so a document that loads by mistake shows up as an ordinary mismatch.
std::string refusal(const json& doc) {
    try {
        load(doc, "refused.json");
    } catch (const std::exception& e) {
        return e.what();
    }
    return "(accepted)";
}

// The callback is empty unless a test passes one; a failed encode is reported but doesn't stop the
// test.
Ids enc(HFTokenizer& t, const std::string& text, const TokenCallback& cb = {}) {
    Ids ids;
    std::string err;
    EXPECT_TRUE(t.encode(text, ids, cb, &err)) << err;
    return ids;
}

TEST(HFTokenizerLoad, RefusesUnsupportedComponents) {
    struct Case {
        const char* what;
        // Makes one change to a document that would otherwise load, so the refusal can only come
        // from that change.
        std::function<void(json&)> edit;
        std::string message;  // after "tokenizer.json: "
    };
    // Messages are compared in full. Some values are chosen with care: 4294967296 is 2^32 and
    // would wrap to 0 in an int32, "z" with id 1 collides with "a", and the added token with id 9
    // leaves a gap because 7 is the next free id.
    const std::vector<Case> cases = {
        {"version", [](json& d) { d["version"] = "2.0"; }, "unsupported version"},
        {"version number", [](json& d) { d["version"] = 1; }, "unsupported version"},
        {"padding", [](json& d) { d["padding"] = json::object(); },
         "JSON padding is unsupported; padding is controlled by the text encoder"},
        {"truncation", [](json& d) { d["truncation"] = json::object(); },
         "JSON truncation is unsupported; truncation is controlled by the text encoder"},
        {"model type", [](json& d) { d["model"]["type"] = "WordPiece"; }, "only BPE models are supported"},
        {"dropout", [](json& d) { d["model"]["dropout"] = 0.1; }, "BPE dropout is unsupported"},
        {"prefix", [](json& d) { d["model"]["continuing_subword_prefix"] = "##"; },
         "nonempty continuing_subword_prefix is unsupported"},
        {"vocab type", [](json& d) { d["model"]["vocab"] = json::array(); }, "BPE vocab must be an object"},
        {"negative id", [](json& d) { d["model"]["vocab"]["z"] = -1; }, "token ID outside int32 range"},
        {"huge id", [](json& d) { d["model"]["vocab"]["z"] = 4294967296LL; }, "token ID outside int32 range"},
        {"fraction id", [](json& d) { d["model"]["vocab"]["z"] = 7.5; }, "token ID must be an integer"},
        {"id conflict", [](json& d) { d["model"]["vocab"]["z"] = 1; }, "conflicting token ID 1"},
        {"unk", [](json& d) { d["model"]["unk_token"] = "<missing>"; }, "unk_token is absent from vocab"},
        {"merges type", [](json& d) { d["model"]["merges"] = json::object(); }, "BPE merges must be an array"},
        {"merge arity", [](json& d) { d["model"]["merges"].push_back({"a", "b", "c"}); },
         "BPE merge must contain two tokens"},
        {"merge kind", [](json& d) { d["model"]["merges"].push_back(5); }, "BPE merge must contain two tokens"},
        {"legacy merge", [](json& d) { d["model"]["merges"].push_back("a b c"); }, "invalid legacy BPE merge"},
        {"merge missing", [](json& d) { d["model"]["merges"].push_back({"c", "a"}); },
         "BPE merge references a missing vocab token"},
        {"normalizer", [](json& d) { d["normalizer"] = {{"type", "NFKC"}}; }, "unsupported normalizer: NFKC"},
        {"pre_tokenizer", [](json& d) { d["pre_tokenizer"] = {{"type", "Whitespace"}}; },
         "unsupported pre_tokenizer: Whitespace"},
        {"decoder", [](json& d) { d["decoder"] = {{"type", "WordPiece"}}; }, "unsupported decoder: WordPiece"},
        {"split behavior",
         [](json& d) { d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "Sideways"}}; },
         "unsupported Split behavior: Sideways"},
        {"pattern members",
         [](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "a"}, {"Regex", "b"}}}, {"content", ""}}; },
         "invalid String/Regex pattern"},
        {"pattern kind",
         [](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Glob", "a"}}}, {"content", ""}}; },
         "unsupported pattern"},
        {"empty pattern",
         [](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", "xyz"}}; },
         "normalizer Replace with a pattern that matches the empty string is unsupported"},
        {"empty-matching regex",
         [](json& d) { d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "q*"}}}, {"content", "xyz"}}; },
         "normalizer Replace with a pattern that matches the empty string is unsupported"},
        {"empty decoder pattern",
         [](json& d) { d["decoder"] = {{"type", "Replace"}, {"pattern", {{"String", ""}}}, {"content", "x"}}; },
         "decoder Replace with a pattern that matches the empty string is unsupported"},
        {"lstrip", [](json& d) { d["added_tokens"].push_back({{"id", 7}, {"content", "<x>"}, {"lstrip", true}}); },
         "added_tokens.lstrip=true is unsupported"},
        {"empty added", [](json& d) { d["added_tokens"].push_back({{"id", 7}, {"content", ""}}); },
         "empty added token is unsupported"},
        {"gap", [](json& d) { d["added_tokens"].push_back({{"id", 9}, {"content", "<x>"}}); },
         "nonconsecutive added token IDs would be reassigned by Hugging Face tokenizers"},
        {"normalizes empty",
         [](json& d) {
             // The token doesn't say whether it is normalized, and it is still put through the
             // normalizer. Replace turns its whole content into nothing, and an empty token could
             // not be searched for in text.
             d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"String", "<x>"}}}, {"content", ""}};
             d["added_tokens"].push_back({{"id", 7}, {"content", "<x>"}});
         },
         "added token normalizes to an empty string"},
        {"post type", [](json& d) { d["post_processor"] = {{"type", "BertProcessing"}}; },
         "unsupported post_processor: BertProcessing"},
        {"post token",
         [](json& d) { d["post_processor"] = {{"type", "RobertaProcessing"}, {"cls", {"a", 2}}, {"sep", {"b", 2}}}; },
         "postprocessor token/ID does not match vocab"},
        {"two prefixes",
         [](json& d) {
             // Two special tokens stand before the sequence, but the tokenizer has just one start
             // and one end id to hold them.
             d["post_processor"] = json::parse(R"({"type":"TemplateProcessing","single":[
               {"SpecialToken":{"id":"a"}},{"SpecialToken":{"id":"a"}},{"Sequence":{"id":"A"}}],
               "special_tokens":{"a":{"id":"a","ids":[1],"tokens":["a"]}}})");
         },
         "single template supports at most one prefix and one suffix token"},
        {"no sequence",
         [](json& d) {
             // The template names a special token and no place for the text itself.
             d["post_processor"] = json::parse(R"({"type":"TemplateProcessing","single":[
               {"SpecialToken":{"id":"a"}}],"special_tokens":{"a":{"id":"a","ids":[1],"tokens":["a"]}}})");
         },
         "single template has no sequence A"},
        {"multi id",
         [](json& d) {
             // The token "a" expands to two ids, 1 and 2, which don't fit in a single start id.
             d["post_processor"] = json::parse(R"({"type":"TemplateProcessing","single":[
               {"SpecialToken":{"id":"a"}},{"Sequence":{"id":"A"}}],
               "special_tokens":{"a":{"id":"a","ids":[1,2],"tokens":["a","b"]}}})");
         },
         "multi-ID template special tokens are unsupported"},
    };
    for (const auto& c : cases) {
        // A new document for each case keeps one edit from carrying over into the next.
        json d = small_doc();
        c.edit(d);
        EXPECT_EQ(refusal(d), "tokenizer.json: " + c.message) << c.what;
    }
    json deep = {{"type", "NFC"}};
    // Wraps the NFC step in 40 Sequence layers. json::array is written out so that the one-element
    // list stays a list and isn't taken as a copy of its element. Two layers are accepted in
    // AcceptsEquivalentForms.
    for (int i = 0; i < 40; ++i) deep = {{"type", "Sequence"}, {"normalizers", json::array({deep})}};
    json d = small_doc();
    d["normalizer"] = deep;
    EXPECT_EQ(refusal(d), "tokenizer.json: normalizer nesting is too deep");

    // Values nested far deeper than any stack could recurse through are refused, not crashed on.
    const std::string nested = std::string(200000, '[') + std::string(200000, ']');
    const std::string model  = R"("model":{"type":"BPE","vocab":{"a":0},"merges":[]})";
    for (const std::string member : {"normalizer", "pre_tokenizer", "decoder", "added_tokens"}) {
        // The text is glued together by hand because load() would call dump(), which itself
        // recurses through every level.
        const std::string path = write_temp("nested.json", "{" + model + ",\"" + member + "\":" + nested + "}");
        // An array where an object is expected raises the JSON library's type error. The braces
        // matter: HFTokenizer(path) as a statement would declare a variable called path.
        EXPECT_THROW(HFTokenizer{path}, json::type_error) << member;
    }
    // The same nesting placed deeper inside the template, in the list where a token's text is
    // expected.
    const std::string path = write_temp("nested.json", "{" + model + R"(,"post_processor":{"type":"TemplateProcessing",
        "single":[{"SpecialToken":{"id":"a"}},{"Sequence":{"id":"A"}}],
        "special_tokens":{"a":{"id":"a","ids":[0],"tokens":[)" + nested + "]}}}}");
    EXPECT_THROW(HFTokenizer{path}, json::type_error);

    EXPECT_EQ(refusal(json::object()).find("tokenizer.json:"), std::string::npos);  // library error
    EXPECT_THROW(HFTokenizer("/nonexistent/tokenizer.json"), std::runtime_error);
    // Text that breaks off in the middle raises the JSON library's parse error unchanged, while a
    // file that can't be opened gives a std::runtime_error.
    EXPECT_THROW(HFTokenizer(write_temp("broken.json", "{\"version\": ")), json::parse_error);
}

TEST(HFTokenizerLoad, AcceptsEquivalentForms) {
    json d                     = small_doc();
    // Zero dropout means no dropout, so both the integer here and the 0.0 further down load,
    // although 0.1 is refused.
    d["model"]["dropout"]      = 0;
    // An empty prefix has the same effect as none; only a non-empty one is refused.
    d["model"]["continuing_subword_prefix"] = "";
    d["normalizer"] = json::parse(R"({"type":"Sequence","normalizers":[{"type":"Sequence","normalizers":[{"type":"NFC"}]}]})");
    // Id 6 repeats the vocabulary's own entry for the space, which is no conflict because text and
    // id agree. "<x>" takes the next free id, 7.
    d["added_tokens"] = json::parse(R"([{"id":6,"content":" "},{"id":7,"content":"<x>","special":true,"normalized":false}])");
    // The token before the sequence becomes the start token and the one after it the end token. An
    // ordinary vocabulary entry such as "c" will do, as long as its id matches.
    d["post_processor"] = json::parse(R"({"type":"TemplateProcessing","single":[
        {"SpecialToken":{"id":"<x>"}},{"Sequence":{"id":"A"}},{"SpecialToken":{"id":"c"}}],
        "special_tokens":{"<x>":{"id":"<x>","ids":[7],"tokens":["<x>"]},"c":{"id":"c","ids":[3],"tokens":["c"]}}})");
    auto t = load(d);
    EXPECT_EQ(t->bos_token_id, 7);
    EXPECT_EQ(t->eos_token_id, 3);
    EXPECT_TRUE(t->add_bos);
    EXPECT_EQ(t->bos_token, "<x>");
    // "a" and "b" merge into "ab", then "ab" and "c" into "abc", 5. encode doesn't add the start
    // and end tokens from the template.
    EXPECT_EQ(enc(*t, "abc"), (Ids{5}));
    // The added token cuts the text, so "ab" and "c" can't merge across it and come out as 4 and 3
    // around the 7.
    EXPECT_EQ(enc(*t, "ab<x>c"), (Ids{4, 7, 3}));
    d["model"]["dropout"] = 0.0;
    // A template with the sequence alone is valid and leaves the tokenizer without start and end
    // tokens, shown by the id -1.
    d["post_processor"]   = json::parse(R"({"type":"TemplateProcessing","single":[{"Sequence":{"id":"A"}}]})");
    t = load(d);
    EXPECT_EQ(t->bos_token_id, -1);
    EXPECT_FALSE(t->add_eos);

    EXPECT_THROW(t->validate_vocab_size(0), std::runtime_error);
    EXPECT_THROW(t->validate_vocab_size(7), std::runtime_error);  // id 7 does not fit
    // The highest id is 7, so 8 entries are just enough. An exception here would fail the test.
    t->validate_vocab_size(8);
    // The padding id counts as well: with 9 the size of 8 that has just passed is too small.
    t->set_padding(9, true);
    EXPECT_THROW(t->validate_vocab_size(8), std::runtime_error);
    EXPECT_EQ(t->token_to_id("abc"), 5);
    // A token that doesn't exist gives -1, not an exception and not the id of the unknown token.
    EXPECT_EQ(t->token_to_id("zz"), -1);
}

TEST(HFTokenizerEncode, UnknownsFallbackAndInvalidInput) {
    json d = small_doc();
    auto t = load(d);
    // Without fusing, each unknown character gives its own 0.
    EXPECT_EQ(enc(*t, "axxb"), (Ids{1, 0, 0, 2}));
    EXPECT_EQ(enc(*t, ""), Ids{});
    d["model"]["fuse_unk"] = true;
    t                       = load(d);
    // With fuse_unk the run of three unknown characters becomes a single 0.
    EXPECT_EQ(enc(*t, "axxxb"), (Ids{1, 0, 2}));
    // Filled beforehand so that the check for an empty vector proves that a failed encode clears
    // it.
    Ids ids{1};
    std::string err;
    EXPECT_FALSE(t->encode("a\xFF", ids, {}, &err));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(err, "tokenizer.json: invalid UTF-8 input");

    // Starts again from the base document, which also switches fuse_unk off.
    d                           = small_doc();
    d["model"]["byte_fallback"] = true;
    // The byte tokens for 0xC3 and 0xA9, the two bytes of "é" in UTF-8, take the next free ids.
    d["model"]["vocab"]["<0xC3>"] = 7;
    d["model"]["vocab"]["<0xA9>"] = 8;
    d["decoder"] = json::parse(R"({"type":"ByteFallback"})");
    t            = load(d);
    EXPECT_EQ(enc(*t, "\xC3\xA9"), (Ids{7, 8}));
    // "è" is 0xC3 0xA8, and there is no token for 0xA8. The fallback applies to a whole character
    // or not at all, so 7 isn't emitted alone.
    EXPECT_EQ(enc(*t, "\xC3\xA8"), (Ids{0}));  // one byte token missing: unknown
    std::string out;
    // Neighbouring byte tokens are joined before they are read as UTF-8, so 7 and 8 give one
    // character.
    ASSERT_TRUE(t->decode({1, 7, 8}, out));
    EXPECT_EQ(out, "a\xC3\xA9");
    ASSERT_TRUE(t->decode({7, 1}, out));
    // 0xC3 needs a second byte, but "a" follows, so the incomplete character becomes U+FFFD and
    // the "a" is kept.
    EXPECT_EQ(out, "\xEF\xBF\xBD" "a");
}

TEST(HFTokenizerDecode, SentencePieceStyleDecoders) {
    // The decoder steps run in the order listed: U+2581 becomes a space, byte tokens become
    // characters, and the parts are fused without separators. Members such as version and
    // truncation may be left out.
    json d = json::parse(R"({"model":{"type":"BPE","unk_token":"<unk>","byte_fallback":true,
        "vocab":{"<unk>":0,"\u2581a":1,"<0xC3>":2,"<0xA9>":3,"<0xe2>":4,"b":5},"merges":[]},
        "added_tokens":[{"id":6,"content":"<s>","special":true}],
        "decoder":{"type":"Sequence","decoders":[
          {"type":"Replace","pattern":{"String":"\u2581"},"content":" "},
          {"type":"ByteFallback"},{"type":"Fuse"}]}})");
    auto t = load(d);
    std::string out;
    ASSERT_TRUE(t->decode({6, 1, 2, 3, 5, 99}, out));  // special and unknown ids skipped
    // Id 1 gives " a", ids 2 and 3 together give "é" and id 5 gives "b".
    EXPECT_EQ(out, " a\xC3\xA9" "b");
    ASSERT_TRUE(t->decode({1, 4, 5}, out));  // lower-case hex accepted; incomplete character
    // 0xE2 opens a three-byte character that "b" can't continue, so it turns into U+FFFD.
    EXPECT_EQ(out, " a\xEF\xBF\xBD" "b");
    EXPECT_EQ(t->decode_token(99), "");
}

TEST(HFTokenizerEncode, AddedTokensAndCallbacks) {
    json d = small_doc();
    // The three added tokens differ in kind: "<x>" is special and matched in the raw text, "<xy>"
    // is matched raw but isn't special, and "q" is matched in the normalized text.
    d["added_tokens"] = json::parse(R"([{"id":7,"content":"<x>","normalized":false,"special":true},
        {"id":8,"content":"<xy>","normalized":false},{"id":9,"content":"q","normalized":true}])");
    d["normalizer"] = json::parse(R"({"type":"Lowercase"})");
    auto t          = load(d);
    // "<xy>" is found as a token of its own although "<x>" begins with the same two characters.
    EXPECT_EQ(enc(*t, "a<xy>b"), (Ids{1, 8, 2}));
    EXPECT_EQ(enc(*t, "ab<x>c"), (Ids{4, 7, 3}));
    EXPECT_EQ(enc(*t, "aQb"), (Ids{1, 9, 2}));  // normalized added token after lower-casing
    std::string out;
    ASSERT_TRUE(t->decode({1, 7, 2}, out));
    EXPECT_EQ(out, "a b");  // special skipped; no decoder joins with spaces

    // "<x>" already is an added token; registering it here as well offers it to the callback
    // first.
    t->add_special_token("<x>");
    // "emb" is in neither the vocabulary nor the added tokens, so only the callback can give it an
    // id.
    t->add_special_token("emb");
    int calls            = 0;
    // Counts its calls through the captured reference and accepts nothing but "emb"; returning
    // false leaves the piece to the tokenizer.
    TokenCallback accept = [&](std::string& s, Ids& ids) {
        ++calls;
        if (s == "emb") {
            ids.push_back(100);
            return true;
        }
        return false;
    };
    // Cutting at "emb" leaves "a" and "b" as separate pieces, so the result is 1, 100, 2 and no
    // merge takes place.
    EXPECT_EQ(enc(*t, "aembb", accept), (Ids{1, 100, 2}));
    EXPECT_EQ(enc(*t, "a<x>b", accept), (Ids{1, 7, 2}));  // declined: the added token's id
    // A lower bound, so the test doesn't depend on how many ordinary pieces are offered to the
    // callback as well.
    EXPECT_GE(calls, 2);
}

TEST(HFTokenizerEncode, SplitBehaviours) {
    struct Case {
        const char* behavior;
        // Swaps the roles of the matches and the text between them: with Removed, the words are
        // dropped and just the space, 6, remains.
        bool invert;
        Ids expected;
    };
    // Text "ab ab" split at " ": words are encoded separately.
    const std::vector<Case> cases = {
        {"Removed", false, {4, 4}},
        {"Removed", true, {6}},
        {"Isolated", false, {4, 6, 4}},
        {"MergedWithPrevious", false, {4, 6, 4}},
        {"MergedWithNext", false, {4, 6, 4}},
        {"Contiguous", false, {4, 6, 4}},
    };
    for (const auto& c : cases) {
        json d          = small_doc();
        d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", c.behavior}, {"invert", c.invert}};
        auto t = load(d);
        // The isolated, merged and contiguous forms all give 4, 6, 4 here because no rule joins a
        // space to a word, so ids alone can't tell them apart. The two checks after the loop add
        // such a rule.
        EXPECT_EQ(enc(*t, "ab ab"), c.expected) << c.behavior << " " << c.invert;
    }
    // Merged forms keep the delimiter with the word: "ab " is not in the vocabulary, so a space
    // stays its own symbol after the merge of "ab".
    json d             = small_doc();
    d["model"]["vocab"]["ab "] = 7;
    // With this rule the place of the cut becomes visible: "ab" and the space merge only if they
    // are in the same piece.
    d["model"]["merges"].push_back({"ab", " "});
    d["pre_tokenizer"] = {{"type", "Split"}, {"pattern", {{"String", " "}}}, {"behavior", "MergedWithPrevious"}};
    // The pieces are "ab " and "ab": the first merges fully into 7, the second gives 4.
    EXPECT_EQ(enc(*load(d), "ab ab"), (Ids{7, 4}));
    d["pre_tokenizer"]["behavior"] = "MergedWithNext";
    // Now the pieces are "ab" and " ab". The space comes before its word, so the new rule finds no
    // pair and the space stays 6.
    EXPECT_EQ(enc(*load(d), "ab ab"), (Ids{4, 6, 4}));
}

// A Replace that inserts long content at many empty matches fails instead of growing the prompt
// a thousandfold.
TEST(HFTokenizerEncode, ReplaceGrowthIsCapped) {
    json d          = small_doc();
    // "\b" matches between characters without consuming any, but finds nothing in an empty text,
    // so it passes the load check that refuses "q*". Each match inserts 1000 bytes.
    d["normalizer"] = {{"type", "Replace"}, {"pattern", {{"Regex", "\\b"}}}, {"content", std::string(1000, 'c')}};
    auto t          = load(d);
    std::string prompt;
    // Each "ab" has two word boundaries: 14000 matches would add 14 million bytes to a prompt of
    // 21000.
    for (int i = 0; i < 7000; ++i) prompt += "ab ";
    Ids ids{1};
    std::string err;
    // Too much growth is an ordinary encoding failure with a message and cleared ids, the same as
    // for invalid UTF-8.
    EXPECT_FALSE(t->encode(prompt, ids, {}, &err));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(err, "tokenizer.json: Replace result grows too large");
    EXPECT_EQ(enc(*t, "ab").size(), 2000u);  // c x 1000, abc, c x 999: short text still grows as written
}

// A byte-level document equal to the Qwen2 tokenizer: it must reproduce the Qwen2 goldens.
TEST(HFTokenizerEncode, ByteLevelDocumentMatchesQwen2Goldens) {
    if (!has_builtin_vocab("qwen2_merges")) GTEST_SKIP() << "vocabulary not embedded";
    // The document is built from the embedded merges, so the expected ids can come from the same
    // goldens that the built-in tokenizer is checked with.
    auto lines = BPETokenizer::split_utf32(load_qwen2_merges(), U'\n');
    json vocab = json::object();
    int32_t id = 0;
    // Ids follow position: first the byte characters in the order bytes_to_unicode returns them,
    // then one per merge, then the special tokens. Another order would shift the ids away from the
    // goldens.
    for (const auto& [b, cp] : BPETokenizer::bytes_to_unicode()) vocab[utf32_to_utf8(unicode_value_to_utf32(static_cast<int>(cp)))] = id++;
    json merges = json::array();
    for (const auto& l : lines) {
        const std::string s = utf32_to_utf8(l);
        // One space separates the two halves. It can't be part of a token, because the byte-level
        // alphabet writes a space byte as another character.
        const size_t sp     = s.find(' ');
        const std::string left = s.substr(0, sp), right = s.substr(sp + 1);
        // The joined token takes the next id, so ids rise in the order of the rules, which is also
        // their priority.
        vocab[left + right] = id++;
        merges.push_back({left, right});
    }
    json added = json::array();
    // The special tokens continue right after the last merge; the loader refuses a gap. They are
    // marked as not normalized, so they are found in the raw text before NFC is applied to the
    // pieces around them.
    for (const auto& s : Qwen2Tokenizer::default_special_tokens())
        added.push_back({{"id", id++}, {"content", s}, {"special", true}, {"normalized", false}});
    // The Split step cuts the text with the Qwen2 pattern. ByteLevel then only maps bytes to
    // characters: use_regex is off because its own pattern would cut the pieces again.
    json d = {{"version", "1.0"}, {"added_tokens", added}, {"normalizer", {{"type", "NFC"}}},
              {"pre_tokenizer", {{"type", "Sequence"}, {"pretokenizers", json::array({
                  {{"type", "Split"}, {"pattern", {{"Regex", Qwen2Tokenizer::kPattern}}}, {"behavior", "Isolated"}},
                  {{"type", "ByteLevel"}, {"add_prefix_space", false}, {"use_regex", false}}})}}},
              {"decoder", {{"type", "ByteLevel"}}},
              {"model", {{"type", "BPE"}, {"vocab", vocab}, {"merges", merges}}}};
    auto t = load(d, "qwen2.json");
    std::ifstream f(std::string(SD_TEST_DATA_DIR) + "/tokenizers/bpe_goldens.json");
    std::stringstream ss;
    ss << f.rdbuf();
    const json goldens = json::parse(ss.str());
    for (const auto& c : goldens["qwen2"]) {
        const std::string text = c["text"];
        Ids ids                = enc(*t, text);
        EXPECT_EQ(ids, c["ids"].get<Ids>()) << text;
        std::string out;
        ASSERT_TRUE(t->decode(ids, out));
        // Round trip, except the special tokens that decoding skips.
        if (text.find("<|") == std::string::npos && text.find("<think>") == std::string::npos) {
            // Encoding composes the text first, so decoding can return only the NFC form and not a
            // decomposed original.
            EXPECT_EQ(out, BPETokenizer::nfc(text));
        }
    }
    // Bytes that are not valid UTF-8 decode to U+FFFD per maximal invalid subsequence.
    std::string out;
    // The byte-level alphabet keeps the byte 0xE2 as the character U+00E2, so this looks up the
    // token for that single byte.
    const int32_t e2 = t->token_to_id(utf32_to_utf8(unicode_value_to_utf32(0xE2)));
    const int32_t a  = t->token_to_id("a");
    // 0xE2 announces a three-byte character, but "a" follows; the lone byte is replaced and the
    // "a" survives.
    ASSERT_TRUE(t->decode({e2, a}, out));
    EXPECT_EQ(out, "\xEF\xBF\xBD" "a");

    // ByteLevel pre-tokenizer with its own regex and a prefix space.
    d["pre_tokenizer"] = {{"type", "ByteLevel"}, {"add_prefix_space", true}};
    auto p             = load(d, "qwen2p.json");
    // The prefix space is put in before splitting, so "cat" must give the ids of " cat" from the
    // first tokenizer.
    EXPECT_EQ(enc(*p, "cat"), enc(*t, " cat"));
    d["pre_tokenizer"]["add_prefix_space"] = false;
    // Without the prefix both documents must agree on the plain word, which shows that the
    // difference above came from the added space alone.
    EXPECT_EQ(enc(*load(d, "qwen2q.json"), "cat"), enc(*t, "cat"));
}

}  // namespace
