// The Anima conditioner over a small Qwen3 text model of the real vocabulary: the two token
// streams of a weighted prompt (unweighted Qwen2 tokens for the language model, weighted T5 pieces
// closed by "</s>" for the adapter), the empty prompt, the condition's three slots, the log lines,
// and the empty conditions of a failed language-model run and of a prompt beyond the token limit.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/anima_conditioner.h"
#include "support/clip_test_util.h"
#include "support/graph_test_util.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"
#include "tokenizers/qwen2_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace anima_conditioner_test {

struct SmallAnimaConditioner {
    explicit SmallAnimaConditioner(int64_t vocab = 151936)
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()) {
        const auto map = llm_test::small_catalogue(LLM::LLMArch::QWEN3, 2, 16, 24, vocab);
        cond           = std::make_unique<AnimaConditioner>(backend.get(), map, manager, TokenizerConfig(""));
        std::map<std::string, ggml_tensor*> tensors;
        cond->get_param_tensors(tensors);
        params.reset(clip_test::fill_runner(*cond->llm, tensors, manager.get(), llm_test::weight_values));
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<AnimaConditioner> cond;
    clip_test::BufferPtr params;
};

std::vector<int32_t> qwen_ids(const std::string& text) {
    Qwen2Tokenizer t;
    std::vector<int32_t> ids;
    EXPECT_TRUE(t.encode(text, ids));
    return ids;
}

std::vector<int32_t> t5_ids(const std::string& text) {
    T5UniGramTokenizer t(false);
    std::vector<int32_t> ids;
    EXPECT_TRUE(t.encode(text, ids));
    return ids;
}

