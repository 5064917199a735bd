// The Anima transformer against the PyTorch reference (tools/gen_anima_goldens.py,
// tests/data/anima/blocks.txt): the attention with the image table, with a key table alone and as
// cross attention, the adaptive norms with and without the timestep embedding, a transformer
// block, the final layer, an adapter block and a two-block adapter; small networks (target ids with
// weights, an odd latent without target ids, a reference latent, more than 512 target ids, all
// kept, and the empty prompt's one zero context token) through the network and through the runner
// of a small file in the original tensor names (no "net." level), which reads back as Anima. Also
// the block-count detection and its log line, the parameter layout at the published widths, the
// rotary tables, the graph cuts and the context the blocks see, the runner's refusals and the
// broken calls that stop the process.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "flux_fixture.h"
#include "model/diffusion/anima.h"
#include "model_io/model_loader.h"
#include "support/block_test_util.h"
#include "support/dit_golden.h"
#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"
#include "support/sd1_model_set.h"
#include "support/temp_dir.h"

namespace anima_test {

using flux_test::fill_block;
using flux_test::input;

const std::string kPrefix = "model.diffusion_model";
const std::string kNet    = kPrefix + ".net";
constexpr float kTol      = 2e-4f;

const std::vector<float>& golden(const std::string& name) { return dit_golden::record("anima/blocks.txt", name); }

// The small network of the goldens: width 64 (2 heads of 32, axes 12/10/10), context and adapter
// 64 wide, 2 blocks.
Anima::AnimaConfig small_config() {
    Anima::AnimaConfig c;
    c.hidden_size = 64;
    c.num_heads   = 2;
    c.head_dim    = 32;
    c.context_dim = 64;
    c.num_layers  = 2;
    c.axes_dim    = {12, 10, 10};
    return c;
}

ggml_tensor* image_table(bt::Graph& g, const Anima::AnimaConfig& c, int64_t w, int64_t h,
                         const std::vector<sd::Tensor<float>>& refs = {}) {
    const std::vector<float> v = Anima::build_image_pe(nullptr, c, w, h, refs);
    const int64_t half         = c.head_dim / 2;
    return input(g, v, {2, 2, half, static_cast<int64_t>(v.size()) / (4 * half)});
}

ggml_tensor* sequence_table(bt::Graph& g, int64_t n, int dim) {
    return input(g, Anima::build_sequence_pe(n, dim), {2, 2, dim / 2, n});
}

ggml_tensor* ids_input(bt::Graph& g, const std::vector<float>& ids) {
    ggml_tensor* t = g.new_tensor(GGML_TYPE_I32, {static_cast<int64_t>(ids.size())});
    bt::Graph::set(t, ids);
    return t;
}

const std::vector<float> kTargetIds     = {5, 32127, 0, 1, 17, 300, 1};
const std::vector<float> kTargetWeights = {1.0f, 1.5f, 0.0f, 1.0f, 0.75f, 1.0f, 1.0f};

std::vector<float> long_ids() {
    std::vector<float> v;
    for (int i = 0; i < 520; ++i) v.push_back(static_cast<float>((7 * i + 3) % 32128));
    return v;
}

TEST(AnimaConfigTest, BlockCountFromTheCatalogue) {
    struct Row {
        const char* name;
        std::vector<std::string> tensors;
        int64_t layers;
        bool logged;
    };
    auto numbered = [](int n) {
        std::vector<std::string> v;
        for (int i = 0; i < n; ++i) v.push_back(kNet + ".blocks." + std::to_string(i) + ".mlp.layer1.weight");
        return v;
    };
    const Row rows[] = {
        {"no blocks", {kNet + ".x_embedder.proj.1.weight", kNet + ".llm_adapter.blocks.5.mlp.0.weight"}, 28, false},
        {"published", numbered(28), 28, true},
        {"36 blocks", numbered(36), 36, true},
        // Largest index plus one, in any order; the text may sit anywhere in the name.
        {"largest", {kNet + ".blocks.3.x", kNet + ".blocks.11.x", "prefix." + kNet + ".blocks.6.x"}, 12, true},
        // No dot after the number, or no number: passed over.
        {"skipped", {kNet + ".blocks.40", kNet + ".blocks.abc.x"}, 28, false},
        // Other prefixes do not count.
        {"other prefix", {"model.diffusion_model.blocks.9.x", "text_encoders.llm.blocks.50.x"}, 28, false},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        String2TensorStorage map;
        for (const auto& n : r.tensors) map[n] = bt::storage_entry(n, GGML_TYPE_F16, {8});
        LogCapture log;
        const Anima::AnimaConfig c = Anima::detect_anima_config(map, kNet);
        EXPECT_EQ(c.num_layers, r.layers);
        EXPECT_EQ(c.hidden_size, 2048);
        EXPECT_EQ(c.context_dim, 1024);
        EXPECT_EQ(c.num_heads, 16);
        EXPECT_EQ(c.head_dim, 128);
        EXPECT_EQ(c.axes_dim, (std::vector<int32_t>{44, 42, 42}));
        const std::string line = "anima: num_layers = " + std::to_string(r.layers) +
                                 ", hidden_size = 2048, num_heads = 16, head_dim = 128";
        EXPECT_EQ(log.contains(line, SD_LOG_DEBUG), r.logged);
        EXPECT_EQ(log.contains("anima:"), r.logged);
    }
    // An empty prefix searches "blocks.".
    String2TensorStorage bare;
    bare["blocks.4.x"] = bt::storage_entry("blocks.4.x", GGML_TYPE_F32, {1});
    EXPECT_EQ(Anima::detect_anima_config(bare, "").num_layers, 5);
}

// The tree at the published widths: the tensor names and extents of the model files.
TEST(AnimaBlocksTest, ParameterLayoutAtThePublishedWidths) {
    Anima::AnimaConfig c;
    c.num_layers = 1;
    Anima::AnimaNet net(c);
    bt::CtxHolder h(true, size_t{64} << 20);
    net.init(h.ctx, {}, kNet);
    std::map<std::string, ggml_tensor*> t;
    net.collect_param_tensors(t, kNet);
    const std::map<std::string, std::vector<int64_t>> want = {
        {"x_embedder.proj.1.weight", {68, 2048}},
        {"t_embedder.1.linear_1.weight", {2048, 2048}},
        {"t_embedder.1.linear_2.weight", {2048, 6144}},
        {"t_embedding_norm.weight", {2048}},
        {"blocks.0.adaln_modulation_self_attn.1.weight", {2048, 256}},
        {"blocks.0.adaln_modulation_cross_attn.2.weight", {256, 6144}},
        {"blocks.0.adaln_modulation_mlp.2.weight", {256, 6144}},
        {"blocks.0.self_attn.q_proj.weight", {2048, 2048}},
        {"blocks.0.self_attn.output_proj.weight", {2048, 2048}},
        {"blocks.0.self_attn.k_norm.weight", {128}},
        {"blocks.0.cross_attn.k_proj.weight", {1024, 2048}},
        {"blocks.0.cross_attn.v_proj.weight", {1024, 2048}},
        {"blocks.0.cross_attn.q_norm.weight", {128}},
        {"blocks.0.mlp.layer1.weight", {2048, 8192}},
        {"blocks.0.mlp.layer2.weight", {8192, 2048}},
        {"final_layer.adaln_modulation.1.weight", {2048, 256}},
        {"final_layer.adaln_modulation.2.weight", {256, 4096}},
        {"final_layer.linear.weight", {2048, 64}},
        {"llm_adapter.embed.weight", {1024, 32128}},
        {"llm_adapter.blocks.5.norm_cross_attn.weight", {1024}},
        {"llm_adapter.blocks.5.self_attn.o_proj.weight", {1024, 1024}},
        {"llm_adapter.blocks.0.cross_attn.k_norm.weight", {64}},
        {"llm_adapter.blocks.0.mlp.0.weight", {1024, 4096}},
        {"llm_adapter.blocks.0.mlp.0.bias", {4096}},
        {"llm_adapter.blocks.0.mlp.2.bias", {1024}},
        {"llm_adapter.out_proj.bias", {1024}},
        {"llm_adapter.norm.weight", {1024}},
    };
    for (const auto& [name, ne] : want) {
        ASSERT_EQ(t.count(kNet + "." + name), 1u) << name;
        EXPECT_EQ(bt::extents(t.at(kNet + "." + name)), ne) << name;
    }
    // The embedders and their norm (4); a block: 6 modulation, 2 × 6 attention and 2 MLP tensors;
    // the final layer 3; an adapter block: 3 norms, 2 × 6 attention and 4 MLP tensors; the adapter's
    // embedding, output projection (2) and norm. Only adapter tensors have biases.
    EXPECT_EQ(t.size(), 4u + 20u + 3u + 6u * 19u + 4u);
    for (const auto& [name, tensor] : t) {
        EXPECT_TRUE(name.find(".bias") == std::string::npos || name.find("llm_adapter.") != std::string::npos) << name;
    }
}

TEST(AnimaBlocksTest, RotaryTables) {
    const std::vector<float> bases = Anima::image_rope_bases(Anima::AnimaConfig{});
    ASSERT_EQ(bases.size(), 3u);
    EXPECT_EQ(bases[0], 10000.0f);
    EXPECT_NEAR(bases[1], 42870.94f, 0.05f);
    EXPECT_EQ(bases[1], bases[2]);

    const Anima::AnimaConfig c;
    // A 64x64 latent: 32·32 tokens of 64 rotations; 63x65 is counted on its padded 64x66.
    EXPECT_EQ(Anima::build_image_pe(nullptr, c, 64, 64, {}).size(), 1024u * 64u * 4u);
    EXPECT_EQ(Anima::build_image_pe(nullptr, c, 65, 63, {}).size(), 33u * 32u * 64u * 4u);
    // A reference adds its own grid.
    const std::vector<sd::Tensor<float>> refs = {sd::Tensor<float>({6, 4, 16, 1})};
    const std::vector<float> with_ref         = Anima::build_image_pe(nullptr, c, 8, 8, refs);
    ASSERT_EQ(with_ref.size(), (16u + 6u) * 64u * 4u);
    // Token 0 sits at (0, 0, 0): identity rotations; the first reference token has index 1, so its
    // first index-axis rotation turns by 1 radian.
    for (size_t k = 0; k < 64; ++k) {
        EXPECT_EQ(with_ref[4 * k], 1.0f);
        EXPECT_EQ(with_ref[4 * k + 2], 0.0f);
    }
    EXPECT_NEAR(with_ref[16 * 256 + 0], std::cos(1.0f), 1e-6f);
    EXPECT_NEAR(with_ref[16 * 256 + 2], std::sin(1.0f), 1e-6f);

    // Sequence tables: positions 0 .. n-1 of one 64-wide axis; n = 0 gives none.
    EXPECT_TRUE(Anima::build_sequence_pe(0).empty());
    const std::vector<float> seq = Anima::build_sequence_pe(3);
    ASSERT_EQ(seq.size(), 3u * 32u * 4u);
    EXPECT_EQ(seq[0], 1.0f);
    EXPECT_NEAR(seq[2 * 128 + 2], std::sin(2.0f), 1e-6f);  // position 2, frequency 1
    EXPECT_NEAR(seq[2 * 128 + 4 * 31 + 2], std::sin(2.0f * std::pow(10000.0f, -62.0f / 64.0f)), 1e-6f);
}

TEST(AnimaBlocksTest, BlocksMatchTorch) {
    const Anima::AnimaConfig c = small_config();
    {
        bt::Graph g;
        Anima::AnimaAttention att(64, 64, 2, 32, "output_proj");
        fill_block(g, att, "att");
        ggml_tensor* x  = g.input({64, 12, 1}, 3.0);
        ggml_tensor* pe = image_table(g, c, 8, 6);  // the 3x4 patch grid
        bt::expect_near_all(g.compute(att.forward(&g.rctx, x, nullptr, pe, pe)), golden("attn.self_rot"), kTol, "self");
        bt::expect_near_all(g.compute(att.forward(&g.rctx, x, nullptr, nullptr, pe)), golden("attn.key_only"), kTol,
                            "key table only");
        Anima::AnimaAttention cross(64, 40, 2, 32, "output_proj");
        fill_block(g, cross, "cross");
        ggml_tensor* out = cross.forward(&g.rctx, x, g.input({40, 5, 1}, 4.0), nullptr, nullptr);
        EXPECT_FALSE(bt::graph_has_op(g.ctx(), out, GGML_OP_CONCAT));  // no rotation
        bt::expect_near_all(g.compute(out), golden("attn.cross"), kTol, "cross");
    }
    {
        bt::Graph g;
        ggml_tensor* x    = g.input({64, 12, 1}, 3.0);
        ggml_tensor* emb  = g.input({64, 1}, 5.0);
        ggml_tensor* temb = g.input({192, 1}, 6.0);
        Anima::AdaLayerNormZero zero(64, 256);
        fill_block(g, zero, "adaln");
        for (const auto& [name, t] : {std::pair<std::string, ggml_tensor*>{"adaln_zero.temb", temb},
                                      std::pair<std::string, ggml_tensor*>{"adaln_zero.plain", nullptr}}) {
            auto [out, gate] = zero.forward(&g.rctx, x, emb, t);
            EXPECT_EQ(bt::extents(gate), (std::vector<int64_t>{64}));
            bt::expect_near_all(g.compute(out), golden(name + ".out"), kTol, name);
            bt::expect_near_all(g.compute(gate), golden(name + ".gate"), kTol, name + " gate");
        }
        Anima::AdaLayerNorm two(64, 256);
        fill_block(g, two, "adaln2");
        bt::expect_near_all(g.compute(two.forward(&g.rctx, x, emb, temb)), golden("adaln.temb3"), kTol, "3·hidden temb");

        Anima::TransformerBlock block(64, 40, 2, 32, 4, 256);
        fill_block(g, block, "blk");
        ggml_tensor* out = block.forward(&g.rctx, x, g.input({40, 5, 1}, 4.0), emb, temb, image_table(g, c, 8, 6));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{64, 12}));
        bt::expect_near_all(g.compute(out), golden("block"), kTol, "block");
        Anima::FinalLayer final_layer(64, 2, 4);
        fill_block(g, final_layer, "fin");
        out = final_layer.forward(&g.rctx, x, emb, temb);
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{16, 12}));
        bt::expect_near_all(g.compute(out), golden("final"), kTol, "final");
    }
    {
        bt::Graph g(size_t{128} << 20);
        ggml_tensor* source = g.input({40, 5, 1}, 4.0);
        Anima::LLMAdapterBlock ab(64, 40, 16, 4);
        fill_block(g, ab, "ab");
        ggml_tensor* out = ab.forward(&g.rctx, g.input({64, 7, 1}, 7.0), source, sequence_table(g, 7, 4),
                                      sequence_table(g, 5, 4));
        bt::expect_near_all(g.compute(out), golden("adapter_block"), kTol, "adapter block");
        Anima::LLMAdapter ad(40, 64, 64, 2, 16);
        fill_block(g, ad, "ad");
        out = ad.forward(&g.rctx, source, ids_input(g, kTargetIds), sequence_table(g, 7, 4), sequence_table(g, 5, 4));
        EXPECT_EQ(bt::extents(out), (std::vector<int64_t>{64, 7}));
        bt::expect_near_all(g.compute(out), golden("adapter"), kTol, "adapter");
    }
}

