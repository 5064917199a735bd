// The LLM embedder: each family's prompt template against the token ids of the published
// tokenizers (tools/gen_llm_template_goldens.mjs), start indexes, layers and lengths, prompt
// weights inside the prompt range only, end-to-end encodings on small models (start-index cut,
// minimum context, Z-Image segments, refusals), the vision-token splice, picture sizing (the Qwen
// Image edit pictures against PIL and the published formulas) and the glyph text of Hunyuan Video.
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>

#include "conditioning/llm_embedder.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"

namespace {

using LLM::LLMArch;

nlohmann::json template_goldens() {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/conditioning/llm_template_goldens.json");
    EXPECT_TRUE(in.good());
    return nlohmann::json::parse(in);
}

struct Family {
    SDVersion version;
    int start_index;  // -1: counted from the template
    std::set<int> layers;
    size_t pad_to;
    size_t max_tokens;
    int64_t min_context;
};

std::unique_ptr<LLMEmbedder> embedder(SDVersion v, const String2TensorStorage& map = {},
                                      std::shared_ptr<graph_test::RecordingManager> manager = nullptr,
                                      ggml_backend_t backend = nullptr) {
    static graph_test::BackendPtr cpu = graph_test::make_cpu_backend();
    if (!manager) manager = std::make_shared<graph_test::RecordingManager>();
    if (backend == nullptr) backend = cpu.get();
    return std::make_unique<LLMEmbedder>(backend, map, v, "", false, manager, TokenizerConfig(""));
}

TEST(LLMTemplates, WrapThePromptAsTheFamilyWasTrained) {
    const std::map<int, Family> families = {
        {25, {VERSION_LINGBOT_VIDEO, -1, {}, 0, 100000000, 0}},
        {26, {VERSION_QWEN_IMAGE, 34, {}, 0, 100000000, 0}},
        {27, {VERSION_QWEN_IMAGE_LAYERED, 34, {}, 0, 100000000, 0}},
        {28, {VERSION_QWEN_IMAGE_2_1, -1, {28}, 0, 100000000, 0}},
        {29, {VERSION_HUNYUAN_VIDEO, -1, {26}, 0, 100000000, 0}},
        {31, {VERSION_FLUX2, 0, {10, 20, 30}, 0, 100000000, 512}},
        {32, {VERSION_FLUX2_KLEIN, 0, {9, 18, 27}, 512, 100000000, 0}},
        {34, {VERSION_MINIMAX_H3, 0, {50}, 0, 100000000, 0}},
        {36, {VERSION_Z_IMAGE, 0, {35}, 0, 100000000, 0}},
        {37, {VERSION_BOOGU_IMAGE, 0, {}, 0, 100000000, 0}},
        {38, {VERSION_OVIS_IMAGE, 28, {}, 284, 100000000, 0}},
        {39, {VERSION_ERNIE_IMAGE, 0, {25}, 0, 100000000, 0}},
        {42, {VERSION_LONGCAT_IMAGE, 36, {}, 548, 100000000, 0}},
        {44, {VERSION_IDEOGRAM4, 0, {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36}, 0, 100000000, 0}},
        {45, {VERSION_SEFI_IMAGE, 0, {9, 18, 27}, 1024, 100000000, 0}},
        {46, {VERSION_KREA2, 34, {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35}, 0, 100000000, 0}},
        {47, {VERSION_MAGE_FLOW, 34, {}, 0, 2082, 0}},
    };
    const auto g = template_goldens();
    ASSERT_EQ(g["cases"].size(), 50u);
    // Qwen Image 2.1 reads the layer count of its model; this catalogue has 28 layers.
    const auto qwen21_map = llm_test::small_catalogue(LLMArch::QWEN3_VL, 28, 8, 8, 16);
    auto qwen_embedder    = embedder(VERSION_QWEN_IMAGE_2_1, qwen21_map);
    auto mistral_embedder = embedder(VERSION_FLUX2);
    for (const auto& c : g["cases"]) {
        const int v             = c["version"].get<int>();
        const std::string prompt = c["prompt"].get<std::string>();
        SCOPED_TRACE(std::to_string(v) + " '" + prompt + "'");
        const Family& f = families.at(v);
        const bool mistral = v == 31 || v == 39;
        LLMEmbedder* e     = mistral ? mistral_embedder.get() : qwen_embedder.get();
        e->version         = f.version;  // the recipe follows the kind; the tokenizer is the family's
        ConditionerParams p;
        p.text = prompt;
        LLMPromptRecipe r;
        ASSERT_TRUE(e->build_recipe(p, r));
        int start = f.start_index;
        if (v == 25) start = g["starts"]["lingbot"].get<int>();
        if (v == 28) start = g["starts"]["qwen21"].get<int>();
        if (v == 29) start = g["starts"]["hunyuan"].get<int>();
        EXPECT_EQ(r.start_index, start);
        EXPECT_EQ(r.layers, f.layers);
        EXPECT_EQ(r.pad_to, f.pad_to);
        EXPECT_EQ(r.max_tokens, f.max_tokens);
        EXPECT_EQ(r.min_context_tokens, f.min_context);
        const auto t = e->tokenize(r.text, r.prompt_start, r.prompt_end, r.pad_to, r.max_tokens, r.spell_quotes);
        const auto want = c["ids"].get<std::vector<int32_t>>();
        ASSERT_GE(t.ids.size(), want.size());
        EXPECT_EQ(std::vector<int32_t>(t.ids.begin(), t.ids.begin() + static_cast<int64_t>(want.size())), want);
        // The rest is padding up to pad_to, hidden by the mask.
        EXPECT_EQ(t.ids.size(), std::max(want.size(), f.pad_to));
        for (size_t i = want.size(); i < t.ids.size(); ++i) {
            EXPECT_EQ(t.ids[i], e->tokenizer->pad_token_id);
            EXPECT_EQ(t.mask[i], 0.0f);
        }
        for (float w : t.weights) EXPECT_EQ(w, 1.0f);
    }
}

TEST(LLMTemplates, WeightsOnlyInsideThePromptRange) {
    auto e = embedder(VERSION_QWEN_IMAGE);
    ConditionerParams p;
    p.text = "a (red:1.5) fox";
    LLMPromptRecipe r;
    ASSERT_TRUE(e->build_recipe(p, r));
    LogCapture logs;
    const auto t = e->tokenize(r.text, r.prompt_start, r.prompt_end, 0, 100000000, false);
    std::vector<int32_t> red;
    ASSERT_TRUE(e->tokenizer->encode("red", red));
    int weighted = 0;
    for (size_t i = 0; i < t.ids.size(); ++i) {
        if (t.weights[i] != 1.0f) {
            EXPECT_FLOAT_EQ(t.weights[i], 1.5f);
            EXPECT_EQ(t.ids[i], red[0]);
            ++weighted;
        }
    }
    EXPECT_EQ(weighted, 1);
    EXPECT_TRUE(logs.contains("['red', 1.5]"));
    EXPECT_TRUE(logs.contains("['<|im_end|>\n<|im_start|>assistant\n', 1]"));
    // No range: the weight syntax stays text.
    const auto plain = e->tokenize(p.text, 0, 0, 0, 100000000, false);
    for (float w : plain.weights) EXPECT_EQ(w, 1.0f);
    std::vector<int32_t> whole;
    ASSERT_TRUE(e->tokenizer->encode(p.text, whole));
    EXPECT_EQ(plain.ids, whole);
}

// The family's template around a prompt of more tokens than the encoder takes: refused with the
// sentence, before the encoder runs; the same template around a short prompt tokenizes.
TEST(LLMTemplates, PromptTokensAreBounded) {
    auto e = embedder(VERSION_QWEN_IMAGE);
    std::string words;
    for (int i = 0; i < 5000; ++i) words += " fox";
    ConditionerParams p;
    p.text = words;
    LLMPromptRecipe r;
    ASSERT_TRUE(e->build_recipe(p, r));
    LogCapture logs;
    EXPECT_TRUE(e->tokenize(r.text, r.prompt_start, r.prompt_end, 0, 100000000, false).ids.empty());
    EXPECT_EQ(logs.count("the prompt is too long: ", SD_LOG_ERROR), 1);
    EXPECT_EQ(logs.count("tokens for the LLM text encoder, at most 4096 are encoded", SD_LOG_ERROR), 1);
    p.text = "a fox";
    ASSERT_TRUE(e->build_recipe(p, r));
    EXPECT_FALSE(e->tokenize(r.text, r.prompt_start, r.prompt_end, 0, 100000000, false).ids.empty());
}

TEST(LLMTemplates, FamilySwitches) {
    ConditionerParams p;
    LLMPromptRecipe r;
    // Boogu: an empty (or blank) prompt uses the edit instruction.
    auto boogu = embedder(VERSION_BOOGU_IMAGE);
    p.text = " \t\n";
    ASSERT_TRUE(boogu->build_recipe(p, r));
    EXPECT_NE(r.text.find("Describe the key features of the input image"), std::string::npos);
    r = {};
    p.text = " x";
    ASSERT_TRUE(boogu->build_recipe(p, r));
    EXPECT_NE(r.text.find("generates high-quality images"), std::string::npos);

    // Z-Image with pictures: the main text and n + 1 segments, the prompt in the second last.
    auto z = embedder(VERSION_Z_IMAGE);
    const std::vector<sd::Tensor<float>> three(3, sd::Tensor<float>({8, 8, 3, 1}));
    p.text = "a cat";
    p.ref_images = &three;
    r = {};
    ASSERT_TRUE(z->build_recipe(p, r));
    EXPECT_EQ(r.text, "<|im_start|>user\n<|vision_start|>");
    ASSERT_EQ(r.extra_segments.size(), 4u);
    EXPECT_EQ(r.extra_segments[0], "<|vision_end|><|vision_start|>");
    EXPECT_EQ(r.extra_segments[2], "<|vision_end|>a cat<|im_end|>\n<|im_start|>assistant\n<|vision_start|>");
    EXPECT_EQ(r.extra_segments[2].substr(r.segment_prompt_start, r.segment_prompt_end - r.segment_prompt_start), "a cat");
    EXPECT_EQ(r.extra_segments[3], "<|vision_end|><|im_end|>");

    // Qwen Image 2.1 refuses pictures without a vision tower.
    auto q21 = embedder(VERSION_QWEN_IMAGE_2_1);
    LogCapture logs;
    r = {};
    EXPECT_FALSE(q21->build_recipe(p, r));
    EXPECT_TRUE(logs.contains("Qwen Image 2.1 editing requires Qwen3-VL vision weights"));

    // PiD and Lens need their external tokenizers.
    for (SDVersion v : {VERSION_PID, VERSION_LENS}) {
        try {
            embedder(v);
            FAIL() << "constructed without a tokenizer";
        } catch (const std::runtime_error& err) {
            EXPECT_NE(std::string(err.what()).find("requires an external"), std::string::npos);
        }
    }
}

TEST(LLMTemplates, VisionTokensAreSplicedAtTheirPlaceholders) {
    auto e = embedder(VERSION_MINIMAX_H3);
    LLMPromptRecipe r;
    r.text = "<Picture 1>: ";
    const std::vector<sd::Tensor<float>> outputs(4, sd::Tensor<float>({8, 6}));
    ASSERT_TRUE(e->append_vision_tokens(r, outputs, 4, 6));
    std::vector<int32_t> head;
    ASSERT_TRUE(e->tokenizer->encode("<Picture 1>: <|vision_start|>", head));
    ASSERT_EQ(r.image_embeds.size(), 1u);
    EXPECT_EQ(r.image_embeds[0].first, static_cast<int>(head.size()));
    ASSERT_EQ(r.deepstack_embeds.size(), 3u);
    EXPECT_EQ(r.deepstack_embeds[2][0].first, static_cast<int>(head.size()));
    ASSERT_EQ(r.grids.size(), 1u);
    EXPECT_EQ(r.grids[0].size, 6);
    EXPECT_EQ(r.grids[0].h, 4);
    // The six pads sit exactly where the embedding goes.
    std::vector<int32_t> ids;
    ASSERT_TRUE(e->tokenizer->encode(r.text, ids));
    std::vector<int32_t> pad;
    ASSERT_TRUE(e->tokenizer->encode("<|image_pad|>", pad));
    for (int i = 0; i < 6; ++i) EXPECT_EQ(ids[head.size() + i], pad[0]);
    EXPECT_EQ(ids.size(), head.size() + 7);
}

TEST(LLMTemplates, PictureSizing) {
    int h = 1008, w = 1988;  // first targets: nearest multiples of 28
    vlm_target_size(1000, 2000, 28, -1, 560, 1, h, w);
    EXPECT_EQ(h, 280);
    EXPECT_EQ(w, 560);
    h = w = 392;
    vlm_target_size(400, 400, 28, 384, 384, 1, h, w);
    EXPECT_EQ(h, 392);
    EXPECT_EQ(w, 392);
    h = w = 392;
    vlm_target_size(400, 400, 28, 384, 384, 2, h, w);
    EXPECT_EQ(h, 28);
    EXPECT_EQ(w, 28);
    h = w = 56;
    vlm_target_size(50, 50, 28, 147456, 313600, 2, h, w);  // area below the minimum grows
    EXPECT_EQ(h, 28 * 14);
    EXPECT_EQ(w, 28 * 14);

    sd::Tensor<float> small({10, 10, 3, 1});
    for (size_t i = 0; i < small.values().size(); ++i) small.values()[i] = (i % 3) * 0.75f;  // 0, 0.75, 1.5
    const auto out = smart_resize_picture(32, small);
    EXPECT_EQ(out.shape(), (std::vector<int64_t>{64, 64, 3, 1}));
    for (float v : out.values()) EXPECT_TRUE(v == -1.0f || v == 0.5f || v == 1.0f) << v;
}

// The test picture of tools/gen_qwen_edit_picture_goldens.py, in 0..1: gradients, 7 x 5 blocks and a
// fine pattern.
sd::Tensor<float> edit_test_picture(int64_t W, int64_t H) {
    sd::Tensor<float> p({W, H, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < H; ++y) {
            for (int64_t x = 0; x < W; ++x) {
                const int64_t v = (3 * x + 2 * y + 40 * c + ((x / 7 + y / 5) % 2) * 90 + (x * y) % 23) % 256;
                p.data()[x + W * (y + H * c)] = static_cast<float>(v) / 255.0f;
            }
        }
    }
    return p;
}

// Qwen Image edit condition pictures against PIL and the published formulas
// (tests/data/conditioning/qwen_edit_pictures.txt): the condition size (384² area, sides of 32,
// half to even: 625x576 is a tie), the processor's size in merged patches of 28 and the token
// count; the pixels after the Lanczos and bicubic resizes within one level, edges included.
TEST(LLMTemplates, QwenImageEditPicturesAsThePublishedPipeline) {
    const auto table = load_golden_records<double>("conditioning/qwen_edit_pictures.txt");
    int sizes = 0;
    for (const auto& [name, want] : table) {
        if (name.rfind("size.", 0) != 0) continue;
        SCOPED_TRACE(name);
        int W = 0, H = 0;
        ASSERT_EQ(std::sscanf(name.c_str(), "size.%dx%d", &W, &H), 2);
        const EditVisionSize s = qwen_edit_vision_size(W, H, 28);
        EXPECT_EQ((std::vector<double>{static_cast<double>(s.condition_w), static_cast<double>(s.condition_h),
                                       static_cast<double>(s.w), static_cast<double>(s.h),
                                       static_cast<double>((s.w / 28) * (s.h / 28))}),
                  want);
        ++sizes;
    }
    EXPECT_EQ(sizes, 7);
    EXPECT_EQ(table.at("size.1024x768")[4], 176);
    EXPECT_EQ(table.at("size.512x512")[4], 196);

    constexpr float kMeans[3] = {0.48145466f, 0.4578275f, 0.40821073f};
    constexpr float kStds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};
    for (const char* size : {"1024x768", "100x1000", "57x43"}) {
        SCOPED_TRACE(size);
        int W = 0, H = 0;
        ASSERT_EQ(std::sscanf(size, "%dx%d", &W, &H), 2);
        const sd::Tensor<float> out = qwen_edit_vision_picture(edit_test_picture(W, H), 28);
        const EditVisionSize s      = qwen_edit_vision_size(W, H, 28);
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{s.w, s.h, 3, 1}));
        const std::vector<double>& rows = table.at(std::string("rows.") + size);
        const std::vector<double>& cols = table.at(std::string("cols.") + size);
        const std::vector<double>& want = table.at(std::string("pixels.") + size);
        ASSERT_EQ(want.size(), 3 * rows.size() * cols.size());
        size_t k = 0, off = 0;
        for (int64_t c = 0; c < 3; ++c) {
            for (double y : rows) {
                for (double x : cols) {
                    const float v     = out.data()[static_cast<int64_t>(x) + s.w * (static_cast<int64_t>(y) + s.h * c)];
                    const float level = (v * kStds[c] + kMeans[c]) * 255.0f;
                    if (std::fabs(level - static_cast<float>(want[k])) > 1.001f) ++off;
                    ++k;
                }
            }
        }
        EXPECT_EQ(off, 0u) << "samples more than one level from PIL";
    }
}

