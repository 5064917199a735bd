// The LLM text encoder against the PyTorch references of tools/sdref/llm.py (small models of every
// family under the checkpoint names, with the published head layouts): hidden states of the chosen
// layers; configuration detection from tensor names and extents; position ids and masks; picture
// and deepstack splicing; the mixture-of-experts routers; bad ids and masks; layer numbers refused.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "model/te/llm.h"
#include "support/graph_test_util.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"

namespace {

using namespace LLM;
using llm_test::kPrefix;

struct GoldenCase {
    const char* file;
    LLMArch arch;
    int threads;
};

class LLMGolden : public ::testing::TestWithParam<GoldenCase> {};

TEST_P(LLMGolden, HiddenStatesMatchTheReference) {
    llm_test::check_golden_case(GetParam().file, GetParam().arch, GetParam().threads);
}

INSTANTIATE_TEST_SUITE_P(Families, LLMGolden,
                         ::testing::Values(GoldenCase{"qwen25vl", LLMArch::QWEN2_5_VL, 2},
                                           GoldenCase{"qwen3", LLMArch::QWEN3, 1},
                                           GoldenCase{"qwen3vl", LLMArch::QWEN3_VL, 3},
                                           GoldenCase{"mistral", LLMArch::MISTRAL_SMALL_3_2, 2},
                                           GoldenCase{"ministral", LLMArch::MINISTRAL_3_3B, 4},
                                           GoldenCase{"gemma3", LLMArch::GEMMA3_12B, 4},
                                           GoldenCase{"gemma2", LLMArch::GEMMA2_2B, 2},
                                           GoldenCase{"gemma4", LLMArch::GEMMA4_12B, 3},
                                           GoldenCase{"gptoss", LLMArch::GPT_OSS_20B, 4},
                                           GoldenCase{"gptoss_split", LLMArch::GPT_OSS_20B, 1},
                                           GoldenCase{"llada2", LLMArch::LLADA2_MOE, 4},
                                           GoldenCase{"qwen2", LLMArch::QWEN2, 2}),
                         [](const auto& info) { return std::string(info.param.file); });

}  // namespace

