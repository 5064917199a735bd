// The T5 encoder against the PyTorch reference (tools/sdref/t5.py) on small T5 and UMT5 encoders
// under the checkpoint names: hidden states with and without a key mask, relative position buckets
// in both directions, sizes read from the catalogue and the malformed ones refused, per-block bias
// tables, cut points, ids the encoder cannot hold, and a model file lacking a tensor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>

#include "core/graph/weight_adapter.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/te/t5.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"
#include "support/log_capture.h"
#include "support/t5_test_util.h"
#include "support/temp_dir.h"

namespace {

using t5_test::kPrefix;

sd::Tensor<float> key_mask(int64_t length, int64_t hidden) {
    sd::Tensor<float> mask({length});
    for (int64_t i = length - hidden; i < length; ++i) mask.values()[i] = -std::numeric_limits<float>::infinity();
    return mask;
}

TEST(T5, MatchesTheReference) {
    const auto cases = clip_test::read_golden("t5_golden.txt", "case", 4);
    ASSERT_EQ(cases.size(), 3u);
    auto backend = graph_test::make_cpu_backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.header[0]);
        const bool umt5        = c.header[1] == "UMT5";
        const int64_t length   = std::stoll(c.header[2]);
        const int64_t hidden   = std::stoll(c.header[3]);
        const T5Config want    = t5_test::small_config(umt5);
        auto manager           = std::make_shared<graph_test::RecordingManager>();
        T5Runner runner(backend.get(), manager, t5_test::catalogue(want), kPrefix, umt5);
        EXPECT_EQ(runner.config.num_layers, want.num_layers);
        EXPECT_EQ(runner.config.num_heads, 2);
        EXPECT_EQ(runner.config.ff_dim, want.ff_dim);
        clip_test::BufferPtr params(t5_test::fill_runner(runner, manager.get()));

        const auto& id_values = c.values.at("ids");
        sd::Tensor<int> ids(std::vector<int>(id_values.begin(), id_values.end()));
        const sd::Tensor<float> out = runner.compute(2, ids, hidden > 0 ? key_mask(length, hidden) : sd::Tensor<float>());
        ASSERT_EQ(out.shape(), (std::vector<int64_t>{96, length, 1}));
        bt::expect_near_all(out.values(), clip_test::as_float(c.values.at("out")), 1e-4f, c.header[0]);
    }
}

TEST(T5, RelativePositionBuckets) {
    const auto tables = clip_test::read_golden("t5_buckets_golden.txt", "buckets", 2);
    ASSERT_EQ(tables.size(), 1u);
    const auto& want = tables[0].values.at("values");
    ASSERT_EQ(want.size(), 601u);
    for (int r = -300; r <= 300; ++r) EXPECT_EQ(t5_relative_position_bucket(r), want[r + 300]) << r;

    const std::pair<int, int> rows[] = {{0, 0},   {1, 17},  {-1, 1},   {8, 24},   {-16, 10}, {91, 31},
                                        {-1000, 15}, {11, 24}, {12, 25}, {-22, 10}, {23, 27}, {-63, 13},
                                        {64, 30}, {-90, 14}, {7, 23},  {-7, 7}};
    for (const auto& [r, bucket] : rows) EXPECT_EQ(t5_relative_position_bucket(r), bucket) << r;

    // Query-major: entry (i, j) holds the bucket of j - i.
    const auto table = compute_relative_position_buckets(3, 3);
    EXPECT_EQ(table, (std::vector<int32_t>{0, 17, 18, 1, 0, 17, 2, 1, 0}));
}