// The maker's Hunyuan Video system message is one line: nine spaces (a space and eight of
// indentation) stand before each numbered item; its tokens end where the user's text begins.
TEST(LLMTemplates, HunyuanSystemPromptAsTheMakerWroteIt) {
    auto e = embedder(VERSION_HUNYUAN_VIDEO);
    ConditionerParams p;
    p.text = "a red kite";
    LLMPromptRecipe r;
    ASSERT_TRUE(e->build_recipe(p, r));
    const std::string system = r.text.substr(0, static_cast<size_t>(r.prompt_start));
    const std::string head   = "<|im_start|>system\n";
    const std::string tail   = "<|im_end|>\n<|im_start|>user\n";
    ASSERT_EQ(system.substr(0, head.size()), head);
    ASSERT_EQ(system.substr(system.size() - tail.size()), tail);
    const std::string message = system.substr(head.size(), system.size() - head.size() - tail.size());
    EXPECT_EQ(message.find('\n'), std::string::npos);
    for (int n = 1; n <= 5; ++n) {
        const std::string item = std::to_string(n) + ". ";
        const size_t at        = message.find(item);
        ASSERT_NE(at, std::string::npos) << n;
        ASSERT_GE(at, 10u) << n;
        EXPECT_EQ(message.substr(at - 10, 10), message.substr(at - 10, 1) + std::string(9, ' ')) << n;
        EXPECT_NE(message[at - 10], ' ') << n;
    }
    std::vector<int32_t> ids;
    ASSERT_TRUE(e->tokenizer->encode(system, ids));
    EXPECT_EQ(ids.size(), 108u);
    EXPECT_EQ(r.start_index, 108);
}

