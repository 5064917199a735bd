// The IP-Adapter: the projection network and its sizes detected from the stored tensors, both
// networks against the PyTorch reference (tools/gen_ip_adapter_goldens.py), and the UNet's
// cross-attentions with image-prompt projections: against PyTorch, scale 0 equal to no tokens.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/unet_transformer.h"
#include "support/block_test_util.h"
#include "support/graph_test_util.h"

namespace {

struct Fixture {
    std::vector<std::pair<std::string, std::vector<int64_t>>> tensors;
    std::vector<float> input, output;
};

Fixture read_fixture(const std::string& file) {
    Fixture f;
    std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/unet/" + file);
    EXPECT_TRUE(in.good()) << file;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string name;
        ls >> name;
        if (name == "input" || name == "output") {
            size_t n = 0;
            ls >> n;
            auto& v = name == "input" ? f.input : f.output;
            v.resize(n);
            for (auto& e : v) ls >> e;
            continue;
        }
        std::vector<int64_t> ne;
        int64_t d = 0;
        while (ls >> d) ne.push_back(d);
        f.tensors.emplace_back(name, ne);
    }
    return f;
}

String2TensorStorage catalogue(const std::vector<std::pair<std::string, std::vector<int64_t>>>& tensors) {
    String2TensorStorage map;
    for (const auto& [name, ne] : tensors) map[name] = bt::storage_entry(name, GGML_TYPE_F32, ne);
    return map;
}

ggml_backend_buffer_t fill_params(ggml_context* params_ctx, const std::map<std::string, ggml_tensor*>& tensors,
                                  ggml_backend_t backend, graph_test::RecordingManager& manager) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    for (const auto& [name, t] : tensors) {
        std::vector<float> v = bt::fill(ggml_nelements(t), bt::name_seed(name));
        for (auto& e : v) e *= 0.25f;
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
        manager.registered.insert(t);
    }
    return buffer;
}

struct Backend {
    Backend() : backend(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)) {}
    ~Backend() { ggml_backend_free(backend); }
    ggml_backend_t backend;
};

TEST(IPAdapterTest, NetworkAndSizesFollowTheFile) {
    using Tensors = std::vector<std::pair<std::string, std::vector<int64_t>>>;
    const std::string p = "ip_adapter.image_proj.";
    Tensors resampler   = {{p + "latents", {1280, 16, 1}}};
    for (int i = 0; i < 4; ++i) resampler.push_back({p + "layers." + std::to_string(i) + ".0.to_q.weight", {1280, 1280}});
    Tensors gap = {{p + "latents", {128, 4, 1}},
                   {p + "proj_in.weight", {48, 128}},
                   {p + "proj_out.weight", {128, 768}},
                   {p + "layers.0.1.1.weight", {128, 256}}};
    for (int i : {0, 1, 3}) gap.push_back({p + "layers." + std::to_string(i) + ".0.to_q.weight", {128, 128}});
    const Tensors plain = {{p + "proj.weight", {1024, 3072}}, {p + "norm.weight", {768}}};
    const Tensors wide  = {{p + "proj.weight", {1280, 8192}}, {p + "norm.weight", {2048}}};

    const auto r = IPAdapter::detect_image_proj(catalogue(resampler), "ip_adapter");
    EXPECT_TRUE(r.use_resampler);
    EXPECT_EQ(r.dim, 1280);
    EXPECT_EQ(r.num_queries, 16);
    EXPECT_EQ(r.depth, 4);
    EXPECT_EQ(r.embedding_dim, 1280);
    EXPECT_EQ(r.output_dim, 2048);
    const auto g = IPAdapter::detect_image_proj(catalogue(gap), "ip_adapter");
    EXPECT_EQ(g.depth, 2);
    EXPECT_EQ(g.embedding_dim, 48);
    EXPECT_EQ(g.output_dim, 768);
    EXPECT_EQ(g.ff_inner_dim, 256);
    const auto q = IPAdapter::detect_image_proj(catalogue(plain), "ip_adapter");
    EXPECT_FALSE(q.use_resampler);
    EXPECT_EQ(q.num_tokens, 4);
    EXPECT_EQ(q.cross_attention_dim, 768);
    EXPECT_EQ(q.clip_embeddings_dim, 1024);
    const auto w = IPAdapter::detect_image_proj(catalogue(wide), "ip_adapter");
    EXPECT_EQ(w.num_tokens, 4);
    EXPECT_EQ(w.cross_attention_dim, 2048);
    EXPECT_EQ(w.clip_embeddings_dim, 1280);

    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    IPAdapter::IPAdapterRunner big(be.backend, catalogue(resampler), "ip_adapter", manager);
    EXPECT_EQ(big.describe(), "ip_adapter");
    EXPECT_EQ(big.resampler.heads, 20);
    IPAdapter::IPAdapterRunner skipped(be.backend, catalogue(gap), "ip_adapter", manager);
    std::map<std::string, ggml_tensor*> tensors;
    skipped.collect_param_tensors(tensors);
    EXPECT_TRUE(tensors.count(p + "layers.1.0.to_kv.weight"));
    EXPECT_FALSE(tensors.count(p + "layers.3.0.to_q.weight"));
    EXPECT_FALSE(tensors.count(p + "proj.weight"));
    EXPECT_EQ(bt::extents(tensors.at(p + "latents")), (std::vector<int64_t>{128, 4}));

    // Sizes that give no heads or no tokens.
    for (const Tensors& bad : {Tensors{{p + "latents", {32, 4, 1}}}, Tensors{{p + "latents", {100, 4, 1}}},
                               Tensors{{p + "proj.weight", {1024, 512}}, {p + "norm.weight", {768}}}}) {
        EXPECT_THROW(IPAdapter::IPAdapterRunner(be.backend, catalogue(bad), "ip_adapter", manager),
                     std::invalid_argument);
    }
}