TEST(T5, SizesFromTheCatalogue) {
    auto entry = [](const std::string& name, std::vector<int64_t> ne) { return bt::storage_entry(name, GGML_TYPE_F16, ne); };
    const std::string p = kPrefix + ".";
    struct Row {
        const char* what;
        std::vector<TensorStorage> entries;
        bool umt5;
        T5Config want;
    };
    T5Config defaults;
    T5Config umt5_defaults;
    umt5_defaults.vocab_size = 256384, umt5_defaults.first_block_relative_bias_only = false;
    T5Config xl = defaults;
    xl.model_dim = 2048, xl.inner_dim = 2048, xl.num_heads = 32, xl.ff_dim = 5120, xl.vocab_size = 32100;
    T5Config odd = defaults;
    odd.inner_dim = 100;
    T5Config layers = defaults;
    layers.num_layers = 24;
    T5Config one = defaults;
    one.num_layers = 1;
    const Row rows[] = {
        {"nothing stored", {}, false, defaults},
        {"umt5 defaults", {}, true, umt5_defaults},
        {"published names",
         {entry(p + "shared.weight", {2048, 32100}), entry(p + "encoder.block.0.layer.0.SelfAttention.q.weight", {2048, 2048}),
          entry(p + "encoder.block.0.layer.1.DenseReluDense.wi_0.weight", {2048, 5120})},
         false, [&] {
             T5Config c = xl;
             c.num_layers = 1;
             return c;
         }()},
        {"prefix without the dot", {entry(kPrefix + "shared.weight", {2048, 32100})}, false, [&] {
             T5Config c = defaults;
             c.model_dim = 2048, c.vocab_size = 32100;
             return c;
         }()},
        {"inner width not a multiple of 64 keeps the heads",
         {entry(p + "encoder.block.0.layer.0.SelfAttention.q.weight", {4096, 100})}, false, [&] {
             T5Config c = odd;
             c.num_layers = 1;
             return c;
         }()},
        {"one-dimensional entries do not count", {entry(p + "shared.weight", {4096})}, false, defaults},
        {"highest block 23", {[&] {
             std::vector<TensorStorage> v;
             for (int b = 0; b < 24; ++b) v.push_back(entry(p + "encoder.block." + std::to_string(b) + ".x", {4096}));
             return v;
         }()},
         false, layers},
        {"names without a block number do not count",
         {entry(p + "encoder.block.0.x", {4096}), entry(p + "encoder.block.99", {4096}),
          entry(p + "encoder.block.x7.y", {4096}), entry(p + "encoder.block.7y.z", {4096})},
         false, one},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        String2TensorStorage map;
        for (const auto& e : row.entries) map[e.name] = e;
        const T5Config c = detect_t5_config(map, kPrefix, row.umt5);
        EXPECT_EQ(c.num_layers, row.want.num_layers);
        EXPECT_EQ(c.model_dim, row.want.model_dim);
        EXPECT_EQ(c.inner_dim, row.want.inner_dim);
        EXPECT_EQ(c.ff_dim, row.want.ff_dim);
        EXPECT_EQ(c.num_heads, row.want.num_heads);
        EXPECT_EQ(c.vocab_size, row.want.vocab_size);
        EXPECT_EQ(c.first_block_relative_bias_only, row.want.first_block_relative_bias_only);
    }
}

