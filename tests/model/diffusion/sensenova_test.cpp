// The SenseNova U1.5 network against the PyTorch reference (tools/gen_sensenova_goldens.py,
// tests/data/sensenova/blocks.txt): the three-axis head rotation on both branches, the vision
// feature rotation, the pixel shuffle, a small network's prompt pass (output, cached keys and
// values) and generation pass, with and without the noise-scale embedder; which weights each
// pass reads (understanding for the prompt's tokens, generation for the picture's); the
// catalogue detection and its refusals; the runner at the decoder's width (4096) from a
// catalogue reproducing the reference, its prefix cache (hit, eviction of two prompts by a
// third, recomputation after the generation ends), the cache key, its refusals and its
// broken-call assertions.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/sensenova.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "model_io/model_loader.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace sensenova_test {
namespace {

using flux_test::fill_block;
using flux_test::input;
using SenseNovaU1::SenseNovaU1Config;

constexpr float kTol = 2e-4f;
const std::vector<int32_t> kNetIds    = {3, 17, 5, 42, 8, 1, 29};
const std::vector<int32_t> kRunnerIds = {7, 0, 63, 12, 5};

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("sensenova/blocks.txt", name); }

// Sizes over the published defaults (head width 128, patch 16, merge 2).
SenseNovaU1Config sized(int64_t hidden, int64_t layers, int64_t heads, int64_t vocab, bool noise_scale) {
    SenseNovaU1Config c;
    c.hidden_size       = hidden;
    c.intermediate_size = 64;
    c.num_layers        = layers;
    c.num_heads         = heads;
    c.num_kv_heads      = 1;
    c.vocab_size        = vocab;
    c.vision_dim        = 32;
    c.has_noise_scale   = noise_scale;
    return c;
}

SenseNovaU1Config small_config(bool noise_scale) { return sized(256, 2, 2, 50, noise_scale); }
// The runner's sizes of the goldens: the decoder's width, one narrow layer.
SenseNovaU1Config runner_config() { return sized(4096, 1, 1, 64, true); }

ggml_tensor* ids_input(bt::Graph& g, const std::vector<int32_t>& v) {
    ggml_tensor* t = g.new_tensor(GGML_TYPE_I32, {static_cast<int64_t>(v.size())});
    bt::Graph::set(t, std::vector<float>(v.begin(), v.end()));
    return t;
}

// A graph whose runner context keeps cache requests in a map and answers fetches from it.
struct CachingGraph : bt::Graph {
    explicit CachingGraph(size_t mem) : bt::Graph(mem) {
        rctx.cache     = [this](const std::string& name, ggml_tensor* t) { cached[name] = t; };
        rctx.get_cache = [this](const std::string& name) -> ggml_tensor* {
            auto it = cached.find(name);
            return it == cached.end() ? nullptr : it->second;
        };
    }
    std::map<std::string, ggml_tensor*> cached;
};

TEST(SenseNovaBlocksTest, RotationsAndShuffleMatchTorch) {
    bt::Graph g(size_t{32} << 20);
    SenseNovaU1::Attention att(small_config(false), 0);
    fill_block(g, att, "att");
    const SenseNovaU1::Positions pos{ids_input(g, {0, 3, 7, 1, 12}), ids_input(g, {0, 1, 2, 0, 5}),
                                     ids_input(g, {0, 2, 1, 3, 4})};
    for (auto [branch, name] : {std::pair{SenseNovaU1::UNDERSTANDING, "rotate.und"},
                                std::pair{SenseNovaU1::GENERATION, "rotate.gen"}}) {
        ggml_tensor* out = att.rotate(&g.rctx, input(g, golden("rotate.in"), {128, 2, 5}), pos, "q_norm", branch);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{128, 2, 5}));
        bt::expect_near_all(g.compute(out), golden(name), kTol, name);
    }
    ggml_tensor* f = SenseNovaU1::apply_feature_rope(&g.rctx, input(g, golden("feature_rope.in"), {32, 6, 1}),
                                                     ids_input(g, {0, 1, 2, 0, 1, 2}), ids_input(g, {0, 0, 0, 1, 1, 5}),
                                                     10000, 10000.0f);
    const std::vector<float> rotated = g.compute(f);
    bt::expect_near_all(rotated, golden("feature_rope"), kTol, "feature rope");
    // The token at (0, 0) keeps its features.
    for (int i = 0; i < 32; ++i) EXPECT_FLOAT_EQ(rotated[i], golden("feature_rope.in")[i]);
    ggml_tensor* s = SenseNovaU1::pixel_shuffle(g.ctx(), input(g, golden("shuffle.in"), {3, 2, 16, 1}), 2);
    EXPECT_EQ(bt::extents(s), (std::vector<int64_t>{6, 4, 4}));
    bt::expect_near_all(g.compute(s), golden("shuffle"), 1e-6f, "shuffle");
}