// The maker's quoted-text extraction (tools/gen_hunyuan_video_text_goldens.py): order of appearance
// across quote kinds, repeats dropped, no single curly quotes, nothing taken again from inside a
// span, no span across a newline, empty spans kept, the ByT5 ids cut at 256.
TEST(LLMTemplates, HunyuanGlyphTextAsTheMakerExtractsIt) {
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/hunyuan_video/glyph_texts.json");
    ASSERT_TRUE(in.good());
    const auto g = nlohmann::json::parse(in);
    EXPECT_EQ(g["max_tokens"].get<size_t>(), kHunyuanGlyphTokens);
    ASSERT_GE(g["cases"].size(), 15u);
    for (const auto& c : g["cases"]) {
        const std::string prompt = c["prompt"].get<std::string>();
        SCOPED_TRACE(prompt);
        EXPECT_EQ(hunyuan_glyph_spans(prompt), c["spans"].get<std::vector<std::string>>());
        const std::string text = hunyuan_glyph_text(prompt);
        EXPECT_EQ(text, c["text"].get<std::string>());
        if (!text.empty()) EXPECT_EQ(hunyuan_glyph_ids(text), c["ids"].get<std::vector<int>>());
    }
}

struct SmallModel {
    explicit SmallModel(SDVersion v, LLMArch arch, int64_t vocab)
        : backend(graph_test::make_cpu_backend()),
          manager(std::make_shared<graph_test::RecordingManager>()),
          map(llm_test::small_catalogue(arch, 2, 16, 24, vocab)),
          e(embedder(v, map, manager, backend.get())) {
        std::map<std::string, ggml_tensor*> tensors;
        e->get_param_tensors(tensors);
        params.reset(clip_test::fill_runner(*e->llm, tensors, manager.get(), llm_test::weight_values));
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    String2TensorStorage map;
    std::unique_ptr<LLMEmbedder> e;
    clip_test::BufferPtr params;
};

TEST(LLMEmbedderEncoding, ContextFromTheStartIndexOnAndItsLengthRules) {
    ConditionerParams p;
    p.text = "a photo of a cat";
    {
        SmallModel m(VERSION_QWEN_IMAGE, LLMArch::QWEN2_5_VL, 151936);
        LLMPromptRecipe r;
        ASSERT_TRUE(m.e->build_recipe(p, r));
        const auto ids = m.e->tokenize(r.text, r.prompt_start, r.prompt_end, 0, 100000000, false).ids;
        const SDCondition c = m.e->get_learned_condition(2, p);
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{16, static_cast<int64_t>(ids.size()) - 34}));
        EXPECT_TRUE(c.extra_tensors2.empty());
        // The context is the runner's output from token 34 on.
        const int64_t n = static_cast<int64_t>(ids.size());
        sd::Tensor<float> mask({n, n});
        for (int64_t q = 0; q < n; ++q) {
            for (int64_t k = q + 1; k < n; ++k) mask.values()[q * n + k] = -8.5070587e37f;
        }
        const auto full = m.e->llm->compute(1, sd::Tensor<int>(std::vector<int>(ids.begin(), ids.end())), mask, {}, {});
        for (int64_t i = 0; i < c.context.numel(); ++i) EXPECT_NEAR(c.context.values()[i], full.values()[34 * 16 + i], 1e-5f);
    }
    {
        // Flux.2: at least 512 columns, the added ones zero.
        SmallModel m(VERSION_FLUX2, LLMArch::MISTRAL_SMALL_3_2, 131072);
        const SDCondition c = m.e->get_learned_condition(2, p);
        ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{16, 512}));
        EXPECT_EQ(c.context.values().back(), 0.0f);
        EXPECT_NE(c.context.values()[0], 0.0f);
    }
    {
        // Z-Image with two pictures: the main context and three segment contexts.
        SmallModel m(VERSION_Z_IMAGE, LLMArch::QWEN3, 151936);
        const std::vector<sd::Tensor<float>> two(2, sd::Tensor<float>({8, 8, 3, 1}));
        ConditionerParams zp = p;
        zp.ref_images        = &two;
        const SDCondition c  = m.e->get_learned_condition(2, zp);
        std::vector<int32_t> ids;
        ASSERT_TRUE(m.e->tokenizer->encode("<|im_start|>user\n<|vision_start|>", ids));
        EXPECT_EQ(c.context.shape(), (std::vector<int64_t>{16, static_cast<int64_t>(ids.size())}));
        EXPECT_EQ(c.extra_tensors2.size(), 3u);
    }
    {
        // MiniMax-H3 without pictures: the text mask is all ones; Qwen Image 2.1: all slots 0.
        SmallModel m(VERSION_MINIMAX_H3, LLMArch::QWEN3_VL, 151936);
        const SDCondition c = m.e->get_learned_condition(1, p);
        ASSERT_EQ(c.extra7.numel(), c.context.shape()[1]);
        for (float v : c.extra7.values()) EXPECT_EQ(v, 1.0f);
    }
}

}  // namespace

