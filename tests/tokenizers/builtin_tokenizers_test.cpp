// The built-in tokenizers against goldens of independent references (tokenizers.js over the same
// vocabulary texts; SentencePiece for T5), plus their special tokens and shaping.
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/vocab.h"

namespace {

using Ids = std::vector<int32_t>;

// A file that can't be opened leaves the buffer empty, and parsing an empty text throws, so
// missing test data stops the test instead of passing with nothing compared.
nlohmann::json read_json(const std::string& name) {
    std::ifstream f(std::string(SD_TEST_DATA_DIR) + "/tokenizers/" + name);
    std::stringstream ss;
    ss << f.rdbuf();
    return nlohmann::json::parse(ss.str());
}

// One instance of each for the whole program: construction of the large ones takes a while.
template <class T, class... Args>
T& shared(Args... args) {
    // One object exists per combination of T and argument types, and the arguments count only on
    // the first call: a later shared<CLIPTokenizer>(0) would still return the object built with
    // 49407. Tests that change a tokenizer or need another setting therefore construct their own.
    static std::unique_ptr<T> t = std::make_unique<T>(args...);
    return *t;
}

// Encodes without a callback into a fresh vector. The check is non-fatal, so after a failed encode
// the error text is reported and the caller goes on with whatever ids were left.
Ids enc(Tokenizer& t, const std::string& text) {
    Ids ids;
    std::string err;
    EXPECT_TRUE(t.encode(text, ids, {}, &err)) << err;
    return ids;
}

void check_goldens(Tokenizer& t, const nlohmann::json& cases) {
    // Looking up a missing key in a golden file gives a JSON null, which counts as empty, so a
    // misspelt section name fails here instead of looping over nothing. The assertion leaves only
    // this helper; the calling test continues.
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        const std::string text = c["text"];
        EXPECT_EQ(enc(t, text), c["ids"].get<Ids>()) << "prompt: " << text;
    }
}

// GTEST_SKIP returns from the enclosing function, so this belongs directly in a test body and
// ahead of the first tokenizer built from the named vocabulary.
#define REQUIRE_VOCAB(name) \
    if (!has_builtin_vocab(name)) GTEST_SKIP() << name << " not embedded"

TEST(CLIPTokenizer, Goldens) {
    REQUIRE_VOCAB("clip_merges");
    // The constructor argument is the padding id, as the pad_token_id check on a CLIPTokenizer
    // built with 0 shows. Here it equals the end token, 49407.
    check_goldens(shared<CLIPTokenizer>(49407), read_json("bpe_goldens.json")["clip"]);
}

