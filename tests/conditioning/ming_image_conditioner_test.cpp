// MingImageEmbedder over the reduced Ming-Image text encoder and a small character tokenizer
// (tests/data/ming_image/tokenizer.json): the template's text and its role markers as single
// tokens, the query condition (256 columns, caption-width rows) in the context slot and the direct
// condition (one column per templated token) as the only tensor of the last list, both equal to
// the text runner's output; an empty prompt still gives the template's tokens; reference pictures,
// over-long prompts and a missing tokenizer are refused with their messages.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "conditioning/ming_image_conditioner.h"
#include "core/tensor/tensor_ops.h"
#include "support/log_capture.h"
#include "support/ming_image_test_util.h"

namespace ming_image_conditioner_test {
namespace {

const std::string kMingTokenizer = std::string(SD_TEST_DATA_DIR) + "/ming_image/tokenizer.json";

struct MingEmbedderSetup {
    ming_test::ReducedTextRunner text;
    MingImageEmbedder embedder;
    MingEmbedderSetup()
        : embedder(std::shared_ptr<MingImageTE::MingImageTextRunner>(text.runner.get(), [](auto*) {}),
                   TokenizerConfig(kMingTokenizer)
                       .create(TokenizerConfig::MAIN, 157184, MingImageEmbedder::kPadId, false, false)) {}
};

TEST(MingImageEmbedderTest, TemplateTokens) {
    EXPECT_EQ(MingImageEmbedder::prompt_text(" a cat "),
              "<role>SYSTEM</role>你是一个友好的AI助手。\n\ndetailed thinking off<|role_end|><role>HUMAN</role> a cat "
              "<|role_end|><role>ASSISTANT</role>");
    auto tokenizer = TokenizerConfig(kMingTokenizer).create(TokenizerConfig::MAIN, 157184, 156895, false, false);
    std::vector<int32_t> ids;
    ASSERT_TRUE(tokenizer->encode(MingImageEmbedder::prompt_text(""), ids));
    // <role> SYSTEM </role> 11 characters, two line feeds, "detailed thinking off", <|role_end|> ...
    EXPECT_EQ(ids.front(), 106);
    EXPECT_EQ(ids[7], 107);
    const std::string plain = "SYSTEM你是一个友好的AI助手。\n\ndetailed thinking offHUMANASSISTANT";
    size_t characters = 0;
    for (unsigned char ch : plain) characters += (ch & 0xC0) != 0x80;
    EXPECT_EQ(ids.size(), characters + 8);  // 3 x <role>, 3 x </role>, 2 x <|role_end|>
}

TEST(MingImageEmbedderTest, ConditionsFromTheTextEncoder) {
    MingEmbedderSetup s;
    struct Case {
        const char* prompt;
    };
    for (const Case c : {Case{"a red fox"}, Case{""}}) {
        SCOPED_TRACE(c.prompt);
        std::vector<int32_t> ids;
        ASSERT_TRUE(s.embedder.tokenizer->encode(MingImageEmbedder::prompt_text(c.prompt), ids));
        ConditionerParams params;
        params.text          = c.prompt;
        const SDCondition cond = s.embedder.get_learned_condition(2, params);
        ASSERT_EQ(cond.context.shape(), (std::vector<int64_t>{40, 256}));
        ASSERT_EQ(cond.extra_tensors2.size(), 1u);
        const int64_t n = static_cast<int64_t>(ids.size());
        ASSERT_EQ(cond.extra_tensors2[0].shape(), (std::vector<int64_t>{256, n}));
        EXPECT_TRUE(cond.vector.empty());
        EXPECT_TRUE(cond.extra_tensors.empty());

        const sd::Tensor<float> out = s.text.runner->compute(2, ids);
        const auto query  = sd::ops::slice(sd::ops::slice(out, 1, 0, 256), 0, 0, 40);
        const auto direct = sd::ops::slice(out, 1, 256, 256 + n);
        EXPECT_EQ(cond.context.values(), query.values());
        EXPECT_EQ(cond.extra_tensors2[0].values(), direct.values());
    }
}

TEST(MingImageEmbedderTest, Refusals) {
    MingEmbedderSetup s;
    {
        const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({8, 8, 3, 1})};
        ConditionerParams params;
        params.text       = "a cat";
        params.ref_images = &refs;
        LogCapture log;
        EXPECT_TRUE(s.embedder.get_learned_condition(1, params).empty());
        EXPECT_TRUE(log.contains("Ming-Image currently supports text-to-image only", SD_LOG_ERROR));
    }
    {
        // One character per token: a prompt that brings the templated text to 32511 tokens.
        std::vector<int32_t> ids;
        ASSERT_TRUE(s.embedder.tokenizer->encode(MingImageEmbedder::prompt_text(""), ids));
        ConditionerParams params;
        params.text = std::string(32511 - ids.size(), 'a');
        LogCapture log;
        EXPECT_TRUE(s.embedder.get_learned_condition(1, params).empty());
        EXPECT_TRUE(log.contains("Ming-Image prompt exceeds the text encoder context length", SD_LOG_ERROR));
    }
    try {
        MingImageEmbedder none(s.text.backend.get(), String2TensorStorage{}, s.text.manager, TokenizerConfig(""));
        ADD_FAILURE() << "built without a tokenizer";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Ming-Image requires the Ling tokenizer.json; pass --tokenizer FILE");
    }
}

}  // namespace
}  // namespace ming_image_conditioner_test
