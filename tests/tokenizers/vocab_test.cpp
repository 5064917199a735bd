// The embedded vocabularies: exact sizes, independent copies, line and member counts.
#include "tokenizers/vocab.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tokenizers/bpe_tokenizer.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/gemma_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

// Handles both kinds of build: an embedded text must have its exact size, and one that is not
// embedded must make its loader throw. The name and the loader in a row have to refer to the same
// text.
TEST(BuiltinVocab, ExactByteCountsAndFreshCopies) {
    struct Case {
        const char* name;
        std::string (*load)();
        size_t bytes;
    };
    const Case cases[] = {
        {"clip_merges", load_clip_merges, 524619},
        {"qwen2_merges", load_qwen2_merges, 1671839},
        {"mistral_merges", load_mistral_merges, 3127364},
        {"mistral_vocab", load_mistral_vocab_json, 2734677},
        {"t5_tokenizer", load_t5_tokenizer_json, 1455096},
        {"umt5_tokenizer", load_umt5_tokenizer_json, 9147613},
        {"gemma_merges", load_gemma_merges, 5670963},
        {"gemma_vocab", load_gemma_vocab_json, 4829452},
    };
    for (const auto& c : cases) {
        if (!has_builtin_vocab(c.name)) {
            try {
                c.load();
                // This records a failure without throwing, so the catch below sees only exceptions
                // from the loader.
                ADD_FAILURE() << c.name << " loaded without being embedded";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find("is not part of this build"), std::string::npos);
            }
            continue;
        }
        std::string a = c.load();
        std::string b = c.load();
        EXPECT_EQ(a.size(), c.bytes) << c.name;
        EXPECT_EQ(a, b);
        // Both strings are alive here, so different addresses prove that the two loads do not
        // share a buffer.
        EXPECT_NE(a.data(), b.data());
    }
}

// A tokenizer that needs a text the build lacks must throw from its constructor with a message
// about the vocabulary, instead of starting out empty.
TEST(BuiltinVocab, TokenizersWithoutTheirTextFailClearly) {
    // The parameter is auto because each lambda passed in has its own type.
    auto expect_missing = [](auto make) {
        try {
            make();
            ADD_FAILURE() << "constructed without its vocabulary";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("vocabulary is not part of this build"), std::string::npos)
                << e.what();
        }
    };
    if (!has_builtin_vocab("clip_merges")) expect_missing([] { CLIPTokenizer t; });
    if (!has_builtin_vocab("gemma_vocab")) expect_missing([] { GemmaTokenizer t; });
    // The flag selects the text: false needs t5_tokenizer and true needs umt5_tokenizer.
    if (!has_builtin_vocab("t5_tokenizer")) expect_missing([] { T5UniGramTokenizer t(false); });
    if (!has_builtin_vocab("umt5_tokenizer")) expect_missing([] { T5UniGramTokenizer t(true); });
}

TEST(BuiltinVocab, LineAndMemberCounts) {
    if (!has_builtin_vocab("clip_merges")) GTEST_SKIP() << "vocabularies not embedded";
    auto clip = BPETokenizer::split_utf32(load_clip_merges(), U'\n');
    EXPECT_EQ(clip.size(), 48895u);
    EXPECT_EQ(clip[0], U"#version: 0.2");
    EXPECT_EQ(BPETokenizer::split_utf32(load_qwen2_merges(), U'\n').size(), 151387u);
    EXPECT_EQ(BPETokenizer::split_utf32(load_mistral_merges(), U'\n').size(), 269443u);
    EXPECT_EQ(BPETokenizer::split_utf32(load_gemma_merges(), U'\n').size(), 514905u);
    auto mistral = nlohmann::json::parse(load_mistral_vocab_json());
    EXPECT_TRUE(mistral.is_object());
    // The parser keeps one member per key, so this counts distinct tokens: 131072 is 2^17, and
    // Gemma's 262144 below is 2^18. A repeated key in the text would lower the number.
    EXPECT_EQ(mistral.size(), 131072u);
    auto gemma = nlohmann::json::parse(load_gemma_vocab_json());
    EXPECT_TRUE(gemma.is_object());
    EXPECT_EQ(gemma.size(), 262144u);
}

}  // namespace