TEST(SenseNovaBlocksDeathTest, ShapesTheBlocksCannotTakeStop) {
    bt::Graph g(size_t{4} << 20);
    EXPECT_DEATH(SenseNovaU1::pixel_shuffle(g.ctx(), g.input({2, 2, 6, 1}, 1.0), 2),
                 "x->ne.2. % .upscale_factor . upscale_factor. == 0");
    EXPECT_DEATH(SenseNovaU1::apply_feature_rope(&g.rctx, g.input({5, 2, 1}, 1.0), ids_input(g, {0, 0}),
                                                 ids_input(g, {0, 0}), 10000, 10000.0f),
                 "x->ne.0. % 2 == 0");
}

// The prompt pass (understanding branch, causal mask, positions (i, 0, 0)) and the generation
// pass over the picture's tokens in one graph: the cache requests of the one answer the fetches
// of the other.
struct SmallRun {
    explicit SmallRun(bool noise_scale, const std::string& x_name, int64_t W, int64_t H, float t)
        : g(size_t{256} << 20), net(small_config(noise_scale)) {
        fill_block(g, net, "");
        auto text = std::static_pointer_cast<SenseNovaU1::TextModel>(net.blocks.at("language_model.model"));
        const int64_t n          = static_cast<int64_t>(kNetIds.size());
        std::vector<float> mask(static_cast<size_t>(n * n), 0.0f);
        for (int64_t i = 0; i < n; ++i)
            for (int64_t j = i + 1; j < n; ++j) mask[i * n + j] = -std::numeric_limits<float>::infinity();
        std::vector<int32_t> zeros(kNetIds.size(), 0), steps;
        for (int64_t i = 0; i < n; ++i) steps.push_back(static_cast<int32_t>(i));
        ggml_tensor* e = text->forward_embed_tokens(&g.rctx, ids_input(g, kNetIds));
        prefix = text->forward(&g.rctx, ggml_reshape_3d(g.ctx(), e, 256, n, 1),
                               {ids_input(g, steps), ids_input(g, zeros), ids_input(g, zeros)},
                               input(g, mask, {n, n}), SenseNovaU1::UNDERSTANDING, "p");
        SenseNovaU1::GenerationInputs in;
        in.x         = input(g, golden(x_name), {W, H, 3, 1});
        in.timesteps = input(g, {t}, {1});
        in.t         = t;
        const int64_t w16 = W / 16, h16 = H / 16, w32 = W / 32, m = (W / 32) * (H / 32);
        if (noise_scale) in.noise_scale = input(g, {SenseNovaU1::noise_scale(net.config, m)}, {1});
        std::vector<int32_t> px, py, pt(static_cast<size_t>(m), static_cast<int32_t>(n)), ph, pw;
        for (int64_t i = 0; i < w16 * h16; ++i) {
            px.push_back(static_cast<int32_t>(i % w16));
            py.push_back(static_cast<int32_t>(i / w16));
        }
        for (int64_t i = 0; i < m; ++i) {
            ph.push_back(static_cast<int32_t>(i / w32));
            pw.push_back(static_cast<int32_t>(i % w32));
        }
        in.position_x = ids_input(g, px);
        in.position_y = ids_input(g, py);
        in.image      = {ids_input(g, pt), ids_input(g, ph), ids_input(g, pw)};
        out           = net.forward_generation(&g.rctx, in, "p");
    }
    CachingGraph g;
    SenseNovaU1::SenseNovaU1Model net;
    ggml_tensor* prefix = nullptr;
    ggml_tensor* out    = nullptr;
};

