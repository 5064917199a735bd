#include "model/diffusion/unet_model.h"

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <utility>

#include "core/graph/ggml_graph_cut.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/residual_block.h"
#include "model/common/sampling_blocks.h"
#include "model/diffusion/animatediff.h"
#include "model/diffusion/unet_transformer.h"

namespace {

std::string child(const char* group, int i, int k) {
    return std::string(group) + "." + std::to_string(i) + "." + std::to_string(k);
}

}  // namespace

bool UnetModelBlock::attention_at(int ds) const {
    return std::find(config.attention_resolutions.begin(), config.attention_resolutions.end(), ds) !=
           config.attention_resolutions.end();
}

bool UnetModelBlock::has_label_emb() const {
    return config.version >= VERSION_SDXL && config.version <= VERSION_SVD;
}

bool UnetModelBlock::has_middle_attention() const {
    return config.version != VERSION_SDXL_VEGA && config.version != VERSION_SDXL_SSD1B;
}

std::pair<int64_t, int64_t> UnetModelBlock::heads_for(int64_t channels) const {
    int64_t n_head = 0;
    int64_t d_head = 0;
    if (config.num_head_channels == -1) {
        n_head = config.num_heads;
        d_head = n_head > 0 ? channels / n_head : 0;
    } else {
        d_head = config.num_head_channels;
        n_head = d_head > 0 ? channels / d_head : 0;
    }
    if (config.version == VERSION_SDXS_09 && n_head == 5) {
        n_head = 1;
        d_head = 320;
    }
    if (n_head <= 0 || d_head <= 0 || n_head * d_head != channels) {
        throw std::invalid_argument("unet: " + std::to_string(channels) + " channels do not split into heads");
    }
    return {n_head, d_head};
}

UnetModelBlock::UnetModelBlock(const UNetConfig& cfg) : config(cfg) {
    const int levels = static_cast<int>(config.channel_mult.size());
    if (config.model_channels <= 0 || config.in_channels <= 0 || config.out_channels <= 0 ||
        config.time_embed_dim <= 0 || config.num_res_blocks <= 0 || levels == 0 ||
        config.transformer_depth.size() < config.channel_mult.size() || config.context_dim <= 0) {
        throw std::invalid_argument("unet: invalid configuration");
    }
    const int64_t mc  = config.model_channels;
    const int64_t ted = config.time_embed_dim;
    const bool video  = config.version == VERSION_SVD;
    auto res          = [&](int64_t in, int64_t out) -> std::shared_ptr<GGMLBlock> {
        if (video) return std::make_shared<VideoResBlock>(in, ted, out);
        return std::make_shared<ResBlock>(in, ted, out);
    };
    auto attn = [&](int64_t ch, int64_t depth) -> std::shared_ptr<GGMLBlock> {
        const auto [n_head, d_head] = heads_for(ch);
        if (video) {
            return std::make_shared<SpatialVideoTransformer>(ch, n_head, d_head, depth, config.context_dim,
                                                             config.use_linear_projection, depth, 10000);
        }
        return std::make_shared<SpatialTransformer>(ch, n_head, d_head, depth, config.context_dim,
                                                    config.use_linear_projection);
    };
    const bool ssd1b = config.version == VERSION_SDXL_SSD1B;

    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    if (has_label_emb()) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(config.adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] =
        std::make_shared<Conv2d>(config.in_channels, mc, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});

    std::vector<int64_t> chans = {mc};
    int64_t c                  = mc;
    int ds                     = 1;
    int i                      = 0;
    for (int L = 0; L < levels; ++L) {
        const int64_t m = config.channel_mult[static_cast<size_t>(L)];
        for (int r = 0; r < config.num_res_blocks; ++r) {
            ++i;
            blocks[child("input_blocks", i, 0)] = res(c, m * mc);
            c                                   = m * mc;
            if (attention_at(ds)) {
                const int64_t depth = ssd1b && L == 2 ? 4 : config.transformer_depth[static_cast<size_t>(L)];
                blocks[child("input_blocks", i, 1)] = attn(c, depth);
            }
            chans.push_back(c);
            if (config.tiny_unet) ++i;
        }
        if (L < levels - 1) {
            ++i;
            blocks[child("input_blocks", i, 0)] = std::make_shared<DownSampleBlock>(c, c, false);
            chans.push_back(c);
            ds *= 2;
        }
    }

    if (!config.tiny_unet) {
        blocks["middle_block.0"] = res(c, c);
        if (has_middle_attention()) {
            blocks["middle_block.1"] = attn(c, config.transformer_depth.back());
            blocks["middle_block.2"] = res(c, c);
        }
    }

    i = 0;
    for (int L = levels - 1; L >= 0; --L) {
        const int64_t m = config.channel_mult[static_cast<size_t>(L)];
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            const int64_t ich = chans.back();
            chans.pop_back();
            blocks[child("output_blocks", i, 0)] = res(c + ich, m * mc);
            c                                    = m * mc;
            int k                                = 1;
            if (attention_at(ds)) {
                int64_t depth = config.transformer_depth[static_cast<size_t>(L)];
                if (ssd1b && L == 1 && (j == 1 || j == 2)) depth = 1;
                if (ssd1b && L == 2 && (j == 0 || j == 1)) depth = 4;
                blocks[child("output_blocks", i, 1)] = attn(c, depth);
                k                                    = 2;
            }
            if (L > 0 && j == config.num_res_blocks) {
                const int u                           = config.tiny_unet ? i + 1 : i;
                const int kk                          = config.tiny_unet && i == 1 ? 1 : k;
                blocks[child("output_blocks", u, kk)] = std::make_shared<UpSampleBlock>(c, c);
                ds /= 2;
                i = u;
            }
            ++i;
        }
    }

    if (config.has_motion_module) {
        AnimateDiffConfig motion;
        motion.has_mid_block     = config.has_mid_motion_module;
        blocks["motion_module"] = std::make_shared<AnimateDiff::AnimateDiffModel>(motion);
    }

    blocks["out.0"] = std::make_shared<GroupNorm32>(c);
    blocks["out.2"] =
        std::make_shared<Conv2d>(mc, config.out_channels, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

ggml_tensor* UnetModelBlock::resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* h,
                                              ggml_tensor* emb, int num_video_frames) {
    if (config.version == VERSION_SVD) {
        return std::static_pointer_cast<VideoResBlock>(blocks.at(name))->forward(ctx, h, emb, num_video_frames);
    }
    return std::static_pointer_cast<ResBlock>(blocks.at(name))->forward(ctx, h, emb);
}