// Self attention through flash attention (F16 keys and values): close, not exact.
// The DiT MLP and the adapter's MLP take the exact (erf) GELU: through identity layers each gives
// GELU(x); the tanh form is 4.7e-4 away at 2.7.
TEST(AnimaBlocksTest, MlpsUseTheExactGelu) {
    const std::vector<float> x = {2.7f, -1.3f, 0.8f};
    auto check                 = [&](GGMLBlock& mlp, const char* what) {
        SCOPED_TRACE(what);
        bt::Graph g(size_t{16} << 20);
        bt::init_identity_block(g, mlp, "mlp");
        ggml_tensor* in = g.new_tensor(GGML_TYPE_F32, {3, 1});
        bt::Graph::set(in, x);
        ggml_tensor* out = nullptr;
        if (auto* dit = dynamic_cast<Anima::AnimaMLP*>(&mlp)) out = dit->forward(&g.rctx, in);
        if (auto* adapter = dynamic_cast<Anima::AdapterMLP*>(&mlp)) out = adapter->forward(&g.rctx, in);
        ASSERT_NE(out, nullptr);
        const std::vector<float> got = g.compute(out);
        ASSERT_EQ(got.size(), x.size());
        for (size_t i = 0; i < x.size(); ++i) EXPECT_NEAR(got[i], bt::gelu_erf(x[i]), 2e-5) << x[i];
    };
    Anima::AnimaMLP dit(3, 3);
    check(dit, "DiT MLP");
    Anima::AdapterMLP adapter(3, 3);
    check(adapter, "adapter MLP");
}