TEST(SenseNovaNetworkTest, SmallNetworksMatchTorch) {
    SmallRun run(true, "net.x", 64, 96, 0.7f);
    EXPECT_EQ(bt::extents(run.out), (std::vector<int64_t>{64, 96, 3}));
    bt::expect_near_all(run.g.compute(run.prefix), golden("net.prefix"), kTol, "prompt pass");
    bt::expect_near_all(run.g.compute(run.out), golden("net.out"), kTol, "velocity");
    for (const char* layer : {"0", "1"}) {
        for (const char* part : {"k", "v"}) {
            const std::string name = std::string("p.") + layer + "." + part;
            ASSERT_EQ(run.g.cached.count(name), 1u) << name;
            // [head_dim, kv_heads, prompt tokens]
            EXPECT_EQ(bt::extents(run.g.cached[name]), (std::vector<int64_t>{128, 1, 7})) << name;
            bt::expect_near_all(bt::Graph::read(run.g.cached[name]), golden(std::string("net.") + part + layer),
                                kTol, name);
        }
    }
    // Without the noise-scale embedder, t = 1 divides by 0.02.
    SmallRun plain(false, "net2.x", 64, 64, 1.0f);
    EXPECT_EQ(plain.net.blocks.count("fm_modules.noise_scale_embedder"), 0u);
    bt::expect_near_all(plain.g.compute(plain.out), golden("net2.out"), kTol, "velocity without noise scale");
}

// The prompt's tokens run the plain weights, the picture's tokens the "_mot_gen" ones: each pass
// reads only its branch's layer weights (the shared token table aside).
TEST(SenseNovaNetworkTest, EachPassReadsItsBranch) {
    SmallRun run(true, "net2.x", 64, 64, 0.5f);
    std::map<std::string, ggml_tensor*> params;
    run.net.collect_param_tensors(params, "");
    std::map<const ggml_tensor*, std::string> by_tensor;
    for (const auto& [name, t] : params) by_tensor[t] = name;
    auto names_read = [&](ggml_tensor* out) {
        ggml_cgraph* gf = ggml_new_graph_custom(run.g.ctx(), 16384, false);
        ggml_build_forward_expand(gf, out);
        std::set<std::string> names;
        for (int i = 0; i < gf->n_leafs; ++i) {
            auto it = by_tensor.find(gf->leafs[i]);
            if (it != by_tensor.end()) names.insert(it->second);
        }
        return names;
    };
    const std::set<std::string> prompt = names_read(run.prefix);
    const std::set<std::string> both   = names_read(run.out);
    size_t gen_layer_weights           = 0;
    for (const std::string& name : prompt) {
        EXPECT_EQ(name.find("_mot_gen"), std::string::npos) << name;
        EXPECT_EQ(name.find("fm_modules"), std::string::npos) << name;
    }
    for (const std::string& name : both) {
        if (prompt.count(name) != 0 || name.find("language_model.model.layers.") != 0) continue;
        EXPECT_NE(name.find("_mot_gen"), std::string::npos) << name;
        ++gen_layer_weights;
    }
    // Per layer: 2 norms, 3 MLP weights, 4 projections, 4 head norms of the generation branch.
    EXPECT_EQ(gen_layer_weights, 2u * 13u);
    EXPECT_EQ(prompt.count("language_model.model.norm.weight"), 1u);
    EXPECT_EQ(both.count("language_model.model.norm_mot_gen.weight"), 1u);
}

String2TensorStorage runner_catalogue() {
    SenseNovaU1::SenseNovaU1Model layout(runner_config());
    String2TensorStorage map = bt::block_catalogue(layout, "");
    // Convolution kernels are F16 in the file, as the reference rounds them.
    for (auto& [name, ts] : map) {
        if (ts.n_dims == 4) ts.type = GGML_TYPE_F16;
    }
    return map;
}