template <typename T>
std::vector<T> joined(std::initializer_list<std::vector<T>> parts) {
    std::vector<T> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

TEST(AnimaConditionerTest, TwoTokenStreams) {
    SmallAnimaConditioner m;
    {
        // Weighted pieces: the LLM sees them unweighted, one after the other; the T5 side carries the
        // weights and ends with "</s>" at 1.
        LogCapture log;
        const auto t = m.cond->tokenize_with_weights("(cat:1.5) dog");
        EXPECT_TRUE(log.contains("parse '(cat:1.5) dog' to [['cat', 1.5], [' dog', 1], ]", SD_LOG_DEBUG));
        EXPECT_EQ(t.prompt_ids, joined<int32_t>({qwen_ids("cat"), qwen_ids(" dog")}));
        EXPECT_EQ(t.prompt_weights, std::vector<float>(t.prompt_ids.size(), 1.0f));
        const auto cat = t5_ids("cat"), dog = t5_ids(" dog");
        EXPECT_EQ(t.target_ids, joined<int32_t>({cat, dog, {1}}));
        EXPECT_EQ(t.target_weights, joined<float>({std::vector<float>(cat.size(), 1.5f),
                                                   std::vector<float>(dog.size(), 1.0f), {1.0f}}));
    }
    {
        // The empty prompt: no LLM token, "</s>" alone for the adapter.
        LogCapture log;
        const auto t = m.cond->tokenize_with_weights("");
        EXPECT_TRUE(t.prompt_ids.empty());
        EXPECT_TRUE(t.prompt_weights.empty());
        EXPECT_EQ(t.target_ids, (std::vector<int32_t>{1}));
        EXPECT_EQ(t.target_weights, (std::vector<float>{1.0f}));
    }
    {
        // Plain text without any template or special token.
        LogCapture log;
        const auto t = m.cond->tokenize_with_weights("a cat");
        EXPECT_TRUE(log.contains("parse 'a cat' to [['a cat', 1], ]", SD_LOG_DEBUG));
        EXPECT_EQ(t.prompt_ids, qwen_ids("a cat"));
        EXPECT_EQ(t.target_ids, joined<int32_t>({t5_ids("a cat"), {1}}));
    }
}

TEST(AnimaConditionerTest, ConditionSlots) {
    SmallAnimaConditioner m;
    ConditionerParams p;
    p.text = "a (red:1.2) fox";
    LogCapture log;
    const SDCondition c = m.cond->get_learned_condition(2, p);
    const auto t        = m.cond->tokenize_with_weights(p.text);
    const int64_t n     = static_cast<int64_t>(t.prompt_ids.size());
    ASSERT_EQ(c.context.shape()[0], 16);
    ASSERT_EQ(c.context.shape()[1], n);
    // The context is the language model's output over the unweighted ids.
    const sd::Tensor<float> hidden =
        m.cond->llm->compute(1, sd::Tensor<int>(std::vector<int>(t.prompt_ids.begin(), t.prompt_ids.end())), {}, {}, {});
    ASSERT_EQ(hidden.numel(), c.context.numel());
    for (int64_t i = 0; i < hidden.numel(); ++i) EXPECT_NEAR(c.context.values()[i], hidden.values()[i], 1e-5f) << i;
    EXPECT_EQ(c.extra3.values(), std::vector<float>(t.target_ids.begin(), t.target_ids.end()));
    EXPECT_EQ(c.extra3.shape(), (std::vector<int64_t>{static_cast<int64_t>(t.target_ids.size())}));
    EXPECT_EQ(c.extra4.values(), t.target_weights);
    EXPECT_NE(std::find(t.target_weights.begin(), t.target_weights.end(), 1.2f), t.target_weights.end());
    for (const auto* slot : {&c.vector, &c.concat, &c.extra5, &c.extra6, &c.extra7, &c.extra8}) {
        EXPECT_TRUE(slot->empty());
    }
    EXPECT_TRUE(c.token_embeddings.empty() && c.ref_latents.empty() && c.extra_tensors.empty());
    EXPECT_TRUE(log.contains("computing condition graph completed, taking ", SD_LOG_DEBUG));

    std::map<std::string, ggml_tensor*> tensors;
    m.cond->get_param_tensors(tensors);
    EXPECT_EQ(tensors.count("text_encoders.llm.model.embed_tokens.weight"), 1u);
    for (const auto& [name, tensor] : tensors) EXPECT_EQ(name.rfind("text_encoders.llm.", 0), 0u) << name;
}

// The empty prompt as the published pipeline encodes it: one zeroed LLM token (hidden from the
// adapter's cross attention, whose zero key and value give it nothing to take), "</s>" alone as
// the adapter's target; the language model does not run.
TEST(AnimaConditionerTest, EmptyPromptIsOneZeroToken) {
    SmallAnimaConditioner m;
    ConditionerParams p;
    p.text = "";
    LogCapture log;
    const SDCondition c = m.cond->get_learned_condition(1, p);
    ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{16, 1}));
    EXPECT_EQ(c.context.values(), std::vector<float>(16, 0.0f));
    EXPECT_EQ(c.extra3.values(), (std::vector<float>{1.0f}));
    EXPECT_EQ(c.extra4.values(), (std::vector<float>{1.0f}));
    EXPECT_FALSE(log.contains("Anima: the language model gave no hidden states"));
}

// Conditions that cannot be made are empty, which ends the request before sampling.
TEST(AnimaConditionerTest, EmptyConditions) {
    {
        // A text model whose vocabulary lacks the prompt's ids: the run gives no hidden states.
        SmallAnimaConditioner m(1000);
        ConditionerParams p;
        p.text = "a cat";
        LogCapture log;
        EXPECT_TRUE(m.cond->get_learned_condition(1, p).empty());
        EXPECT_TRUE(log.contains("Anima: the language model gave no hidden states for the prompt", SD_LOG_ERROR));
    }
    {
        SmallAnimaConditioner m;
        ConditionerParams p;
        for (int i = 0; i < 5000; ++i) p.text += "cat ";
        LogCapture log;
        EXPECT_TRUE(m.cond->get_learned_condition(1, p).empty());
        EXPECT_TRUE(log.contains("tokens for the Anima language model, at most 4096 are encoded", SD_LOG_ERROR));
    }
}

}  // namespace anima_conditioner_test