TEST(AnimaBlocksTest, FlashAttentionRouteAgrees) {
    bt::Graph g;
    g.rctx.use_flash_attention = true;
    Anima::AnimaAttention att(64, 64, 2, 32, "output_proj");
    fill_block(g, att, "att");
    ggml_tensor* pe  = image_table(g, small_config(), 8, 6);
    ggml_tensor* out = att.forward(&g.rctx, g.input({64, 12, 1}, 3.0), nullptr, pe, pe);
    EXPECT_TRUE(bt::graph_has_op(g.ctx(), out, GGML_OP_FLASH_ATTN_EXT));
    bt::expect_near_all(g.compute(out), golden("attn.self_rot"), 5e-3f, "flash");
}

double relative_l2(const std::vector<float>& got, const std::vector<float>& want) {
    double d = 0.0, w = 0.0;
    for (size_t i = 0; i < want.size() && i < got.size(); ++i) {
        d += (static_cast<double>(got[i]) - want[i]) * (static_cast<double>(got[i]) - want[i]);
        w += static_cast<double>(want[i]) * want[i];
    }
    return std::sqrt(d / std::max(w, 1e-30));
}

struct NetCase {
    const char* name;
    std::vector<int64_t> x_shape;  // [W, H, C, 1]
    int64_t context_tokens;
    std::vector<float> ids;
    std::vector<float> weights;
    std::vector<int64_t> ref_shape;
};

