#include "model/vae/hunyuan_video_vae.h"

#include <algorithm>
#include <utility>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "model/common/ggml_extend.h"
#include "model/vae/wan_vae_blocks.h"

namespace Hunyuan {

namespace {

template <typename T>
T& hv_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

// SiLU of the channel RMS norm, in place.
ggml_tensor* hv_norm_silu(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& norm, ggml_tensor* x) {
    return ggml_silu_inplace(ctx->ctx, hv_child<WAN::RMS_norm>(parent, norm).forward(ctx, x));
}

int hv_log2(int64_t v) {
    int n = 0;
    while (v > 1) {
        v /= 2;
        ++n;
    }
    return n;
}

std::shared_ptr<CausalConv3d> hv_conv(int64_t in, int64_t out, int kernel) {
    return std::make_shared<CausalConv3d>(in, out, std::array{kernel, kernel, kernel});
}

// [W, H, T, C] <-> [C, W·H·T]: one channel vector per position.
ggml_tensor* hv_positions(ggml_context* c, ggml_tensor* x) {
    ggml_tensor* y = ggml_reshape_2d(c, ggml_ext_cont(c, x), x->ne[0] * x->ne[1] * x->ne[2], x->ne[3]);
    return ggml_cont(c, ggml_transpose(c, y));
}

}  // namespace

ResnetBlock::ResnetBlock(int64_t in, int64_t out) : in(in), out(out) {
    blocks["norm1"] = std::make_shared<WAN::RMS_norm>(in);
    blocks["conv1"] = hv_conv(in, out, 3);
    blocks["norm2"] = std::make_shared<WAN::RMS_norm>(out);
    blocks["conv2"] = hv_conv(out, out, 3);
    if (in != out) blocks["nin_shortcut"] = hv_conv(in, out, 1);
}

ggml_tensor* ResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
    ggml_tensor* h = hv_child<CausalConv3d>(*this, "conv1").forward(ctx, hv_norm_silu(ctx, *this, "norm1", x), cache);
    h              = hv_child<CausalConv3d>(*this, "conv2").forward(ctx, hv_norm_silu(ctx, *this, "norm2", h), cache);
    ggml_tensor* shortcut = in != out ? hv_child<CausalConv3d>(*this, "nin_shortcut").forward(ctx, x) : x;
    return ggml_add(ctx->ctx, h, shortcut);
}

AttnBlock::AttnBlock(int64_t channels) {
    blocks["norm"] = std::make_shared<WAN::RMS_norm>(channels);
    for (const char* name : {"q", "k", "v", "proj_out"}) {
        blocks[name] = std::make_shared<Conv3d>(channels, channels, std::array{1, 1, 1});
    }
}

ggml_tensor* AttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = hv_child<WAN::RMS_norm>(*this, "norm").forward(ctx, x);
    ggml_tensor* q  = hv_positions(c, hv_child<Conv3d>(*this, "q").forward(ctx, h));
    ggml_tensor* k  = hv_positions(c, hv_child<Conv3d>(*this, "k").forward(ctx, h));
    ggml_tensor* v  = hv_positions(c, hv_child<Conv3d>(*this, "v").forward(ctx, h));
    // Causal over frames: the positions of frame f see those of frames 0 … f. Each frame's queries
    // run against the leading keys, which costs no mask of the whole sequence's square.
    const int64_t plane  = x->ne[0] * x->ne[1];
    const int64_t frames = x->ne[2];
    const int64_t width  = x->ne[3];
    auto columns         = [&](ggml_tensor* t, int64_t first, int64_t count) {
        return ggml_view_2d(c, t, width, count, t->nb[1], static_cast<size_t>(first) * t->nb[1]);
    };
    ggml_tensor* a = nullptr;
    for (int64_t f = 0; f < frames; ++f) {
        ggml_tensor* kf = columns(k, 0, (f + 1) * plane);
        ggml_tensor* vf = columns(v, 0, (f + 1) * plane);
        ggml_tensor* af = ggml_ext_attention_ext(ctx, columns(q, f * plane, plane), kf, vf, 1, nullptr, false,
                                                 ctx->use_flash_attention, 1.0f);
        af              = ggml_reshape_2d(c, af, width, plane);
        a               = a == nullptr ? af : ggml_concat(c, a, af, 1);
    }
    a = ggml_cont(c, ggml_transpose(c, a));
    a               = ggml_reshape_4d(c, a, x->ne[0], x->ne[1], x->ne[2], x->ne[3]);
    return ggml_add(c, hv_child<Conv3d>(*this, "proj_out").forward(ctx, a), x);
}