#include "conditioning/ltxav_conditioner.h"

namespace {

TEST(LTXAVConditioner, ArchitectureAndSizeChecks) {
    String2TensorStorage map;
    auto add = [&](const std::string& n, std::vector<int64_t> ne) { map[n] = bt::storage_entry(n, GGML_TYPE_F16, ne); };
    EXPECT_EQ(detect_ltxav_gemma_arch(map, "text_encoders.llm"), LLMArch::GEMMA3_12B);
    add("text_encoders.llm.model.layers.0.self_attn.q_proj.weight", {3840, 4096});
    add("text_encoders.llm.model.layers.5.self_attn.q_proj.weight", {3840, 8192});
    EXPECT_EQ(detect_ltxav_gemma_arch(map, "text_encoders.llm"), LLMArch::GEMMA4_12B);
    String2TensorStorage scalar;
    scalar["text_encoders.llm.model.layers.0.layer_scalar"] =
        bt::storage_entry("text_encoders.llm.model.layers.0.layer_scalar", GGML_TYPE_F32, {1});
    EXPECT_EQ(detect_ltxav_gemma_arch(scalar, "text_encoders.llm"), LLMArch::GEMMA4_12B);

    // A projection of another input width than the encoder's stacked states: refused, no stop.
    auto cat = llm_test::load_case("ltxav_single");
    auto map2 = llm_test::catalogue(cat);
    map2["text_embedding_projection.projection.weight"] =
        bt::storage_entry("text_embedding_projection.projection.weight", GGML_TYPE_F32, {40, 12});
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LTXAVEmbedder e(backend.get(), map2, "text_encoders.llm", "text_embedding_projection", manager, TokenizerConfig(""));
    LogCapture logs;
    ConditionerParams p;
    p.text = "x";
    EXPECT_TRUE(e.get_learned_condition(1, p).empty());
    EXPECT_TRUE(logs.contains("the projection expects 40"));
}

}  // namespace

