// The CLIP conditioner on small towers against the PyTorch re-computation of
// tools/gen_clip_goldens.py (SD 1.x, SD 2.x, SDXL with pooled and size vector; prompt weights,
// BREAK, a textual-inversion file), and its tokenization (with the prompt bound), embedding and
// forwarding rules.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "conditioning/clip_conditioner.h"
#include "support/clip_test_util.h"
#include "model_io/writers/model_writers.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace {

constexpr int32_t kBos = 49406, kEos = 49407;

const std::string kEmbeddingFile = std::string(SD_TEST_DATA_DIR) + "/te/mycat.safetensors";

struct Fixture {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    std::shared_ptr<graph_test::RecordingManager> manager = std::make_shared<graph_test::RecordingManager>();
    std::unique_ptr<FrozenCLIPEmbedderWithCustomWords> cond;
    std::vector<clip_test::BufferPtr> buffers;

    Fixture(SDVersion version, const std::map<std::string, std::string>& embeddings = {}) {
        std::vector<CLIPTextConfig> sizes;
        if (version == VERSION_SD2) {
            sizes = {clip_test::small_tower("H")};
        } else {
            sizes = {clip_test::small_tower("L"), clip_test::small_tower("bigG")};
        }
        cond = std::make_unique<FrozenCLIPEmbedderWithCustomWords>(backend.get(), String2TensorStorage{}, embeddings,
                                                                   version, manager, TokenizerConfig(""), sizes);
        const std::pair<CLIPTextModelRunner*, const char*> runners[] = {
            {cond->text_model.get(), "cond_stage_model.transformer.text_model"},
            {cond->text_model2.get(), "cond_stage_model.1.transformer.text_model"}};
        for (const auto& [runner, prefix] : runners) {
            if (runner == nullptr) continue;
            std::map<std::string, ggml_tensor*> tensors;
            runner->get_param_tensors(tensors, prefix);
            buffers.emplace_back(clip_test::fill_runner(*runner, tensors, manager.get()));
        }
    }

    SDCondition encode(const std::string& text, int width = -1, int height = -1, bool zero_out = false) {
        ConditionerParams p;
        p.text            = text;
        p.width           = width;
        p.height          = height;
        p.zero_out_masked = zero_out;
        return cond->get_learned_condition(2, p);
    }
};

SDVersion version_of(const std::string& kind) {
    if (kind == "sd2") return VERSION_SD2;
    if (kind == "sdxl") return VERSION_SDXL;
    return VERSION_SD1;
}

TEST(ClipConditioner, MatchesTheReference) {
    const auto cases = clip_test::read_golden("clip_conditioner_golden.txt", "cond", 4);
    ASSERT_EQ(cases.size(), 6u);
    for (const auto& c : cases) {
        const std::string& name = c.header[0];
        SCOPED_TRACE(name + ": " + c.rest);
        std::map<std::string, std::string> embeddings;
        if (name == "sd1_embedding") embeddings["MyCat"] = kEmbeddingFile;
        Fixture f(version_of(c.header[1]), embeddings);
        LogCapture log;
        const SDCondition cond = f.encode(c.rest, std::stoi(c.header[2]), std::stoi(c.header[3]));
        for (const auto& l : log.lines()) {
            if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
        }
        const auto& want = c.values.at("context");
        const int64_t width = f.cond->text_model->model.config.hidden_size +
                              (f.cond->text_model2 ? f.cond->text_model2->model.config.hidden_size : 0);
        ASSERT_EQ(cond.context.shape(),
                  (std::vector<int64_t>{width, static_cast<int64_t>(want.size()) / width, 1}));
        bt::expect_near_all(cond.context.values(), clip_test::as_float(want), 1e-4f, name + " context");
        if (c.values.count("vector")) {
            bt::expect_near_all(cond.vector.values(), clip_test::as_float(c.values.at("vector")), 1e-4f,
                                name + " vector");
        } else {
            EXPECT_TRUE(cond.vector.empty());
        }
        EXPECT_TRUE(cond.concat.empty());
    }
}

