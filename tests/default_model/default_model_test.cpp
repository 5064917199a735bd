// The default models: the expansion of the compact storage (manifest checks, fills, formats, no
// output left behind by a failure), the expanded files as the loader sees them (an SD 1.x kind
// with the full SD 1.x tensor list, an ESRGAN with its names), and the tokenizer against the
// training side's ids (tools/default_model/clip_bpe.py).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "default_models.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/temp_dir.h"
#include "tokenizers/clip_tokenizer.h"

namespace {

namespace fs = std::filesystem;
using default_models::ModelEntry;

std::string models_dir() { return SD_DEFAULT_MODELS_DIR; }

std::set<std::string> catalogue_names(const ModelLoader& loader) {
    std::set<std::string> names;
    for (const auto& [name, ts] : loader.tensor_storage_map) names.insert(name);
    return names;
}

std::vector<std::string> read_lines(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << path;
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) lines.push_back(line);
    }
    return lines;
}

TEST(DefaultModelFilesTest, Sd1FileIsDetectedAsSd1WithTheFullTensorList) {
    const auto want_lines = read_lines(std::string(SD_TEST_DATA_DIR) + "/default_model/sd1_engine_names.txt");
    const std::set<std::string> want(want_lines.begin(), want_lines.end());
    ASSERT_EQ(want.size(), 1130u);
    for (const char* ext : {".safetensors", ".gguf"}) {
        SCOPED_TRACE(ext);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(models_dir() + "/drelm-default-sd1" + ext));
        EXPECT_EQ(loader.get_sd_version(), VERSION_SD1);
        EXPECT_EQ(catalogue_names(loader), want);
        // The widths the networks read from the file: UNet model_channels 64, autoencoder base width 96.
        const auto& map = loader.tensor_storage_map;
        ASSERT_TRUE(map.find("model.diffusion_model.input_blocks.0.0.weight") != map.end());
        EXPECT_EQ(map.find("model.diffusion_model.input_blocks.0.0.weight")->second.ne[3], 64);
        EXPECT_EQ(map.find("first_stage_model.decoder.conv_in.weight")->second.ne[3], 4 * 96);
        EXPECT_EQ(map.find("cond_stage_model.transformer.text_model.embeddings.token_embedding.weight")->second.ne[1],
                  49408);
    }
}

TEST(DefaultModelFilesTest, EsrganFileHasOneBlockAndBothUpsamplings) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(models_dir() + "/drelm-default-esrgan.safetensors"));
    const auto names = catalogue_names(loader);
    EXPECT_EQ(names.size(), 42u);
    for (const char* n : {"conv_first.weight", "body.0.rdb3.conv5.bias", "conv_body.weight", "conv_up1.weight",
                          "conv_up2.weight", "conv_hr.weight", "conv_last.bias"})
        EXPECT_TRUE(names.count(n)) << n;
    EXPECT_FALSE(names.count("body.1.rdb1.conv1.weight"));
}

TEST(DefaultModelTokensTest, ClipTokenizerGivesTheTrainingIds) {
    CLIPTokenizer tok(49407);
    const auto lines = read_lines(std::string(SD_TEST_DATA_DIR) + "/default_model/prompt_tokens.txt");
    ASSERT_GE(lines.size(), 4u);
    for (const auto& line : lines) {
        const size_t bar = line.find(" | ");
        ASSERT_NE(bar, std::string::npos) << line;
        std::istringstream ids_text(line.substr(0, bar));
        std::vector<int32_t> want;
        for (int32_t id; ids_text >> id;) want.push_back(id);
        const std::string prompt = line.substr(bar + 3);
        std::vector<int32_t> got;
        ASSERT_TRUE(tok.tokenize(prompt, got, {}, true, 77, 77)) << prompt;
        std::vector<int32_t> framed{49406};
        framed.insert(framed.end(), want.begin(), want.end());
        framed.resize(77, 49407);
        EXPECT_EQ(got, framed) << prompt;
    }
}