namespace {

TEST(LLMEmbedderEncoding, QwenImageEditSplicesReferencePicturesAtTheirPads) {
    // A small Qwen2.5-VL text model of the real vocabulary with the vision tower of the golden case.
    auto map = llm_test::small_catalogue(LLMArch::QWEN2_5_VL, 2, 64, 96, 151936);
    for (const auto& [name, ts] : llm_test::catalogue(llm_test::load_case("qwen25vl_vision"))) {
        if (name.find(".visual.") != std::string::npos) map[name] = ts;
    }
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LLMEmbedder e(backend.get(), map, VERSION_QWEN_IMAGE, "", true, manager, TokenizerConfig(""));
    ASSERT_TRUE(e.llm->enable_vision);
    std::map<std::string, ggml_tensor*> tensors;
    e.get_param_tensors(tensors);
    clip_test::BufferPtr params(clip_test::fill_runner(*e.llm, tensors, manager.get(), llm_test::weight_values));

    std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({84, 56, 3, 1}), sd::Tensor<float>({56, 56, 3, 1})};
    for (auto& pic : refs) {
        for (size_t i = 0; i < pic.values().size(); ++i) pic.values()[i] = 0.5f + 0.4f * std::sin(0.01f * i);
    }
    ConditionerParams p;
    p.text                              = "make it (blue:1.2)";
    p.ref_images                        = &refs;
    p.ref_image_params.vlm_resize_mode  = 0;  // keep the sizes (multiples of 28)
    LLMPromptRecipe r;
    LogCapture logs;
    ASSERT_TRUE(e.build_recipe(p, r));
    EXPECT_TRUE(logs.contains("QwenImageEditPlusPipeline"));
    EXPECT_TRUE(logs.contains("resize conditioner ref image 1 from 56x56 to 56x56"));
    ASSERT_EQ(r.image_embeds.size(), 2u);
    EXPECT_EQ(r.image_embeds[0].first, 70);
    EXPECT_EQ(r.image_embeds[0].second.shape(), (std::vector<int64_t>{64, 6}));   // 84 x 56: 3 x 2 merged
    EXPECT_EQ(r.image_embeds[1].first, 70 + 6 + 7);
    EXPECT_EQ(r.image_embeds[1].second.shape(), (std::vector<int64_t>{64, 4}));
    EXPECT_EQ(r.start_index, 64);
    EXPECT_NE(r.text.find("Picture 2: <|vision_start|>"), std::string::npos);
    // Each picture's grid of patches (before the 2 x 2 merge) for the encoder's position ids.
    ASSERT_EQ(r.grids.size(), 2u);
    EXPECT_EQ(std::vector<int32_t>({r.grids[0].index, r.grids[0].size, r.grids[0].h, r.grids[0].w}),
              (std::vector<int32_t>{70, 6, 4, 6}));
    EXPECT_EQ(std::vector<int32_t>({r.grids[1].index, r.grids[1].size, r.grids[1].h, r.grids[1].w}),
              (std::vector<int32_t>{83, 4, 4, 4}));