namespace {

using namespace LLM;

TensorStorage entry(const std::string& name, std::vector<int64_t> ne) {
    return bt::storage_entry(name, GGML_TYPE_F16, std::move(ne));
}

String2TensorStorage storage(const std::vector<TensorStorage>& entries) {
    String2TensorStorage map;
    for (const auto& e : entries) map[e.name] = e;
    return map;
}

// The text tensors of a model with `layers` layers under "text_encoders.llm.model.".
std::vector<TensorStorage> text_names(int layers, int64_t hidden, int64_t inter, int64_t vocab, const char* mlp = "gate_proj") {
    const std::string p = "text_encoders.llm.model.";
    std::vector<TensorStorage> out = {entry(p + "embed_tokens.weight", {hidden, vocab}), entry(p + "norm.weight", {hidden})};
    for (int i = 0; i < layers; ++i) {
        const std::string l = p + "layers." + std::to_string(i) + ".";
        out.push_back(entry(l + "self_attn.q_proj.weight", {hidden, 4096}));
        out.push_back(entry(l + "input_layernorm.weight", {hidden}));
        if (std::string(mlp) == "gate_proj") out.push_back(entry(l + "mlp.gate_proj.weight", {hidden, inter}));
        if (std::string(mlp) == "gate_up") out.push_back(entry(l + "mlp.experts.gate_up_proj.weight", {hidden, 2 * inter, 32}));
        if (std::string(mlp) == "experts") out.push_back(entry(l + "mlp.experts.gate_proj.weight", {hidden, inter, 256}));
    }
    return out;
}

// Flash attention (16-bit keys and values) with grouped key/value heads, windows and partial rotation.
// Gemma 4 is left out: its queries are scaled up by sqrt(head width), so its soft-max is sharp enough
// for 16-bit keys to move its hidden states by a few percent.
TEST(LLMFlashAttention, FamiliesMatchTheReferenceWithinHalfPrecision) {
    llm_test::check_golden_case("qwen3", LLMArch::QWEN3, 2, true, 5e-3f);
    llm_test::check_golden_case("gemma3", LLMArch::GEMMA3_12B, 2, true, 5e-3f);
    llm_test::check_golden_case("llada2", LLMArch::LLADA2_MOE, 2, true, 5e-3f);
}

TEST(LLMConfigDetection, EveryArchitectureFromItsTensors) {
    struct Row {
        LLMArch arch;
        std::vector<TensorStorage> names;
        int64_t layers, hidden, inter, vocab;
        int heads, kv_heads, head_dim;
        bool qkv_bias, qk_norm;
        std::vector<int32_t> windows;
    };
    const std::vector<int32_t> gemma_windows = {1024, 1024, 1024, 1024, 1024, 0};
    const Row rows[] = {
        {LLMArch::QWEN2_5_VL, text_names(28, 3584, 18944, 152064), 28, 3584, 18944, 152064, 28, 4, 128, true, false, {}},
        {LLMArch::QWEN3, text_names(36, 2560, 9728, 151936), 36, 2560, 9728, 151936, 32, 8, 128, false, true, {}},
        {LLMArch::QWEN3, text_names(28, 1024, 3072, 151936), 28, 1024, 3072, 151936, 16, 8, 128, false, true, {}},
        {LLMArch::QWEN3_VL, text_names(36, 4096, 12288, 151936), 36, 4096, 12288, 151936, 32, 8, 128, false, true, {}},
        {LLMArch::MISTRAL_SMALL_3_2, text_names(40, 5120, 32768, 131072), 40, 5120, 32768, 131072, 32, 8, 128, false, false, {}},
        {LLMArch::MINISTRAL_3_3B, text_names(26, 3072, 9216, 131072), 26, 3072, 9216, 131072, 32, 8, 128, false, false, {}},
        {LLMArch::GEMMA3_12B, text_names(48, 3840, 15360, 262208), 48, 3840, 15360, 262208, 16, 8, 256, false, true, gemma_windows},
        {LLMArch::GEMMA2_2B, text_names(26, 2304, 9216, 256000), 26, 2304, 9216, 256000, 8, 4, 256, false, false, {}},
        {LLMArch::GEMMA4_12B, text_names(48, 3840, 15360, 262144), 48, 3840, 15360, 262144, 16, 8, 256, false, true, gemma_windows},
        {LLMArch::GPT_OSS_20B, text_names(24, 2880, 2880, 201088, "gate_up"), 24, 2880, 2880, 201088, 64, 8, 64, true, false, {128, 0}},
        {LLMArch::LLADA2_MOE, text_names(20, 2048, 512, 157184, "experts"), 20, 2048, 512, 157184, 16, 4, 128, false, true, {}},
        {LLMArch::BAILING_MOE, text_names(2, 1024, 0, 0, "none"), 2, 1024, 5120, 0, 16, 4, 128, false, true, {}},
        {LLMArch::QWEN2, text_names(28, 1536, 8960, 151936), 28, 1536, 8960, 151936, 12, 2, 128, true, false, {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(arch_name(r.arch) + std::string(" ") + std::to_string(r.layers));
        bool vision = false;
        const LLMConfig c = detect_llm_config(storage(r.names), "text_encoders.llm", r.arch, vision);
        EXPECT_EQ(c.arch, r.arch);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.hidden_size, r.hidden);
        EXPECT_EQ(c.intermediate_size, r.inter);
        EXPECT_EQ(c.vocab_size, r.vocab);
        EXPECT_EQ(c.num_heads, r.heads);
        EXPECT_EQ(c.num_kv_heads, r.kv_heads);
        EXPECT_EQ(c.head_dim, r.head_dim);
        EXPECT_EQ(c.qkv_bias, r.qkv_bias);
        EXPECT_EQ(c.qk_norm, r.qk_norm);
        EXPECT_EQ(c.sliding_window_pattern, r.windows);
        EXPECT_FALSE(c.has_vision_weights);
    }
    // Family switches of the presets that the blocks read.
    bool off = false;
    const LLMConfig g2 = detect_llm_config({}, "", LLMArch::GEMMA2_2B, off);
    EXPECT_TRUE(g2.norm_plus_one && g2.scale_embeddings && g2.gelu_mlp == 1);
    const LLMConfig g4 = detect_llm_config({}, "", LLMArch::GEMMA4_12B, off);
    EXPECT_EQ(g4.global_head_dim, 512);
    EXPECT_EQ(g4.global_num_kv_heads, 1);
    EXPECT_TRUE(g4.k_eq_v && g4.v_norm && g4.layer_scalar && g4.query_scale);
    EXPECT_EQ(g4.rope_scales, (std::vector<float>{1.0f, 1.0f}));
    const LLMConfig ll = detect_llm_config({}, "", LLMArch::LLADA2_MOE, off);
    EXPECT_TRUE(ll.fused_qkv && ll.bidirectional);
    EXPECT_EQ(ll.num_experts, 256);
    EXPECT_EQ(ll.n_group, 8);
    EXPECT_FLOAT_EQ(ll.routed_scaling_factor, 2.5f);
    const LLMConfig bl = detect_llm_config({}, "", LLMArch::BAILING_MOE, off);
    EXPECT_FALSE(bl.bidirectional);
    EXPECT_EQ(bl.vocab_size, 157184);
    EXPECT_EQ(bl.num_layers, 0);  // nothing stored: preset, no layers
}

// LLaDA2 / Bailing files other than the preset's size: the expert count and width, the dense layers
// before the first expert layer and the shared experts come from the stored shapes.
TEST(LLMConfigDetection, ExpertLayersOfTheLLaDA2FamilyFromTheirShapes) {
    const std::string p = "text_encoders.llm.model.";
    auto names = [&](int64_t experts) {
        std::vector<TensorStorage> v = {entry(p + "embed_tokens.weight", {64, 1000}),
                                        entry(p + "layers.0.mlp.gate_proj.weight", {64, 160})};
        for (int l = 1; l < 3; ++l) {
            const std::string b = p + "layers." + std::to_string(l) + ".mlp.";
            v.push_back(entry(b + "gate.weight", {64, experts}));
            v.push_back(entry(b + "experts.down_proj.weight", {32, 64, experts}));
            v.push_back(entry(b + "shared_experts.gate_proj.weight", {64, 64}));
        }
        return v;
    };
    for (LLMArch a : {LLMArch::LLADA2_MOE, LLMArch::BAILING_MOE}) {
        SCOPED_TRACE(arch_name(a));
        bool vision = false;
        const LLMConfig c = detect_llm_config(storage(names(16)), "text_encoders.llm", a, vision);
        EXPECT_EQ(c.num_layers, 3);
        EXPECT_EQ(c.intermediate_size, 160);
        EXPECT_EQ(c.num_experts, 16);
        EXPECT_EQ(c.moe_intermediate_size, 32);
        EXPECT_EQ(c.num_shared_experts, 2);
        EXPECT_EQ(c.first_k_dense_replace, 1);
        EXPECT_EQ(c.num_experts_per_tok, 8);
        // 12 experts cannot form the preset's 8 router groups: a clear error, not a failed assertion later
        EXPECT_THROW(detect_llm_config(storage(names(12)), "text_encoders.llm", a, vision), std::runtime_error);
    }
}

TEST(LLMConfigDetection, QwenVariantsAndNamesOutsideTheTextModel) {
    bool vision = false;
    // qwen3vl 64 layers of width 5120: 64 heads and the final norm; 50 layers: no final norm.
    LLMConfig c = detect_llm_config(storage(text_names(64, 5120, 25600, 151936)), "text_encoders.llm", LLMArch::QWEN3_VL, vision);
    EXPECT_EQ(c.num_heads, 64);
    EXPECT_TRUE(c.final_norm);
    c = detect_llm_config(storage(text_names(50, 5120, 25600, 151936)), "text_encoders.llm", LLMArch::QWEN3_VL, vision);
    EXPECT_EQ(c.num_heads, 64);
    EXPECT_FALSE(c.final_norm);
    c = detect_llm_config(storage(text_names(28, 2048, 6144, 151936)), "text_encoders.llm", LLMArch::QWEN3_VL, vision);
    EXPECT_EQ(c.num_heads, 16);

    // Vision names never count as layers; the prefix is plain text, so "text_encoders.llm_x" counts.
    auto names = text_names(2, 64, 96, 300);
    for (int b = 0; b < 3; ++b) names.push_back(entry("text_encoders.llm.visual.blocks." + std::to_string(b) + ".w", {64}));
    names.push_back(entry("text_encoders.llm.visual.blocks.3.layers.90.weight", {64}));
    names.push_back(entry("text_encoders.llm_extra.layers.2.weight", {64}));
    names.push_back(entry("other.layers.70.weight", {64}));
    c = detect_llm_config(storage(names), "text_encoders.llm", LLMArch::QWEN3, vision);
    EXPECT_EQ(c.num_layers, 3);
    EXPECT_EQ(c.vision.depth, 4);
}

TEST(LLMConfigDetection, VisionTowers) {
    const std::string v = "text_encoders.llm.visual.";
    struct Row {
        const char* what;
        LLMArch arch;
        std::vector<TensorStorage> names;
        bool vision_after;
        int32_t depth;
        std::vector<int32_t> deepstack;
    };
    auto tower = [&](int blocks, int64_t out) {
        std::vector<TensorStorage> n = text_names(2, 2048, 6144, 151936);
        n.push_back(entry(v + "patch_embed.proj.weight", {16, 16, 2, 3 * 1024}));
        for (int b = 0; b < blocks; ++b) n.push_back(entry(v + "blocks." + std::to_string(b) + ".attn.qkv.weight", {1024, 3072}));
        n.push_back(entry(v + "blocks.0.mlp.linear_fc1.weight", {1024, 4096}));
        n.push_back(entry(v + "merger.linear_fc2.weight", {4096, out}));
        return n;
    };
    const Row rows[] = {
        {"no vision tensors", LLMArch::QWEN2_5_VL, text_names(2, 3584, 18944, 152064), false, 32, {}},
        {"qwen3vl depth 27", LLMArch::QWEN3_VL, tower(27, 2048), true, 27, {8, 16, 24}},
        {"qwen3vl depth 24", LLMArch::QWEN3_VL, tower(24, 2048), true, 24, {5, 11, 17}},
        {"qwen3vl depth 26", LLMArch::QWEN3_VL, tower(26, 2048), true, 26, {}},
        {"merger of another width", LLMArch::QWEN3_VL, tower(24, 4096), false, 24, {5, 11, 17}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        bool vision = true;
        LogCapture logs;
        const LLMConfig c = detect_llm_config(storage(r.names), "text_encoders.llm", r.arch, vision);
        EXPECT_EQ(vision, r.vision_after);
        EXPECT_EQ(c.vision.depth, r.depth);
        EXPECT_EQ(c.vision.deepstack_visual_indexes, r.deepstack);
        EXPECT_EQ(c.num_layers, 2);
        if (!r.vision_after && c.has_vision_weights) {
            EXPECT_TRUE(logs.contains("vision projector output size (4096) does not match LLM hidden size (2048)"));
        } else if (!r.vision_after) {
            EXPECT_TRUE(logs.contains("no vision weights detected, vision disabled"));
        }
    }
    // The converted projector layout: split q/k/v and two 2-D patch kernels.
    std::vector<TensorStorage> conv = text_names(2, 3584, 18944, 152064);
    conv.push_back(entry(v + "patch_embed.proj.0.weight", {14, 14, 3, 1280}));
    conv.push_back(entry(v + "patch_embed.proj.1.weight", {14, 14, 3, 1280}));
    conv.push_back(entry(v + "blocks.0.attn.q_proj.weight", {1280, 1280}));
    conv.push_back(entry(v + "blocks.0.mlp.gate_proj.weight", {1280, 3420}));
    conv.push_back(entry(v + "merger.mlp.2.weight", {5120, 3584}));
    conv.push_back(entry(v + "pos_embed.weight", {1152, 2304}));
    bool vision = true;
    const LLMConfig c = detect_llm_config(storage(conv), "text_encoders.llm", LLMArch::QWEN2_5_VL, vision);
    EXPECT_TRUE(vision);
    EXPECT_TRUE(c.split_vision_qkv);
    EXPECT_TRUE(c.vision.split_patch_embed);
    EXPECT_EQ(c.vision.patch_size, 14);
    EXPECT_EQ(c.vision.in_channels, 3);
    EXPECT_EQ(c.vision.hidden_size, 1152);  // the position table, read after the kernels
    EXPECT_EQ(c.vision.num_position_embeddings, 2304);
    EXPECT_EQ(c.vision.intermediate_size, 3420);
    EXPECT_EQ(c.vision.out_hidden_size, 3584);
    EXPECT_EQ(c.vision.depth, 1);
}

TEST(LLMRunnerInputs, PositionsAndMasks) {
    const float inf = std::numeric_limits<float>::infinity();
    LLMConfig qwen3 = preset_config(LLMArch::QWEN3);
    EXPECT_EQ(position_ids(qwen3, 6, {}), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
    const auto causal = default_attention_mask(qwen3, 6);
    EXPECT_EQ(std::vector<float>(causal.begin() + 12, causal.begin() + 18),
              (std::vector<float>{0, 0, 0, -inf, -inf, -inf}));
    for (LLMArch a : {LLMArch::LLADA2_MOE, LLMArch::QWEN2}) {
        for (float v : default_attention_mask(preset_config(a), 6)) EXPECT_EQ(v, 0.0f);
    }
    // Multi-section rows: three rows counting, the fourth zero.
    const auto mrope = position_ids(preset_config(LLMArch::QWEN2_5_VL), 3, {});
    EXPECT_EQ(mrope, (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0}));

    // qwen3vl picture at 5 of 4 tokens (4 x 4 patches, merge 2); text after it resumes at 7.
    LLMConfig vl   = preset_config(LLMArch::QWEN3_VL);
    const auto pos = position_ids(vl, 11, {{5, 4, 4, 4}});
    const int64_t T = 11;
    const int want[4][3] = {{5, 5, 5}, {5, 5, 6}, {5, 6, 5}, {5, 6, 6}};
    for (int i = 0; i < 4; ++i) {
        for (int r = 0; r < 3; ++r) EXPECT_EQ(pos[r * T + 5 + i], want[i][r]) << i << " " << r;
    }
    for (int r = 0; r < 3; ++r) {
        EXPECT_EQ(pos[r * T + 9], 7);
        EXPECT_EQ(pos[r * T + 10], 8);
        EXPECT_EQ(pos[r * T + 4], 4);
    }
    // Qwen2.5-VL places its pictures the same way: a 4 x 6-patch picture (2 x 3 merged) at 2 puts
    // the text after it at 2 + 3, not 8.
    const LLMConfig vl25  = preset_config(LLMArch::QWEN2_5_VL);
    const auto pos25      = position_ids(vl25, 10, {{2, 6, 4, 6}});
    const int64_t T25     = 10;
    const int want25[3][10] = {{0, 1, 2, 2, 2, 2, 2, 2, 5, 6}, {0, 1, 2, 2, 2, 3, 3, 3, 5, 6}, {0, 1, 2, 3, 4, 2, 3, 4, 5, 6}};
    for (int r = 0; r < 3; ++r) {
        for (int u = 0; u < T25; ++u) EXPECT_EQ(pos25[r * T25 + u], want25[r][u]) << r << " " << u;
    }
    for (int u = 0; u < T25; ++u) EXPECT_EQ(pos25[3 * T25 + u], 0);
    // Bailing MoE keeps counting through its pictures.
    EXPECT_EQ(position_ids(preset_config(LLMArch::BAILING_MOE), 3, {{0, 1, 2, 2}}),
              (std::vector<int32_t>{0, 1, 2, 0, 1, 2, 0, 1, 2, 0, 0, 0}));
    // Two touching pictures.
    const auto two = position_ids(vl, 10, {{1, 4, 4, 4}, {5, 4, 4, 4}});
    EXPECT_EQ(two[5], 3);   // second picture starts at 1 + span 2
    EXPECT_EQ(two[9], 5);   // text after both
    EXPECT_DEATH(position_ids(vl, 6, {{4, 4, 4, 4}}), "grid.index >= 0");
    EXPECT_DEATH(position_ids(vl, 12, {{1, 3, 4, 4}}), "grid.size == grid_h");

    // GPT-OSS window 128 over 300 tokens: query 200 sees keys 73 .. 200.
    const auto sliding = sliding_attention_mask(default_attention_mask(preset_config(LLMArch::GPT_OSS_20B), 300), 300, 128);
    for (int k = 0; k < 300; ++k) {
        const bool visible = k >= 73 && k <= 200;
        EXPECT_EQ(sliding[200 * 300 + k] == 0.0f, visible) << k;
    }
}

TEST(LLMRunnerInputs, RefusesIdsOutsideTheVocabularyAndMasksOfAnotherSize) {
    const auto r  = llm_test::load_case("qwen3");
    auto backend  = graph_test::make_cpu_backend();
    auto manager  = std::make_shared<graph_test::RecordingManager>();
    LLMRunner runner(LLMArch::QWEN3, backend.get(), llm_test::catalogue(r), llm_test::kPrefix, false, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));
    LogCapture logs;
    EXPECT_TRUE(runner.compute(1, sd::Tensor<int>(std::vector<int>{1, 300, 2}), {}, {}, {}).empty());
    EXPECT_TRUE(logs.contains("token id 300 is outside the vocabulary of 300 rows"));
    EXPECT_TRUE(runner.compute(1, sd::Tensor<int>(std::vector<int>{1, -1}), {}, {}, {}).empty());
    EXPECT_TRUE(runner.compute(1, sd::Tensor<int>(std::vector<int>{1, 2, 3}), sd::Tensor<float>({4}), {}, {}).empty());
    EXPECT_TRUE(logs.contains("attention mask of 4 values for 3 tokens"));
    EXPECT_TRUE(runner.compute(1, sd::Tensor<int>(), {}, {}, {}).empty());

    // A caller mask of T x T replaces the causal one: all zeros lets token 0 see the others.
    const sd::Tensor<int> ids(std::vector<int>{5, 6, 7});
    const auto causal = runner.compute(1, ids, {}, {}, {});
    const auto open   = runner.compute(1, ids, sd::Tensor<float>({3, 3}), {}, {});
    ASSERT_EQ(causal.shape(), open.shape());
    EXPECT_NE(causal.values()[0], open.values()[0]);

    // Raw embeddings: rows of the table, no scaling.
    const auto e = runner.compute_input_embeds(1, sd::Tensor<int>(std::vector<int>{0, 1, 2, 3, 4, 5, 6}));
    ASSERT_EQ(e.shape(), (std::vector<int64_t>{64, 7}));
    const auto table = llm_test::weight_values("text_encoders.llm.model.embed_tokens.weight", {64, 300});
    for (int i = 0; i < 7 * 64; ++i) EXPECT_FLOAT_EQ(e.values()[i], table[i]);
    // Batch of two identical rows gives two identical results.
    const auto batch = runner.compute(2, sd::Tensor<int>({3, 2}, std::vector<int>{5, 6, 7, 5, 6, 7}), {}, {}, {});
    ASSERT_EQ(batch.shape(), (std::vector<int64_t>{64, 3, 2}));
    for (int i = 0; i < 3 * 64; ++i) {
        EXPECT_NEAR(batch.values()[i], causal.values()[i], 1e-5f);
        EXPECT_NEAR(batch.values()[3 * 64 + i], causal.values()[i], 1e-5f);
    }
}

TEST(LLMRunnerInputs, DescribesItselfAndMarksLayerCuts) {
    const auto r = llm_test::load_case("qwen3");
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LLMRunner runner(LLMArch::QWEN3, backend.get(), llm_test::catalogue(r), llm_test::kPrefix, false, manager);
    EXPECT_EQ(runner.describe(), arch_name(LLMArch::QWEN3));
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(sd::Tensor<int>(std::vector<int>{5, 6, 7}), sd::Tensor<float>(), {}, {},
                                         false, {}, {});
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string n = ggml_get_name(ggml_graph_node(gf, i));
        if (n.rfind("ggml_runner_cut:", 0) == 0) cuts.push_back(n);
    }
    std::vector<std::string> want{"ggml_runner_cut:llm.text.prelude|x|"};
    for (int i = 0; i < runner.config.num_layers; ++i)
        want.push_back("ggml_runner_cut:llm.text.layers." + std::to_string(i) + "|x|");
    EXPECT_EQ(cuts, want);
    runner.free_compute_ctx();
}

// Layer numbers beyond the family's bound (a 20-digit one too) or with a gap below them are
// refused before any block is built, naming the tensor.
TEST(LLMRunnerInputs, ImplausibleLayerNumbersAreRefused) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    struct Row {
        std::vector<std::string> names;
        const char* message;
    };
    const std::string l = "text_encoders.llm.model.layers.";
    const Row rows[]    = {
        {{l + "99999999.input_layernorm.weight"}, "names LLM decoder layer 99999999, but the encoder has at most 128 LLM decoder layers"},
        {{l + "128.input_layernorm.weight"}, "names LLM decoder layer 128, but the encoder has at most 128 LLM decoder layers"},
        {{l + "18446744073709551617.input_layernorm.weight"}, "names LLM decoder layer 18446744073709551617"},
        {{"text_encoders.llm.visual.blocks.5000000.norm1.weight"}, "names LLM vision block 5000000"},
        {{l + "0.input_layernorm.weight", l + "2.input_layernorm.weight"},
         "names LLM decoder layer 2, but the file has no tensor of LLM decoder layer 1"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        String2TensorStorage map;
        for (const auto& name : row.names) map[name] = bt::storage_entry(name, GGML_TYPE_F32, {64});
        try {
            LLMRunner runner(LLMArch::QWEN2_5_VL, backend.get(), map, llm_test::kPrefix, true, manager);
            FAIL() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("tensor '" + row.names.back() + "'"), std::string::npos) << e.what();
        }
    }
}