const std::vector<NetCase>& net_cases() {
    static const std::vector<NetCase> cases = {
        {"net.ids", {8, 8, 16, 1}, 5, kTargetIds, kTargetWeights, {}},
        {"net.odd", {9, 7, 16, 1}, 6, {}, {}, {}},
        {"net.ref", {6, 6, 16, 1}, 4, {5, 32127, 0}, {}, {4, 4, 16, 1}},
        {"net.long", {4, 4, 16, 1}, 3, long_ids(), {}, {}},
        // The empty prompt: one zero context token, as the published zeroed and masked one.
        {"net.empty", {4, 4, 16, 1}, 1, {1}, {}, {}},
    };
    return cases;
}

ggml_tensor* cut_tensor(ggml_context* ctx, ggml_tensor* out, const std::string& cut) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 20000, false);
    ggml_build_forward_expand(gf, out);
    const std::string name = "ggml_runner_cut:" + cut;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        if (name == ggml_get_name(ggml_graph_node(gf, i))) return ggml_graph_node(gf, i);
    }
    return nullptr;
}

TEST(AnimaNetworkTest, SmallNetworksMatchTorch) {
    const Anima::AnimaConfig c = small_config();
    for (const auto& nc : net_cases()) {
        SCOPED_TRACE(nc.name);
        const std::string n = nc.name;
        bt::Graph g(size_t{512} << 20);
        Anima::AnimaNet net(c);
        fill_block(g, net, kNet);
        std::vector<sd::Tensor<float>> ref_values;
        std::vector<ggml_tensor*> refs;
        if (!nc.ref_shape.empty()) {
            ref_values.emplace_back(nc.ref_shape);
            refs.push_back(input(g, golden(n + ".refx"), nc.ref_shape));
        }
        ggml_tensor* ids     = nc.ids.empty() ? nullptr : ids_input(g, nc.ids);
        ggml_tensor* weights = nc.weights.empty() ? nullptr : input(g, nc.weights, {static_cast<int64_t>(nc.weights.size())});
        const int64_t nt     = static_cast<int64_t>(nc.ids.size());
        ggml_tensor* out     = net.forward(&g.rctx, input(g, golden(n + ".x"), nc.x_shape), input(g, {0.6f}, {1}),
                                           input(g, golden(n + ".context"), {64, nc.context_tokens, 1}),
                                           image_table(g, c, nc.x_shape[0], nc.x_shape[1], ref_values), ids, weights,
                                           ids ? sequence_table(g, nt, 4) : nullptr,
                                           ids ? sequence_table(g, nc.context_tokens, 4) : nullptr, refs);
        EXPECT_EQ(bt::extents(out), std::vector<int64_t>(nc.x_shape.begin(), nc.x_shape.begin() + 3));
        const std::vector<float> got = g.compute(out);
        bt::expect_near_all(got, golden(n + ".out"), kTol, "output");
        // Tighter as a whole: cutting the long context to 512 tokens moves the output by 8.7e-5.
        EXPECT_LT(relative_l2(got, golden(n + ".out")), 1e-5) << "relative L2";
        // The blocks see the adapter's tokens padded to 512 (all of a longer one) with target ids,
        // the LLM's own tokens without.
        ggml_tensor* context = cut_tensor(g.ctx(), out, "anima.prelude|context|");
        ASSERT_NE(context, nullptr);
        EXPECT_EQ(context->ne[1], ids ? std::max<int64_t>(512, nt) : nc.context_tokens);
        EXPECT_EQ(context->ne[0], 64);
        EXPECT_EQ(dit_golden::graph_cuts(g.ctx(), out),
                  (std::set<std::string>{"anima.prelude|x|", "anima.prelude|embedded_timestep|", "anima.prelude|temb|",
                                         "anima.prelude|context|", "anima.blocks.0|x|", "anima.blocks.1|x|"}));
    }
}