TEST(IPAdapterTest, TokensMatchTorch) {
    struct Case {
        const char* file;
        std::vector<int64_t> input, output;
    };
    const Case cases[] = {{"ip_adapter_golden_plain.txt", {1024, 1}, {768, 4, 1}},
                          {"ip_adapter_golden_resampler.txt", {48, 5, 2}, {768, 4, 2}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const Fixture f = read_fixture(c.file);
        Backend be;
        auto manager = std::make_shared<graph_test::RecordingManager>();
        IPAdapter::IPAdapterRunner runner(be.backend, catalogue(f.tensors), "ip_adapter", manager);
        std::map<std::string, ggml_tensor*> tensors;
        runner.collect_param_tensors(tensors);
        EXPECT_EQ(tensors.size(), f.tensors.size());
        ggml_backend_buffer_t buffer = fill_params(runner.params_ctx, tensors, be.backend, *manager);
        const sd::Tensor<float> emb(c.input, f.input);
        const sd::Tensor<float> tokens = runner.compute(2, emb);
        std::vector<int64_t> shape(tokens.shape().begin(), tokens.shape().end());
        shape.resize(3, 1);
        EXPECT_EQ(shape, c.output);
        bt::expect_near_all(tokens.values(), f.output, 1e-4f, c.file);
        // The unconditional pass: zeros of the same extents give tokens of the same extents.
        const sd::Tensor<float> zeros(c.input, std::vector<float>(f.input.size(), 0.0f));
        EXPECT_EQ(runner.compute(2, zeros).shape(), tokens.shape());
        ggml_backend_buffer_free(buffer);
    }
}

TEST(IPAdapterTest, UnetCrossAttentionsTakeTheTokens) {
    const Fixture f     = read_fixture("ip_adapter_golden_unet.txt");
    const Fixture plain = read_fixture("ip_adapter_golden_plain.txt");
    const std::string prefix = "model.diffusion_model";
    Backend be;
    auto manager = std::make_shared<graph_test::RecordingManager>();
    UNetModelRunner unet(be.backend, catalogue(f.tensors), prefix, VERSION_SD1, manager);
    unet.conv2d_direct = true;
    auto attn = [&](const char* block, const char* name) {
        auto st = std::static_pointer_cast<SpatialTransformer>(unet.unet.blocks.at(block));
        return std::static_pointer_cast<CrossAttention>(st->blocks.at("transformer_blocks.0")->blocks.at(name));
    };
    EXPECT_TRUE(attn("input_blocks.1.1", "attn2")->has_ip_adapter);
    EXPECT_FALSE(attn("input_blocks.1.1", "attn1")->has_ip_adapter);
    std::map<std::string, ggml_tensor*> tensors;
    unet.collect_param_tensors(tensors, prefix);
    EXPECT_EQ(tensors.size(), f.tensors.size());
    EXPECT_EQ(bt::extents(tensors.at(prefix + ".middle_block.1.transformer_blocks.0.attn2.to_k_ip.weight")),
              (std::vector<int64_t>{768, 128}));
    ggml_backend_buffer_t buffer = fill_params(unet.params_ctx, tensors, be.backend, *manager);

    std::vector<float> xv = bt::fill(8 * 8 * 4 * 2, 1.0), cv = bt::fill(768 * 3 * 2, 2.0);
    for (auto& e : xv) e *= 0.25f;
    for (auto& e : cv) e *= 0.25f;
    const sd::Tensor<float> x({8, 8, 4, 2}, xv), ctx({768, 3, 2}, cv);
    const sd::Tensor<float> ts(std::vector<float>{1.0f, 500.0f});
    const sd::Tensor<float> tokens({768, 4, 1}, plain.output);
    auto run = [&](const sd::Tensor<float>* ip, float scale) {
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &ts;
        p.context   = &ctx;
        UNetExtraParams extra;
        extra.ip_tokens = ip;
        extra.ip_scale  = scale;
        p.extra         = extra;
        return unet.compute(2, p);
    };
    bt::expect_near_all(run(&tokens, 0.6f).values(), f.output, 1e-4f, "unet with image-prompt tokens");
    EXPECT_EQ(run(&tokens, 0.0f).values(), run(nullptr, 1.0f).values());
    ggml_backend_buffer_free(buffer);
}

}  // namespace