// Block numbers beyond 64 (a 20-digit one too) or with a gap, and widths that give no whole
// 64-wide heads, are refused at construction with a sentence naming the tensor.
TEST(T5, MalformedSizesAreRefusedNamingTheTensor) {
    auto backend        = graph_test::make_cpu_backend();
    const std::string p = kPrefix + ".encoder.block.";
    const std::string q = p + "0.layer.0.SelfAttention.q.weight";
    struct Row {
        std::vector<std::pair<std::string, std::vector<int64_t>>> entries;
        std::string message;
    };
    const Row rows[] = {
        {{{p + "100000.layer.0.layer_norm.weight", {4096}}},
         "tensor '" + p + "100000.layer.0.layer_norm.weight' names T5 block 100000, but the encoder has at most 48 T5 blocks"},
        {{{p + "48.x", {4096}}}, "names T5 block 48, but the encoder has at most 48 T5 blocks"},
        {{{p + "18446744073709551617.x", {4096}}}, "names T5 block 18446744073709551617"},
        {{{p + "0.x", {4096}}, {p + "1.x", {4096}}, {p + "3.x", {4096}}},
         "tensor '" + p + "3.x' names T5 block 3, but the file has no tensor of T5 block 2"},
        {{{q, {4096, 0}}}, "tensor '" + q + "' gives an attention width of 0"},
        {{{q, {4096, 100}}}, "tensor '" + q + "' gives an attention width of 100, which is no whole number"},
        {{{kPrefix + ".shared.weight", {0, 32128}}}, "tensor '" + kPrefix + ".shared.weight' gives the T5 encoder a width of 0"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.message);
        String2TensorStorage map;
        for (const auto& [name, ne] : row.entries) map[name] = bt::storage_entry(name, GGML_TYPE_F16, ne);
        try {
            T5Runner runner(backend.get(), nullptr, map, kPrefix, false);
            FAIL() << "built";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
    }
}

TEST(T5, BiasTablesPerBlockOnlyForUmt5AndNormsInF32) {
    auto backend = graph_test::make_cpu_backend();
    for (bool umt5 : {false, true}) {
        String2TensorStorage map = t5_test::catalogue(t5_test::small_config(umt5));
        for (auto& [name, ts] : map) ts.type = GGML_TYPE_F16;
        T5Runner runner(backend.get(), nullptr, map, kPrefix, umt5);
        std::map<std::string, ggml_tensor*> tensors;
        runner.get_param_tensors(tensors, kPrefix);
        std::vector<std::string> tables;
        for (const auto& [name, t] : tensors) {
            if (name.find("relative_attention_bias") != std::string::npos) tables.push_back(name);
            if (clip_test::ends_with(name, "layer_norm.weight")) {
                EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
            }
        }
        const std::string tail = ".layer.0.SelfAttention.relative_attention_bias.weight";
        std::vector<std::string> want = {kPrefix + ".encoder.block.0" + tail};
        if (umt5) {
            want.push_back(kPrefix + ".encoder.block.1" + tail);
            want.push_back(kPrefix + ".encoder.block.2" + tail);
        }
        EXPECT_EQ(tables, want);
        EXPECT_EQ(tensors.at(kPrefix + ".encoder.block.0.layer.1.DenseReluDense.wo.weight")->type, GGML_TYPE_F16);
        EXPECT_EQ(tensors.at(kPrefix + ".shared.weight")->type, GGML_TYPE_F16);
    }
}

TEST(T5, DescribesItselfAndMarksBlockCuts) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    T5Runner runner(backend.get(), manager, t5_test::catalogue(t5_test::small_config(false)), kPrefix);
    EXPECT_EQ(runner.describe(), "t5");
    clip_test::BufferPtr params(t5_test::fill_runner(runner, manager.get()));
    sd::Tensor<int> ids(std::vector<int>(8, 1));
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(ids, sd::Tensor<float>());
    std::vector<std::string> cuts;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        const std::string n = ggml_get_name(ggml_graph_node(gf, i));
        if (n.rfind("ggml_runner_cut:", 0) == 0) cuts.push_back(n);
    }
    EXPECT_EQ(cuts, (std::vector<std::string>{"ggml_runner_cut:t5.prelude|x|", "ggml_runner_cut:t5.block.0|x|",
                                              "ggml_runner_cut:t5.block.1|x|"}));
    EXPECT_EQ(runner.relative_position_buckets.size(), 64u);
    runner.free_compute_ctx();
}

// The gated feed-forward's output layer runs at the range scale 1/32 (it keeps activations past the
// 16-bit range finite where F16 products take F16 inputs); with F16 weights and such activations
// the block gives the F32 result.
TEST(T5, FeedForwardOutputScaleKeepsF16Finite) {
    std::vector<float> outs[2];
    for (int f16 = 0; f16 < 2; ++f16) {
        bt::Graph g;
        String2TensorStorage map;
        for (const char* n : {"ff.wi_0.weight", "ff.wi_1.weight", "ff.wo.weight"}) {
            map[n] = bt::storage_entry(n, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32, {64, 64});
        }
        T5DenseGatedActDense ff(64, 64);
        g.init_block(ff, "ff", map);
        std::map<std::string, ggml_tensor*> tensors;
        ff.collect_param_tensors(tensors, "ff");
        EXPECT_EQ(std::static_pointer_cast<Linear>(ff.blocks.at("wo"))->scale, 1.0f / 32.0f);
        for (auto& [name, t] : tensors) {
            EXPECT_EQ(t->type, f16 ? GGML_TYPE_F16 : GGML_TYPE_F32);
            std::vector<float> v = bt::fill(64 * 64, bt::name_seed(name));
            for (float& x : v) x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x * (clip_test::ends_with(name, "wo.weight") ? 1e-3f : 40.0f)));
            bt::Graph::set(t, v);
        }
        ggml_tensor* x = g.input({64, 4}, 0.3);
        for (int64_t i = 0; i < 64 * 4; ++i) static_cast<float*>(x->data)[i] *= 20.0f;  // wi_0 x * wi_1 x ~ 1e6
        outs[f16] = g.compute(ff.forward(&g.rctx, x));
    }
    float largest = 0.0f;
    for (float v : outs[0]) largest = std::max(largest, std::fabs(v));
    ASSERT_GT(largest, 100.0f);
    for (size_t i = 0; i < outs[1].size(); ++i) {
        ASSERT_TRUE(std::isfinite(outs[1][i])) << i;
        ASSERT_NEAR(outs[1][i], outs[0][i], 2e-2f * largest) << i;
    }
}