TEST(ClipConditioner, UnitWeightsAreBitIdenticalToThePlainPrompt) {
    Fixture f(VERSION_SD1);
    const SDCondition plain = f.encode("a photo of a cat");
    for (const char* text : {"a photo of a (cat:1)", "(a photo of a cat:1.0)", "a photo (of:1) a cat"}) {
        EXPECT_EQ(f.encode(text).context.values(), plain.context.values()) << text;
    }
}

// Weighting one word scales its rows by the weight, then every row by one common mean factor.
TEST(ClipConditioner, AWeightedWordScalesItsRowsAndTheChunkKeepsItsMean) {
    Fixture f(VERSION_SD1);
    const SDCondition plain    = f.encode("a photo of a cat");
    const SDCondition weighted = f.encode("a photo of a (cat:1.5)");
    const int64_t w            = plain.context.shape()[0];
    const auto& p              = plain.context.values();
    const auto& q              = weighted.context.values();
    const float factor         = q[0] / p[0];
    for (int64_t t = 0; t < 77; ++t) {
        const float expected = (t == 5 ? 1.5f : 1.0f) * factor;
        for (int64_t i = 0; i < w; ++i) {
            ASSERT_NEAR(q[t * w + i], p[t * w + i] * expected, 1e-5f * std::fabs(p[t * w + i]) + 1e-6f)
                << "token " << t;
        }
    }
    double sum_p = 0, sum_q = 0;
    for (size_t i = 0; i < p.size(); ++i) sum_p += p[i], sum_q += q[i];
    EXPECT_NEAR(sum_q / q.size(), sum_p / p.size(), 1e-6);
}

TEST(ClipConditioner, ParsingIsLogged) {
    Fixture f(VERSION_SD1);
    LogCapture log;
    f.cond->tokenize("a photo of a (cat:1.5)", 77, 77, true);
    EXPECT_EQ(log.count("parse 'a photo of a (cat:1.5)' to [['a photo of a ', 1], ['cat', 1.5], ]", SD_LOG_DEBUG), 1);
}

TEST(ClipConditioner, BreakPadsTheChunkWithEndTokens) {
    Fixture f(VERSION_SD1);
    LogCapture log;
    const auto [ids, weights] = f.cond->tokenize("a photo BREAK of a cat", 77, 77, true);
    EXPECT_EQ(log.count("BREAK token encountered, padding current chunk by 73 tokens.", SD_LOG_DEBUG), 1);
    ASSERT_EQ(ids.size(), 154u);
    ASSERT_EQ(weights.size(), 154u);
    EXPECT_EQ(ids[0], kBos);
    EXPECT_EQ(ids[1], 320);
    EXPECT_EQ(ids[2], 1125);
    for (size_t i = 3; i < 77; ++i) EXPECT_EQ(ids[i], kEos) << i;
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + 77, ids.begin() + 82),
              (std::vector<int32_t>{kBos, 539, 320, 2368, kEos}));
    // At the start, or right after a whole chunk of 75 tokens, a break adds nothing.
    EXPECT_EQ(f.cond->tokenize("BREAK a photo", 77, 77, true).first, f.cond->tokenize("a photo", 77, 77, true).first);
    std::string words;
    for (int i = 0; i < 75; ++i) words += "x ";
    EXPECT_EQ(f.cond->tokenize(words + "BREAK x", 77, 77, true).first,
              f.cond->tokenize(words + "x", 77, 77, true).first);
}

TEST(ClipConditioner, SeventySixTokensMakeTwoChunks) {
    Fixture f(VERSION_SD1);
    std::string words;
    for (int i = 0; i < 76; ++i) words += "x ";
    const SDCondition cond = f.encode(words);
    EXPECT_EQ(cond.context.shape(), (std::vector<int64_t>{32, 154, 1}));
}