// The small network as a file in the original tensor names (F32, the goldens' values).
std::string small_file() {
    const auto path = sd_test::process_dir() / "anima_small.gguf";
    if (std::filesystem::exists(path)) return path.string();
    Anima::AnimaNet net(small_config());
    std::vector<sd1_set::TensorSpec> specs;
    for (const auto& [name, entry] : bt::block_catalogue(net, kNet)) {
        // "model.diffusion_model.net.x" written as "model.diffusion_model.x"
        specs.push_back({kPrefix + name.substr(kNet.size()), std::vector<int64_t>(entry.ne, entry.ne + entry.n_dims),
                         GGML_TYPE_F32});
    }
    EXPECT_TRUE(sd1_set::write_single_file(path.string(), specs, 1, [](const sd1_set::TensorSpec& t, std::vector<float>& v) {
        // The values the goldens give the converted name.
        const std::string name = kNet + t.name.substr(kPrefix.size());
        v                      = pf::hash_fill(static_cast<int64_t>(v.size()), name);
        if (t.ne.size() >= 2) {
            const float gain = static_cast<float>(1.0 / std::sqrt(static_cast<double>(v.size() / t.ne.back())));
            for (float& x : v) x *= gain;
        }
    }));
    return path.string();
}

struct LoadedAnima {
    LoadedAnima() : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()) {
        EXPECT_TRUE(loader.init_from_file_and_convert_name(small_file()));
        runner = std::make_unique<Anima::AnimaRunner>(backend.get(), loader.tensor_storage_map, kPrefix, small_config(),
                                                      manager);
        buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend.get());
        std::map<std::string, ggml_tensor*> tensors;
        runner->collect_param_tensors(tensors, kPrefix);
        for (const auto& [name, t] : tensors) manager->registered.insert(t);
        loaded = loader.load_tensors(tensors);
    }
    ~LoadedAnima() {
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    ModelLoader loader;
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Anima::AnimaRunner> runner;
    ggml_backend_buffer_t buffer = nullptr;
    bool loaded                  = false;
};