MidBlock::MidBlock(int64_t channels, int layers, bool attention) : layers(layers), attention(attention) {
    blocks["block_1"] = std::make_shared<ResnetBlock>(channels, channels);
    for (int n = 1; n <= layers; ++n) {
        if (attention) blocks["attn_" + std::to_string(n)] = std::make_shared<AttnBlock>(channels);
        blocks["block_" + std::to_string(n + 1)] = std::make_shared<ResnetBlock>(channels, channels);
    }
}

ggml_tensor* MidBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = hv_child<ResnetBlock>(*this, "block_1").forward(ctx, x);
    for (int n = 1; n <= layers; ++n) {
        if (attention) x = hv_child<AttnBlock>(*this, "attn_" + std::to_string(n)).forward(ctx, x);
        x = hv_child<ResnetBlock>(*this, "block_" + std::to_string(n + 1)).forward(ctx, x);
    }
    return x;
}

DownBlock::DownBlock(int64_t in, int64_t out, int count, int64_t down_out, bool compress_time) : count(count) {
    for (int j = 0; j < count; ++j) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in : out, out);
    }
    if (down_out > 0) blocks["downsample"] = std::make_shared<Downsample>(out, down_out, compress_time);
}

ggml_tensor* DownBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    for (int j = 0; j < count; ++j) x = hv_child<ResnetBlock>(*this, "block." + std::to_string(j)).forward(ctx, x);
    if (blocks.count("downsample") != 0) x = hv_child<Downsample>(*this, "downsample").forward(ctx, x);
    return x;
}

UpBlock::UpBlock(int64_t in, int64_t out, int count, int64_t up_out, bool expand_time) : count(count) {
    for (int j = 0; j < count; ++j) {
        blocks["block." + std::to_string(j)] = std::make_shared<ResnetBlock>(j == 0 ? in : out, out);
    }
    if (up_out > 0) blocks["upsample"] = std::make_shared<Upsample>(out, up_out, expand_time);
}

ggml_tensor* UpBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, CausalConvCache* cache) {
    for (int j = 0; j < count; ++j) {
        x = hv_child<ResnetBlock>(*this, "block." + std::to_string(j)).forward(ctx, x, cache);
    }
    if (blocks.count("upsample") != 0) x = hv_child<Upsample>(*this, "upsample").forward(ctx, x, cache);
    return x;
}

Encoder::Encoder(int64_t input_channels, int64_t latent_channels, const std::vector<int64_t>& block_channels,
                 int res_blocks, int spatial_compression, int temporal_compression, bool match_channels)
    : latent_channels(latent_channels), block_channels(block_channels) {
    blocks["conv_in"] = hv_conv(input_channels, block_channels[0], 3);
    const int ls      = hv_log2(spatial_compression);
    const int lt0     = hv_log2(spatial_compression / temporal_compression);
    int64_t c         = block_channels[0];
    for (size_t i = 0; i < block_channels.size(); ++i) {
        const int level = static_cast<int>(i);
        std::shared_ptr<DownBlock> block;
        if (level < ls) {
            const int64_t n = match_channels ? block_channels[i + 1] : block_channels[i];
            block           = std::make_shared<DownBlock>(c, block_channels[i], res_blocks, n, level >= lt0);
            c               = n;
        } else {
            block = std::make_shared<DownBlock>(c, block_channels[i], res_blocks, 0, false);
            c     = block_channels[i];
        }
        blocks["down." + std::to_string(i)] = block;
    }
    blocks["mid"]      = std::make_shared<MidBlock>(c, 1, true);
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(c);
    blocks["conv_out"] = hv_conv(c, 2 * latent_channels, 3);
}

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = hv_child<CausalConv3d>(*this, "conv_in").forward(ctx, x);
    for (size_t i = 0; i < block_channels.size(); ++i) y = hv_child<DownBlock>(*this, "down." + std::to_string(i)).forward(ctx, y);
    y                     = hv_child<MidBlock>(*this, "mid").forward(ctx, y);
    ggml_tensor* shortcut = channel_group_mean(ctx, y, y->ne[3] / (2 * latent_channels));
    y = hv_child<CausalConv3d>(*this, "conv_out").forward(ctx, hv_norm_silu(ctx, *this, "norm_out", y));
    y = ggml_add(ctx->ctx, y, shortcut);
    // The mean half; the encoder never samples.
    return ggml_ext_slice(ctx->ctx, y, 3, 0, latent_channels, true);
}

