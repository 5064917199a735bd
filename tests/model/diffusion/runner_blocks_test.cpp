// A tiny transformer family behind the diffusion runner interface, run through the runner base
// (no-allocation compute context, graph allocator, build-in tensors, host input data): patchify,
// linear embedding, layer norm, fused attention with rotary positions, a learned blend and
// unpatchify give the same values as the same blocks computed directly.
#include <gtest/gtest.h>

#include "support/graph_test_util.h"
#include "support/log_capture.h"
#include "support/block_test_util.h"
#include "model/common/attention.h"
#include "model/common/dit.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/residual_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"

namespace {

constexpr int kW = 4, kH = 6, kC = 3, kHidden = 16, kHeads = 2, kHeadDim = 8;
constexpr int kTokens = (kW / 2) * (kH / 2);

struct TinyDiT : GGMLBlock {
    TinyDiT() {
        blocks["x_embedder"] = std::make_shared<Linear>(kC * 4, kHidden);
        blocks["norm"]       = std::make_shared<LayerNorm>(kHidden);
        blocks["attn"]       = std::make_shared<MultiheadAttention>(kHidden, kHeads, true, true, true);
        blocks["mix"]        = std::make_shared<AlphaBlender>();
        blocks["final"]      = std::make_shared<Linear>(kHidden, kC * 4);
    }
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe) {
        ggml_context* c   = ctx->ctx;
        auto attn         = std::static_pointer_cast<MultiheadAttention>(blocks["attn"]);
        ggml_tensor* tok  = dit_patchify(c, x, 2, 2);
        ggml_tensor* h0   = std::static_pointer_cast<Linear>(blocks["x_embedder"])->forward(ctx, tok);
        ggml_tensor* h    = std::static_pointer_cast<LayerNorm>(blocks["norm"])->forward(ctx, h0);
        auto qkv          = split_qkv(c, std::static_pointer_cast<Linear>(attn->blocks["in_proj"])->forward(ctx, h));
        auto heads        = [&](ggml_tensor* t) { return ggml_reshape_4d(c, ggml_cont(c, t), kHeadDim, kHeads, kTokens, 1); };
        ggml_tensor* q    = Rope::apply(c, heads(qkv[0]), pe, false);
        ggml_tensor* k    = Rope::apply(c, heads(qkv[1]), pe, false);
        ggml_tensor* a    = ggml_ext_attention_ext(ctx, q, k, heads(qkv[2]), kHeads, nullptr, true);
        a                 = std::static_pointer_cast<Linear>(attn->blocks["out_proj"])->forward(ctx, a);
        ggml_tensor* alpha = std::static_pointer_cast<AlphaBlender>(blocks["mix"])->forward(ctx);
        h                 = ggml_add(c, h0, ggml_mul(c, a, alpha));
        h                 = std::static_pointer_cast<Linear>(blocks["final"])->forward(ctx, h);
        return dit_unpatchify(c, h, kH / 2, kW / 2, 2, 2);
    }
};

std::vector<float> rope_table() {
    const Rope::Ids ids = Rope::image_ids(kH, kW, 2, 1, 3, 0, 0, 0);
    return Rope::build_embedding(ids, 1, {10000.0f}, {0, 4, 4});
}

class TinyDiTRunner : public DiffusionModelRunner {
public:
    TinyDiTRunner(ggml_backend_t backend, const std::shared_ptr<graph_test::RecordingManager>& manager)
        : DiffusionModelRunner(backend, "model.diffusion_model", manager) {
        net.init(params_ctx, {}, prefix);
        params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        std::map<std::string, ggml_tensor*> tensors;
        collect_param_tensors(tensors, prefix);
        for (auto& [name, t] : tensors) {
            const auto v = bt::fill(ggml_nelements(t), bt::name_seed(name));
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
            manager->registered.insert(t);
        }
    }
    ~TinyDiTRunner() override {
        runner_end();
        if (params_buffer) ggml_backend_buffer_free(params_buffer);
    }
    std::string describe() const override { return "tiny_dit"; }
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) override {
        net.collect_param_tensors(tensors, p);
    }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override {
        GGML_ASSERT(diffusion_params.x != nullptr);
        GGML_ASSERT(diffusion_params.timesteps != nullptr);
        pe_vec = rope_table();
        auto builder = [&]() {
            ggml_cgraph* gf        = new_graph_custom(4096);
            GGMLRunnerContext rctx = get_context(gf);
            ggml_tensor* x         = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, kW, kH, kC, 1);
            set_backend_tensor_data(x, diffusion_params.x->values().data());
            ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, kHeadDim / 2, kTokens);
            set_backend_tensor_data(pe, pe_vec.data());
            ggml_build_forward_expand(gf, net.forward(&rctx, x, pe));
            return gf;
        };
        return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads), diffusion_params.x->shape().size());
    }

    TinyDiT net;
    std::vector<float> pe_vec;
    ggml_backend_buffer_t params_buffer = nullptr;
};

TEST(RunnerBlocks, TinyTransformerThroughTheRunner) {
    std::vector<float> xv = bt::fill(kW * kH * kC, 50.0);
    const sd::Tensor<float> x({kW, kH, kC, 1}, xv);
    const sd::Tensor<float> t(std::vector<float>{0.5f});

    bt::Graph g;
    TinyDiT direct;
    g.init_block(direct, "model.diffusion_model");
    ggml_tensor* pe = g.new_tensor(GGML_TYPE_F32, {2, 2, kHeadDim / 2, kTokens});
    bt::Graph::set(pe, rope_table());
    const auto want = g.compute(direct.forward(&g.rctx, g.input({kW, kH, kC, 1}, 50.0), pe));

    auto manager = std::make_shared<graph_test::RecordingManager>();
    TinyDiTRunner runner(g.backend(), manager);
    DiffusionParams p;
    p.x              = &x;
    p.timesteps      = &t;
    LogCapture log;
    const auto first = runner.compute(2, p);
    for (const auto& l : log.lines()) if (l.level >= SD_LOG_WARN) ADD_FAILURE() << l.text;
    ASSERT_EQ(first.shape(), x.shape());
    bt::expect_near_all(first.values(), want, 1e-5f, "runner output");
    EXPECT_EQ(runner.last_status, 0);
    // A second evaluation reuses the runner's buffers and gives the same values.
    EXPECT_EQ(runner.compute(2, p).values(), first.values());
}

}  // namespace
