// The MiniT2I conditioner: the T5 context over exactly 256 positions with its 1/0 mask, against the
// PyTorch encoder of tools/gen_minit2i_goldens.py (the small T5 of the T5 goldens over the published
// ids of the prompt, padded with 0, the padding hidden); prompts cut at 256 tokens; the empty
// prompt; the model set without T5 (a warning, then a zero context and mask for every prompt); the
// runner settings reaching the encoder.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/minit2i_conditioner.h"
#include "support/dit_golden.h"
#include "support/log_capture.h"
#include "support/t5_test_util.h"

namespace minit2i_cond_test {

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("minit2i/blocks.txt", name); }

ggml_backend_t cpu() {
    static graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    return backend.get();
}

struct WithT5 {
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    MiniT2IConditioner cond{cpu(), t5_test::catalogue(t5_test::small_config(false)), manager};
    clip_test::BufferPtr buffer{t5_test::fill_runner(*cond.t5, manager.get())};
};

ConditionerParams prompt(const std::string& text) {
    ConditionerParams p;
    p.text = text;
    return p;
}

TEST(MiniT2IConditionerTest, ContextOf256PositionsWithItsMaskMatchesTorch) {
    WithT5 w;
    ASSERT_TRUE(w.cond.t5);
    const SDCondition c = w.cond.get_learned_condition(2, prompt("a photo of a cat"));
    ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{96, 256, 1}));
    ASSERT_EQ(c.vector.shape(), (std::vector<int64_t>{256}));
    // Seven pieces, no end token, then padding.
    for (int64_t i = 0; i < 256; ++i) EXPECT_EQ(c.vector.data()[i], i < 7 ? 1.0f : 0.0f) << i;
    EXPECT_TRUE(c.concat.empty() && c.extra3.empty() && c.extra5.empty());

    std::vector<int32_t> ids;
    std::vector<float> mask;
    ASSERT_TRUE(w.cond.tokenize("a photo of a cat", ids, mask));
    const std::vector<float>& want_ids = golden("cond.ids");
    ASSERT_EQ(ids.size(), want_ids.size());
    for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int32_t>(want_ids[i])) << i;

    std::vector<float> rows;
    for (float r : golden("cond.rows")) {
        const float* row = c.context.data() + static_cast<int64_t>(r) * 96;
        rows.insert(rows.end(), row, row + 96);
    }
    bt::expect_near_all(rows, golden("cond.hidden"), 1e-4f, "hidden states");
}

TEST(MiniT2IConditionerTest, LongAndEmptyPrompts) {
    WithT5 w;
    std::string longer;
    for (int i = 0; i < 100; ++i) longer += "a photo of a cat ";
    std::vector<int32_t> ids, head;
    std::vector<float> mask;
    ASSERT_TRUE(w.cond.tokenize(longer, ids, mask));
    ASSERT_EQ(ids.size(), 256u);
    EXPECT_EQ(mask, std::vector<float>(256, 1.0f));
    ASSERT_TRUE(w.cond.tokenizer->encode(longer, head));
    EXPECT_GT(head.size(), 256u);
    head.resize(256);
    EXPECT_EQ(ids, head);  // the first 256 pieces

    // The empty prompt: whatever the tokenizer gives for no text (nothing), padded with 0.
    ASSERT_TRUE(w.cond.tokenize("", ids, mask));
    EXPECT_EQ(ids, std::vector<int32_t>(256, 0));
    EXPECT_EQ(mask, std::vector<float>(256, 0.0f));
    const SDCondition c = w.cond.get_learned_condition(2, prompt(""));
    ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{96, 256, 1}));
    EXPECT_EQ(c.vector.shape(), (std::vector<int64_t>{256}));
    size_t finite = 0;
    for (float v : c.context.values()) finite += std::isfinite(v) ? 1 : 0;
    EXPECT_EQ(finite, c.context.values().size());
}

TEST(MiniT2IConditionerTest, WithoutT5EveryPromptGivesZeros) {
    LogCapture log;
    MiniT2IConditioner cond(cpu(), {}, nullptr);
    EXPECT_TRUE(log.contains("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!",
                             SD_LOG_WARN));
    EXPECT_FALSE(cond.t5);
    for (const char* text : {"a photo of a cat", ""}) {
        const SDCondition c = cond.get_learned_condition(1, prompt(text));
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{1024, 256}));
        ASSERT_EQ(c.vector.shape(), (std::vector<int64_t>{256}));
        for (float v : c.context.values()) ASSERT_EQ(v, 0.0f);
        for (float v : c.vector.values()) ASSERT_EQ(v, 0.0f);
    }
    // The settings have no runner to reach.
    std::map<std::string, ggml_tensor*> tensors;
    cond.get_param_tensors(tensors);
    EXPECT_TRUE(tensors.empty());
    cond.set_flash_attention_enabled(true);
    cond.runner_end();
}

TEST(MiniT2IConditionerTest, SettingsReachTheEncoder) {
    WithT5 w;
    std::map<std::string, ggml_tensor*> tensors;
    w.cond.get_param_tensors(tensors);
    EXPECT_FALSE(tensors.empty());
    for (const auto& [name, t] : tensors) EXPECT_EQ(name.rfind("text_encoders.t5xxl.transformer.", 0), 0u) << name;
    w.cond.set_max_graph_vram_bytes(123);
    w.cond.set_flash_attention_enabled(true);
    w.cond.set_scale_overrides(0.5f, 0.25f);
    EXPECT_EQ(w.cond.t5->max_graph_vram_bytes, 123u);
    EXPECT_TRUE(w.cond.t5->use_flash_attention);
    EXPECT_EQ(w.cond.t5->linear_scale_override, 0.5f);
    EXPECT_EQ(w.cond.t5->attention_scale_override, 0.25f);
}

}  // namespace minit2i_cond_test