    // Every embedding lands exactly on its pads.
    const auto t = e.tokenize(r.text, r.prompt_start, r.prompt_end, 0, 100000000, false);
    std::vector<int32_t> pad;
    ASSERT_TRUE(e.tokenizer->encode("<|image_pad|>", pad));
    for (const auto& [index, embed] : r.image_embeds) {
        for (int64_t i = 0; i < embed.shape()[1]; ++i) EXPECT_EQ(t.ids[index + i], pad[0]) << index + i;
        EXPECT_NE(t.ids[index - 1], pad[0]);
        EXPECT_NE(t.ids[index + embed.shape()[1]], pad[0]);
    }
    // The condition is the spliced run from token 64 on; the prompt weight stays inside the prompt.
    const SDCondition c = e.get_learned_condition(2, p);
    ASSERT_EQ(c.context.shape(), (std::vector<int64_t>{64, static_cast<int64_t>(t.ids.size()) - 64}));
    int weighted = 0;
    for (float w : t.weights) weighted += w != 1.0f ? 1 : 0;
    EXPECT_EQ(weighted, 1);
    // Without the splice the pads' own embeddings would be read: another context.
    const int64_t n           = static_cast<int64_t>(t.ids.size());
    sd::Tensor<float> mask({n, n});
    for (int64_t q = 0; q < n; ++q) {
        for (int64_t k = q + 1; k < n; ++k) mask.values()[q * n + k] = -8.5070587e37f;
    }
    const auto spliced = e.llm->compute(2, sd::Tensor<int>(std::vector<int>(t.ids.begin(), t.ids.end())), mask,
                                        r.image_embeds, {}, false, false, {}, r.grids);
    const auto unspliced = e.llm->compute(2, sd::Tensor<int>(std::vector<int>(t.ids.begin(), t.ids.end())), mask, {}, {});
    const auto weighted_ctx = apply_token_weights(spliced, t.weights);
    for (int64_t i = 0; i < c.context.numel(); i += 97) {
        EXPECT_NEAR(c.context.values()[i], weighted_ctx.values()[64 * 64 + i], 1e-4f);
    }
    EXPECT_GT(std::fabs(spliced.values()[75 * 64] - unspliced.values()[75 * 64]), 1e-4f);
}

