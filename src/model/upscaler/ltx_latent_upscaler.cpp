#include "model/upscaler/ltx_latent_upscaler.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/diffusion/unet_config.h"
#include "model/upscaler/esrgan.h"

namespace LTXVUpsampler {

namespace {

template <typename T>
T& upsampler_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

std::shared_ptr<Conv3d> upsampler_conv3d(int64_t in, int64_t out) {
    return std::make_shared<Conv3d>(in, out, std::array{3, 3, 3}, std::array{1, 1, 1}, std::array{1, 1, 1});
}

std::shared_ptr<Conv2d> upsampler_conv2d(int64_t in, int64_t out) {
    return std::make_shared<Conv2d>(in, out, std::pair{3, 3}, std::pair{1, 1}, std::pair{1, 1});
}

// [W, H, A, B] <-> [W, H, B, A], contiguous.
ggml_tensor* swap_frames_and_channels(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_permute(ctx, x, 0, 1, 3, 2));
}

void mark_cut(ggml_tensor* x, const std::string& group) { sd::ggml_graph_cut::mark_graph_cut(x, group, "x"); }

}  // namespace

LatentUpsamplerConfig detect_latent_upsampler_config(const String2TensorStorage& tensor_storage_map,
                                                     const std::string& prefix) {
    LatentUpsamplerConfig config;
    auto find = [&](const std::string& name) {
        return find_tensor_storage_with_prefix(prefix, tensor_storage_map, name);
    };
    bool found = false;
    if (const TensorStorage* norm = find("initial_norm.weight")) {
        config.mid_channels = norm->ne[0];
        found               = true;
    }
    if (const TensorStorage* bias = find("final_conv.bias")) {
        config.in_channels = bias->ne[0];
        found              = true;
    }
    const std::string pattern = prefix.empty() ? "res_blocks." : prefix + ".res_blocks.";
    const int64_t blocks =
        count_named_blocks(tensor_storage_map, {pattern, "", "LTX latent upsampler block", BlockLimit::kLTXUpsampler});
    if (blocks > 0) {
        config.num_blocks_per_stage = static_cast<int32_t>(blocks);
        found                       = true;
    }
    const TensorStorage* rational = find("upsampler.conv.weight");
    const TensorStorage* step     = find("upsampler.0.bias");
    const int64_t f               = step != nullptr ? step->ne[0] : 0;
    found                         = found || rational != nullptr || step != nullptr;
    config.rational_resampler     = rational != nullptr;
    config.spatial_upsample       = rational != nullptr || f == 4 * config.mid_channels;
    config.temporal_upsample      = f == 2 * config.mid_channels;
    if (config.temporal_upsample) config.temporal_up_factor = 2;
    if (rational != nullptr) {
        const int64_t out = rational->ne[3];
        if (config.mid_channels >= 1 && out % config.mid_channels == 0) {
            const int64_t q = out / config.mid_channels;
            const int64_t s = std::llround(std::sqrt(static_cast<double>(q)));
            if (s >= 1 && s * s == q && s < INT32_MAX) config.rational_num = static_cast<int32_t>(s);
        }
        if (config.rational_num == 3) {
            config.rational_den  = 2;
            config.spatial_scale = 1.5f;
        } else {
            config.rational_den  = 1;
            config.spatial_scale = static_cast<float>(config.rational_num);
        }
    }
    if (!found) return config;
    LOG_DEBUG("ltx latent upsampler: in_channels = %lld, mid_channels = %lld, num_blocks_per_stage = %d, "
              "spatial_scale = %.3f, temporal_up_factor = %d, rational_resampler = %d",
              static_cast<long long>(config.in_channels), static_cast<long long>(config.mid_channels),
              config.num_blocks_per_stage, config.spatial_scale, config.temporal_up_factor,
              config.rational_resampler ? 1 : 0);
    return config;
}

VideoGroupNorm::VideoGroupNorm(int64_t num_channels) : GroupNorm(32, num_channels, 1e-5f, true) {}

