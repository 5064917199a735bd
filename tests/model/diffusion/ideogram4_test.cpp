// The Ideogram 4 network against the PyTorch reference (tools/gen_ideogram4_goldens.py,
// tests/data/ideogram4/network.txt) at a small width with the published rotary base and sections:
// with text tokens, without, and the unconditional copy. Also the layer-count detection (the only
// size read, with its debug line), the position ids and frequency axes, the choice of the
// unconditional transformer by the call and by the file (a file whose copy differs), and the
// refusal of latents and contexts of other widths.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "model/diffusion/ideogram4.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/golden_file.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace ideogram4_test {

const std::string kPrefix = "model.diffusion_model";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) {
    return dit_golden::record("ideogram4/network.txt", name);
}

Ideogram4::Ideogram4Config small_config() {
    Ideogram4::Ideogram4Config c;
    c.emb_dim           = 32;
    c.num_heads         = 2;
    c.intermediate_size = 48;
    c.adaln_dim         = 24;
    c.in_channels       = 12;
    c.ae_channels       = 3;
    c.llm_cond_dim      = 52;
    c.num_layers        = 7;  // replaced by the file's count
    return c;
}

// The reference's file names and extents, with the unconditional copy when asked.
String2TensorStorage catalogue(bool with_uncond) {
    String2TensorStorage map = dit_golden::record_catalogue("ideogram4/network.txt", "net.tensor:");
    if (!with_uncond) return map;
    String2TensorStorage both = map;
    for (const auto& [name, entry] : map) {
        const std::string copy = kPrefix + ".uncond" + name.substr(kPrefix.size());
        both[copy] = bt::storage_entry(copy, GGML_TYPE_F32, std::vector<int64_t>(entry.ne, entry.ne + entry.n_dims));
    }
    return both;
}

struct FilledI4Runner : pf::OwnedFilledRunner<Ideogram4::Ideogram4Runner> {
    explicit FilledI4Runner(const String2TensorStorage& storage)
        : OwnedFilledRunner(
              [&](ggml_backend_t b, const auto& m) {
                  return std::make_unique<Ideogram4::Ideogram4Runner>(b, storage, kPrefix, m, small_config());
              },
              [](Ideogram4::Ideogram4Runner& r, std::map<std::string, ggml_tensor*>& t) {
                  r.collect_param_tensors(t, kPrefix);
              }) {}
};

struct I4Call {
    sd::Tensor<float> x{{3, 2, 12, 1}, golden("net.x")};
    sd::Tensor<float> t{{1}, std::vector<float>{0.7f}};
    sd::Tensor<float> ctx{{52, 5, 1}, golden("net.ctx")};
    sd::Tensor<float> pooled{{1}, std::vector<float>{1.0f}};
};