struct AnimaCall {
    sd::Tensor<float> x, t, context, ids, weights;
    TensorFList refs;
    DiffusionParams params;
    explicit AnimaCall(const NetCase& c)
        : x(c.x_shape, golden(std::string(c.name) + ".x")),
          t({1}, std::vector<float>{0.6f}),
          context({64, c.context_tokens, 1}, golden(std::string(c.name) + ".context")) {
        params.x         = &x;
        params.timesteps = &t;
        params.context   = &context;
        AnimaExtra extra;
        if (!c.ids.empty()) {
            ids                    = sd::Tensor<float>(c.ids);
            extra.target_input_ids = &ids;
        }
        if (!c.weights.empty()) {
            weights              = sd::Tensor<float>(c.weights);
            extra.target_weights = &weights;
        }
        params.extra = extra;
        if (!c.ref_shape.empty()) {
            refs.emplace_back(c.ref_shape, golden(std::string(c.name) + ".refx"));
            params.ref_latents = &refs;
        }
    }
};

std::vector<float> values_of(const sd::Tensor<float>& t) { return std::vector<float>(t.data(), t.data() + t.numel()); }

// Names without the "net." level get it on loading; the file reads back as Anima and computes what
// PyTorch does. References reach the network only with pass_to_dit.
TEST(AnimaRunnerTest, TheSmallFileReadsBackAndMatchesTorch) {
    ModelLoader probe;
    ASSERT_TRUE(probe.init_from_file_and_convert_name(small_file()));
    EXPECT_EQ(probe.get_sd_version(), VERSION_ANIMA);
    EXPECT_EQ(probe.tensor_storage_map.find(kNet + ".blocks.1.mlp.layer1.weight") != probe.tensor_storage_map.end(), true);
    EXPECT_EQ(probe.tensor_storage_map.find(kPrefix + ".blocks.1.mlp.layer1.weight") == probe.tensor_storage_map.end(), true);

    LogCapture log;
    LoadedAnima a;
    ASSERT_TRUE(a.loaded);
    EXPECT_TRUE(log.contains("anima: num_layers = 2, hidden_size = 2048, num_heads = 16, head_dim = 128", SD_LOG_DEBUG));
    EXPECT_EQ(a.runner->describe(), "anima");
    EXPECT_EQ(a.runner->config.num_layers, 2);
    for (const auto& c : net_cases()) {
        SCOPED_TRACE(c.name);
        AnimaCall call(c);
        const sd::Tensor<float> out = a.runner->compute(2, call.params);
        ASSERT_EQ(out.shape(), call.x.shape());
        bt::expect_near_all(values_of(out), golden(std::string(c.name) + ".out"), kTol, "runner");
        if (!c.ref_shape.empty()) {
            call.params.ref_image_params.pass_to_dit = false;
            bt::expect_near_all(values_of(a.runner->compute(2, call.params)), golden("net.ref.without_ref"), kTol,
                                "references kept from the network");
            call.params.ref_image_params.pass_to_dit     = true;
            call.params.ref_image_params.ref_index_mode = Rope::RefIndexMode::INCREASE;  // always fixed
            bt::expect_near_all(values_of(a.runner->compute(2, call.params)), golden("net.ref.out"), kTol, "index mode");
        }
    }
    // A rank-3 latent comes back with rank 3.
    AnimaCall call(net_cases()[1]);
    call.x = sd::Tensor<float>({9, 7, 16}, golden("net.odd.x"));
    EXPECT_EQ(a.runner->compute(2, call.params).shape(), (std::vector<int64_t>{9, 7, 16}));
}