ggml_tensor* VideoGroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(x->ne[3] == num_channels && "x->ne[3] == num_channels");
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    ggml_tensor* h  = ggml_reshape_4d(ctx->ctx, ggml_ext_cont(ctx->ctx, x), W, H * T, num_channels, 1);
    h               = GroupNorm::forward(ctx, h);
    return ggml_reshape_4d(ctx->ctx, h, W, H, T, num_channels);
}

ResBlock::ResBlock(int64_t channels, int dims) {
    GGML_ASSERT(dims == 3 && "dims == 3");
    blocks["conv1"] = upsampler_conv3d(channels, channels);
    blocks["norm1"] = std::make_shared<VideoGroupNorm>(channels);
    blocks["conv2"] = upsampler_conv3d(channels, channels);
    blocks["norm2"] = std::make_shared<VideoGroupNorm>(channels);
}

ggml_tensor* ResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = upsampler_child<Conv3d>(*this, "conv1").forward(ctx, x);
    h               = ggml_silu_inplace(c, upsampler_child<VideoGroupNorm>(*this, "norm1").forward(ctx, h));
    h               = upsampler_child<Conv3d>(*this, "conv2").forward(ctx, h);
    h               = upsampler_child<VideoGroupNorm>(*this, "norm2").forward(ctx, h);
    return ggml_silu(c, ggml_add(c, h, x));
}

PixelShuffleND::PixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}

ggml_tensor* PixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int r = upscale_factor;
    GGML_ASSERT(r > 0 && "upscale_factor > 0");
    GGML_ASSERT(x->ne[2] % (r * r) == 0 && "x->ne[2] % (upscale_factor * upscale_factor) == 0");
    ggml_context* c = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], N = x->ne[3];
    ggml_tensor* y  = ggml_cont(c, ggml_ext_torch_permute(c, x, 2, 0, 1, 3));  // [ch·r², W, H, N]
    y               = ggml_reshape_3d(c, y, y->ne[0], W * H, N);
    return dit_unpatchify(c, y, H, W, r, r, true);
}

TemporalPixelShuffleND::TemporalPixelShuffleND(int upscale_factor) : upscale_factor(upscale_factor) {}

ggml_tensor* TemporalPixelShuffleND::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    const int r = upscale_factor;
    GGML_ASSERT(r > 0 && "upscale_factor > 0");
    GGML_ASSERT(x->ne[3] % r == 0 && "x->ne[3] % upscale_factor == 0");
    ggml_context* c  = ctx->ctx;
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2], C = x->ne[3] / r;
    ggml_tensor* y   = ggml_reshape_4d(c, ggml_ext_cont(c, x), W * H, T, r, C);
    y                = ggml_cont(c, ggml_permute(c, y, 0, 2, 1, 3));  // [W·H, r, T, ch]
    return ggml_reshape_4d(c, y, W, H, T * r, C);
}

BlurDownsample::BlurDownsample(int64_t channels, int stride) : channels(channels), stride(stride) {
    GGML_ASSERT(stride >= 1 && "stride >= 1");
    static constexpr float taps[5] = {1.0f, 4.0f, 6.0f, 4.0f, 1.0f};
    kernel_data.reserve(static_cast<size_t>(channels) * 25);
    for (int64_t c = 0; c < channels; ++c) {
        for (float a : taps) {
            for (float b : taps) kernel_data.push_back(a * b / 256.0f);
        }
    }
}

void BlurDownsample::init_params(ggml_context*, const String2TensorStorage&, std::string prefix) {
    if (stride != 1) kernel_name = prefix + "kernel";
}