// ------------------------------------------------------------------ expansion

struct Scratch {
    fs::path dir = sd_test::temp_dir("default-models");
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string file(const std::string& n) const { return (dir / n).string(); }
};

// A compact file: "a" [2, 3] = 0..5 (F32), "t" [2, 2] = rows 10..13 (F16).
void write_compact(const std::string& path) {
    ggml_init_params params{1 << 16, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    ggml_tensor* a    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 3, 2);
    ggml_set_name(a, "a");
    for (int i = 0; i < 6; ++i) static_cast<float*>(a->data)[i] = static_cast<float>(i);
    ggml_tensor* t = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, 2, 2);
    ggml_set_name(t, "t");
    for (int i = 0; i < 4; ++i) static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(10.0f + i);
    TensorWriteInfo ia, it;
    ia.tensor = a;
    ia.n_dims = 2;
    ia.ne[0] = 3, ia.ne[1] = 2;
    it.tensor = t;
    it.n_dims = 2;
    it.ne[0] = 2, it.ne[1] = 2;
    std::string err;
    ASSERT_TRUE(write_safetensors_file(path, {ia, it}, &err)) << err;
    ggml_free(ctx);
}

std::string manifest(const std::string& tensors, const std::string& formats = R"(["safetensors", "gguf"])") {
    return R"({"models": {"m": {"file": "out", "compact": "c.safetensors", "formats": )" + formats +
           R"(, "tensors": [)" + tensors + "]}}}";
}

const char* kTensors =
    R"({"name": "a", "shape": [2, 3], "type": "F32", "fill": "stored"},)"
    R"({"name": "o", "shape": [4], "type": "F16", "fill": "ones"},)"
    R"({"name": "t", "shape": [5, 2], "type": "F32", "fill": "rows", "rows": [3, 1]},)"
    R"({"name": "z", "shape": [2, 1, 1, 2], "type": "F32", "fill": "zeros"},)"
    R"({"name": "e", "shape": [3, 2, 1, 2], "type": "F16", "fill": "eye", "count": 2, "kernel": [0.5, -2]})";

TEST(DefaultModelExpandTest, FillsEveryTensorInBothFormats) {
    Scratch s;
    write_compact(s.file("c.safetensors"));
    std::vector<ModelEntry> models;
    std::string err;
    ASSERT_TRUE(default_models::parse_manifest(manifest(kTensors), models, &err)) << err;
    ASSERT_TRUE(default_models::expand_model(models[0], s.dir.string(), s.file("out"), &err)) << err;
    for (const char* ext : {".safetensors", ".gguf"}) {
        SCOPED_TRACE(ext);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(s.file("out/out") + ext));
        std::vector<float> v;
        ASSERT_TRUE(loader.load_float_tensor("a", v));
        EXPECT_EQ(v, (std::vector<float>{0, 1, 2, 3, 4, 5}));
        ASSERT_TRUE(loader.load_float_tensor("o", v));
        EXPECT_EQ(v, (std::vector<float>{1, 1, 1, 1}));
        EXPECT_EQ(loader.tensor_storage_map.find("o")->second.type, GGML_TYPE_F16);
        ASSERT_TRUE(loader.load_float_tensor("t", v));
        EXPECT_EQ(v, (std::vector<float>{0, 0, 12, 13, 0, 0, 10, 11, 0, 0}));
        ASSERT_TRUE(loader.load_float_tensor("z", v));
        EXPECT_EQ(v, (std::vector<float>(4, 0.0f)));
        const auto& z = loader.tensor_storage_map.find("z")->second;
        EXPECT_EQ(z.n_dims, 4);
        EXPECT_EQ(z.ne[0], 2);
        EXPECT_EQ(z.ne[3], 2);
        ASSERT_TRUE(loader.load_float_tensor("e", v));
        EXPECT_EQ(v, (std::vector<float>{0.5f, -2, 0, 0, 0, 0, 0.5f, -2, 0, 0, 0, 0}));
    }
}