// A Qwen Image edit hands the vision tower each reference at the published edit pipeline's size
// unless the request sets the sizing: 1024x768 gives 448x308 (176 tokens) and 100x1000 140x1204
// (215); an explicit sizing argument and the layered model, whose published pipeline gives its tower
// no picture, keep the bounds of 384² .. 560² (1024x768: 644x476, 391 tokens).
TEST(LLMEmbedderEncoding, QwenImageEditVisionPicturesAtThePublishedSize) {
    auto map = llm_test::small_catalogue(LLMArch::QWEN2_5_VL, 2, 64, 96, 151936);
    for (const auto& [name, ts] : llm_test::catalogue(llm_test::load_case("qwen25vl_vision"))) {
        if (name.find(".visual.") != std::string::npos) map[name] = ts;
    }
    auto backend = graph_test::make_cpu_backend();
    const std::vector<sd::Tensor<float>> refs = {edit_test_picture(1024, 768), edit_test_picture(100, 1000)};
    struct Row {
        SDVersion version;
        size_t pictures;
        int vlm_max;  // an explicit sizing argument when >= 1
        std::vector<int64_t> tokens;
        std::vector<int32_t> first_grid;  // patch rows and columns of the first picture
        const char* log;
    };
    const Row rows[] = {
        {VERSION_QWEN_IMAGE, 2, -1, {176, 215}, {22, 32}, "resize conditioner ref image 1 from 1000x100 to 1204x140"},
        {VERSION_QWEN_IMAGE, 1, 313600, {391}, {34, 46}, "resize conditioner ref image 0 from 768x1024 to 476x644"},
        {VERSION_QWEN_IMAGE_LAYERED, 1, -1, {391}, {34, 46}, "resize conditioner ref image 0 from 768x1024 to 476x644"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.log);
        auto manager = std::make_shared<graph_test::RecordingManager>();
        LLMEmbedder e(backend.get(), map, row.version, "", true, manager, TokenizerConfig(""));
        std::map<std::string, ggml_tensor*> tensors;
        e.get_param_tensors(tensors);
        clip_test::BufferPtr params(clip_test::fill_runner(*e.llm, tensors, manager.get(), llm_test::weight_values));
        const std::vector<sd::Tensor<float>> pictures(refs.begin(), refs.begin() + static_cast<int64_t>(row.pictures));
        ConditionerParams p;
        p.text       = "make it blue";
        p.ref_images = &pictures;
        p.ref_image_params.vlm_max_size = row.vlm_max;
        LLMPromptRecipe r;
        LogCapture logs;
        ASSERT_TRUE(e.build_recipe(p, r));
        EXPECT_TRUE(logs.contains(row.log));
        ASSERT_EQ(r.image_embeds.size(), row.tokens.size());
        for (size_t i = 0; i < row.tokens.size(); ++i) EXPECT_EQ(r.image_embeds[i].second.shape()[1], row.tokens[i]);
        // The text model numbers the tokens on the picture's own grid.
        ASSERT_EQ(r.grids.size(), row.tokens.size());
        EXPECT_EQ((std::vector<int32_t>{r.grids[0].h, r.grids[0].w}), row.first_grid);
    }
}

}  // namespace

