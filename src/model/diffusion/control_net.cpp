/*
 * Runs a ControlNet: a copy of the UNet's downsampling half that turns a latent and a hint image
 * into a list of residual tensors for the main model. The block encodes the hint, adds it to the
 * first feature map and taps each stage through a 1×1 convolution. The runner checks shapes,
 * builds the graph, and copies the taps to `outputs`. The encoded hint is kept in the runner
 * cache, so later calls skip the encoder and ignore the hint they are given. Call reset_hint_cache
 * before switching to another hint.
 */
#include "model/diffusion/control_net.h"

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml-cpu.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/residual_block.h"
#include "model/common/sampling_blocks.h"
#include "model/diffusion/unet_transformer.h"

namespace {

constexpr const char* kGuidedHint = "controlnet.guided_hint";

// For example, ("input_blocks", 3) gives "input_blocks.3.0", the name under which the weights are
// stored.
std::string numbered(const char* group, int j) { return std::string(group) + "." + std::to_string(j) + ".0"; }

// Keeps width and size, so each tap has the shape of the stage it reads.
std::shared_ptr<Conv2d> zero_conv(int64_t ch) { return std::make_shared<Conv2d>(ch, ch, std::pair{1, 1}); }

}  // namespace

ControlNetBlock::ControlNetBlock(SDVersion v, int mc_override) : version(v) {
    // The time embedding stays four times the base width: an override of 64 gives 256.
    if (mc_override != model_channels) {
        model_channels = mc_override;
        time_embed_dim = 4 * mc_override;
    }
    if (v == VERSION_SD2 || v == VERSION_SD2_INPAINT || v == VERSION_SD2_TINY_UNET || v == VERSION_SDXS_09) {
        // A num_heads of -1 together with 64 channels per head makes heads_for derive the head
        // count from the width of each stage.
        context_dim       = 1024;
        num_heads         = -1;
        num_head_channels = 64;
    } else if (v >= VERSION_SDXL && v <= VERSION_SDXL_SSD1B) {
        // The range test relies on the SDXL versions being neighbours in the enum. With three
        // levels at downsampling 1, 2 and 4, attention at {4, 2} skips the first level; the other
        // two use depths 2 and 10.
        context_dim           = 2048;
        attention_resolutions = {4, 2};
        channel_mult          = {1, 2, 4};
        transformer_depth     = {1, 2, 10};
        num_heads             = -1;
        num_head_channels     = 64;
    } else if (v == VERSION_SVD) {
        in_channels       = 8;
        context_dim       = 1024;
        adm_in_channels   = 768;
        num_heads         = -1;
        num_head_channels = 64;
    }
    const int64_t mc  = model_channels;
    const int64_t ted = time_embed_dim;

    blocks["time_embed.0"] = std::make_shared<Linear>(mc, ted);
    blocks["time_embed.2"] = std::make_shared<Linear>(ted, ted);
    // forward looks these layers up whenever it receives a y, so y must be null for a
    // configuration without them.
    if (has_label_emb()) {
        blocks["label_emb.0.0"] = std::make_shared<Linear>(adm_in_channels, ted);
        blocks["label_emb.0.2"] = std::make_shared<Linear>(ted, ted);
    }
    blocks["input_blocks.0.0"] =
        std::make_shared<Conv2d>(in_channels, mc, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
    blocks["zero_convs.0.0"] = zero_conv(mc);

    // Eight convolutions take the even indices 0 to 14; the odd ones are activations without
    // weights. Strides of 2 at k = 2, 4 and 6 shrink the hint eightfold, 512 to 64, and the last
    // width is mc so that the result can be added to the first feature map.
    const int64_t hint_widths[] = {hint_channels, 16, 16, 32, 32, 96, 96, 256, mc};
    for (int k = 0; k < 8; ++k) {
        const int stride = (k == 2 || k == 4 || k == 6) ? 2 : 1;
        blocks["input_hint_block." + std::to_string(2 * k)] = std::make_shared<Conv2d>(
            hint_widths[k], hint_widths[k + 1], std::pair{3, 3}, std::pair{stride, stride}, std::pair{1, 1});
    }

    auto attn = [&](int64_t ch, int64_t depth) {
        const auto [n, d] = heads_for(ch);
        return std::make_shared<SpatialTransformer>(ch, n, d, depth, context_dim, use_linear_projection);
    };
    // j numbers the input blocks, 0 being the convolution above; ds is the current downsampling
    // factor. forward repeats this walk with the same counters, so a change here needs the same
    // change there.
    int64_t ch       = mc;
    int j            = 0;
    int ds           = 1;
    const int levels = static_cast<int>(channel_mult.size());
    for (int i = 0; i < levels; ++i) {
        const int64_t out = channel_mult[static_cast<size_t>(i)] * mc;
        for (int r = 0; r < num_res_blocks; ++r) {
            ++j;
            // The first residual block of a level moves from the previous width to `out`; the
            // following ones keep it.
            blocks[numbered("input_blocks", j)] = std::make_shared<ResBlock>(ch, ted, out);
            ch                                  = out;
            if (attention_at(ds)) {
                blocks["input_blocks." + std::to_string(j) + ".1"] =
                    attn(ch, transformer_depth[static_cast<size_t>(i)]);
            }
            blocks[numbered("zero_convs", j)] = zero_conv(ch);
        }
        // The last level is not downsampled, so the middle block works at its size. Four levels of
        // two residual blocks, for instance, give 8 + 3 blocks after block 0 and thus 12 taps
        // before the middle one.
        if (i < levels - 1) {
            ++j;
            blocks[numbered("input_blocks", j)] = std::make_shared<DownSampleBlock>(ch, ch, false);
            blocks[numbered("zero_convs", j)]   = zero_conv(ch);
            ds *= 2;
        }
    }
    blocks["middle_block.0"]     = std::make_shared<ResBlock>(ch, ted, ch);
    // The middle block has attention whatever attention_resolutions says, at the depth of the last
    // level.
    blocks["middle_block.1"]     = attn(ch, transformer_depth.back());
    blocks["middle_block.2"]     = std::make_shared<ResBlock>(ch, ted, ch);
    blocks["middle_block_out.0"] = zero_conv(ch);
}

bool ControlNetBlock::attention_at(int ds) const {
    return std::find(attention_resolutions.begin(), attention_resolutions.end(), ds) != attention_resolutions.end();
}

std::pair<int64_t, int64_t> ControlNetBlock::heads_for(int64_t channels) const {
    // Returns {heads, channels per head}. With a fixed count of 8, 640 channels give {8, 80}; with
    // 64 channels per head they give {10, 64}. The divisions truncate, so the width should divide
    // evenly.
    if (num_head_channels == -1) return {num_heads, channels / num_heads};
    return {channels / num_head_channels, num_head_channels};
}

ggml_tensor* ControlNetBlock::input_hint_block_forward(GGMLRunnerContext* ctx, ggml_tensor* hint, ggml_tensor*,
                                                       ggml_tensor*) {
    ggml_tensor* h = hint;
    // Fifteen steps are eight convolutions with seven SiLUs between them, so the last convolution
    // stays unactivated. Working in place is possible because nothing else reads the intermediate
    // result.
    for (int i = 0; i < 15; ++i) {
        if (i % 2 == 0) {
            h = std::static_pointer_cast<Conv2d>(blocks.at("input_hint_block." + std::to_string(i)))->forward(ctx, h);
        } else {
            h = ggml_silu_inplace(ctx->ctx, h);
        }
    }
    return h;
}

ggml_tensor* ControlNetBlock::resblock_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                               ggml_tensor* emb) {
    return std::static_pointer_cast<ResBlock>(blocks.at(name))->forward(ctx, x, emb);
}