TEST(LLMRunnerInputs, VisionWidthThatNoHeadCountDividesIsRefused) {
    auto backend           = graph_test::make_cpu_backend();
    auto manager           = std::make_shared<graph_test::RecordingManager>();
    String2TensorStorage map;
    const std::string name = "text_encoders.llm.visual.patch_embed.proj.0.weight";
    map[name]              = bt::storage_entry(name, GGML_TYPE_F16, {14, 14, 3, 100});  // 100 is no multiple of 16
    try {
        LLMRunner runner(LLMArch::QWEN2_5_VL, backend.get(), map, llm_test::kPrefix, true, manager);
        FAIL() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("do not fit a vision tower of 16 heads"), std::string::npos) << e.what();
    }
    // Without the vision tower the same file builds the text model alone.
    LLMRunner text(LLMArch::QWEN2_5_VL, backend.get(), map, llm_test::kPrefix, false, manager);
    EXPECT_FALSE(text.enable_vision);
}

TEST(LLMBlocks, FlattenedExpertTensorOfAnotherSizeIsRefused) {
    LLMConfig c           = preset_config(LLMArch::LLADA2_MOE);
    c.num_layers          = 2;
    c.hidden_size         = 32;
    c.moe_intermediate_size = 16;
    String2TensorStorage map;
    const std::string name = "m.model.layers.1.mlp.experts.down_proj.weight";
    map[name]              = bt::storage_entry(name, GGML_TYPE_F32, {16, 32 * 255});
    TextModel model(c, "llm.text");
    bt::CtxHolder holder(true, size_t{16} << 20);
    try {
        model.init(holder.ctx, map, "m.model");
        FAIL() << "accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("expected 131072"), std::string::npos) << e.what();
    }
}

}  // namespace