// At most 4096 prompt tokens are encoded (55 chunks); one more is refused with a sentence and the
// empty record, before any chunk runs.
TEST(ClipConditioner, PromptTokensAreBounded) {
    Fixture f(VERSION_SD1);
    std::string words;
    for (int i = 0; i < 4096; ++i) words += "x ";
    EXPECT_EQ(f.encode(words).context.shape(), (std::vector<int64_t>{32, 77 * 55, 1}));
    LogCapture log;
    EXPECT_TRUE(f.encode(words + "x").empty());
    EXPECT_EQ(log.count("the prompt is too long: 4097 tokens for the CLIP text encoder, at most 4096 are encoded",
                        SD_LOG_ERROR),
              1);
    EXPECT_EQ(log.count("computing condition graph completed"), 0);
}

TEST(ClipConditioner, EmbeddingIsLoadedOnceAndMatchedWithoutCase) {
    Fixture f(VERSION_SD1, {{"MyCat", kEmbeddingFile}});
    LogCapture log;
    std::vector<int32_t> first;
    EXPECT_TRUE(f.cond->convert_token_to_id("mycat", first));
    EXPECT_EQ(first, (std::vector<int32_t>{49408, 49409}));
    EXPECT_EQ(log.count("embedding 'mycat' applied: 2 token(s), custom embeddings: 2", SD_LOG_DEBUG), 1);
    EXPECT_EQ(f.cond->tokenize("a MYCAT", 0, 0, false).first, (std::vector<int32_t>{kBos, 320, 49408, 49409, kEos}));
    EXPECT_EQ(log.count("embedding already read in: mycat", SD_LOG_DEBUG), 1);
    EXPECT_EQ(f.cond->custom_embedding_count, 2);
    EXPECT_EQ(f.cond->custom_rows.size(), 2u * 32u * sizeof(float));
    EXPECT_TRUE(f.cond->text_model->model.token_embedding_weight()->type == GGML_TYPE_F32);
}

TEST(ClipConditioner, UnreadableEmbeddingIsEncodedAsText) {
    Fixture f(VERSION_SD1, {{"ghost", "/nonexistent/ghost.safetensors"}});
    LogCapture log;
    std::vector<int32_t> ids;
    EXPECT_TRUE(f.cond->convert_token_to_id("ghost", ids));
    EXPECT_EQ(log.count("embedding 'ghost' failed", SD_LOG_ERROR), 1);
    EXPECT_FALSE(ids.empty());
    for (int32_t id : ids) EXPECT_LT(id, 49408);
}

// SDXL text model 2 gets zero rows when the file only has rows of text model 1's width.
TEST(ClipConditioner, SdxlEmbeddingForTheFirstModelOnlyIsZeroPaddedForTheSecond) {
    Fixture f(VERSION_SDXL, {{"mycat", kEmbeddingFile}});
    LogCapture log;
    EXPECT_EQ(f.cond->tokenize("mycat", 0, 0, false).first, (std::vector<int32_t>{kBos, 49408, 49409, kEos}));
    EXPECT_EQ(log.count("embedding 'mycat' has fewer rows for text model 2, zero-padding", SD_LOG_WARN), 1);
    ASSERT_EQ(f.cond->custom_rows2.size(), 2u * 40u * sizeof(float));
    for (uint8_t b : f.cond->custom_rows2) EXPECT_EQ(b, 0);
}