TEST(DefaultModelExpandTest, BadManifestsAreRefusedWithAReason) {
    struct Case {
        std::string text;
        const char* reason;
    };
    const Case cases[] = {
        {"{", "not a JSON object"},
        {R"({"models": {}})", "lists no models"},
        {R"({"models": {"m": {"file": "out"}}})", "lacks file, compact, formats or tensors"},
        {manifest(R"({"name": "a", "shape": [2, 0], "type": "F32", "fill": "zeros"})"), "positive extents"},
        {manifest(R"({"name": "a", "shape": [1, 1, 1, 1, 1], "type": "F32", "fill": "zeros"})"), "1 to 4"},
        {manifest(R"({"name": "a", "shape": [2], "type": "Q8_0", "fill": "zeros"})"), "unknown type 'Q8_0'"},
        {manifest(R"({"name": "a", "shape": [2], "type": "F32", "fill": "random"})"), "unknown fill 'random'"},
        {manifest(R"({"name": "a", "shape": [2, 2], "type": "F32", "fill": "rows", "rows": [2]})"), "outside the table"},
        {manifest(R"({"name": "a", "shape": [2, 2], "type": "F32", "fill": "rows", "rows": [1, 1]})"), "listed twice"},
        {manifest(R"({"name": "a", "shape": [2], "type": "F32", "fill": "zeros"},)"
                  R"({"name": "a", "shape": [2], "type": "F32", "fill": "ones"})"),
         "tensor a listed twice"},
        {manifest(R"({"name": "a", "shape": [2, 2], "type": "F32", "fill": "eye", "count": 1, "kernel": [1]})"),
         "4-dimensional"},
        {manifest(R"({"name": "a", "shape": [2, 3, 1, 1], "type": "F32", "fill": "eye", "count": 3, "kernel": [1]})"),
         "outside the kernel's channels"},
        {manifest(R"({"name": "a", "shape": [2, 2, 3, 3], "type": "F32", "fill": "eye", "count": 1, "kernel": [1]})"),
         "kh * kw values"},
        {R"({"models": {"m": {"file": "../x", "compact": "c", "formats": [], "tensors": []}}})", "plain names"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<ModelEntry> models;
        std::string err;
        EXPECT_FALSE(default_models::parse_manifest(c.text, models, &err));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    }
}

TEST(DefaultModelExpandTest, MissingOrMismatchedCompactTensorsLeaveNoFile) {
    struct Case {
        const char* tensors;
        const char* reason;
    };
    const Case cases[] = {
        {R"({"name": "b", "shape": [2], "type": "F32", "fill": "stored"})", "lacks tensor b"},
        {R"({"name": "a", "shape": [7], "type": "F32", "fill": "stored"})", "has 6 values, 7 expected"},
        {R"({"name": "t", "shape": [5, 2], "type": "F32", "fill": "rows", "rows": [1]})", "one row per listed id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tensors);
        Scratch s;
        write_compact(s.file("c.safetensors"));
        std::vector<ModelEntry> models;
        std::string err;
        ASSERT_TRUE(default_models::parse_manifest(manifest(c.tensors), models, &err)) << err;
        EXPECT_FALSE(default_models::expand_model(models[0], s.dir.string(), s.file("out"), &err));
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        for (const auto& e : fs::directory_iterator(s.file("out"))) ADD_FAILURE() << "left behind: " << e.path();
    }
    Scratch s;
    std::vector<ModelEntry> models;
    std::string err;
    ASSERT_TRUE(default_models::parse_manifest(manifest(kTensors), models, &err)) << err;
    EXPECT_FALSE(default_models::expand_model(models[0], s.dir.string(), s.file("out"), &err));
    EXPECT_NE(err.find("cannot read compact file"), std::string::npos) << err;
}

}  // namespace