TEST(SenseNovaConfigTest, DetectionFromCatalogue) {
    const String2TensorStorage map = runner_catalogue();
    LogCapture log;
    const SenseNovaU1Config c = SenseNovaU1::detect_sensenova_config(map, "");
    EXPECT_EQ(c.hidden_size, 4096);
    EXPECT_EQ(c.vocab_size, 64);
    EXPECT_EQ(c.intermediate_size, 64);
    EXPECT_EQ(c.num_heads, 1);
    EXPECT_EQ(c.num_kv_heads, 1);
    EXPECT_EQ(c.num_layers, 1);
    EXPECT_EQ(c.patch_size, 16);
    EXPECT_EQ(c.merge_size, 2);
    EXPECT_EQ(c.vision_dim, 32);
    EXPECT_EQ(c.in_channels, 3);
    EXPECT_EQ(c.image_token_stride(), 32);
    EXPECT_TRUE(c.has_noise_scale);
    EXPECT_TRUE(log.contains("sensenova-u1.5: layers=1, hidden=4096, intermediate=64, heads=1, kv_heads=1, patch=16x2",
                             SD_LOG_TRACE));

    // Nothing found: the published sizes, no noise-scale embedder.
    const SenseNovaU1Config d = SenseNovaU1::detect_sensenova_config({}, "");
    EXPECT_EQ(d.num_layers, 42);
    EXPECT_EQ(d.hidden_size, 4096);
    EXPECT_EQ(d.num_heads, 32);
    EXPECT_EQ(d.num_kv_heads, 8);
    EXPECT_EQ(d.vocab_size, 151936);
    EXPECT_FALSE(d.has_noise_scale);

    // Under a prefix, only names below it count; the highest layer number sets the count.
    String2TensorStorage prefixed;
    for (const char* name : {"net.language_model.model.layers.5.mlp.up_proj.weight",
                             "language_model.model.layers.9.mlp.up_proj.weight"}) {
        prefixed[name] = bt::storage_entry(name, GGML_TYPE_F32, {8, 8});
    }
    EXPECT_EQ(SenseNovaU1::detect_sensenova_config(prefixed, "net").num_layers, 6);

    String2TensorStorage deep;
    deep["language_model.model.layers.4000000.mlp.up_proj.weight"] =
        bt::storage_entry("language_model.model.layers.4000000.mlp.up_proj.weight", GGML_TYPE_F32, {8, 8});
    try {
        SenseNovaU1::detect_sensenova_config(deep, "");
        ADD_FAILURE() << "not refused";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("names SenseNova U1.5 layer 4000000, but the family has at most 84"),
                  std::string::npos)
            << e.what();
    }
}

// The small network written as a file in the real tensor names reads back as SenseNova U1.5 with
// its sizes; the runner refuses its width with the pixel decoder's sentence.
TEST(SenseNovaConfigTest, SmallFileReadsBack) {
    SenseNovaU1::SenseNovaU1Model net(small_config(true));
    const std::string path = (sd_test::process_dir() / "sensenova_small.gguf").string();
    ASSERT_TRUE(sd1_set::write_single_file(path, sd1_set::block_tensor_specs(net, "", GGML_TYPE_F16)));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path));
    EXPECT_EQ(loader.get_sd_version(), VERSION_SENSENOVA_U1_5);
    const SenseNovaU1Config c = SenseNovaU1::detect_sensenova_config(loader.tensor_storage_map, "");
    EXPECT_EQ(c.hidden_size, 256);
    EXPECT_EQ(c.vocab_size, 50);
    EXPECT_EQ(c.intermediate_size, 64);
    EXPECT_EQ(c.num_heads, 2);
    EXPECT_EQ(c.num_kv_heads, 1);
    EXPECT_EQ(c.num_layers, 2);
    EXPECT_EQ(c.vision_dim, 32);
    EXPECT_TRUE(c.has_noise_scale);
    auto backend = graph_test::make_cpu_backend();
    try {
        SenseNovaU1::SenseNovaU1Runner runner(backend.get(), loader.tensor_storage_map, "", nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "SenseNova U1.5: the pixel decoder has fixed widths that take a model width of 4096, "
                               "and this file's width is 256");
    }
}