namespace {

using namespace LLM;

// The text model alone, as the networks that embed it run it: with a picture-token mask.
class TextModelRunner : public GGMLRunner {
public:
    TextModelRunner(ggml_backend_t backend, const LLMConfig& c, const String2TensorStorage& map,
                    const std::shared_ptr<DeviceResidencyManager>& manager)
        : GGMLRunner(backend, manager), config(c), model(c, "llm.text") {
        model.init(params_ctx, map, "text_encoders.llm.model");
    }
    std::string describe() const override { return "text model"; }

    sd::Tensor<float> run(const sd::Tensor<int>& ids, const sd::Tensor<float>& image_mask) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(65536);
            const int64_t T = ids.numel();
            ggml_tensor* t  = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, T);
            set_backend_tensor_data(t, ids.data());
            positions        = position_ids(config, T, {});
            ggml_tensor* pos = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(positions.size()));
            set_backend_tensor_data(pos, positions.data());
            mask             = default_attention_mask(config, T);
            ggml_tensor* m   = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, T, T);
            set_backend_tensor_data(m, mask.data());
            ggml_tensor* im = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, T);
            set_backend_tensor_data(im, image_mask.data());
            GGMLRunnerContext rctx = get_context(gf);
            ggml_tensor* x         = model.embed(&rctx, ggml_reshape_2d(compute_ctx, t, T, 1));
            ggml_build_forward_expand(gf, model.forward(&rctx, x, pos, m, {}, {}, nullptr, false, im));
            return gf;
        };
        return sd::restore_output_rank(GGMLRunner::compute(builder, 2, true), 2);
    }

    LLMConfig config;
    TextModel model;
    std::vector<int32_t> positions;
    std::vector<float> mask;
};