TEST(CLIPTokenizer, SpecialTokensPaddingAndRoundTrip) {
    REQUIRE_VOCAB("clip_merges");
    auto& t = shared<CLIPTokenizer>(49407);
    // Ids run from 0 to 49407, so the end token is the last entry and 49408 is the first id that
    // decode_token refuses below.
    EXPECT_EQ(t.vocab_size(), 49408u);
    EXPECT_EQ(t.normalize("A  Photo\tof a CAT "), "a photo of a cat");
    // Lower-cased before special tokens are cut out.
    EXPECT_EQ(enc(t, "A <|ENDOFTEXT|> B"), (Ids{320, 49407, 321}));
    EXPECT_EQ(enc(t, "don't"), (Ids{847, 713}));

    Ids ids;
    // Start token, five words and end token make 7 ids; the other 70 places up to 77 hold the
    // padding id, which is 49407 as well. The last argument decides what happens to longer
    // prompts: true opens another sequence, false cuts.
    ASSERT_TRUE(t.tokenize("a photo of a cat", ids, {}, true, 77, 77, true));
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(Ids(ids.begin(), ids.begin() + 8), (Ids{49406, 320, 1125, 539, 320, 2368, 49407, 49407}));

    std::string out;
    // Decoding drops the start token, the end token and all the padding, so the 77 ids give back
    // just the normalized prompt.
    ASSERT_TRUE(t.decode(ids, out));
    EXPECT_EQ(out, "a photo of a cat");
    ASSERT_TRUE(t.decode(enc(t, "a photo, of"), out));
    // No space may appear before the comma, although it was encoded as a token of its own.
    EXPECT_EQ(out, "a photo, of");
    EXPECT_THROW(t.decode_token(49408), std::out_of_range);

    // 75 word tokens fill exactly one sequence; 77 need two.
    auto words = [](int n) {
        std::string p;
        for (int i = 0; i < n; ++i) p += "cat ";
        return p;
    };
    ASSERT_TRUE(t.tokenize(words(75), ids, {}, true, 77, 77, true));
    EXPECT_EQ(ids.size(), 77u);
    // Index 0 is the start token, 1 to 75 are the words and 76 is the end token, so the last word
    // sits at 75 and nothing is padded.
    EXPECT_EQ(ids[75], 2368);
    EXPECT_EQ(ids[76], 49407);
    ASSERT_TRUE(t.tokenize(words(77), ids, {}, true, 77, 77, true));
    ASSERT_EQ(ids.size(), 154u);
    // The first sequence takes 75 of the 77 words. The second gets its own start token, the two
    // left over and its own end token, then padding up to 154 ids in all.
    EXPECT_EQ(Ids(ids.begin() + 77, ids.begin() + 81), (Ids{49406, 2368, 2368, 49407}));

    // 76 word tokens: two chunks of 77; without chunks: cut with EOS last.
    std::string long_prompt;
    for (int i = 0; i < 76; ++i) long_prompt += "cat ";
    ASSERT_TRUE(t.tokenize(long_prompt, ids, {}, true, 77, 77, true));
    ASSERT_EQ(ids.size(), 154u);
    EXPECT_EQ(ids[77], 49406);
    EXPECT_EQ(ids[78], 2368);
    EXPECT_EQ(ids[79], 49407);
    // With the last argument false the 76th word is dropped: 75 words stay between the start token
    // and an end token that still takes the final place.
    ASSERT_TRUE(t.tokenize(long_prompt, ids, {}, true, 77, 77, false));
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[75], 2368);
    EXPECT_EQ(ids[76], 49407);
}

// NFC, then lower case for all of Unicode; white space of every kind squeezed and trimmed.
TEST(CLIPTokenizer, NormalizesUnicodeCaseAndComposition) {
    REQUIRE_VOCAB("clip_merges");
    auto& t = shared<CLIPTokenizer>(49407);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                  // ÉTÉ
        {"\xEF\xBC\xA1\xEF\xBC\xA2", "\xEF\xBD\x81\xEF\xBD\x82"},      // full-width ＡＢ
        {"\xCE\x91\xCE\x98\xCE\x97\xCE\x9D\xCE\x91", "\xCE\xB1\xCE\xB8\xCE\xB7\xCE\xBD\xCE\xB1"},  // ΑΘΗΝΑ
        {"\xD0\x9C\xD0\x98\xD0\xA0", "\xD0\xBC\xD0\xB8\xD1\x80"},      // МИР
        {"e\xCC\x81" "cole", "\xC3\xA9" "cole"},                   // decomposed é composed
        {"\xC4\xB0", "i\xCC\x87"},                                     // İ
        {"\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3.", "\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82."},  // ΟΔΟΣ: final sigma
        {"\xCE\xA3", "\xCF\x83"},                                     // lone Σ
        {"a\xE3\x80\x80 b\xC2\xA0", "a b"},                           // ideographic and no-break space
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(t.normalize(in), want) << in;
    // Comparing ids as well shows that encode applies the normalization itself; callers need not
    // call normalize first.
    EXPECT_EQ(enc(t, "\xC3\x89T\xC3\x89"), enc(t, "\xC3\xA9t\xC3\xA9"));
    Ids ids{1};
    std::string err;
    // The byte 0xFF can't occur in UTF-8. Encoding reports that through its return value and err,
    // not by an exception.
    EXPECT_FALSE(t.encode("a\xFF", ids, {}, &err));
    EXPECT_EQ(err, "invalid UTF-8 input");
}