ggml_tensor* BlurDownsample::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (stride == 1) return x;
    GGML_ASSERT(ctx != nullptr && "ctx != nullptr");
    GGML_ASSERT(!kernel_data.empty() && "!kernel_data.empty()");
    GGML_ASSERT(x->ne[2] == channels && "x->ne[2] == channels");
    ggml_tensor* kernel = ggml_new_tensor_4d(ctx->ctx, GGML_TYPE_F32, 5, 5, 1, channels);
    ggml_set_name(kernel, kernel_name.c_str());
    ctx->set_input_data(kernel, kernel_data.data());
    if (ctx->conv2d_direct) return ggml_conv_2d_dw_direct(ctx->ctx, kernel, x, stride, stride, 2, 2, 1, 1);
    return ggml_conv_2d_dw(ctx->ctx, kernel, x, stride, stride, 2, 2, 1, 1);
}

SpatialRationalResampler::SpatialRationalResampler(int64_t channels, int num, int den) {
    GGML_ASSERT(num >= 1 && "num >= 1");
    GGML_ASSERT(den >= 1 && "den >= 1");
    blocks["conv"]          = upsampler_conv2d(channels, int64_t{num} * num * channels);
    blocks["pixel_shuffle"] = std::make_shared<PixelShuffleND>(num);
    blocks["blur_down"]     = std::make_shared<BlurDownsample>(channels, den);
}

ggml_tensor* SpatialRationalResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = swap_frames_and_channels(ctx->ctx, x);  // [W, H, ch, T]
    h              = upsampler_child<Conv2d>(*this, "conv").forward(ctx, h);
    h              = upsampler_child<PixelShuffleND>(*this, "pixel_shuffle").forward(ctx, h);
    h              = upsampler_child<BlurDownsample>(*this, "blur_down").forward(ctx, h);
    return swap_frames_and_channels(ctx->ctx, h);
}

LatentUpsampler::LatentUpsampler(const LatentUpsamplerConfig& config_in) : config(config_in) {
    GGML_ASSERT(this->config.dims == 3 && "this->config.dims == 3");
    GGML_ASSERT((this->config.spatial_upsample || this->config.temporal_upsample) &&
                "this->config.spatial_upsample || this->config.temporal_upsample");
    const int64_t in = config.in_channels, mid = config.mid_channels;
    const int n      = config.num_blocks_per_stage;
    blocks["initial_conv"] = upsampler_conv3d(in, mid);
    blocks["initial_norm"] = std::make_shared<VideoGroupNorm>(mid);
    for (int i = 0; i < n; ++i) blocks["res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(mid, config.dims);
    if (config.rational_resampler) {
        blocks["upsampler"] = std::make_shared<SpatialRationalResampler>(mid, config.rational_num, config.rational_den);
    } else if (config.temporal_upsample) {
        blocks["upsampler.0"] = upsampler_conv3d(mid, mid * config.temporal_up_factor);
        blocks["upsampler.1"] = std::make_shared<TemporalPixelShuffleND>(config.temporal_up_factor);
    } else {
        blocks["upsampler.0"] = upsampler_conv2d(mid, 4 * mid);
        blocks["upsampler.1"] = std::make_shared<PixelShuffleND>(2);
    }
    for (int i = 0; i < n; ++i) {
        blocks["post_upsample_res_blocks." + std::to_string(i)] = std::make_shared<ResBlock>(mid, config.dims);
    }
    blocks["final_conv"] = upsampler_conv3d(mid, in);
}

ggml_tensor* LatentUpsampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = upsampler_child<Conv3d>(*this, "initial_conv").forward(ctx, x);
    h               = ggml_silu(c, upsampler_child<VideoGroupNorm>(*this, "initial_norm").forward(ctx, h));
    mark_cut(h, "ltx_latent_upsampler.initial");
    const int n = config.num_blocks_per_stage;
    for (int i = 0; i < n; ++i) {
        h = upsampler_child<ResBlock>(*this, "res_blocks." + std::to_string(i)).forward(ctx, h);
        mark_cut(h, "ltx_latent_upsampler.res_blocks." + std::to_string(i));
    }
    if (config.rational_resampler) {
        h = upsampler_child<SpatialRationalResampler>(*this, "upsampler").forward(ctx, h);
    } else if (config.temporal_upsample) {
        h = upsampler_child<Conv3d>(*this, "upsampler.0").forward(ctx, h);
        h = upsampler_child<TemporalPixelShuffleND>(*this, "upsampler.1").forward(ctx, h);
        h = ggml_ext_slice(c, h, 2, 1, h->ne[2], true);
    } else {
        h = swap_frames_and_channels(c, h);  // [W, H, mid, T]
        h = upsampler_child<Conv2d>(*this, "upsampler.0").forward(ctx, h);
        h = upsampler_child<PixelShuffleND>(*this, "upsampler.1").forward(ctx, h);
        h = swap_frames_and_channels(c, h);
    }
    mark_cut(h, "ltx_latent_upsampler.spatial_up");
    for (int i = 0; i < n; ++i) {
        h = upsampler_child<ResBlock>(*this, "post_upsample_res_blocks." + std::to_string(i)).forward(ctx, h);
        mark_cut(h, "ltx_latent_upsampler.post_blocks." + std::to_string(i));
    }
    h = upsampler_child<Conv3d>(*this, "final_conv").forward(ctx, h);
    mark_cut(h, "ltx_latent_upsampler.final");
    return h;
}

