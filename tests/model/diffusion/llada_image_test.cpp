// The LLaDA-Image network: widths and counts read back from the file's names, the position ids of
// both sequences (pad rows, indices of the caption copies and pictures), whole denoising calls
// against the PyTorch reference of tools/gen_llada_image_network_goldens.py (text to image and
// editing, on sinusoid inputs and on the conditions the built prompt encoder makes from the
// reference's small LLaDA2 model and connectors), and the two fallbacks: SigVQ features without a
// reference give the text-to-image result with a warning, a reference of another size is refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/llada_image_conditioner.h"
#include "model/diffusion/llada_image.h"
#include "support/block_test_util.h"
#include "support/clip_test_util.h"
#include "support/graph_test_util.h"
#include "support/llm_test_util.h"
#include "support/log_capture.h"
#include "support/param_fill.h"

namespace llada_net_test {

using LLaDAImage::LLaDAImageRunner;

const std::string kNetPrefix = "model.diffusion_model";

const llm_test::Records& records() {
    static const llm_test::Records r = load_golden_records<double>("llada_image/network.txt");
    return r;
}

std::vector<float> rec(const std::string& name) { return llm_test::as_float(records().at(name)); }

std::vector<int64_t> rec_shape(const std::string& name) {
    std::vector<int64_t> s;
    for (double v : records().at(name)) s.push_back(static_cast<int64_t>(v));
    return s;
}

String2TensorStorage entries(const std::vector<std::pair<std::string, std::vector<int64_t>>>& rows) {
    String2TensorStorage map;
    for (const auto& [name, ne] : rows) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    return map;
}

// The reference network's parameters, filled by the reference's rule.
struct Net {
    Net()
        : backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()),
          buffer(nullptr), net(backend.get(), llm_test::catalogue(records()), kNetPrefix, manager) {
        std::map<std::string, ggml_tensor*> tensors;
        net.collect_param_tensors(tensors, kNetPrefix);
        buffer.reset(pf::fill_params(net.params_ctx, backend.get(), tensors, *manager));
    }
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    clip_test::BufferPtr buffer;  // freed after the runner
    LLaDAImageRunner net;
    LLaDAImageRunner& runner() { return net; }
};

Net& net() {
    static Net n;
    return n;
}

sd::Tensor<float> timestep(float t) { return sd::Tensor<float>({1}, {t}); }

sd::Tensor<float> case_latent(const std::string& name, const std::string& what) {
    return sd::Tensor<float>(rec_shape(name + ":shape"), rec(name + ":" + what));
}

sd::Tensor<float> case_context(const std::string& name, int64_t width) {
    const std::vector<float> v = rec(name + ":context");
    return sd::Tensor<float>({width, static_cast<int64_t>(v.size()) / width}, v);
}

sd::Tensor<float> run(const sd::Tensor<float>& x, float t, const sd::Tensor<float>* context,
                      const TensorFList* refs, const sd::Tensor<float>* sigvq, int threads = 4) {
    const sd::Tensor<float> ts = timestep(t);
    DiffusionParams p;
    p.x           = &x;
    p.timesteps   = &ts;
    p.context     = context;
    p.ref_latents = refs;
    p.extra       = LLaDAImageExtra{sigvq};
    return net().runner().compute(threads, p);
}