ggml_tensor* ControlNetBlock::attention_layer_forward(const std::string& name, GGMLRunnerContext* ctx, ggml_tensor* x,
                                                      ggml_tensor* context) {
    return std::static_pointer_cast<SpatialTransformer>(blocks.at(name))->forward(ctx, x, context);
}

std::vector<ggml_tensor*> ControlNetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* hint,
                                                   ggml_tensor* guided_hint, ggml_tensor* timesteps,
                                                   ggml_tensor* context, ggml_tensor* y) {
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[3];
    // A single context is repeated over the batch: [768, 77, 1] with N = 2 becomes [768, 77, 2].
    // ggml_repeat needs N to be a multiple of the existing batch size.
    if (context != nullptr && context->ne[2] != N) {
        context = ggml_repeat(c, context, ggml_new_tensor_3d(c, GGML_TYPE_F32, context->ne[0], context->ne[1], N));
    }
    if (y != nullptr && y->ne[1] != N) {
        y = ggml_repeat(c, y, ggml_new_tensor_2d(c, GGML_TYPE_F32, y->ne[0], N));
    }
    auto linear = [&](const char* name, ggml_tensor* t) {
        return std::static_pointer_cast<Linear>(blocks.at(name))->forward(ctx, t);
    };
    auto conv = [&](const std::string& name, ggml_tensor* t) {
        return std::static_pointer_cast<Conv2d>(blocks.at(name))->forward(ctx, t);
    };

    ggml_tensor* t   = ggml_ext_timestep_embedding(c, timesteps, model_channels, 10000, 1.0f);
    ggml_tensor* emb = linear("time_embed.2", ggml_silu_inplace(c, linear("time_embed.0", t)));
    if (y != nullptr) {
        emb = ggml_add(c, emb, linear("label_emb.0.2", ggml_silu_inplace(c, linear("label_emb.0.0", y))));
    }

    // A cached encoding replaces the whole encoder, in which case hint may be null.
    if (guided_hint == nullptr) guided_hint = input_hint_block_forward(ctx, hint, emb, context);
    // Slot 0 carries the encoded hint back for caching and is not a control; build_graph starts
    // reading controls at slot 1.
    std::vector<ggml_tensor*> outs = {guided_hint};

    // The hint enters the network at this one point. A hint with batch size 1 is broadcast over
    // the batch of x.
    ggml_tensor* h = ggml_add(c, conv("input_blocks.0.0", x), guided_hint);
    outs.push_back(conv("zero_convs.0.0", h));

    int j            = 0;
    int ds           = 1;
    const int levels = static_cast<int>(channel_mult.size());
    for (int i = 0; i < levels; ++i) {
        for (int r = 0; r < num_res_blocks; ++r) {
            ++j;
            h = resblock_forward(numbered("input_blocks", j), ctx, h, emb);
            if (attention_at(ds)) {
                h = attention_layer_forward("input_blocks." + std::to_string(j) + ".1", ctx, h, context);
            }
            // The tap branches off: h itself goes on to the next block without passing through the
            // zero convolution.
            outs.push_back(conv(numbered("zero_convs", j), h));
        }
        if (i < levels - 1) {
            ++j;
            h = std::static_pointer_cast<DownSampleBlock>(blocks.at(numbered("input_blocks", j)))->forward(ctx, h);
            outs.push_back(conv(numbered("zero_convs", j), h));
            ds *= 2;
        }
    }
    h = resblock_forward("middle_block.0", ctx, h, emb);
    h = attention_layer_forward("middle_block.1", ctx, h, context);
    h = resblock_forward("middle_block.2", ctx, h, emb);
    outs.push_back(conv("middle_block_out.0", h));
    return outs;
}