Decoder::Decoder(int64_t latent_channels, int64_t output_channels, const std::vector<int64_t>& block_channels,
                 int res_blocks, int spatial_compression, int temporal_compression, bool match_channels)
    : latent_channels(latent_channels),
      repeat_factor(block_channels[0] / latent_channels),
      block_channels(block_channels) {
    blocks["conv_in"] = hv_conv(latent_channels, block_channels[0], 3);
    blocks["mid"]     = std::make_shared<MidBlock>(block_channels[0], 1, true);
    const int ls      = hv_log2(spatial_compression);
    const int lt      = hv_log2(temporal_compression);
    int64_t c         = block_channels[0];
    for (size_t i = 0; i < block_channels.size(); ++i) {
        const int level = static_cast<int>(i);
        std::shared_ptr<UpBlock> block;
        if (level < ls || level < lt) {
            const int64_t n = match_channels ? block_channels[i + 1] : block_channels[i];
            block           = std::make_shared<UpBlock>(c, block_channels[i], res_blocks + 1, n, level < lt);
            c               = n;
        } else {
            block = std::make_shared<UpBlock>(c, block_channels[i], res_blocks + 1, 0, false);
        }
        blocks["up." + std::to_string(i)] = block;
    }
    blocks["norm_out"] = std::make_shared<WAN::RMS_norm>(block_channels.back());
    blocks["conv_out"] = hv_conv(block_channels.back(), output_channels, 3);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_context* c       = ctx->ctx;
    const int64_t frames  = z->ne[2];
    ggml_tensor* y        = hv_child<CausalConv3d>(*this, "conv_in").forward(ctx, z);
    y = ggml_add(c, y, repeat_channels(ctx, z, repeat_factor, z->ne[0], z->ne[1], frames));
    y = hv_child<MidBlock>(*this, "mid").forward(ctx, y);
    // The upsampling path one latent frame at a time, linked by the causal tails.
    std::vector<ggml_tensor*> previous, next, outs;
    for (int64_t i = 0; i < frames; ++i) {
        next.clear();
        CausalConvCache cache;
        cache.input    = i == 0 ? nullptr : &previous;
        cache.output   = i + 1 == frames ? nullptr : &next;
        ggml_tensor* t = ggml_ext_slice(c, y, 2, i, i + 1, true);
        for (size_t l = 0; l < block_channels.size(); ++l) {
            t = hv_child<UpBlock>(*this, "up." + std::to_string(l)).forward(ctx, t, &cache);
        }
        t = hv_child<CausalConv3d>(*this, "conv_out").forward(ctx, hv_norm_silu(ctx, *this, "norm_out", t), &cache);
        const std::vector<ggml_tensor*>* input = cache.input;
        const size_t input_index               = cache.input_index;
        GGML_ASSERT(input == nullptr || input_index == input->size());
        outs.push_back(t);
        previous.swap(next);
    }
    return ggml_ext_vec_concat(c, outs, 2);
}

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                             const std::string& prefix, bool decode_only, SDVersion version,
                                             const std::shared_ptr<DeviceResidencyManager>& manager)
    : HunyuanVideoVAERunner(backend, tensor_storage_map, prefix, decode_only, version, HunyuanVideoVAEConfig{},
                            manager) {}