TEST(LLaDAImageNetworkConfig, ReadFromTheReferenceFile) {
    const LLaDAImage::LLaDAImageConfig c = net().runner().config;
    EXPECT_EQ(c.hidden_size, 256);
    EXPECT_EQ(c.in_channels, 128);
    EXPECT_EQ(c.out_channels, 128);
    EXPECT_EQ(c.num_layers, 2);
    EXPECT_EQ(c.num_refiner_layers, 2);
    EXPECT_EQ(c.num_heads, 2);
    EXPECT_EQ(c.num_kv_heads, 2);
    EXPECT_EQ(c.cap_feat_dim, 40);
    EXPECT_EQ(c.semantic_feat_dim, 24);
    EXPECT_EQ(c.head_dim, 128);
    // The network asks for exactly the file's tensors, in the file's sizes.
    std::map<std::string, ggml_tensor*> tensors;
    net().runner().collect_param_tensors(tensors, kNetPrefix);
    const String2TensorStorage cat = llm_test::catalogue(records());
    EXPECT_EQ(tensors.size(), cat.size());
    for (const auto& [name, ts] : cat) {
        auto it = tensors.find(name);
        ASSERT_NE(it, tensors.end()) << name;
        EXPECT_EQ(ggml_nelements(it->second), ts.nelements()) << name;
    }
}

TEST(LLaDAImageNetworkConfig, HeadsAndCountsFromNames) {
    const std::string p = kNetPrefix + ".";
    struct Row {
        const char* what;
        String2TensorStorage cat;
        int64_t heads, kv_heads, layers, refiners;
    };
    const std::vector<Row> rows = {
        {"nothing: defaults", entries({}), 30, 30, 30, 2},
        {"query only", entries({{p + "layers.0.attention.to_q.weight", {3840, 3840}}}), 30, 30, 1, 2},
        {"grouped keys", entries({{p + "layers.0.attention.to_q.weight", {512, 512}},
                                  {p + "layers.0.attention.to_k.weight", {512, 256}}}), 4, 2, 1, 2},
        {"keys only", entries({{p + "layers.0.attention.to_k.weight", {512, 384}}}), 30, 3, 1, 2},
        {"largest index, not the count", entries({{p + "layers.0.ffn_norm1.x", {8}}, {p + "layers.7.x", {8}}}),
         30, 30, 8, 2},
        {"refiners: the larger stack", entries({{p + "noise_refiner.1.x", {8}}, {p + "context_refiner.3.x", {8}}}),
         30, 30, 30, 4},
        {"other prefix", entries({{"first_stage_model.layers.4.attention.to_q.weight", {512, 512}}}), 30, 30, 30, 2},
        {"1-D query", entries({{p + "layers.0.attention.to_q.weight", {512}}}), 30, 30, 1, 2},
    };
    for (const Row& r : rows) {
        const LLaDAImage::LLaDAImageConfig c = LLaDAImage::detect_llada_image_config(r.cat, kNetPrefix);
        EXPECT_EQ(c.num_heads, r.heads) << r.what;
        EXPECT_EQ(c.num_kv_heads, r.kv_heads) << r.what;
        EXPECT_EQ(c.num_layers, r.layers) << r.what;
        EXPECT_EQ(c.num_refiner_layers, r.refiners) << r.what;
        EXPECT_EQ(c.head_dim, 128) << r.what;
    }
}

TEST(LLaDAImageNetworkConfig, EveryRefinerStackHasTheDetectedDepth) {
    const std::string p = kNetPrefix + ".";
    LLaDAImage::LLaDAImageConfig c = LLaDAImage::detect_llada_image_config(
        entries({{p + "x_embedder.weight", {16, 256}}, {p + "noise_refiner.1.x", {8}},
                 {p + "context_refiner.3.x", {8}}, {p + "layers.0.x", {8}}}),
        kNetPrefix);
    c.num_heads = c.num_kv_heads = 2;
    c.cap_feat_dim = c.semantic_feat_dim = 8;
    ASSERT_EQ(c.num_refiner_layers, 4);
    LLaDAImage::LLaDAImageModel model(c);
    bt::CtxHolder holder(true, size_t{16} << 20);
    model.init(holder.ctx, {}, kNetPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, kNetPrefix);
    for (const char* stack : {"noise_refiner", "context_refiner", "sigvq_refiner"}) {
        for (int i = 0; i < 5; ++i) {
            const std::string name = p + stack + "." + std::to_string(i) + ".attention.to_q.weight";
            EXPECT_EQ(tensors.count(name), i < 4 ? 1u : 0u) << name;
        }
    }
    // The norms have no parameters; only the main layers and the noise refiner are modulated.
    EXPECT_EQ(tensors.count(p + "layers.0.attention_norm1.weight"), 0u);
    EXPECT_EQ(tensors.count(p + "layers.0.attention.q_norm.weight"), 0u);
    EXPECT_EQ(tensors.count(p + "cap_embedder.0.weight"), 0u);
    EXPECT_EQ(tensors.count(p + "noise_refiner.0.adaLN_modulation.0.weight"), 1u);
    EXPECT_EQ(tensors.count(p + "context_refiner.0.adaLN_modulation.0.weight"), 0u);
    EXPECT_EQ(tensors.count(p + "sigvq_refiner.0.adaLN_modulation.0.weight"), 0u);
    EXPECT_EQ(tensors.at(p + "x_pad_token")->type, GGML_TYPE_F32);
    EXPECT_EQ(tensors.at(p + "final_layer.linear.weight")->type, GGML_TYPE_F32);
}