// A file with rows of another width than every encoder's is skipped tensor by tensor.
TEST(ClipConditioner, EmbeddingOfAnotherWidthIsSkipped) {
    bt::CtxHolder holder(false);
    ggml_tensor* t = ggml_new_tensor_2d(holder.ctx, GGML_TYPE_F32, 24, 3);
    ggml_set_name(t, "emb_params");
    for (int i = 0; i < 72; ++i) static_cast<float*>(t->data)[i] = 0.5f;
    TensorWriteInfo info;
    info.n_dims = 2, info.ne[0] = 24, info.ne[1] = 3, info.tensor = t;
    const std::string path = (sd_test::temp_dir("clip-cond") / "narrow.safetensors").string();
    ASSERT_TRUE(write_safetensors_file(path, {info}));

    const std::pair<SDVersion, const char*> rows[] = {
        {VERSION_SD1, "embedding skipped, wrong hidden size, got 24, expected 32"},
        {VERSION_SDXL, "embedding skipped, wrong hidden size, got 24, expected 32 or 40"},
    };
    for (const auto& [version, message] : rows) {
        Fixture f(version, {{"narrow", path}});
        LogCapture log;
        std::vector<int32_t> ids;
        EXPECT_TRUE(f.cond->convert_token_to_id("narrow", ids));
        EXPECT_EQ(log.count(message, SD_LOG_DEBUG), 1) << message;
        EXPECT_EQ(log.count("embedding 'narrow' has no usable tensor", SD_LOG_WARN), 1);
        for (int32_t id : ids) EXPECT_LT(id, 49408);
        EXPECT_EQ(f.cond->custom_embedding_count, 0);
    }
}

TEST(ClipConditioner, EachChunkLogsItsEncoding) {
    Fixture f(VERSION_SD1);
    LogCapture log;
    f.encode("a photo BREAK of a cat");
    EXPECT_EQ(log.count("computing condition graph completed, taking", SD_LOG_DEBUG), 2);
}

TEST(ClipConditioner, SdxlZeroOutKeepsTheVector) {
    Fixture f(VERSION_SDXL);
    const SDCondition plain  = f.encode("", 1024, 768);
    const SDCondition zeroed = f.encode("", 1024, 768, true);
    ASSERT_EQ(zeroed.context.shape(), (std::vector<int64_t>{72, 77, 1}));
    for (float v : zeroed.context.values()) ASSERT_EQ(v, 0.0f);
    EXPECT_EQ(zeroed.vector.values(), plain.vector.values());
    EXPECT_EQ(plain.vector.shape(), (std::vector<int64_t>{40 + 3 * 512}));
}

TEST(ClipConditioner, KindsChooseTheirEncoders) {
    struct Row {
        SDVersion version;
        int64_t hidden1, hidden2;  // 0: no encoder
        bool final_ln;
        int32_t pad_id;
    };
    const Row rows[] = {
        {VERSION_SD1, 768, 0, true, 49407},          {VERSION_SD1_INPAINT, 768, 0, true, 49407},
        {VERSION_SDXS_512_DS, 768, 0, true, 49407},  {VERSION_SD2, 1024, 0, true, 0},
        {VERSION_SD2_TINY_UNET, 1024, 0, true, 0},   {VERSION_SDXS_09, 1024, 0, true, 0},
        {VERSION_SDXL, 768, 1280, false, 49407},     {VERSION_SDXL_SSD1B, 768, 1280, false, 49407},
        {VERSION_SVD, 0, 0, false, 49407},
    };
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    for (const auto& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.version));
        FrozenCLIPEmbedderWithCustomWords cond(backend.get(), {}, {}, r.version, nullptr, TokenizerConfig(""));
        EXPECT_EQ(cond.tokenizer->pad_token_id, r.pad_id);
        ASSERT_EQ(cond.text_model != nullptr, r.hidden1 > 0);
        ASSERT_EQ(cond.text_model2 != nullptr, r.hidden2 > 0);
        if (cond.text_model) {
            EXPECT_EQ(cond.text_model->model.config.hidden_size, r.hidden1);
            EXPECT_EQ(cond.text_model->model.with_final_ln, r.final_ln);
        }
        if (cond.text_model2) {
            EXPECT_EQ(cond.text_model2->model.config.hidden_size, r.hidden2);
            EXPECT_EQ(cond.text_model2->model.with_final_ln, r.final_ln);
            EXPECT_TRUE(cond.text_model2->model.config.with_projection);
        }
    }
}

TEST(ClipConditioner, APromptThatCannotBeTokenizedGivesTheEmptyRecord) {
    Fixture f(VERSION_SD1);
    EXPECT_TRUE(f.cond->tokenize("a \xff\xfe cat", 77, 77, true).first.empty());
    EXPECT_TRUE(f.encode("a \xff\xfe cat").empty());
}