TEST(SenseNovaConfigTest, SizesTheRunnerCannotRunAreRefused) {
    struct Row {
        std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
        const char* message;
    };
    const Row rows[] = {
        {{{"language_model.model.embed_tokens.weight", {256, 50}}},
         "the pixel decoder has fixed widths that take a model width of 4096, and this file's width is 256"},
        {{{"language_model.model.layers.0.self_attn.k_proj.weight", {4096, 384}}},
         "32 query heads cannot share 3 key/value heads"},
        {{{"fm_modules.vision_model_mot_gen.embeddings.patch_embedding.weight", {16, 16, 4, 32}}},
         "picture embedding or language-model sizes"},
    };
    auto backend = graph_test::make_cpu_backend();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.message);
        String2TensorStorage map;
        for (const auto& [name, ne] : r.tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
        try {
            SenseNovaU1::SenseNovaU1Runner runner(backend.get(), map, "", nullptr);
            ADD_FAILURE() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
        }
    }
}

TEST(SenseNovaConfigTest, PrefixKeysAndNoiseScale) {
    // The ids 1, 2: bytes 01 00 00 00 02 00 00 00, then the count 2.
    EXPECT_EQ(SenseNovaU1::prefix_key({1, 2}), 3907637463310097734ULL);
    EXPECT_EQ(SenseNovaU1::prefix_key({-1}), 8821144503640400714ULL);
    EXPECT_NE(SenseNovaU1::prefix_key({1, 2}), SenseNovaU1::prefix_key({2, 1}));
    EXPECT_EQ(SenseNovaU1::prefix_name(3907637463310097734ULL), "snu15.3907637463310097734");
    const SenseNovaU1Config c;
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 1024), 0.25f);   // 1024 x 1024 pixels
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 4), 1.0f / 64);  // 64 x 64 pixels
    EXPECT_FLOAT_EQ(SenseNovaU1::noise_scale(c, 1 << 20), 1.0f); // capped
}

struct RunnerFixture : pf::OwnedFilledRunner<SenseNovaU1::SenseNovaU1Runner> {
    RunnerFixture()
        : pf::OwnedFilledRunner<SenseNovaU1::SenseNovaU1Runner>(
              [map = runner_catalogue()](ggml_backend_t b, const std::shared_ptr<graph_test::RecordingManager>& m) {
                  return std::make_unique<SenseNovaU1::SenseNovaU1Runner>(b, map, "", m);
              },
              [](SenseNovaU1::SenseNovaU1Runner& r, std::map<std::string, ggml_tensor*>& t) {
                  r.collect_param_tensors(t, "");
              }) {}
};

struct Call {
    sd::Tensor<float> x, t, ids;
    DiffusionParams params;
    explicit Call(const std::vector<int32_t>& prompt, float time = 0.4f)
        : x({64, 64, 3, 1}, golden("runner.x")),
          t({1}, std::vector<float>{time}),
          ids({static_cast<int64_t>(prompt.size())}, std::vector<float>(prompt.begin(), prompt.end())) {
        params.x         = &x;
        params.timesteps = &t;
        params.extra     = SenseNovaU1Extra{&ids};
    }
};