TEST(CLIPTokenizer, CallbackAndAddedSpecialToken) {
    REQUIRE_VOCAB("clip_merges");
    // A private instance, because add_special_token changes the tokenizer and would leak into the
    // tests that use the shared one.
    CLIPTokenizer t(0);
    t.add_special_token("my_embed");
    // The callback gets each piece by reference. Returning true means it has appended the ids
    // itself and the tokenizer adds none; returning false hands the piece back, including any
    // change made to its text.
    TokenCallback cb = [](std::string& text, Ids& ids) {
        if (text == "my_embed") {
            ids.push_back(50000);
            return true;
        }
        if (text == "dog") text = "cat";  // rewritten, then encoded by the tokenizer
        return false;
    };
    Ids ids;
    ASSERT_TRUE(t.encode("a my_embed dog", ids, cb));
    // "a" gives 320, "my_embed" gives the callback's 50000, which may lie beyond the vocabulary,
    // and "dog" is encoded as "cat", 2368.
    EXPECT_EQ(ids, (Ids{320, 50000, 2368}));
    EXPECT_EQ(t.pad_token_id, 0);
}

TEST(CLIPTokenizer, MalformedMergesAreRefused) {
    // The merges text is passed in directly, so this runs without the embedded vocabulary. A
    // version line and a single rule are too little for this loader, and the constructor throws.
    EXPECT_THROW(CLIPTokenizer(49407, "#version: 0.2\na b\n"), std::runtime_error);
}

TEST(Qwen2Tokenizer, GoldensAndSpecials) {
    REQUIRE_VOCAB("qwen2_merges");
    // An empty text selects the built-in merges. It is spelled std::string() because "" would
    // deduce another argument type and make shared build a second large instance.
    auto& t = shared<Qwen2Tokenizer>(std::string());
    EXPECT_EQ(t.vocab_size(), 151674u);
    check_goldens(t, read_json("bpe_goldens.json")["qwen2"]);
    EXPECT_EQ(enc(t, "<|im_start|>"), (Ids{151644}));
    EXPECT_EQ(enc(t, "<|im_end|>"), (Ids{151645}));
    // NFC per piece between special tokens: a decomposed letter encodes as the composed one, and a
    // combining mark after a special token does not fuse with its ">".
    EXPECT_EQ(enc(t, "cafe\xCC\x81"), enc(t, "caf\xC3\xA9"));
    // Composing the whole text at once would turn ">" plus U+0338 into the single character
    // U+226F, and the special token would no longer be found. Only the first id matters here; the
    // rest belong to the mark.
    EXPECT_EQ(enc(t, "<|im_end|>\xCC\xB8")[0], 151645);
    Ids ids = enc(t, "hi");
    const size_t n = ids.size();
    // A minimum of 0 and a huge maximum rule out both padding and cutting, so any change in length
    // could come only from added start or end tokens.
    t.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    EXPECT_EQ(ids.size(), n);  // neither BOS nor EOS
    std::string out;
    ASSERT_TRUE(t.decode(enc(t, "hello world"), out));
    EXPECT_EQ(out, "hello\xC4\xA0world");  // byte-level characters, as stored
}

TEST(SenseNovaTokenizer, ImageTokensAndEos) {
    REQUIRE_VOCAB("qwen2_merges");
    SenseNovaU1Tokenizer t;
    EXPECT_EQ(enc(t, "<IMG_CONTEXT>"), (Ids{151669}));
    EXPECT_EQ(enc(t, "<img></img>"), (Ids{151670, 151671}));
    // This is the id that Qwen2Tokenizer gives "<|im_end|>".
    EXPECT_EQ(t.eos_token_id, 151645);
    std::string out;
    // The end token vanishes from the decoded text, leaving the "a" of id 64.
    ASSERT_TRUE(t.decode({151645, 64}, out));
    EXPECT_EQ(out, "a");
    Ids ids = {64};
    // Having an end token id does not mean it gets appended: the ids come back unchanged.
    t.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    EXPECT_EQ(ids, (Ids{64}));
}