// Inputs the model files or the conditioning decide are refused with a sentence and an empty result.
TEST(AnimaRunnerTest, UnfitInputsAreRefused) {
    LoadedAnima a;
    ASSERT_TRUE(a.loaded);
    struct Row {
        const char* message;
        std::function<void(AnimaCall&)> edit;
    };
    const Row rows[] = {
        {"anima: the text context is empty; the prompt gave no conditioning", [](AnimaCall& c) { c.params.context = nullptr; }},
        {"anima: the text context is empty", [](AnimaCall& c) { c.context = sd::Tensor<float>(); }},
        {"anima: the text context is 40 wide, the network takes 64",
         [](AnimaCall& c) { c.context = sd::Tensor<float>({40, 3, 1}); }},
        {"anima: the latent has 4 channels, the network takes 16", [](AnimaCall& c) { c.x = sd::Tensor<float>({8, 8, 4, 1}); }},
        {"anima: target token id 32128 is outside the adapter's 32128 rows",
         [](AnimaCall& c) { c.ids = sd::Tensor<float>(std::vector<float>{1, 32128}); }},
        {"anima: target token id -1 is outside", [](AnimaCall& c) { c.ids = sd::Tensor<float>(std::vector<float>{-1}); }},
        {"anima: 7 target weights for 2 target ids", [](AnimaCall& c) { c.ids = sd::Tensor<float>(std::vector<float>{1, 2}); }},
        {"anima: a reference latent is not one latent of 16 channels",
         [](AnimaCall& c) {
             c.refs = {sd::Tensor<float>({4, 4, 8, 1})};
             c.params.ref_latents = &c.refs;
         }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.message);
        AnimaCall call(net_cases()[0]);
        r.edit(call);
        LogCapture log;
        EXPECT_TRUE(a.runner->compute(1, call.params).empty());
        EXPECT_TRUE(log.contains(r.message, SD_LOG_ERROR));
    }
}