ControlNet::ControlNet(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, SDVersion version,
                       const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                       int model_channels)
    : GGMLRunner(backend, manager), control_net(version, model_channels), prefix(prefix) {
    control_net.init(params_ctx, tensor_storage_map, prefix);
    if (ggml_backend_is_cpu(backend)) conv2d_direct_min_positions = kCpuDirectConvMinPositions;
}

ControlNet::~ControlNet() { reset_hint_cache(); }

// Clears the flag along with the cache, so the next compute needs a hint again and encodes it
// afresh.
void ControlNet::reset_hint_cache() {
    guided_hint        = nullptr;
    guided_hint_cached = false;
    controls.clear();
    outputs.clear();
    free_cache_ctx_and_buffer();
}

ggml_cgraph* ControlNet::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& hint_in,
                                     const sd::Tensor<float>& timesteps_in, const sd::Tensor<float>& context_in,
                                     const sd::Tensor<float>& y_in) {
    ggml_cgraph* gf = new_graph_custom(327680);
    GGML_ASSERT(!x_in.empty() && !timesteps_in.empty());
    ggml_tensor* x         = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_in);
    ggml_tensor* y         = make_input_tensor_f32(this, y_in);

    // These pointers refer to nodes of an earlier graph and must not survive into the new one.
    guided_hint = nullptr;
    controls.clear();
    ggml_tensor* cached = nullptr;
    // The flag alone is not enough: if the cache no longer holds the tensor, the flag is dropped
    // and the hint is encoded again.
    if (guided_hint_cached) {
        cached = runner_cache.get(kGuidedHint);
        if (cached == nullptr) guided_hint_cached = false;
    }
    ggml_tensor* hint = nullptr;
    if (cached == nullptr) {
        GGML_ASSERT(!hint_in.empty());
        hint = make_input_tensor_f32(this, hint_in);
    }

    GGMLRunnerContext rctx       = get_context(gf);
    std::vector<ggml_tensor*> outs = control_net.forward(&rctx, x, hint, cached, timesteps, context, y);
    if (cached == nullptr && !outs.empty()) {
        guided_hint = outs.front();
        // Marking the node as an output keeps the graph allocator from reusing its memory for
        // later nodes. It needs no expansion of its own, since the controls depend on it.
        ggml_set_output(guided_hint);
        if (rctx.cache) rctx.cache(kGuidedHint, guided_hint);
    }
    // The controls keep the order of the input blocks, with the middle block last. Each is marked
    // as an output so that its data is still there when finalize reads it.
    for (size_t k = 1; k < outs.size(); ++k) {
        ggml_set_output(outs[k]);
        ggml_build_forward_expand(gf, outs[k]);
        controls.push_back(outs[k]);
    }
    return gf;
}