TEST(MistralTokenizer, GoldensAndSpecials) {
    REQUIRE_VOCAB("mistral_vocab");
    auto& t = shared<MistralTokenizer>(std::string(), std::string());
    EXPECT_EQ(t.vocab_size(), 131072u);
    EXPECT_EQ(t.merges_size(), 269443u);
    check_goldens(t, read_json("bpe_goldens.json")["mistral"]);
    Ids ids = enc(t, "[INST]");
    EXPECT_EQ(ids, (Ids{3}));
    t.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    // A start token, 1, goes in front and no end token follows, unlike the Qwen2 case, where
    // nothing is added.
    EXPECT_EQ(ids, (Ids{1, 3}));
}

TEST(MistralTokenizer, OneEmptyTextMeansTheBuiltinPair) {
    REQUIRE_VOCAB("mistral_vocab");
    // The merges given here are ignored, as the sizes below show. Mixing one custom text with one
    // built-in text would pair rules with a vocabulary that doesn't hold their results.
    MistralTokenizer t("a b\n", "");
    EXPECT_EQ(t.vocab_size(), 131072u);
    EXPECT_EQ(t.merges_size(), 269443u);
}

TEST(GemmaTokenizer, GoldensAndSpecials) {
    REQUIRE_VOCAB("gemma_vocab");
    auto& t = shared<GemmaTokenizer>(std::string(), std::string());
    EXPECT_EQ(t.vocab_size(), 262144u);
    EXPECT_EQ(t.merges_size(), 514906u);  // the last rule has no line feed after it
    EXPECT_EQ(t.special_tokens.size(), 6671u);
    check_goldens(t, read_json("bpe_goldens.json")["gemma"]);
    // Spaces become U+2581, the mark the vocabulary uses for them.
    EXPECT_EQ(t.normalize("a cat"), "a\xE2\x96\x81" "cat");
    Ids three = enc(t, "x\n\n\ny");
    // The three line feeds form one token, 109, between "x" and "y".
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[1], 109);
    EXPECT_EQ(enc(t, "<image_soft_token>"), (Ids{0}));
    // A character the vocabulary lacks falls back to its byte tokens, the first one of 0xF0.
    EXPECT_EQ(enc(t, "\xF0\x93\x80\x80"), (Ids{238 + 0xF0, 238 + 0x93, 238 + 0x80, 238 + 0x80}));
    Ids ids = enc(t, "hi");
    t.pad_tokens(ids, nullptr, nullptr, 4, 100000000, false);
    EXPECT_EQ(ids[0], 0);  // left padding
    // The start token 2 stands right before the last id, so the padding went in front of it and no
    // end token was added after "hi".
    EXPECT_EQ(ids[ids.size() - 2], 2);
}

// Rules are JSON-escaped and the last one ends without a line feed.
TEST(GemmaTokenizer, EscapedRulesAndFinalRule) {
    const std::string vocab = R"({"<unk>":0,"\"":1,"\\":2,"\"\\":3,"\r":4,"a":5,"\ra":6,"\u0002":7,"\u0002a":8,"aa":9})";
    // Merges come first, then the vocabulary. The line feeds are in ordinary literals because a
    // raw string would keep "\n" as two characters. The final "a a" has none and must still count,
    // giving 4 rules.
    GemmaTokenizer t(R"(\" \\)" "\n" R"(\r a)" "\n" R"(\u0002 a)" "\n" "a a", vocab);
    EXPECT_EQ(t.merges_size(), 4u);
    EXPECT_EQ(enc(t, "\"\\"), (Ids{3}));
    EXPECT_EQ(enc(t, "\ra"), (Ids{6}));
    // The literal is split because "\x02a" would be read as the one character 0x2A.
    EXPECT_EQ(enc(t, "\x02" "a"), (Ids{8}));
    EXPECT_EQ(enc(t, "aa"), (Ids{9}));
    // "\q" is no JSON escape, so the constructor refuses the rule instead of taking it literally.
    EXPECT_THROW(GemmaTokenizer(R"(\q a)" "\n", vocab), std::runtime_error);
}