// 24 blocks (T5-XXL, UMT5-XXL depth) stay within the tensor library's default graph size.
TEST(T5, PublishedDepthFitsTheDefaultGraph) {
    auto backend = graph_test::make_cpu_backend();
    for (bool umt5 : {false, true}) {
        T5Config c = t5_test::small_config(umt5);
        c.num_layers = 24, c.vocab_size = 64;
        T5Runner runner(backend.get(), nullptr, t5_test::catalogue(c), kPrefix, umt5);
        ASSERT_EQ(runner.config.num_layers, 24);
        runner.alloc_compute_ctx();
        ggml_cgraph* gf = runner.build_graph(sd::Tensor<int>(std::vector<int>(16, 1)), key_mask(16, 4));
        EXPECT_LT(ggml_graph_n_nodes(gf), GGML_DEFAULT_GRAPH_SIZE) << umt5;
        runner.free_compute_ctx();
    }
}

// A run-time adapter that adds ten nodes to every linear layer: the graph grows by what it reports.
class NodeHeavyAdapter : public WeightAdapter {
public:
    ggml_tensor* patch_weight(ggml_context*, ggml_backend_t, ggml_tensor* weight, const std::string&) override {
        return weight;
    }
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                   const std::string&, const ForwardParams& fp) override {
        ggml_tensor* y = ggml_ext_linear(ctx, x, w, b, fp.force_prec_f32, fp.scale);
        for (int i = 0; i < 10; ++i) y = ggml_scale(ctx, y, 1.0f);
        return y;
    }
    ggml_tensor* add_lora_outputs(ggml_context*, ggml_backend_t, ggml_tensor*, ggml_tensor*, ggml_tensor* out,
                                  const std::string&, const ForwardParams&) override {
        return out;
    }
    size_t extra_graph_nodes() override { return 24 * 7 * 10; }
};

TEST(T5, AWeightAdapterGetsItsGraphRoom) {
    auto backend = graph_test::make_cpu_backend();
    T5Config c   = t5_test::small_config(false);
    c.num_layers = 24, c.vocab_size = 64;
    T5Runner runner(backend.get(), nullptr, t5_test::catalogue(c), kPrefix);
    runner.weight_adapter = std::make_shared<NodeHeavyAdapter>();
    runner.alloc_compute_ctx();
    ggml_cgraph* gf = runner.build_graph(sd::Tensor<int>(std::vector<int>(16, 1)), sd::Tensor<float>());
    EXPECT_GT(ggml_graph_n_nodes(gf), GGML_DEFAULT_GRAPH_SIZE);
    runner.free_compute_ctx();
}

// Under a graph budget below its weights the encoder runs block by block on a device, and the
// position bias computed in block 0 still reaches the later blocks.
TEST(T5, SegmentedRunMatchesTheReference) {
    const auto cases = clip_test::read_golden("t5_golden.txt", "case", 4);
    ASSERT_EQ(cases.size(), 3u);
    const auto& g = cases[1];
    ASSERT_EQ(g.header[0], "t5_long_masked");
    auto gpu     = graph_test::make_test_gpu_backend(0);
    auto manager = std::make_shared<graph_test::RecordingManager>();
    T5Runner runner(gpu.get(), manager, t5_test::catalogue(t5_test::small_config(false)), kPrefix);
    clip_test::BufferPtr params(t5_test::fill_runner(runner, manager.get()));
    runner.max_graph_vram_bytes = size_t{13} << 20;  // the token table and one block at a time
    const auto& id_values       = g.values.at("ids");
    LogCapture log;
    const auto out = runner.compute(2, sd::Tensor<int>(std::vector<int>(id_values.begin(), id_values.end())),
                                    key_mask(160, 30));
    ASSERT_FALSE(out.empty()) << runner.last_status;
    EXPECT_GT(runner.reported_segment_count, 1u);
    bt::expect_near_all(out.values(), clip_test::as_float(g.values.at("out")), 1e-4f, "segmented");
}