TEST(LLMBlocks, BailingRoutesPictureTokensThroughThePictureRouter) {
    const auto r = llm_test::load_case("bailing");
    const auto cat = llm_test::catalogue(r);
    LLMConfig c = preset_config(LLMArch::BAILING_MOE);
    c.num_layers = 2, c.hidden_size = 32, c.intermediate_size = 64, c.vocab_size = 300, c.moe_intermediate_size = 16;
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    TextModelRunner runner(backend.get(), c, cat, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.model.collect_param_tensors(tensors, "text_encoders.llm.model");
    EXPECT_EQ(tensors.size(), cat.size());
    EXPECT_TRUE(tensors.count("text_encoders.llm.model.layers.1.mlp.image_gate.expert_bias"));
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));
    const sd::Tensor<int> ids(llm_test::as_int(r.at("ids")));
    const sd::Tensor<float> im(llm_test::as_float(r.at("image_mask")));
    const auto out = runner.run(ids, im);
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{32, 8}));
    llm_test::expect_close(out.values(), llm_test::as_float(r.at("out")), 1e-4f, "bailing");
    // Without picture tokens the text router decides everywhere: another result for tokens 2..5.
    const auto text_only = runner.run(ids, sd::Tensor<float>({8}));
    EXPECT_GT(std::fabs(text_only.values()[3 * 32] - out.values()[3 * 32]), 1e-4f);
}