TEST(GemmaTokenizer, InvalidUtf8IsAnErrorNotAThrow) {
    REQUIRE_VOCAB("gemma_vocab");
    auto& t = shared<GemmaTokenizer>(std::string(), std::string());
    // The vector starts non-empty to show that a failed encode clears it rather than leaving old
    // ids behind.
    Ids ids{5};
    std::string err;
    EXPECT_FALSE(t.encode("a\xFF", ids, {}, &err));
    EXPECT_TRUE(ids.empty());
    EXPECT_EQ(err, "invalid UTF-8 input");
}

TEST(BPETokenizer, MergeRulesAndFallback) {
    // A small vocabulary through the Gemma loader (code points, byte fallback).
    const std::string vocab = R"({"<unk>":0,"a":1,"b":2,"aa":3,"<0xC3>":4,"<0xA9>":5,"ab":6})";
    GemmaTokenizer t("a a\na b\n", vocab);
    // Replaces the list the constructor set up, which encoding consults at each call.
    t.special_tokens = {"<x>"};
    // The first two letters merge into "aa", 3; the third has no partner left and stays "a", 1.
    EXPECT_EQ(enc(t, "aaa"), (Ids{3, 1}));  // one pass merges non-overlapping pairs
    // Rules are ordered pairs: "a b" doesn't apply to "b" followed by "a".
    EXPECT_EQ(enc(t, "ba"), (Ids{2, 1}));
    EXPECT_EQ(enc(t, "\xC3\xA9"), (Ids{4, 5}));  // byte fallback
    EXPECT_EQ(enc(t, "<x>"), (Ids{0}));          // a special token the vocabulary lacks
    EXPECT_EQ(enc(t, ""), Ids{});
    // The JSON library's parse error is not a std::runtime_error, so the constructor has to
    // translate it for this to hold.
    EXPECT_THROW(GemmaTokenizer("a a\n", "{not json"), std::runtime_error);
    EXPECT_THROW(BPETokenizer("(unbalanced"), std::runtime_error);
}

TEST(T5Tokenizer, SentencePieceGoldens) {
    REQUIRE_VOCAB("t5_tokenizer");
    auto& t = shared<T5UniGramTokenizer>(false);
    // The tokenizer also reports its loading result as a status, which must be good before its
    // pieces are compared.
    EXPECT_EQ(t.status(), T5UniGramTokenizer::kOk);
    EXPECT_EQ(t.piece_count(), 32100u);
    check_goldens(t, read_json("t5_goldens.json"));
}

TEST(T5Tokenizer, SpecialTokensSpacesAndPadding) {
    REQUIRE_VOCAB("t5_tokenizer");
    auto& t = shared<T5UniGramTokenizer>(false);
    EXPECT_EQ(enc(t, ""), Ids{});
    EXPECT_EQ(enc(t, "   "), Ids{});  // white space only
    // "a cat" gives 3, 9 and 1712; the three special tokens are then recognized in plain text as
    // 1, 0 and 2.
    EXPECT_EQ(enc(t, "a cat</s><pad><unk>"), (Ids{3, 9, 1712, 1, 0, 2}));
    EXPECT_EQ(enc(t, "a cat "), enc(t, "a cat"));
    Ids ids;
    ASSERT_TRUE(t.tokenize("a cat", ids, {}, true, 0, 100000000, false));
    // tokenize appends the end token 1 but puts no start token in front, whereas encode adds
    // neither.
    EXPECT_EQ(ids, (Ids{3, 9, 1712, 1}));
    // Ids on either side of the range 0 to 32099 give an empty string here, where the CLIP
    // tokenizer throws.
    EXPECT_EQ(t.decode_token(-1), "");
    EXPECT_EQ(t.decode_token(32100), "");
    EXPECT_EQ(t.decode_token(1712), "\xE2\x96\x81" "cat");
}