TEST(AnimaRunnerTest, AbsurdBlockCountsAreRefused) {
    auto backend = graph_test::make_cpu_backend();
    String2TensorStorage map;
    const std::string name = kNet + ".blocks.123456789.mlp.layer1.weight";
    map[name]              = bt::storage_entry(name, GGML_TYPE_F32, {8});
    try {
        Anima::AnimaRunner r(backend.get(), map, kPrefix, nullptr);
        ADD_FAILURE() << "built";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("names Anima block 123456789, but the family has at most 56 Anima blocks"),
                  std::string::npos)
            << e.what();
    }
}

TEST(AnimaDeathTest, BrokenCallsStop) {
    auto backend = graph_test::make_cpu_backend();
    Anima::AnimaConfig c = small_config();
    Anima::AnimaRunner r(backend.get(), {}, kPrefix, c, nullptr);
    DiffusionParams p;
    sd::Tensor<float> x({4, 4, 16, 1}), two({4, 4, 16, 2}), t({1}, std::vector<float>{0.5f}), context({64, 3, 1});
    EXPECT_DEATH(r.compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(r.compute(1, p), "diffusion_params.timesteps != nullptr");
    p.timesteps = &t;
    p.context   = &context;
    EXPECT_DEATH(r.compute(1, p), "extra != nullptr");
    p.extra = FluxExtraParams{};
    EXPECT_DEATH(r.compute(1, p), "extra != nullptr");
    p.extra = AnimaExtra{};
    p.x     = &two;
    EXPECT_DEATH(r.compute(1, p), "x->ne.3. == 1");

    bt::Graph g;
    Anima::LLMAdapter ad(40, 64, 64, 1, 16);
    EXPECT_DEATH(ad.forward(&g.rctx, g.input({40, 2, 1}, 1.0), nullptr, nullptr, nullptr),
                 "GGML_ASSERT.target_ids != nullptr. failed");
}

}  // namespace anima_test