// Ids past the table and masks of another length are refused before a graph is built.
TEST(T5, RefusesIdsAndMasksItCannotHold) {
    auto backend = graph_test::make_cpu_backend();
    auto manager = std::make_shared<graph_test::RecordingManager>();
    T5Runner runner(backend.get(), manager, t5_test::catalogue(t5_test::small_config(false)), kPrefix);
    clip_test::BufferPtr params(t5_test::fill_runner(runner, manager.get()));
    struct Row {
        std::vector<int> ids;
        size_t mask;
        const char* message;
    };
    const Row rows[] = {
        {{3, 9, 32128}, 0, "t5: token id 32128 is outside the vocabulary of 32128 rows"},
        {{3, -1, 1}, 0, "t5: token id -1 is outside the vocabulary"},
        {{3, 9, 1}, 2, "t5: attention mask of 2 values for 3 tokens"},
    };
    for (const auto& row : rows) {
        LogCapture log;
        const auto out = runner.compute(1, sd::Tensor<int>(row.ids),
                                        row.mask ? sd::Tensor<float>({static_cast<int64_t>(row.mask)}) : sd::Tensor<float>());
        EXPECT_TRUE(out.empty());
        EXPECT_EQ(log.count(row.message, SD_LOG_ERROR), 1) << row.message;
        EXPECT_TRUE(manager->prepared.empty());
    }
}

// A model file with the checkpoint names loads into the runner and gives the reference result; one
// lacking a tensor fails its load with the loader's message.
TEST(T5, LoadsFromAModelFile) {
    const auto cases = clip_test::read_golden("t5_golden.txt", "case", 4);
    ASSERT_FALSE(cases.empty());
    const auto& golden = cases[0];
    auto backend       = graph_test::make_cpu_backend();
    const auto config  = t5_test::small_config(false);
    const auto dir     = sd_test::temp_dir("t5");
    for (const std::string& missing : {std::string(), kPrefix + ".encoder.block.1.layer.1.layer_norm.weight"}) {
        SCOPED_TRACE(missing);
        std::vector<TensorWriteInfo> infos;
        bt::CtxHolder holder(false, size_t{64} << 20);
        {
            T5 source(config);
            source.init(holder.ctx, {}, kPrefix);
            std::map<std::string, ggml_tensor*> tensors;
            source.collect_param_tensors(tensors, kPrefix);
            for (const auto& [name, t] : tensors) {
                if (name == missing) continue;
                const auto v = t5_test::weight_values(name, bt::extents(t));
                bt::Graph::set(t, v);
                TensorWriteInfo info;
                info.n_dims = ggml_n_dims(t);
                for (int i = 0; i < 4; ++i) info.ne[i] = t->ne[i];
                info.tensor = t;
                infos.push_back(info);
            }
        }
        const auto path = (dir / (missing.empty() ? "t5.safetensors" : "t5_missing.safetensors")).string();
        std::string err;
        ASSERT_TRUE(write_safetensors_file(path, infos, &err)) << err;

        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file(path));
        auto manager = std::make_shared<graph_test::RecordingManager>();
        T5Runner runner(backend.get(), manager, loader.tensor_storage_map, kPrefix);
        EXPECT_EQ(runner.config.num_layers, 2);
        std::map<std::string, ggml_tensor*> targets;
        runner.get_param_tensors(targets, kPrefix);
        clip_test::BufferPtr params(ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend.get()));
        for (const auto& [name, t] : targets) manager->registered.insert(t);
        LogCapture log;
        if (!missing.empty()) {
            EXPECT_FALSE(loader.load_tensors(targets));
            EXPECT_EQ(log.count("tensor '" + missing + "' not in model file", SD_LOG_ERROR), 1);
            continue;
        }
        ASSERT_TRUE(loader.load_tensors(targets));
        const auto& id_values = golden.values.at("ids");
        const auto out = runner.compute(2, sd::Tensor<int>(std::vector<int>(id_values.begin(), id_values.end())),
                                        sd::Tensor<float>());
        bt::expect_near_all(out.values(), clip_test::as_float(golden.values.at("out")), 1e-4f, "from file");
    }
}

}  // namespace