std::vector<float> axis(const Rope::Ids& ids, size_t a, size_t from, size_t to) {
    std::vector<float> out;
    for (size_t i = from; i < to; ++i) out.push_back(ids[i][a]);
    return out;
}

std::vector<float> range(float first, size_t n) {
    std::vector<float> out;
    for (size_t i = 0; i < n; ++i) out.push_back(first + static_cast<float>(i));
    return out;
}

TEST(LLaDAImageNetworkPositions, TextToImage) {
    Rope::CircularPositions circular;
    const Rope::Ids ids = LLaDAImage::llada_image_t2i_ids(300, 4, 3, 1, &circular);
    ASSERT_EQ(ids.size(), 320u + 32u);  // 300 -> 320, 12 image tokens -> 32
    EXPECT_EQ(axis(ids, 0, 0, 300), range(1.0f, 300));
    for (size_t i = 300; i < 320; ++i) EXPECT_EQ(ids[i], (std::vector<float>{0, 0, 0})) << i;
    EXPECT_EQ(ids[320], (std::vector<float>{321, 0, 0}));
    EXPECT_EQ(ids[320 + 5], (std::vector<float>{321, 1, 2}));  // row-major over 4 rows of 3
    EXPECT_EQ(ids[320 + 11], (std::vector<float>{321, 3, 2}));
    for (size_t i = 332; i < ids.size(); ++i) EXPECT_EQ(ids[i], (std::vector<float>{0, 0, 0})) << i;
    ASSERT_EQ(circular.regions.size(), 1u);
    EXPECT_EQ(circular.regions[0].begin, 320u);
    EXPECT_EQ(circular.regions[0].count, 12);
    EXPECT_EQ(circular.token_count, ids.size());

    struct Row {
        int64_t h, w;
        size_t image_rows;
    };
    for (const Row& r : {Row{64, 64, 4096}, Row{60, 60, 3616}}) {
        Rope::CircularPositions c;
        EXPECT_EQ(LLaDAImage::llada_image_t2i_ids(7, r.h, r.w, 1, &c).size(), 32u + r.image_rows) << r.h;
    }
}