// An embedding file declaring more rows than the loading context holds fails without allocating them.
TEST(ClipConditioner, OversizedEmbeddingFailsCleanly) {
    bt::CtxHolder holder(false);
    ggml_tensor* t = ggml_new_tensor_2d(holder.ctx, GGML_TYPE_F32, 32, 1);
    ggml_set_name(t, "emb_params");
    TensorWriteInfo info;
    info.n_dims = 2, info.ne[0] = 32, info.ne[1] = 1, info.tensor = t;
    const std::string path = (sd_test::temp_dir("clip-cond") / "big.safetensors").string();
    ASSERT_TRUE(write_safetensors_file(path, {info}));
    // Rewrite the declared shape to 32 x 1,000,000 rows (128 MB, beyond the 100 MiB context).
    std::string bytes;
    {
        std::ifstream in(path, std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const auto at = bytes.find("[1,32]");
    ASSERT_NE(at, std::string::npos);
    bytes.replace(at, 6, "[1000000,32]");
    const auto offsets = bytes.find("[0,128]");
    ASSERT_NE(offsets, std::string::npos);
    bytes.replace(offsets, 7, "[0,128000000]");
    uint64_t header = 0;
    std::memcpy(&header, bytes.data(), 8);
    header += 12;
    std::memcpy(bytes.data(), &header, 8);
    bytes.resize(8 + header + size_t{32} * 1000000 * 4, '\0');
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    Fixture f(VERSION_SD1, {{"big", path}});
    LogCapture log;
    std::vector<int32_t> ids;
    EXPECT_TRUE(f.cond->convert_token_to_id("big", ids));
    EXPECT_EQ(log.count("embedding 'big' failed", SD_LOG_ERROR), 1);
    EXPECT_EQ(f.cond->custom_embedding_count, 0);
    for (int32_t id : ids) EXPECT_LT(id, 49408);
    EXPECT_EQ(log.count("size mismatch"), 0);
    std::filesystem::remove(path);
}

TEST(ClipConditioner, SvdHasNoEncoder) {
    graph_test::BackendPtr backend = graph_test::make_cpu_backend();
    FrozenCLIPEmbedderWithCustomWords cond(backend.get(), {}, {}, VERSION_SVD, nullptr, TokenizerConfig(""));
    EXPECT_EQ(cond.text_model, nullptr);
    EXPECT_EQ(cond.text_model2, nullptr);
    ConditionerParams p;
    p.text = "a photo of a cat";
    EXPECT_TRUE(cond.get_learned_condition(1, p).empty());
    std::map<std::string, ggml_tensor*> tensors;
    cond.get_param_tensors(tensors);
    EXPECT_TRUE(tensors.empty());
    cond.set_flash_attention_enabled(true);
    cond.set_scale_overrides(2.0f, 3.0f);
    cond.set_max_graph_vram_bytes(1);
    cond.runner_end();
}

TEST(ClipConditioner, ForwardsRunnerSettingsToBothEncoders) {
    Fixture f(VERSION_SDXL);
    f.cond->set_flash_attention_enabled(true);
    f.cond->set_scale_overrides(2.0f, 0.5f);
    f.cond->set_max_graph_vram_bytes(12345);
    std::map<std::string, ggml_tensor*> tensors;
    f.cond->get_param_tensors(tensors);
    EXPECT_TRUE(tensors.count("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"));
    EXPECT_TRUE(tensors.count("cond_stage_model.1.transformer.text_model.text_projection"));
    for (auto* r : {f.cond->text_model.get(), f.cond->text_model2.get()}) {
        EXPECT_TRUE(r->use_flash_attention);
        EXPECT_EQ(r->linear_scale_override, 2.0f);
        EXPECT_EQ(r->attention_scale_override, 0.5f);
        EXPECT_EQ(r->max_graph_vram_bytes, 12345u);
    }
}

}  // namespace
