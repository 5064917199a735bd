#include "model/diffusion/animatediff.h"

#include <memory>
#include <string>

#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace AnimateDiff {

namespace {

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

TemporalAttention::TemporalAttention(int64_t channels, int64_t num_heads, int32_t max_position)
    : channels(channels), num_heads(num_heads), max_position(max_position) {
    blocks["to_q"]     = std::make_shared<Linear>(channels, channels, false);
    blocks["to_k"]     = std::make_shared<Linear>(channels, channels, false);
    blocks["to_v"]     = std::make_shared<Linear>(channels, channels, false);
    blocks["to_out.0"] = std::make_shared<Linear>(channels, channels, true);
}

void TemporalAttention::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["pos_encoder.pe"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, channels, max_position, 1);
}

ggml_tensor* TemporalAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c  = ctx->ctx;
    const int64_t F  = x->ne[1];
    ggml_tensor* pe  = params["pos_encoder.pe"];
    GGML_ASSERT(F <= max_position);
    if (F != max_position) pe = ggml_view_3d(c, pe, channels, F, 1, pe->nb[1], pe->nb[2], 0);
    ggml_tensor* f = ggml_add(c, x, pe);
    ggml_tensor* q = unary(*this, "to_q")->forward(ctx, f);
    ggml_tensor* k = unary(*this, "to_k")->forward(ctx, f);
    ggml_tensor* v = unary(*this, "to_v")->forward(ctx, f);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, false, ctx->use_flash_attention);
    return unary(*this, "to_out.0")->forward(ctx, a);
}

TemporalTransformerBlock::TemporalTransformerBlock(int64_t channels, int64_t num_heads, int32_t max_position) {
    blocks["attention_blocks.0"] = std::make_shared<TemporalAttention>(channels, num_heads, max_position);
    blocks["attention_blocks.1"] = std::make_shared<TemporalAttention>(channels, num_heads, max_position);
    blocks["norms.0"]            = std::make_shared<LayerNorm>(channels);
    blocks["norms.1"]            = std::make_shared<LayerNorm>(channels);
    blocks["ff"]      = std::make_shared<FeedForward>(channels, channels, 4, FeedForward::Activation::GEGLU);
    blocks["ff_norm"] = std::make_shared<LayerNorm>(channels);
}

ggml_tensor* TemporalTransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    for (const char* i : {"0", "1"}) {
        auto attn = std::static_pointer_cast<TemporalAttention>(blocks.at(std::string("attention_blocks.") + i));
        x         = ggml_add(c, attn->forward(ctx, unary(*this, std::string("norms.") + i)->forward(ctx, x)), x);
    }
    auto ff = std::static_pointer_cast<FeedForward>(blocks.at("ff"));
    return ggml_add(c, ff->forward(ctx, unary(*this, "ff_norm")->forward(ctx, x)), x);
}

TemporalTransformer::TemporalTransformer(int64_t channels, int64_t num_heads, int32_t num_groups,
                                         int32_t max_position) {
    blocks["norm"]                 = std::make_shared<GroupNorm>(num_groups, channels, 1e-5f, true);
    blocks["proj_in"]              = std::make_shared<Linear>(channels, channels);
    blocks["transformer_blocks.0"] = std::make_shared<TemporalTransformerBlock>(channels, num_heads, max_position);
    blocks["proj_out"]             = std::make_shared<Linear>(channels, channels);
}

ggml_tensor* TemporalTransformer::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    GGML_ASSERT(x->ne[3] == num_frames);
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], F = x->ne[3];
    ggml_tensor* n  = std::static_pointer_cast<GroupNorm>(blocks.at("norm"))->forward(ctx, x);
    n               = ggml_cont(c, ggml_permute(c, n, 2, 3, 0, 1));  // [C, F, W, H]
    n               = ggml_reshape_3d(c, n, C, F, W * H);
    auto block      = std::static_pointer_cast<TemporalTransformerBlock>(blocks.at("transformer_blocks.0"));
    ggml_tensor* h  = unary(*this, "proj_out")->forward(ctx, block->forward(ctx, unary(*this, "proj_in")->forward(ctx, n)));
    h               = ggml_reshape_4d(c, h, C, F, W, H);
    h               = ggml_cont(c, ggml_permute(c, h, 2, 3, 0, 1));  // [W, H, C, F]
    return ggml_add(c, h, x);
}

MotionModule::MotionModule(int64_t channels, int64_t num_heads, int32_t num_groups, int32_t max_position) {
    blocks["temporal_transformer"] = std::make_shared<TemporalTransformer>(channels, num_heads, num_groups, max_position);
}

ggml_tensor* MotionModule::forward(GGMLRunnerContext* ctx, ggml_tensor* x, int num_frames) {
    return std::static_pointer_cast<TemporalTransformer>(blocks.at("temporal_transformer"))->forward(ctx, x, num_frames);
}

AnimateDiffModel::AnimateDiffModel(const AnimateDiffConfig& cfg) : config(cfg) {
    auto module = [&](int64_t ch) {
        return std::make_shared<MotionModule>(ch, config.num_heads, config.num_groups, config.max_position);
    };
    for (size_t i = 0; i < config.down_channels.size(); ++i) {
        for (int j = 0; j < config.down_layers; ++j) {
            blocks["down_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j)] =
                module(config.down_channels[i]);
        }
    }
    for (size_t i = 0; i < config.up_channels.size(); ++i) {
        for (int j = 0; j < config.up_layers; ++j) {
            blocks["up_blocks." + std::to_string(i) + ".motion_modules." + std::to_string(j)] =
                module(config.up_channels[i]);
        }
    }
    if (config.has_mid_block) blocks["mid_block.motion_modules.0"] = module(config.mid_channels);
}

}  // namespace AnimateDiff