std::vector<float> values(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

TEST(Ideogram4NetworkTest, SmallNetworkMatchesTorch) {
    const String2TensorStorage storage = catalogue(true);
    LogCapture log;
    FilledI4Runner r(storage);
    EXPECT_TRUE(log.contains("ideogram4: num_layers = 2, emb_dim = 32, num_heads = 2, intermediate_size = 48",
                             SD_LOG_DEBUG));
    EXPECT_TRUE(log.contains("using uncond model", SD_LOG_DEBUG));
    EXPECT_EQ(r.runner->describe(), "ideogram4");
    EXPECT_EQ(r.runner->config.num_layers, 2);
    dit_golden::expect_catalogue_params(r.tensors, storage);

    I4Call call;
    DiffusionParams p;
    p.x         = &call.x;
    p.timesteps = &call.t;
    p.context   = &call.ctx;
    sd::Tensor<float> out = r.runner->compute(2, p);
    ASSERT_EQ(out.shape(), call.x.shape());
    bt::expect_near_all(values(out), golden("net.cond"), kTol, "with text");
    // The table and indicator kept for the upload: 5 text and 6 image tokens.
    EXPECT_EQ(r.runner->pe_vec.size(), size_t{11} * 8 * 4);
    EXPECT_EQ(r.runner->indicator_vec, (std::vector<int32_t>{0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1}));

    // No context, no pooled vector: the main transformer over image tokens only.
    p.context = nullptr;
    out       = r.runner->compute(2, p);
    bt::expect_near_all(values(out), golden("net.empty"), kTol, "without text");
    // No context with a pooled vector: the unconditional copy.
    p.pooled = &call.pooled;
    out      = r.runner->compute(2, p);
    bt::expect_near_all(values(out), golden("net.uncond"), kTol, "unconditional");
    // With a context the pooled vector does not choose the copy.
    p.context = &call.ctx;
    bt::expect_near_all(values(r.runner->compute(2, p)), golden("net.cond"), kTol, "text and pooled");
}

TEST(Ideogram4NetworkTest, WithoutACopyTheMainTransformerRunsTheUnconditionalPass) {
    const String2TensorStorage storage = catalogue(false);
    LogCapture log;
    FilledI4Runner r(storage);
    EXPECT_FALSE(log.contains("using uncond model"));
    EXPECT_EQ(r.runner->uncond_model, nullptr);
    EXPECT_EQ(r.tensors.size(), storage.size());  // only the main transformer is collected
    I4Call call;
    DiffusionParams p;
    p.x         = &call.x;
    p.timesteps = &call.t;
    p.pooled    = &call.pooled;
    bt::expect_near_all(values(r.runner->compute(2, p)), golden("net.empty"), kTol, "main");

    // Widths of another text encoder or autoencoder: refused, not run.
    sd::Tensor<float> wide({53, 5, 1}, std::vector<float>(265, 0.5f));
    sd::Tensor<float> eight({3, 2, 8, 1}, std::vector<float>(48, 0.5f));
    const struct {
        const sd::Tensor<float>* x;
        const sd::Tensor<float>* context;
        const char* message;
    } refused[] = {{&call.x, &wide, "ideogram4: the text context is 53 wide, the network takes 52"},
                   {&eight, nullptr, "ideogram4: the latent has 8 channels, the network takes 12"}};
    for (const auto& c : refused) {
        LogCapture errors;
        p.x       = c.x;
        p.context = c.context;
        EXPECT_TRUE(r.runner->compute(2, p).empty());
        EXPECT_TRUE(errors.contains(c.message, SD_LOG_ERROR)) << c.message;
    }
}

// A model file with an unconditional copy whose weights differ: the unconditional pass gives what
// a file holding that copy as its main network gives, and differs from the main network's.
TEST(Ideogram4NetworkTest, TheCopyInTheFileRunsTheUnconditionalPass) {
    Ideogram4::Ideogram4Config config = small_config();
    config.num_layers                 = 1;
    Ideogram4::Ideogram4Transformer net(config);
    const auto main_specs = sd1_set::block_tensor_specs(net, kPrefix);
    std::vector<sd1_set::TensorSpec> both = main_specs;
    for (const auto& s : sd1_set::block_tensor_specs(net, kPrefix + ".uncond")) both.push_back(s);
    const std::string with_copy = (sd_test::process_dir() / "ideogram4_uncond.gguf").string();
    const std::string as_main   = (sd_test::process_dir() / "ideogram4_copy_as_main.gguf").string();
    ASSERT_TRUE(sd1_set::write_single_file(with_copy, both));
    // The copy's values (drawn from its own names) under the main names.
    sd1_set::TensorBatch::Edit copy_values = [](const sd1_set::TensorSpec& s, std::vector<float>& v) {
        sd1_set::TensorSpec u = s;
        u.name                = "model.diffusion_model.uncond" + s.name.substr(std::string("model.diffusion_model").size());
        v                     = sd1_set::tensor_values(u, 1);
    };
    ASSERT_TRUE(sd1_set::write_single_file(as_main, main_specs, 1, copy_values));

    I4Call call;
    sd::Tensor<float> x({3, 2, 12, 1}, bt::fill(72, 3.0));
    auto run = [&](const std::string& path, bool pooled) {
        ModelLoader loader;
        EXPECT_TRUE(loader.init_from_file(path));
        EXPECT_EQ(loader.get_sd_version(), VERSION_IDEOGRAM4);
        auto backend = graph_test::make_cpu_backend();
        auto manager = std::make_shared<graph_test::RecordingManager>();
        Ideogram4::Ideogram4Runner r(backend.get(), loader.tensor_storage_map, kPrefix, manager, small_config());
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(r.params_ctx, backend.get());
        std::map<std::string, ggml_tensor*> tensors;
        r.collect_param_tensors(tensors, kPrefix);
        EXPECT_EQ(tensors.size(), loader.tensor_storage_map.size());
        for (const auto& [name, t] : tensors) manager->registered.insert(t);
        EXPECT_TRUE(loader.load_tensors(tensors));
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &call.t;
        if (pooled) p.pooled = &call.pooled;
        std::vector<float> out = values(r.compute(1, p));
        ggml_backend_buffer_free(buffer);
        return out;
    };
    const std::vector<float> main_pass   = run(with_copy, false);
    const std::vector<float> uncond_pass = run(with_copy, true);
    const std::vector<float> copy_main   = run(as_main, false);
    ASSERT_EQ(main_pass.size(), 72u);
    ASSERT_EQ(uncond_pass.size(), 72u);
    bt::expect_near_all(uncond_pass, copy_main, 1e-5f, "copy");
    float diff = 0.0f;
    for (size_t i = 0; i < main_pass.size(); ++i) diff = std::max(diff, std::fabs(main_pass[i] - uncond_pass[i]));
    EXPECT_GT(diff, 1e-3f);
}

TEST(Ideogram4ConfigTest, OnlyTheLayerCountIsRead) {
    auto entry = [](const std::string& name, std::vector<int64_t> ne) { return bt::storage_entry(name, GGML_TYPE_F16, ne); };
    {
        LogCapture log;
        String2TensorStorage m;
        for (const char* n : {"model.diffusion_model.layers.40.attention.qkv.weight",
                              "model.diffusion_model.layers.3.ffn_norm1.weight",
                              "model.diffusion_model.layers.77",  // no dot after the index: skipped
                              "model.diffusion_model.uncond.layers.90.o.weight",
                              "text_encoders.llm.model.layers.99.mlp.weight"}) {
            m[n] = entry(n, {64, 64});
        }
        m["model.diffusion_model.input_proj.weight"] = entry("model.diffusion_model.input_proj.weight", {64, 1024});
        const auto c = Ideogram4::detect_ideogram4_config(m, kPrefix);
        EXPECT_EQ(c.num_layers, 41);
        EXPECT_EQ(c.emb_dim, 4608);
        EXPECT_EQ(c.in_channels, 128);
        EXPECT_EQ(c.llm_cond_dim, 53248);
        EXPECT_EQ(c.num_heads, 18);
        EXPECT_EQ(c.head_dim(), 256);
        EXPECT_TRUE(log.contains("ideogram4: num_layers = 41, emb_dim = 4608, num_heads = 18, intermediate_size = 12288",
                                 SD_LOG_DEBUG));
    }
    {
        LogCapture log;
        String2TensorStorage m;
        m["model.diffusion_model.input_proj.weight"] = entry("model.diffusion_model.input_proj.weight", {128, 4608});
        EXPECT_EQ(Ideogram4::detect_ideogram4_config(m, kPrefix).num_layers, 34);
        EXPECT_FALSE(log.contains("ideogram4:"));
        // An empty prefix looks for "layers." at the start of the name.
        m["layers.4.x"] = entry("layers.4.x", {4});
        EXPECT_EQ(Ideogram4::detect_ideogram4_config(m, "").num_layers, 5);
    }
}

TEST(Ideogram4ConfigTest, PositionIdsAndFrequencyAxes) {
    Rope::CircularPositions regions;
    const Rope::Ids ids = Ideogram4::ideogram4_position_ids(5, 2, 3, &regions);
    ASSERT_EQ(ids.size(), 11u);
    EXPECT_EQ(dit_golden::flat_ids(ids), golden("net.ids"));
    EXPECT_EQ(ids[4], (std::vector<float>{4, 4, 4}));
    EXPECT_EQ(ids[5], (std::vector<float>{65536, 65536, 65536}));
    EXPECT_EQ(ids[10], (std::vector<float>{65536, 65537, 65538}));
    ASSERT_EQ(regions.regions.size(), 1u);
    EXPECT_EQ(regions.regions[0].begin, 5u);
    EXPECT_EQ(regions.regions[0].count, 6);
    EXPECT_EQ(regions.regions[0].row_period, 2.0f);
    EXPECT_EQ(regions.regions[0].column_period, 3.0f);
    EXPECT_EQ(regions.token_count, 11u);

    // Published sizes: 128 frequencies; 1, 4, ..., 58 follow the row, 2, 5, ..., 59 the column.
    const std::vector<int64_t> axes = Ideogram4::ideogram4_frequency_axes(Ideogram4::Ideogram4Config{});
    ASSERT_EQ(axes.size(), 128u);
    for (int64_t j = 0; j < 128; ++j) {
        const int64_t want = j < 60 && j % 3 == 1 ? 1 : (j < 60 && j % 3 == 2 ? 2 : 0);
        EXPECT_EQ(axes[static_cast<size_t>(j)], want) << j;
    }
}

TEST(Ideogram4NetworkDeathTest, BrokenCallsStop) {
    FilledI4Runner r(catalogue(false));
    I4Call call;
    DiffusionParams p;
    EXPECT_DEATH(r.runner->compute(1, p), "diffusion_params.x != nullptr");
    p.x = &call.x;
    EXPECT_DEATH(r.runner->compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &call.t;
    sd::Tensor<float> two({3, 2, 12, 2}, std::vector<float>(144, 0.5f));
    p.x = &two;
    EXPECT_DEATH(r.runner->compute(1, p), "x->ne.3. == 1");
}

}  // namespace ideogram4_test