TEST(SenseNovaRunnerTest, ComputeMatchesTorchAndCachesThePrompt) {
    RunnerFixture r;
    EXPECT_EQ(r.runner->describe(), "SenseNova U1.5");
    Call call(kRunnerIds);
    const sd::Tensor<float> first = r.runner->compute(2, call.params);
    ASSERT_EQ(first.shape(), (std::vector<int64_t>{64, 64, 3, 1}));
    bt::expect_near_all(first.values(), golden("runner.out"), 2e-3f, "runner");
    EXPECT_EQ(r.runner->prefix_runs, 1);
    const std::string name = SenseNovaU1::prefix_name(SenseNovaU1::prefix_key(kRunnerIds));
    ASSERT_NE(r.runner->runner_cache.get(name + ".0.k"), nullptr);
    EXPECT_EQ(bt::extents(r.runner->runner_cache.get(name + ".0.k")), (std::vector<int64_t>{128, 1, 5}));
    // 4 patch positions, 4 picture tokens at time 5 (the prompt's length).
    EXPECT_EQ(r.runner->vision_x, (std::vector<int32_t>{0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3, 0, 1, 2, 3}));
    EXPECT_EQ(r.runner->position_t, (std::vector<int32_t>{5, 5, 5, 5}));
    EXPECT_EQ(r.runner->position_h, (std::vector<int32_t>{0, 0, 1, 1}));
    EXPECT_EQ(r.runner->position_w, (std::vector<int32_t>{0, 1, 0, 1}));

    // The second step of the same prompt reuses the cached keys and values: same output.
    const sd::Tensor<float> second = r.runner->compute(2, call.params);
    EXPECT_EQ(r.runner->prefix_runs, 1);
    EXPECT_EQ(second.values(), first.values());

    // A second prompt is cached beside the first; a third frees both.
    Call other({1, 2, 3}), third({9});
    EXPECT_FALSE(r.runner->compute(2, other.params).empty());
    EXPECT_EQ(r.runner->prefix_runs, 2);
    EXPECT_NE(r.runner->runner_cache.get(name + ".0.k"), nullptr);
    EXPECT_FALSE(r.runner->compute(2, third.params).empty());
    EXPECT_EQ(r.runner->prefix_runs, 3);
    EXPECT_EQ(r.runner->runner_cache.get(name + ".0.k"), nullptr);
    EXPECT_EQ(r.runner->prefix_keys.size(), 1u);

    // After the generation ends the cache is empty: the known prompt is computed again.
    r.runner->runner_end();
    EXPECT_EQ(r.runner->prefix_keys.size(), 1u);
    EXPECT_FALSE(r.runner->compute(2, third.params).empty());
    EXPECT_EQ(r.runner->prefix_runs, 4);
    const sd::Tensor<float> again = r.runner->compute(2, call.params);
    bt::expect_near_all(again.values(), first.values(), 1e-6f, "recomputed prefix");

    // No ids, or ids outside the vocabulary, are refused, not looked up.
    Call none(std::vector<int32_t>{});
    LogCapture log;
    EXPECT_TRUE(r.runner->compute(2, none.params).empty());
    EXPECT_TRUE(log.contains("SenseNova U1.5: the prompt gave no token ids", SD_LOG_ERROR));
    Call bad({1, 64});
    EXPECT_TRUE(r.runner->compute(2, bad.params).empty());
    EXPECT_TRUE(
        log.contains("SenseNova U1.5: prompt token id 64 is outside the model's vocabulary of 64", SD_LOG_ERROR));

    // A prefix run that fails (the weights cannot be made resident) gives its line and no output;
    // the prompt is not recorded as cached.
    r.manager->ensure_ok  = false;
    r.manager->prepare_ok = false;
    Call fresh({4, 4, 4});
    EXPECT_TRUE(r.runner->compute(2, fresh.params).empty());
    EXPECT_TRUE(log.contains("SenseNova U1.5 prefix cache computation failed", SD_LOG_ERROR));
    EXPECT_EQ(r.runner->prefix_keys.count(SenseNovaU1::prefix_key({4, 4, 4})), 0u);
}

TEST(SenseNovaRunnerDeathTest, BrokenCallsStop) {
    RunnerFixture r;
    Call other_record(kRunnerIds);
    other_record.params.extra = MiniT2IExtra{};
    EXPECT_DEATH(r.runner->compute(1, other_record.params), "extra != nullptr");
    Call no_ids(kRunnerIds);
    no_ids.params.extra = SenseNovaU1Extra{};
    EXPECT_DEATH(r.runner->compute(1, no_ids.params), "extra->input_ids != nullptr");
    Call no_x(kRunnerIds);
    no_x.params.x = nullptr;
    EXPECT_DEATH(r.runner->compute(1, no_x.params), "diffusion_params.x != nullptr");
    Call narrow(kRunnerIds);
    const sd::Tensor<float> x48({48, 64, 3, 1}, std::vector<float>(48 * 64 * 3, 0.0f));
    narrow.params.x = &x48;
    EXPECT_DEATH(r.runner->compute(1, narrow.params), "x->ne.0. % config.image_token_stride.. == 0");
    Call two(kRunnerIds);
    const sd::Tensor<float> x2({64, 64, 3, 2}, std::vector<float>(64 * 64 * 3 * 2, 0.0f));
    two.params.x = &x2;
    EXPECT_DEATH(r.runner->compute(1, two.params), "x->ne.3. == 1");
}

}  // namespace
}  // namespace sensenova_test