// The model's character map folds compatibility forms; white space is trimmed and squeezed.
TEST(T5Tokenizer, SentencePieceNormalization) {
    REQUIRE_VOCAB("t5_tokenizer");
    auto& t = shared<T5UniGramTokenizer>(false);
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"\xEF\xBD\x88\xEF\xBD\x89", "hi"},              // full-width
        {"\xEF\xAC\x81ne", "fine"},                      // ﬁ ligature
        {"x\xC2\xB2", "x2"},                              // superscript two
        {"\ta\nb\r\n", "a b"},                          // tabs and newlines
        {"  a   b  ", "a b"},
        {" \t\n", ""},
        {"\xE3\x80\x80", ""},                              // ideographic space
        {"\xFF" "a", "\xEF\xBF\xBD" "a"},                   // a malformed byte
    };
    for (const auto& [in, want] : rows) EXPECT_EQ(t.normalize(in), want) << in;
    EXPECT_EQ(enc(t, "\xEF\xBD\x88\xEF\xBD\x89"), enc(t, "hi"));
    // A leading space is trimmed before the word mark is put in front, so it can't produce a
    // second mark.
    EXPECT_EQ(enc(t, " a"), enc(t, "a"));
}

TEST(T5Tokenizer, UnknownCharactersAndExternalFile) {
    const std::string json = R"({"model":{"unk_id":0,"vocab":[["<unk>",0.0],["\u2581a",-1.0],["b",-2.0],["",-3.0]]},
        "pre_tokenizer":{"replacement":"\u2581","add_prefix_space":true}})";
    T5UniGramTokenizer t(false, json);
    EXPECT_EQ(t.unk_token_id, 0);
    EXPECT_EQ(enc(t, "ab"), (Ids{1, 2}));
    EXPECT_EQ(enc(t, "a\xE2\x82\xAC\xE2\x82\xAC"), (Ids{1, 0}));  // a run of unknowns is one
    // The mark put in front is no piece by itself, so it joins the first unknown run. The known
    // "b" separates the runs, giving 0, 2, 0.
    EXPECT_EQ(enc(t, "\xE2\x82\xAC" "b\xE2\x82\xAC"), (Ids{0, 2, 0}));
    EXPECT_EQ(t.decode_token(3), "");
    EXPECT_THROW(T5UniGramTokenizer(false, "{broken"), std::runtime_error);
    EXPECT_THROW(T5UniGramTokenizer(false, R"({"model":{"vocab":[["a",1]]},"pre_tokenizer":{"replacement":"_","add_prefix_space":true}})"),
                 std::runtime_error);  // integer score
}

TEST(T5Tokenizer, Umt5WithoutBuiltinTextFailsClearly) {
    // The condition is the reverse of REQUIRE_VOCAB: this case exists only in builds without the
    // UMT5 text.
    if (has_builtin_vocab("umt5_tokenizer")) GTEST_SKIP() << "UMT5 vocabulary embedded";
    try {
        T5UniGramTokenizer t(true);
        // Reached only if construction succeeds. The try block is used instead of EXPECT_THROW so
        // that the message can be examined.
        FAIL() << "constructed";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("built-in UMT5 vocabulary is not part of this build"),
                  std::string::npos);
    }
}

TEST(Patterns, Lengths) {
    // The lengths catch a lost or doubled backslash when a pattern is edited, but not a change
    // that keeps the length. Update the number together with the pattern.
    EXPECT_EQ(std::string(CLIPTokenizer::kPattern).size(), 58u);
    EXPECT_EQ(std::string(Qwen2Tokenizer::kPattern).size(), 110u);
    EXPECT_EQ(std::string(MistralTokenizer::kPattern).size(), 211u);
}

}  // namespace