TEST(LLMBlocks, LLaDA2WithOneExpertPerToken) {
    const auto r   = llm_test::load_case("llada2_top1");
    const auto cat = llm_test::catalogue(r);
    LLMConfig c    = preset_config(LLMArch::LLADA2_MOE);
    c.num_layers = 2, c.hidden_size = 32, c.intermediate_size = 64, c.vocab_size = 300, c.moe_intermediate_size = 16;
    c.num_experts_per_tok = 1;
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    TextModelRunner runner(backend.get(), c, cat, manager);
    std::map<std::string, ggml_tensor*> tensors;
    runner.model.collect_param_tensors(tensors, "text_encoders.llm.model");
    EXPECT_EQ(tensors.size(), cat.size());
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));
    const sd::Tensor<int> ids(llm_test::as_int(r.at("ids")));
    const auto out = runner.run(ids, sd::Tensor<float>({6}));  // the mask is ignored by llada2
    ASSERT_EQ(out.shape(), (std::vector<int64_t>{32, 6}));
    llm_test::expect_close(out.values(), llm_test::as_float(r.at("out")), 1e-4f, "llada2 top 1");
}

}  // namespace

namespace {

using namespace LLM;

struct VisionCase {
    const char* file;
    LLMArch arch;
    size_t deepstack;
};

class LLMVision : public ::testing::TestWithParam<VisionCase> {};

TEST_P(LLMVision, TowerAndSplicedPromptMatchTheReference) {
    const VisionCase& c = GetParam();
    const auto r        = llm_test::load_case(c.file);
    const auto cat      = llm_test::catalogue(r);
    auto backend        = graph_test::make_cpu_backend();
    auto manager        = std::make_shared<graph_test::RecordingManager>();
    LLMRunner runner(c.arch, backend.get(), cat, llm_test::kPrefix, true, manager);
    ASSERT_TRUE(runner.enable_vision);
    std::map<std::string, ggml_tensor*> tensors;
    runner.get_param_tensors(tensors);
    std::set<std::string> want, got;
    for (const auto& [name, ts] : cat) want.insert(name);
    for (const auto& [name, t] : tensors) got.insert(name);
    EXPECT_EQ(got, want);
    clip_test::BufferPtr params(clip_test::fill_runner(runner, tensors, manager.get(), llm_test::weight_values));

    const auto ps = llm_test::as_int(r.at("picture_shape"));
    const sd::Tensor<float> picture({ps[0], ps[1], ps[2], ps[3]}, llm_test::as_float(r.at("picture")));
    const auto outs = runner.encode_image_outputs(3, picture);
    ASSERT_EQ(outs.size(), 1 + c.deepstack);
    const int64_t hidden = runner.config.hidden_size;
    const int64_t N      = static_cast<int64_t>(r.at("vision").size()) / hidden;
    ASSERT_EQ(outs[0].shape(), (std::vector<int64_t>{hidden, N}));
    llm_test::expect_close(outs[0].values(), llm_test::as_float(r.at("vision")), 1e-4f, "vision");
    for (size_t i = 0; i < c.deepstack; ++i) {
        llm_test::expect_close(outs[1 + i].values(), llm_test::as_float(r.at("vision_deep:" + std::to_string(i))), 1e-4f,
                               "deepstack " + std::to_string(i));
    }
    const auto main_only = runner.encode_image(1, picture);
    llm_test::expect_close(main_only.values(), outs[0].values(), 1e-6f, "encode_image");
    if (r.count("video")) {  // a block of two different frames
        const sd::Tensor<float> frames({ps[0], ps[1], 2, ps[2], 1}, llm_test::as_float(r.at("video_frames")));
        const auto video = runner.encode_video_block_outputs(2, frames);
        ASSERT_EQ(video.size(), 1 + c.deepstack);
        llm_test::expect_close(video[0].values(), llm_test::as_float(r.at("video")), 1e-4f, "video");
        for (size_t i = 0; i < c.deepstack; ++i) {
            llm_test::expect_close(video[1 + i].values(), llm_test::as_float(r.at("video_deep:" + std::to_string(i))),
                                   1e-4f, "video deepstack " + std::to_string(i));
        }
    }

    // The picture's tokens replace placeholders of a prompt.
    const auto splice = llm_test::as_int(r.at("splice"));
    ImageEmbeds images = {{splice[0], outs[0]}};
    DeepstackEmbeds deep;
    std::vector<ImageGrid> grids;
    for (size_t i = 1; i < outs.size(); ++i) deep.push_back({{splice[0], outs[i]}});
    grids.push_back({splice[0], splice[1], ps[1] / runner.config.vision.patch_size, ps[0] / runner.config.vision.patch_size});
    const sd::Tensor<int> ids(llm_test::as_int(r.at("ids")));
    const auto text = runner.compute(2, ids, {}, images, {}, false, false, deep, grids);
    ASSERT_EQ(text.shape(), (std::vector<int64_t>{hidden, ids.numel()}));
    llm_test::expect_close(text.values(), llm_test::as_float(r.at("out")), 1e-4f, "spliced prompt");
}

INSTANTIATE_TEST_SUITE_P(Towers, LLMVision,
                         ::testing::Values(VisionCase{"qwen25vl_vision", LLMArch::QWEN2_5_VL, 0},
                                           VisionCase{"qwen3vl_vision", LLMArch::QWEN3_VL, 3}),
                         [](const auto& info) { return std::string(info.param.file); });

// Both towers' mergers apply the exact (erf) GELU between their two layers: through identity layers
// (norm weights one, biases zero) a merged row gives GELU of its normalised values; the tanh form
// is about 4.7e-4 away at the largest of them.
TEST(LLMVisionLayout, MergersApplyTheExactGelu) {
    const std::vector<float> x = {2.6f, -0.3f, 0.2f, 0.1f, -0.2f, 0.3f, -0.1f, 0.2f};  // normalised: 2.76 (RMS), 2.58
    const double mean_square   = [&] {
        double s = 0.0;
        for (float v : x) s += static_cast<double>(v) * v;
        return s / static_cast<double>(x.size());
    }();
    struct Row {
        uint32_t kind;
        const char* norm;
    };
    for (const Row& row : {Row{0, "ln_q.weight"}, Row{1, "norm.weight"}}) {
        SCOPED_TRACE(row.kind);
        bt::Graph g(size_t{16} << 20);
        VisionPatchMerger merger(row.kind, 8, 8, 1);
        bt::init_identity_block(g, merger, "merger", {{row.norm, std::vector<float>(8, 1.0f)}});
        ggml_tensor* in = g.new_tensor(GGML_TYPE_F32, {8, 1});
        bt::Graph::set(in, x);
        const std::vector<float> got = g.compute(merger.forward(&g.rctx, in));
        ASSERT_EQ(got.size(), x.size());
        // Qwen2.5-VL normalises by the root mean square, Qwen3-VL by the mean and deviation.
        double mean = 0.0;
        if (row.kind == 1) {
            for (float v : x) mean += v;
            mean /= static_cast<double>(x.size());
        }
        const double scale = 1.0 / std::sqrt(mean_square - mean * mean + 1e-6);
        for (size_t i = 0; i < x.size(); ++i) {
            EXPECT_NEAR(got[i], bt::gelu_erf((x[i] - mean) * scale), 2e-5) << i;
        }
    }
}

TEST(LLMVisionLayout, WindowsRotaryPlacesAndPositionLookups) {
    LLMVisionConfig v;
    // 448 x 448: 32 x 32 patches, 16 x 16 merged, sixteen windows of 4 x 4.
    const VisionWindows w = vision_windows(32, 32, v);
    EXPECT_EQ(std::vector<int32_t>(w.index.begin(), w.index.begin() + 9), (std::vector<int32_t>{0, 1, 2, 3, 16, 17, 18, 19, 32}));
    ASSERT_EQ(w.mask.size(), 1024u * 1024u);
    for (int64_t i = 0; i < 1024; i += 37) {
        for (int64_t j = 0; j < 1024; j += 11) EXPECT_EQ(w.mask[i * 1024 + j] == 0.0f, i / 64 == j / 64) << i << " " << j;
    }
    // A grid that is not a multiple of the window: every merged position once, block-diagonal mask.
    const VisionWindows odd = vision_windows(12, 20, v);  // merged 6 x 10
    std::vector<int32_t> sorted = odd.index;
    std::sort(sorted.begin(), sorted.end());
    for (int i = 0; i < 60; ++i) EXPECT_EQ(sorted[i], i);
    for (int i = 0; i < 60; ++i) EXPECT_EQ(odd.index[odd.reverse[i]], i);
    // The first window is 4 x 4 merged positions = 64 patches; the last (2 x 2) 16.
    EXPECT_EQ(odd.mask[63], 0.0f);
    EXPECT_EQ(odd.mask[64], -std::numeric_limits<float>::infinity());
    EXPECT_EQ(odd.mask[239 * 240 + 224], 0.0f);
    EXPECT_EQ(odd.mask[239 * 240 + 223], -std::numeric_limits<float>::infinity());

    // 2 x 4 patches with merge 2: the position table rows of the corners only (side 4: rows 0 and 3).
    const VisionPosLookups pl = vision_pos_lookups(2, 4, 2, 4);
    EXPECT_EQ(pl.idx[0][0], 0);
    EXPECT_FLOAT_EQ(pl.weight[0][0], 1.0f);
    EXPECT_EQ(pl.idx[0][7], 15);
    EXPECT_FLOAT_EQ(pl.weight[0][7], 1.0f);

    // Patch columns: channel, frame, row, column; the two frames of a picture are equal.
    LLMVisionConfig small;
    small.patch_size = 2, small.spatial_merge_size = 1, small.in_channels = 1;
    sd::Tensor<float> pic({4, 2, 1, 1}, std::vector<float>{0, 1, 2, 3, 4, 5, 6, 7});
    const auto cols = patchify_picture(pic, small);
    ASSERT_EQ(cols.shape(), (std::vector<int64_t>{8, 2}));
    EXPECT_EQ(std::vector<float>(cols.values().begin(), cols.values().begin() + 8), (std::vector<float>{0, 1, 4, 5, 0, 1, 4, 5}));
    EXPECT_EQ(std::vector<float>(cols.values().begin() + 8, cols.values().end()), (std::vector<float>{2, 3, 6, 7, 2, 3, 6, 7}));
}

}  // namespace