namespace {

TEST(LLMEmbedderEncoding, MiniMaxMediaAndQwenImage21Pictures) {
    auto map = llm_test::small_catalogue(LLMArch::QWEN3_VL, 2, 64, 96, 151936);
    for (const auto& [name, ts] : llm_test::catalogue(llm_test::load_case("qwen3vl_vision"))) {
        if (name.find(".visual.") != std::string::npos) map[name] = ts;
    }
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LLMEmbedder e(backend.get(), map, VERSION_MINIMAX_H3, "", true, manager, TokenizerConfig(""));
    ASSERT_TRUE(e.llm->enable_vision);
    std::map<std::string, ggml_tensor*> tensors;
    e.get_param_tensors(tensors);
    clip_test::BufferPtr params(clip_test::fill_runner(*e.llm, tensors, manager.get(), llm_test::weight_values));
    auto frame = [](float phase) {
        sd::Tensor<float> f({64, 64, 3, 1});
        for (size_t i = 0; i < f.values().size(); ++i) f.values()[i] = 0.5f + 0.4f * std::sin(0.02f * i + phase);
        return f;
    };
    std::vector<RefMediaItem> media(3);
    media[0].kind   = 0;
    media[0].frames = {frame(0.0f)};
    media[1].kind   = 1;
    for (int i = 0; i < 5; ++i) media[1].frames.push_back(frame(0.3f * i));
    media[2].kind = 2;
    ConditionerParams p;
    p.text      = "a cat";
    p.ref_media = &media;
    LLMPromptRecipe r;
    ASSERT_TRUE(e.build_recipe(p, r));
    // One picture block and three video blocks of 2 x 2 merged tokens each, times of the frame pairs.
    ASSERT_EQ(r.image_embeds.size(), 4u);
    ASSERT_EQ(r.deepstack_embeds.size(), 3u);
    ASSERT_EQ(r.grids.size(), 4u);
    EXPECT_EQ(r.grids[1].h, 4);
    EXPECT_EQ(r.grids[1].size, 4);
    const size_t v = r.text.find("<Video 1>: <0.2 seconds><|vision_start|>");
    EXPECT_NE(v, std::string::npos) << r.text;
    EXPECT_NE(r.text.find("<|vision_end|><1.2 seconds><|vision_start|>"), std::string::npos);
    EXPECT_NE(r.text.find("<|vision_end|><2.0 seconds><|vision_start|>"), std::string::npos);
    EXPECT_NE(r.text.find("<|vision_end|><Audio 1>: a cat"), std::string::npos);
    EXPECT_EQ(r.text.rfind("<Picture 1>: <|vision_start|>", 0), 0u);

    const SDCondition c = e.get_learned_condition(2, p);
    ASSERT_FALSE(c.context.empty());
    const int64_t length = c.context.shape()[1];
    ASSERT_EQ(c.extra7.numel(), length);
    // Text mask: the start token, the pads and the end token of each block are 0.
    for (const auto& [index, embed] : r.image_embeds) {
        for (int64_t k = index - 1; k < index + embed.shape()[1] + 1; ++k) EXPECT_EQ(c.extra7.values()[k], 0.0f) << k;
    }
    EXPECT_EQ(c.extra7.values().back(), 1.0f);

    // Qwen Image 2.1: labels "<imageK>", the second after one space; slots numbered by picture.
    e.version = VERSION_QWEN_IMAGE_2_1;
    std::vector<sd::Tensor<float>> refs = {frame(0.1f), sd::Tensor<float>({64, 32, 4, 1})};
    ConditionerParams q;
    q.text       = "a cat";
    q.ref_images = &refs;
    r            = {};
    ASSERT_TRUE(e.build_recipe(q, r));
    EXPECT_NE(r.text.find("<|im_start|>user\n<image1><|vision_start|>"), std::string::npos);
    EXPECT_NE(r.text.find("<|vision_end|> <image2><|vision_start|>"), std::string::npos);
    const SDCondition c21 = e.get_learned_condition(2, q);
    ASSERT_EQ(c21.extra7.numel(), c21.context.shape()[1]);
    int ones = 0, twos = 0;
    for (float s : c21.extra7.values()) ones += s == 1.0f, twos += s == 2.0f;
    EXPECT_EQ(ones, 4);
    EXPECT_EQ(twos, 2);
    std::vector<sd::Tensor<float>> odd = {sd::Tensor<float>({1000, 1024, 3, 1})};
    q.ref_images = &odd;
    LogCapture logs;
    EXPECT_TRUE(e.get_learned_condition(1, q).empty());
    EXPECT_TRUE(logs.contains("Qwen Image 2.1 reference dimensions must be multiples of 32"));
}

}  // namespace

#include "support/t5_test_util.h"

namespace {

TEST(LLMEmbedderEncoding, HunyuanGlyphContextsFromQuotedText) {
    auto map = llm_test::small_catalogue(LLMArch::QWEN2_5_VL, 2, 16, 24, 151936);
    for (const auto& [name, ts] : t5_test::catalogue(t5_test::small_config(false))) map[name] = ts;
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    LLMEmbedder e(backend.get(), map, VERSION_HUNYUAN_VIDEO, "", false, manager, TokenizerConfig(""));
    ASSERT_TRUE(e.glyph);
    std::map<std::string, ggml_tensor*> llm_tensors, t5_tensors;
    e.llm->get_param_tensors(llm_tensors, "text_encoders.llm");
    e.glyph->get_param_tensors(t5_tensors, t5_test::kPrefix);
    clip_test::BufferPtr a(clip_test::fill_runner(*e.llm, llm_tensors, manager.get(), llm_test::weight_values));
    clip_test::BufferPtr b(t5_test::fill_runner(*e.glyph, manager.get()));

    ConditionerParams p;
    p.text              = "a shop sign \"OPEN\" at night";
    const SDCondition c = e.get_learned_condition(2, p);
    ASSERT_FALSE(c.context.empty());
    ASSERT_EQ(c.extra_tensors2.size(), 1u);
    const std::string glyph = "Text \"OPEN\". ";
    std::vector<int> ids;
    for (unsigned char ch : glyph) ids.push_back(ch + 3);
    ids.push_back(1);
    const auto want = e.glyph->compute(1, sd::Tensor<int>(ids), {}, false);
    ASSERT_EQ(c.extra_tensors2[0].shape(), want.shape());
    for (int64_t i = 0; i < want.numel(); ++i) EXPECT_NEAR(c.extra_tensors2[0].values()[i], want.values()[i], 1e-5f);

    // The text is cut to the encoder's 256 tokens.
    p.text                 = "a banner \"" + std::string(400, 'W') + "\"";
    const SDCondition wide = e.get_learned_condition(2, p);
    ASSERT_EQ(wide.extra_tensors2.size(), 1u);
    EXPECT_EQ(wide.extra_tensors2[0].shape()[1], static_cast<int64_t>(kHunyuanGlyphTokens));

    p.text = "no quotes here";
    EXPECT_TRUE(e.get_learned_condition(2, p).extra_tensors2.empty());
}

}  // namespace