HunyuanVideoVAERunner::HunyuanVideoVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                             const std::string& prefix, bool decode_only_in, SDVersion version,
                                             const HunyuanVideoVAEConfig& config,
                                             const std::shared_ptr<DeviceResidencyManager>& manager)
    : VAE(version, backend, prefix, manager),
      config(config),
      decode_only(decode_only_in),
      encoder(config.image_channels, config.latent_channels, config.encoder_channels, config.res_blocks,
              config.spatial_compression, config.temporal_compression, true),
      decoder(config.latent_channels, config.image_channels, config.decoder_channels, config.res_blocks,
              config.spatial_compression, config.temporal_compression, true) {
    if (tensor_storage_map.find(network_prefix("encoder") + ".conv_in.conv.weight") == tensor_storage_map.end()) {
        decode_only = true;
    }
    if (!decode_only) encoder.init(params_ctx, tensor_storage_map, network_prefix("encoder"));
    decoder.init(params_ctx, tensor_storage_map, network_prefix("decoder"));
    use_cpu_direct_convolutions(backend);
}

std::string HunyuanVideoVAERunner::network_prefix(const char* network) const {
    return prefix.empty() ? std::string(network) : prefix + "." + network;
}

size_t HunyuanVideoVAERunner::graph_capacity(bool decode_graph, int64_t frames) {
    constexpr int64_t kMinimum = 65536;
    return static_cast<size_t>(decode_graph ? std::max<int64_t>(kMinimum, 8192 * frames) : kMinimum);
}

sd::Tensor<float> HunyuanVideoVAERunner::checked_input(const sd::Tensor<float>& input, bool decode_graph) {
    sd::Tensor<float> x = single_video_input(input, decode_graph ? config.latent_channels : config.image_channels);
    if (x.empty()) return {};
    const std::vector<int64_t>& s = x.shape();
    if (!decode_graph) {
        const int64_t f = config.spatial_compression, ft = config.temporal_compression;
        if (s[0] % f != 0 || s[1] % f != 0 || (s[2] - 1) % ft != 0) {
            LOG_ERROR("%s: cannot encode %lld frames of %lldx%lld pixels (sides must be multiples of %lld, frames "
                      "%lld k + 1)",
                      get_desc().c_str(), static_cast<long long>(s[2]), static_cast<long long>(s[0]),
                      static_cast<long long>(s[1]), static_cast<long long>(f), static_cast<long long>(ft));
            return {};
        }
    }
    return x;
}

ggml_cgraph* HunyuanVideoVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf       = new_graph_custom(graph_capacity(decode_graph, input.shape()[2]));
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode_graph ? decoder.forward(&ctx, x) : encoder.forward(&ctx, x);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> HunyuanVideoVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (!decode_graph && decode_only) {
        LOG_ERROR("Hunyuan Video VAE encoder weights are not available");
        return {};
    }
    if (input.empty()) return {};
    const sd::Tensor<float> x = checked_input(input, decode_graph);
    if (x.empty()) return {};
    auto builder             = [&]() { return build_graph(x, decode_graph); };
    sd::Tensor<float> result = sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                                       static_cast<size_t>(x.dim()));
    if (input.dim() == 4 && !result.empty()) result.squeeze_(2);
    return result;
}

sd::Tensor<float> HunyuanVideoVAERunner::vae_to_diffusion_latents(const sd::Tensor<float>& latents) {
    return latents * kLatentScale;
}

sd::Tensor<float> HunyuanVideoVAERunner::diffusion_to_vae_latents(const sd::Tensor<float>& latents) {
    return latents / kLatentScale;
}

void HunyuanVideoVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (!decode_only) encoder.collect_param_tensors(tensors, network_prefix("encoder"));
    decoder.collect_param_tensors(tensors, network_prefix("decoder"));
}

}  // namespace Hunyuan