LatentUpsamplerRunner::LatentUpsamplerRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                             const std::string& prefix,
                                             const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), config(detect_latent_upsampler_config(tensor_storage_map, prefix)), prefix(prefix) {
    const bool accepted = config.dims == 3 && (config.spatial_upsample || config.temporal_upsample) &&
                          config.rational_num >= 1 && config.rational_den >= 1 && config.temporal_up_factor > 0;
    if (!accepted) {
        LOG_ERROR("unsupported LTX latent upsampler config: dims=%d spatial=%d temporal=%d rational=%d scale=%.3f "
                  "temporal_factor=%d",
                  config.dims, config.spatial_upsample ? 1 : 0, config.temporal_upsample ? 1 : 0,
                  config.rational_resampler ? 1 : 0, config.spatial_scale, config.temporal_up_factor);
        return;
    }
    network = std::make_unique<LatentUpsampler>(config);
    network->init(params_ctx, tensor_storage_map, prefix);
}

LatentUpsamplerRunner::~LatentUpsamplerRunner() {
    prefix.clear();
    network.reset();
}

void LatentUpsamplerRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (network) network->collect_param_tensors(tensors, prefix);
}

ggml_cgraph* LatentUpsamplerRunner::build_graph(const sd::Tensor<float>& latent) {
    if (!network) return nullptr;
    ggml_cgraph* gf       = new_graph_custom(10240);
    ggml_tensor* x        = make_input_tensor_f32(this, latent);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_build_forward_expand(gf, network->forward(&ctx, x));
    return gf;
}

sd::Tensor<float> LatentUpsamplerRunner::compute(int n_threads, const sd::Tensor<float>& latent) {
    if (!network) {
        LOG_ERROR("LTX latent upsampler is not loaded");
        return {};
    }
    if (latent.dim() != 4 && latent.dim() != 5) {
        LOG_ERROR("LTX latent upsampler expects 4D or 5D video latent, got dim=%lld",
                  static_cast<long long>(latent.dim()));
        return {};
    }
    if (latent.dim() == 5 && latent.shape()[4] != 1) {
        LOG_ERROR("LTX latent upsampler currently supports batch size 1, got batch=%lld",
                  static_cast<long long>(latent.shape()[4]));
        return {};
    }
    if (latent.shape()[3] != config.in_channels) {
        LOG_ERROR("LTX latent upsampler expected %lld channels, got %lld", static_cast<long long>(config.in_channels),
                  static_cast<long long>(latent.shape()[3]));
        return {};
    }
    auto builder = [&]() { return build_graph(latent); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(latent.dim()));
}

}  // namespace LTXVUpsampler