TEST(LLaDAImageNetworkPositions, Editing) {
    Rope::CircularPositions circular;
    const Rope::Ids ids = LLaDAImage::llada_image_edit_ids(300, 2, 3, 1, 5, &circular);
    ASSERT_EQ(ids.size(), 2u * 320u + 2u * 32u + 32u);
    EXPECT_EQ(axis(ids, 0, 0, 300), range(1.0f, 300));
    EXPECT_EQ(axis(ids, 0, 320, 620), range(303.0f, 300));
    EXPECT_EQ(ids[619], (std::vector<float>{602, 0, 0}));
    EXPECT_EQ(ids[620], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[640], (std::vector<float>{301, 0, 0}));
    EXPECT_EQ(ids[645], (std::vector<float>{301, 1, 2}));
    EXPECT_EQ(ids[646], (std::vector<float>{0, 0, 0}));
    EXPECT_EQ(ids[672], (std::vector<float>{603, 0, 0}));
    const size_t before = 2 * 320 + 2 * 32;
    EXPECT_EQ(axis(ids, 0, before, before + 5), range(static_cast<float>(before + 1), 5));
    EXPECT_EQ(ids[before + 5], (std::vector<float>{0, 0, 0}));
    ASSERT_EQ(circular.regions.size(), 2u);
    EXPECT_EQ(circular.regions[0].begin, 640u);
    EXPECT_EQ(circular.regions[1].begin, 672u);
    EXPECT_EQ(circular.token_count, ids.size());
    Rope::CircularPositions none;
    EXPECT_EQ(LLaDAImage::llada_image_edit_ids(300, 2, 3, 1, 0, &none).size(), before);
}

TEST(LLaDAImageNetwork, MatchesTheReferenceOnSinusoidInputs) {
    struct Row {
        const char* name;
        bool edit;
        int threads;
        bool flash;  // the fused kernel with the key/value pre-scale of 1/128, F16 keys and values
        float tolerance;
    };
    for (const Row& r : {Row{"t2i_direct", false, 4, false, 1e-4f}, Row{"edit_nosig", true, 2, false, 1e-4f},
                         Row{"t2i_direct", false, 4, true, 2e-3f}, Row{"edit_nosig", true, 4, true, 2e-3f}}) {
        SCOPED_TRACE(std::string(r.name) + (r.flash ? " flash" : ""));
        const std::string n          = r.name;
        const sd::Tensor<float> x    = case_latent(n, "x");
        const sd::Tensor<float> ctx  = case_context(n, 40);
        const TensorFList refs       = r.edit ? TensorFList{case_latent(n, "ref")} : TensorFList{};
        net().runner().use_flash_attention = r.flash;
        const sd::Tensor<float> out  = run(x, rec(n + ":t")[0], &ctx, &refs, nullptr, r.threads);
        net().runner().use_flash_attention = false;
        ASSERT_EQ(out.shape(), x.shape());
        llm_test::expect_close(out.values(), rec(n + ":out"), r.tolerance, n);
    }
}

// The prompt encoder built on the reference's small LLaDA2 model and connectors.
struct Encoder {
    Encoder()
        : records(load_golden_records<double>("te/llada_image/embedder.txt")),
          backend(graph_test::make_cpu_backend()), manager(std::make_shared<graph_test::RecordingManager>()),
          embedder(backend.get(), llm_test::catalogue(records), "text_encoders.llm", "queryformer", "text_projection",
                   "sigvq", manager, TokenizerConfig(std::string(SD_TEST_DATA_DIR) + "/te/llada_image/tokenizer.json")) {
        std::vector<std::pair<GGMLRunner*, std::map<std::string, ggml_tensor*>>> parts(4);
        embedder.llm->get_param_tensors(parts[0].second, "text_encoders.llm");
        embedder.query_former->get_param_tensors(parts[1].second);
        embedder.text_projection->get_param_tensors(parts[2].second);
        embedder.sigvq->get_param_tensors(parts[3].second);
        parts[0].first = embedder.llm.get();
        parts[1].first = embedder.query_former.get();
        parts[2].first = embedder.text_projection.get();
        parts[3].first = embedder.sigvq.get();
        for (auto& [runner, tensors] : parts) {
            buffers.emplace_back(clip_test::fill_runner(*runner, tensors, manager.get(), llm_test::weight_values));
        }
    }
    llm_test::Records records;
    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    LLaDAImageEmbedder embedder;
    std::vector<clip_test::BufferPtr> buffers;
};