std::optional<std::vector<sd::Tensor<float>>> ControlNet::compute(int n_threads, const sd::Tensor<float>& x,
                                                                   const sd::Tensor<float>& hint,
                                                                   const sd::Tensor<float>& timesteps,
                                                                   const sd::Tensor<float>& context,
                                                                   const sd::Tensor<float>& y) {
    // The hint encoder halves the size three times; its output must match the latent.
    const bool reads_hint = !guided_hint_cached || runner_cache.get(kGuidedHint) == nullptr;
    if (reads_hint) {
        auto encoded = [](int64_t n) {
            // (n - 1) / 2 + 1 is the output size of a 3-wide convolution with stride 2 and padding
            // 1. 512 goes 256, 128, 64; sizes from 505 to 512 all end at 64.
            for (int k = 0; k < 3; ++k) n = (n - 1) / 2 + 1;
            return n;
        };
        const auto& xs = x.shape();
        const auto& hs = hint.shape();
        // The dimension tests come first because the later terms index the shapes. A tensor
        // without a third dimension counts as having one channel.
        const bool fits = x.dim() >= 2 && hint.dim() >= 2 && encoded(hs[0]) == xs[0] && encoded(hs[1]) == xs[1] &&
                          (hint.dim() >= 3 ? hs[2] : 1) == control_net.hint_channels &&
                          (x.dim() >= 3 ? xs[2] : 1) == control_net.in_channels;
        if (!fits) {
            LOG_ERROR("control_net: a hint of %s does not fit the latent of %s (want [8w, 8h, %d] for [w, h, %d])",
                      sd::shape_to_string(hs).c_str(), sd::shape_to_string(xs).c_str(), control_net.hint_channels,
                      control_net.in_channels);
            outputs.clear();
            return std::nullopt;
        }
    }
    auto builder  = [&]() { return build_graph(x, hint, timesteps, context, y); };
    // Reads the nodes collected by build_graph into host tensors. An empty tensor makes the whole
    // call fail, so a partial list is never returned.
    auto finalize = [this]() {
        outputs.clear();
        outputs.reserve(controls.size());
        for (ggml_tensor* t : controls) {
            sd::Tensor<float> v = sd::tensor_from_ggml(t);
            if (v.empty()) return false;
            outputs.push_back(std::move(v));
        }
        return true;
    };
    const auto result = GGMLRunner::compute(builder, n_threads, false, true, finalize);
    // The nodes belong to the graph that has just run, so the pointers are dropped on success and
    // failure alike.
    controls.clear();
    guided_hint = nullptr;
    if (!result) {
        outputs.clear();
        return std::nullopt;
    }
    // Set from what the cache really holds, and only after a successful run. A failed run leaves
    // the flag alone, and the next call checks the cache again anyway.
    guided_hint_cached = runner_cache.get(kGuidedHint) != nullptr;
    return outputs;
}