ggml_tensor* UnetModelBlock::attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx,
                                                     ggml_tensor* h, ggml_tensor* context, int num_video_frames) {
    if (config.version == VERSION_SVD) {
        return std::static_pointer_cast<SpatialVideoTransformer>(blocks.at(name))
            ->forward(ctx, h, context, num_video_frames);
    }
    return std::static_pointer_cast<SpatialTransformer>(blocks.at(name))->forward(ctx, h, context);
}

ggml_tensor* UnetModelBlock::motion_hook(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* h,
                                         int num_frames) {
    auto model = blocks.find("motion_module");
    if (model == blocks.end() || num_frames <= 1) return h;
    auto it = model->second->blocks.find(name);
    if (it == model->second->blocks.end()) return h;
    auto module = std::dynamic_pointer_cast<AnimateDiff::MotionModule>(it->second);
    return module ? module->forward(ctx, h, num_frames) : h;
}

ggml_tensor* UnetModelBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps,
                                     ggml_tensor* context, ggml_tensor* c_concat, ggml_tensor* y,
                                     int num_video_frames, const std::vector<ggml_tensor*>& controls,
                                     float control_strength) {
    using sd::ggml_graph_cut::mark_graph_cut;
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[3];
    auto linear     = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<Linear>(blocks.at(name))->forward(ctx, t);
    };

    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(c, context, ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (c_concat != nullptr) {
        if (c_concat->ne[3] != N) {
            c_concat = ggml_repeat(c, c_concat,
                                   ggml_new_tensor_4d(c, GGML_TYPE_F32, c_concat->ne[0], c_concat->ne[1],
                                                      c_concat->ne[2], N));
        }
        x = ggml_concat(c, x, c_concat, 2);
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(c, y, ggml_new_tensor_2d(c, GGML_TYPE_F32, y->ne[0], N));
    }

    ggml_tensor* t   = ggml_ext_timestep_embedding(c, timesteps, config.model_channels, 10000, 1.0f);
    ggml_tensor* emb = linear("time_embed.0", t);
    emb              = linear("time_embed.2", ggml_silu_inplace(c, emb));
    if (y != nullptr) {
        ggml_tensor* label = linear("label_emb.0.0", y);
        label              = linear("label_emb.0.2", ggml_silu_inplace(c, label));
        emb                = ggml_add(c, emb, label);
    }

    ggml_tensor* h = std::static_pointer_cast<Conv2d>(blocks.at("input_blocks.0.0"))->forward(ctx, x);
    mark_graph_cut(h, "unet.input_blocks.0", "h");
    ggml_set_name(h, "bench-start");
    std::vector<ggml_tensor*> hs = {h};

    const int levels = static_cast<int>(config.channel_mult.size());
    int ds           = 1;
    int i            = 0;
    for (int L = 0; L < levels; ++L) {
        for (int r = 0; r < config.num_res_blocks; ++r) {
            ++i;
            h = resblock_forward(child("input_blocks", i, 0), ctx, h, emb, num_video_frames);
            if (attention_at(ds)) {
                h = attention_layer_forward(child("input_blocks", i, 1), ctx, h, context, num_video_frames);
            }
            if ((i - 1) / 3 < levels && (i - 1) % 3 < config.num_res_blocks) {
                h = motion_hook("down_blocks." + std::to_string((i - 1) / 3) + ".motion_modules." +
                                    std::to_string((i - 1) % 3),
                                ctx, h, num_video_frames);
            }
            mark_graph_cut(h, "unet.input_blocks." + std::to_string(i), "h");
            hs.push_back(h);
        }
        if (config.tiny_unet) ++i;
        if (L < levels - 1) {
            ++i;
            h = std::static_pointer_cast<DownSampleBlock>(blocks.at(child("input_blocks", i, 0)))->forward(ctx, h);
            hs.push_back(h);
            ds *= 2;
        }
    }

    if (!config.tiny_unet) {
        h = resblock_forward("middle_block.0", ctx, h, emb, num_video_frames);
        if (has_middle_attention()) {
            h = attention_layer_forward("middle_block.1", ctx, h, context, num_video_frames);
            h = resblock_forward("middle_block.2", ctx, h, emb, num_video_frames);
        }
        h = motion_hook("mid_block.motion_modules.0", ctx, h, num_video_frames);
    }
    mark_graph_cut(h, "unet.middle_block", "h");
    if (!controls.empty()) {
        h = ggml_add(c, h, ggml_scale_inplace(c, controls.back(), control_strength));
    }

    int control_index = static_cast<int>(controls.size()) - 2;
    i                 = 0;
    for (int L = levels - 1; L >= 0; --L) {
        for (int j = 0; j <= config.num_res_blocks; ++j) {
            ggml_tensor* s = hs.back();
            hs.pop_back();
            if (!controls.empty()) {
                s = ggml_add(c, s, ggml_scale_inplace(c, controls[static_cast<size_t>(control_index)],
                                                      control_strength));
                --control_index;
            }
            h = ggml_concat(c, h, s, 2);
            h = resblock_forward(child("output_blocks", i, 0), ctx, h, emb, num_video_frames);
            int k = 1;
            if (attention_at(ds)) {
                h = attention_layer_forward(child("output_blocks", i, 1), ctx, h, context, num_video_frames);
                k = 2;
            }
            if (i / 3 < levels && i % 3 <= config.num_res_blocks) {
                h = motion_hook("up_blocks." + std::to_string(i / 3) + ".motion_modules." + std::to_string(i % 3), ctx,
                                h, num_video_frames);
            }
            if (L > 0 && j == config.num_res_blocks) {
                const int u  = config.tiny_unet ? i + 1 : i;
                const int kk = config.tiny_unet && i == 1 ? 1 : k;
                auto up      = std::static_pointer_cast<UpSampleBlock>(blocks.at(child("output_blocks", u, kk)));
                h            = up->forward(ctx, h);
                ds /= 2;
                i = u;
            }
            mark_graph_cut(h, "unet.output_blocks." + std::to_string(i), "h");
            ++i;
        }
    }

    h = std::static_pointer_cast<GroupNorm>(blocks.at("out.0"))->forward(ctx, h);
    h = ggml_silu_inplace(c, h);
    h = std::static_pointer_cast<Conv2d>(blocks.at("out.2"))->forward(ctx, h);
    ggml_set_name(h, "bench-end");
    return h;
}