TEST(LLaDAImageNetwork, MatchesTheReferenceOnTheBuiltPromptEncodersConditions) {
    Encoder enc;
    const std::vector<sd::Tensor<float>> pictures = {sd::Tensor<float>(rec_shape("picture_shape"), rec("picture"))};
    const auto size = llm_test::as_int(records().at("size"));
    ConditionerParams p;
    p.text       = "  a red fox \n";
    p.width      = size[0];
    p.height     = size[1];
    p.ref_images = &pictures;
    const SDCondition c = enc.embedder.get_learned_condition(4, p);
    ASSERT_EQ(c.extra_tensors2.size(), 1u);
    llm_test::expect_close(c.context.values(), rec("cond_context"), 1e-4f, "caption features");
    llm_test::expect_close(c.extra_tensors2[0].values(), rec("cond_sigvq"), 1e-4f, "SigVQ features");

    const sd::Tensor<float> x = case_latent("t2i_cond", "x");
    const TensorFList none;
    const sd::Tensor<float> t2i = run(x, rec("t2i_cond:t")[0], &c.context, &none, nullptr);
    ASSERT_EQ(t2i.shape(), x.shape());
    llm_test::expect_close(t2i.values(), rec("t2i_cond:out"), 1e-3f, "t2i_cond");

    const TensorFList refs = {case_latent("edit_cond", "ref")};
    const sd::Tensor<float> edit = run(x, rec("edit_cond:t")[0], &c.context, &refs, &c.extra_tensors2[0]);
    ASSERT_EQ(edit.shape(), x.shape());
    llm_test::expect_close(edit.values(), rec("edit_cond:out"), 1e-3f, "edit_cond");

    // SigVQ features without a reference: one warning, then exactly the text-to-image result.
    LogCapture logs;
    const sd::Tensor<float> fallback = run(x, rec("t2i_cond:t")[0], &c.context, &none, &c.extra_tensors2[0]);
    EXPECT_EQ(logs.count("SigVQ features without a reference latent are not supported", SD_LOG_WARN), 1);
    EXPECT_EQ(fallback.values(), t2i.values());
}

TEST(LLaDAImageNetwork, AReferenceOfAnotherSizeIsRefused) {
    const sd::Tensor<float> x   = case_latent("edit_nosig", "x");
    const sd::Tensor<float> ctx = case_context("edit_nosig", 40);
    const TensorFList refs      = {case_latent("edit_cond", "ref")};
    LogCapture logs;
    const sd::Tensor<float> out = run(x, 625.0f, &ctx, &refs, nullptr);
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(out.shape().empty());
    EXPECT_EQ(logs.count("llada_image: the reference latent must have the shape of the latent", SD_LOG_ERROR), 1);
}

TEST(LLaDAImageNetworkDeath, BrokenInvariantsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const sd::Tensor<float> x = case_latent("t2i_direct", "x");
    const sd::Tensor<float> empty;
    EXPECT_DEATH(run(x, 1.0f, &empty, nullptr, nullptr), "!context_tensor.empty\\(\\)");
    EXPECT_DEATH(run(x, 1.0f, nullptr, nullptr, nullptr), "!context_tensor.empty\\(\\)");
    // The editing graph has no such check of its own: an empty context is an input without data.
    const TensorFList refs = {x};
    EXPECT_DEATH(run(x, 1.0f, nullptr, &refs, nullptr), "tensor.dim.. > 0 && tensor.dim.. <= 5");
    const sd::Tensor<float> two({5, 3, 128, 2});
    EXPECT_DEATH(run(two, 1.0f, &x, nullptr, nullptr), "x->ne\\[3\\] == 1");
    DiffusionParams p;
    EXPECT_DEATH(net().runner().compute(1, p), "diffusion_params.x != nullptr");
    p.x = &x;
    EXPECT_DEATH(net().runner().compute(1, p), "diffusion_params.timesteps != nullptr");
}

}  // namespace llada_net_test
