#include "model/vae/ltx_vae.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/common/ggml_extend.h"
#include "model/vae/wan_vae_blocks.h"

namespace LTXVAE {

namespace {

template <typename T>
T& stage_child(const GGMLBlock& parent, const std::string& name) {
    return static_cast<T&>(*parent.blocks.at(name));
}

struct Strides {
    int t;
    int s;
};

// Temporal and spatial strides of a resampling stage; {0, 0} for any other name.
Strides stage_strides(const std::string& name) {
    if (name == "compress_all_res" || name == "compress_all") return {2, 2};
    if (name == "compress_time_res" || name == "compress_time") return {2, 1};
    if (name == "compress_space_res" || name == "compress_space") return {1, 2};
    return {0, 0};
}

// The name probes of the stages of one network: stage i is "<group><i>" below the prefix.
struct StageProbes {
    const String2TensorStorage& storage;
    const std::string& prefix;
    std::string group;  // "encoder.down_blocks." or "decoder.up_blocks."

    std::string key(int i) const { return group + std::to_string(i); }
    std::string layer_probe(int i, int j) const {
        return key(i) + ".res_blocks." + std::to_string(j) + ".conv1.conv.bias";
    }
    std::string compress_probe(int i) const { return key(i) + ".conv.conv.bias"; }
    bool find(const std::string& name) const {
        return find_prefixed_tensor_storage({storage, prefix}, name) != nullptr;
    }
    bool has_residual(int i) const { return find(layer_probe(i, 0)); }
    bool has_compress(int i) const { return find(compress_probe(i)); }
    int64_t residual(int i) const { return stored_length(storage, prefix, layer_probe(i, 0)); }
    int64_t compress(int i) const { return stored_length(storage, prefix, compress_probe(i)); }
    // Consecutive layer probes from 0.
    int layers(int i) const {
        int n = 0;
        while (find(layer_probe(i, n))) ++n;
        return n;
    }
    // The width of the first residual stage after i, passing over resampling-only stages; 0 when
    // a stage with neither comes first.
    int64_t next_width(int i) const {
        for (int k = i + 1;; ++k) {
            if (has_residual(k)) return residual(k);
            if (!has_compress(k)) return 0;
        }
    }
    std::string full_key(int i) const { return prefix + "." + key(i); }
};

// Stages in index order from width c: residual stages by their probes, resampling stages by
// compress(i, c), which also moves c on; the first stage with neither probe ends the plan.
template <typename Compress>
std::vector<BlockSpec> detect_plan(const StageProbes& probes, int64_t c, Compress&& compress) {
    std::vector<BlockSpec> plan;
    for (int i = 0;; ++i) {
        if (probes.has_residual(i)) {
            plan.push_back({"res_x", probes.layers(i), 1});
            c = probes.residual(i);
        } else if (probes.has_compress(i)) {
            plan.push_back(compress(i, c));
        } else {
            return plan;
        }
    }
}

// The product of one axis's strides over the resampling stages of a plan.
int plan_factor(const std::vector<BlockSpec>& plan, bool temporal) {
    int f = 1;
    for (const BlockSpec& stage : plan) {
        const Strides s = stage_strides(stage.name);
        f *= std::max(temporal ? s.t : s.s, 1);
    }
    return f;
}

}  // namespace

int64_t stored_length(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                      const std::string& name) {
    const TensorStorage* ts = find_prefixed_tensor_storage({tensor_storage_map, prefix}, name);
    return ts == nullptr ? 0 : ts->ne[0];
}

std::vector<BlockSpec> detect_encoder_plan(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    const StageProbes probes{tensor_storage_map, prefix, "encoder.down_blocks."};
    const int64_t c0 = stored_length(tensor_storage_map, prefix, "encoder.conv_in.conv.bias");
    return detect_plan(probes, c0, [&](int i, int64_t& c) -> BlockSpec {
        const int64_t conv_out = probes.compress(i);
        const int64_t next     = probes.next_width(i);
        const int m = c >= 1 && next >= 1 && next % c == 0 && next / c >= 2 ? static_cast<int>(next / c) : 1;
        const int64_t f = conv_out >= 1 && next >= 1 && next % conv_out == 0 ? next / conv_out : 0;
        if (f != 2 && f != 4 && f != 8) {
            LOG_WARN("unexpected LTX VAE encoder downsample factor at '%s': conv_out=%lld current=%lld "
                     "next=%lld, falling back to compress_all_res x%d",
                     probes.full_key(i).c_str(), static_cast<long long>(conv_out), static_cast<long long>(c),
                     static_cast<long long>(next), m);
        }
        if (next >= 1) c = next;
        return {f == 2 ? "compress_time_res" : f == 4 ? "compress_space_res" : "compress_all_res", 0, m};
    });
}

std::vector<BlockSpec> builtin_encoder_plan() {
    return {{"res_x", 4, 1},          {"compress_space_res", 0, 2}, {"res_x", 6, 1},
            {"compress_time_res", 0, 2}, {"res_x", 6, 1},          {"compress_all_res", 0, 2},
            {"res_x", 2, 1},          {"compress_all_res", 0, 2},   {"res_x", 2, 1}};
}

std::vector<BlockSpec> detect_decoder_plan(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                                           int64_t c0) {
    const StageProbes probes{tensor_storage_map, prefix, "decoder.up_blocks."};
    return detect_plan(probes, c0, [&](int i, int64_t& c) -> BlockSpec {
        const int64_t u = probes.compress(i);
        int64_t next    = probes.next_width(i);
        if (next < 1 || c % next != 0) next = std::max<int64_t>(c / 2, 1);
        const int r     = c / next > 1 ? static_cast<int>(c / next) : 1;
        const int64_t f = u / next;
        if (f != 2 && f != 4 && f != 8) {
            LOG_WARN("unexpected LTX VAE upsample factor at '%s': conv_out=%lld current=%lld next=%lld, "
                     "falling back to compress_all x%d",
                     probes.full_key(i).c_str(), static_cast<long long>(u), static_cast<long long>(c),
                     static_cast<long long>(next), r);
        }
        c = next;
        return {f == 2 ? "compress_time" : f == 4 ? "compress_space" : "compress_all", 0, r};
    });
}

Encoder::Encoder(int version, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 int patch_size, int64_t in_channels, int64_t latent_channels)
    : version(version), patch_size(patch_size), in_channels(in_channels), latent_channels(latent_channels) {
    const int64_t c0 = stored_length(tensor_storage_map, prefix, "encoder.conv_in.conv.bias");
    plan             = detect_encoder_plan(tensor_storage_map, prefix);
    if (plan.empty()) {
        if (version < 2) throw std::runtime_error("LTX VAE encoder is only implemented for version >= 2");
        plan = builtin_encoder_plan();
    }
    if (c0 <= 0) {
        throw std::runtime_error("LTX VAE encoder needs " + prefix +
                                 ".encoder.conv_in.conv.bias to know its width (channels > 0)");
    }
    blocks["conv_in"] = std::make_shared<CausalConv3d>(in_channels * patch_size * patch_size, c0);
    int64_t c         = c0;
    for (size_t j = 0; j < plan.size(); ++j) {
        const BlockSpec& stage = plan[j];
        const std::string name = "down_blocks." + std::to_string(j);
        const Strides s        = stage_strides(stage.name);
        if (stage.name == "res_x") {
            blocks[name] = std::make_shared<UNetMidBlock3D>(c, stage.num_layers, false);
        } else if (s.t > 0 && stage.name.ends_with("_res")) {
            const bool f32_im2col = stage.name == "compress_all_res" && j == 7;
            blocks[name] = std::make_shared<SpaceToDepthDownsample>(c, c * stage.multiplier, s.t, s.s, f32_im2col);
            c *= stage.multiplier;
        } else {
            throw std::runtime_error("Unsupported LTX VAE encoder block '" + stage.name + "'");
        }
    }
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    blocks["conv_out"]      = std::make_shared<CausalConv3d>(c, latent_channels + 1);
}

int Encoder::spatial_factor() const { return patch_size * plan_factor(plan, false); }

int Encoder::temporal_factor() const { return plan_factor(plan, true); }

ggml_tensor* Encoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = stage_child<CausalConv3d>(*this, "conv_in").forward(ctx, x, true);
    for (size_t j = 0; j < plan.size(); ++j) {
        GGMLBlock* stage = blocks.at("down_blocks." + std::to_string(j)).get();
        if (auto* mid = dynamic_cast<UNetMidBlock3D*>(stage)) {
            h = mid->forward(ctx, h, nullptr, true);
        } else {
            h = static_cast<SpaceToDepthDownsample*>(stage)->forward(ctx, h, true);
        }
    }
    h = stage_child<PixelNorm3D>(*this, "conv_norm_out").forward(ctx, h);
    h = stage_child<CausalConv3d>(*this, "conv_out").forward(ctx, ggml_silu(c, h), true);
    // The log-variance channel once for every mean channel.
    ggml_tensor* logvar = ggml_ext_slice(c, h, 3, latent_channels, latent_channels + 1, true);
    logvar = ggml_repeat_4d(c, logvar, logvar->ne[0], logvar->ne[1], logvar->ne[2], latent_channels - 1);
    return ggml_concat(c, h, logvar, 3);
}

Decoder::Decoder(int version, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                 int patch_size, bool causal, bool timestep_conditioning, int64_t latent_channels,
                 int64_t base_channels, SpatialPadding padding)
    : version(version),
      patch_size(patch_size),
      causal(causal),
      timestep_conditioning(timestep_conditioning),
      latent_channels(latent_channels),
      base_channels(base_channels),
      padding(padding) {
    int64_t c0 = stored_length(tensor_storage_map, prefix, "decoder.conv_in.conv.bias");
    if (c0 <= 0) c0 = base_channels;
    plan                        = detect_decoder_plan(tensor_storage_map, prefix, c0);
    const std::array<int, 3> unit{1, 1, 1};
    blocks["conv_in"] = std::make_shared<CausalConv3d>(latent_channels, c0, 3, unit, 1, true, false, padding);
    int64_t c         = c0;
    for (size_t i = 0; i < plan.size(); ++i) {
        const BlockSpec& stage = plan[i];
        const std::string name = "up_blocks." + std::to_string(i);
        const Strides s        = stage_strides(stage.name);
        if (stage.name == "res_x") {
            blocks[name] = std::make_shared<UNetMidBlock3D>(c, stage.num_layers, timestep_conditioning, padding);
        } else if (s.t > 0 && !stage.name.ends_with("_res")) {
            blocks[name] = std::make_shared<DepthToSpaceUpsample>(c, s.t, s.s, stage.multiplier, false, padding);
            c /= stage.multiplier;
        } else {
            throw std::runtime_error("Unsupported LTX VAE decoder block '" + stage.name + "'");
        }
    }
    if (timestep_conditioning && c != base_channels) {
        throw std::runtime_error("the LTX VAE decoder ends at a width of " + std::to_string(c) +
                                 " channels, but its timestep-conditioned output modulation needs " +
                                 std::to_string(base_channels));
    }
    blocks["conv_norm_out"] = std::make_shared<PixelNorm3D>(1e-8f);
    blocks["conv_out"] = std::make_shared<CausalConv3d>(c, 3 * patch_size * patch_size, 3, unit, 1, true, false, padding);
    if (timestep_conditioning) {
        blocks["last_time_embedder"] = std::make_shared<PixArtAlphaCombinedTimestepSizeEmbeddings>(2 * c);
    }
}

void Decoder::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (!timestep_conditioning) return;
    params["timestep_scale_multiplier"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
    params["last_scale_shift_table"]    = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, base_channels, 2);
}

int Decoder::temporal_factor() const { return plan_factor(plan, true); }

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep) {
    int temporal_pad = 0;
    return forward_streaming(ctx, x, timestep, nullptr, &temporal_pad);
}

ggml_tensor* Decoder::forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep,
                                        TemporalFeats* feats, int* temporal_pad) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* t  = nullptr;
    if (timestep_conditioning) {
        GGML_ASSERT(timestep != nullptr && "timestep != nullptr");
        t = ggml_mul(c, timestep, ggml_ext_cast_f32(c, ctx->backend, params.at("timestep_scale_multiplier")));
    }
    ggml_tensor* h = stage_child<CausalConv3d>(*this, "conv_in").forward_streaming(ctx, x, causal, feats, *temporal_pad);
    for (size_t i = 0; i < plan.size(); ++i) {
        GGMLBlock* stage = blocks.at("up_blocks." + std::to_string(i)).get();
        if (auto* mid = dynamic_cast<UNetMidBlock3D*>(stage)) {
            h = mid->forward_streaming(ctx, h, t, causal, feats, *temporal_pad);
        } else {
            auto* up              = static_cast<DepthToSpaceUpsample*>(stage);
            const bool drop_first = up->stride_t > 1 && (feats == nullptr || feats->begin == 0);
            h                     = up->forward_streaming(ctx, h, causal, drop_first, feats, *temporal_pad);
            *temporal_pad *= up->stride_t;
        }
    }
    h = stage_child<PixelNorm3D>(*this, "conv_norm_out").forward(ctx, h);
    if (timestep_conditioning) {
        ggml_tensor* e = stage_child<PixArtAlphaCombinedTimestepSizeEmbeddings>(*this, "last_time_embedder")
                             .forward(ctx, t);
        const std::vector<ggml_tensor*> ada =
            modulation_rows(c, params.at("last_scale_shift_table"), e, base_channels, 2);
        h = modulate(c, h, ada[0], ada[1]);
    }
    return stage_child<CausalConv3d>(*this, "conv_out").forward_streaming(ctx, ggml_silu(c, h), causal, feats,
                                                                         *temporal_pad);
}

SpatialPadding decoder_padding_from_metadata(const std::map<std::string, std::string>& metadata) {
    std::string mode;
    if (auto it = metadata.find("config"); it != metadata.end()) {
        const nlohmann::json all = nlohmann::json::parse(it->second, nullptr, false);
        if (all.is_object() && all.contains("vae") && all["vae"].is_object() &&
            all["vae"].contains("spatial_padding_mode")) {
            const nlohmann::json& v = all["vae"]["spatial_padding_mode"];
            mode = v.is_string() ? v.get<std::string>() : v.dump();
        }
    }
    if (mode.empty()) {
        LOG_INFO("LTX video VAE: spatial_padding_mode not in the file, the published reflect");
        return SpatialPadding::Reflect;
    }
    if (mode == "reflect") return SpatialPadding::Reflect;
    if (mode == "zeros") return SpatialPadding::Zeros;
    throw std::runtime_error("the LTX video decoder's spatial_padding_mode '" + mode +
                             "' is not one this engine computes (zeros or reflect)");
}

void PerChannelStatistics::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["std-of-means"]  = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
    params["mean-of-means"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, kLatentChannels);
}

ggml_tensor* PerChannelStatistics::normalize(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c  = ctx->ctx;
    ggml_tensor* std = ggml_reshape_4d(c, params.at("std-of-means"), 1, 1, 1, kLatentChannels);
    ggml_tensor* m   = ggml_reshape_4d(c, params.at("mean-of-means"), 1, 1, 1, kLatentChannels);
    return ggml_div(c, ggml_sub(c, x, m), std);
}

ggml_tensor* PerChannelStatistics::un_normalize(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c  = ctx->ctx;
    ggml_tensor* std = ggml_reshape_4d(c, params.at("std-of-means"), 1, 1, 1, kLatentChannels);
    ggml_tensor* m   = ggml_reshape_4d(c, params.at("mean-of-means"), 1, 1, 1, kLatentChannels);
    return ggml_add(c, ggml_mul(c, x, std), m);
}

VideoVAE::VideoVAE(int version, bool decode_only, bool timestep_conditioning, int patch_size,
                   const String2TensorStorage& tensor_storage_map, const std::string& prefix, float decode_timestep,
                   SpatialPadding decoder_padding)
    : version(version),
      decode_timestep(decode_timestep),
      timestep_conditioning(timestep_conditioning),
      patch_size(patch_size),
      decode_only(decode_only) {
    if (!decode_only) {
        blocks["encoder"] =
            std::make_shared<Encoder>(version, tensor_storage_map, prefix, patch_size, 3, kLatentChannels);
    }
    blocks["decoder"] = std::make_shared<Decoder>(version, tensor_storage_map, prefix, patch_size, false,
                                                  timestep_conditioning, kLatentChannels, 128, decoder_padding);
    blocks["per_channel_statistics"] = std::make_shared<PerChannelStatistics>();
}

ggml_tensor* VideoVAE::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(!decode_only);
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = stage_child<Encoder>(*this, "encoder").forward(ctx, video_patchify(c, x, patch_size));
    ggml_tensor* means = ggml_ext_slice(c, h, 3, 0, kLatentChannels, true);
    return stage_child<PerChannelStatistics>(*this, "per_channel_statistics").normalize(ctx, means);
}

ggml_tensor* VideoVAE::decode(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep) {
    ggml_tensor* h = stage_child<PerChannelStatistics>(*this, "per_channel_statistics").un_normalize(ctx, z);
    h              = stage_child<Decoder>(*this, "decoder").forward(ctx, h, timestep);
    return video_unpatchify(ctx->ctx, h, patch_size);
}

ggml_tensor* VideoVAE::decode_streaming(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* timestep,
                                        TemporalFeats& feats, int overlap) {
    ggml_tensor* h   = stage_child<PerChannelStatistics>(*this, "per_channel_statistics").un_normalize(ctx, z);
    int temporal_pad = overlap;
    h                = stage_child<Decoder>(*this, "decoder").forward_streaming(ctx, h, timestep, &feats, &temporal_pad);
    if (temporal_pad > 0) h = ggml_ext_slice(ctx->ctx, h, 2, 0, h->ne[2] - temporal_pad, true);
    return video_unpatchify(ctx->ctx, h, patch_size);
}

}  // namespace LTXVAE

namespace {

bool ltx_has_tensor(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::string& name) {
    return find_prefixed_tensor_storage({tensor_storage_map, prefix}, name) != nullptr;
}

// The latent graphs hold [w, h, t, 128] with a batch of one.
bool check_ltx_latents(const sd::Tensor<float>& z, const char* what) {
    if ((z.dim() != 4 && z.dim() != 5) || z.shape()[3] != LTXVAE::kLatentChannels ||
        (z.dim() == 5 && z.shape()[4] != 1)) {
        LOG_ERROR("LTX video VAE %s expects latents [w, h, t, 128] or [w, h, t, 128, 1], got %s", what,
                  sd::shape_to_string(z.shape()).c_str());
        return false;
    }
    return true;
}

}  // namespace

LTXVideoVAE::LTXVideoVAE(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::string& prefix, bool decode_only, SDVersion version,
                         const std::shared_ptr<DeviceResidencyManager>& manager,
                         LTXVAE::SpatialPadding decoder_padding)
    : VAE(version, backend, prefix, manager),
      decode_only(decode_only),
      timestep_conditioning(ltx_has_tensor(tensor_storage_map, prefix, "decoder.timestep_scale_multiplier")),
      decode_timestep({1}, std::vector<float>{0.05f}),
      model(ltx_has_tensor(tensor_storage_map, prefix, "encoder.down_blocks.1.conv.conv.bias") ? 2 : 1, decode_only,
            timestep_conditioning, 4, tensor_storage_map, prefix, 0.05f, decoder_padding) {
    model.init(params_ctx, tensor_storage_map, prefix);
    decode_timestep = sd::Tensor<float>({1}, std::vector<float>{model.decode_timestep});
    use_cpu_direct_convolutions(backend);
}

int LTXVideoVAE::get_temporal_output_scale(VAETemporalDirection) {
    return static_cast<LTXVAE::Decoder&>(*model.blocks.at("decoder")).temporal_factor();
}

ggml_cgraph* LTXVideoVAE::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    const int64_t frames = input.shape()[2] * (decode_graph ? get_temporal_output_scale(VAETemporalDirection::Decode) : 1);
    ggml_cgraph* gf       = new_graph_custom(static_cast<size_t>(std::max<int64_t>(20480, 1024 * frames)));
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = nullptr;
    if (decode_graph) {
        ggml_tensor* t = timestep_conditioning ? make_input_tensor_f32(this, decode_timestep) : nullptr;
        out            = model.decode(&ctx, x, t);
    } else {
        out = model.encode(&ctx, x);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> LTXVideoVAE::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (input.empty()) return {};
    sd::Tensor<float> x = input;
    if (decode_graph) {
        if (!check_ltx_latents(x, "decode")) return {};
    } else {
        if (decode_only) {
            LOG_ERROR("LTX video VAE encode requires encoder weights");
            return {};
        }
        if (x.dim() != 4 && x.dim() != 5) {
            LOG_ERROR("LTX video VAE encoder expects 4D image or 5D video input, got dim=%lld",
                      static_cast<long long>(x.dim()));
            return {};
        }
        if (x.dim() == 4) x.unsqueeze_(2);
        const int64_t frames = x.shape()[2];
        const int64_t used   = 1 + 8 * ((std::max<int64_t>(frames, 1) - 1) / 8);
        if (used < frames) x = sd::ops::slice(x, 2, 0, used);
        const auto& encoder = static_cast<const LTXVAE::Encoder&>(*model.blocks.at("encoder"));
        const int64_t f     = encoder.spatial_factor();
        const std::vector<int64_t>& s = x.shape();
        if (s[3] != 3 || s[4] != 1 || s[0] % f != 0 || s[1] % f != 0) {
            LOG_ERROR("LTX video VAE encodes one 3-channel clip whose sides are multiples of %lld pixels, got %s",
                      static_cast<long long>(f), sd::shape_to_string(input.shape()).c_str());
            return {};
        }
    }
    auto builder = [&]() { return build_graph(x, decode_graph); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(x.dim()));
}

namespace {

std::string ltx_temporal_feat_name(int slot) { return "ltx_vae_temporal_feat:" + std::to_string(slot); }

}  // namespace

ggml_cgraph* LTXVideoVAE::build_streaming_tile_graph(const sd::Tensor<float>& latents, const VAETemporalTile& tile) {
    // The framewise convolutions add nodes per decoded frame, as in a whole decode.
    const int64_t frames = latents.shape()[2] * get_temporal_output_scale(VAETemporalDirection::Decode);
    ggml_cgraph* gf      = new_graph_custom(static_cast<size_t>(std::max<int64_t>(20480, 1024 * frames)));
    ggml_tensor* x       = make_input_tensor_f32(this, latents);
    ggml_tensor* t  = timestep_conditioning ? make_input_tensor_f32(this, decode_timestep) : nullptr;
    LTXVAE::TemporalFeats feats;
    feats.begin = tile.start;
    for (int n = 0; n < LTXVAE::kTemporalFeatSlots; ++n) {
        feats.slots[static_cast<size_t>(n)] = runner_cache.get(ltx_temporal_feat_name(n));
    }
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = model.decode_streaming(&ctx, x, t, feats, tile.overlap);
    for (int n = 0; n < std::min(feats.feat_index, LTXVAE::kTemporalFeatSlots); ++n) {
        ggml_tensor* slot = feats.slots[static_cast<size_t>(n)];
        if (slot != nullptr) ctx.cache(ltx_temporal_feat_name(n), slot);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> LTXVideoVAE::decode_temporal_tiled_streaming(int n_threads, const sd::Tensor<float>& latents,
                                                               unsigned long rank,
                                                               const VAETemporalTilingConfig& config) {
    const int64_t frames           = latents.shape()[2];
    const VAETemporalTilePlan plan = plan_temporal_tiles(frames, config);
    const int count                = static_cast<int>(plan.tiles.size());
    LOG_DEBUG("Using streaming temporal tiling: temporal_tile_frames=%d, temporal_tile_overlap=%d, total latent "
              "frames=%lld, resulting in %d tiles",
              plan.tile_frames, plan.overlap, static_cast<long long>(frames), count);
    auto decode_streaming_tile = [&](const sd::Tensor<float>& part, const VAETemporalTile& tile) {
        LOG_DEBUG("LTX VAE temporal tile %lld/%d: latent frames [%lld, %lld), overlap=%d",
                  static_cast<long long>(tile.index + 1), count, static_cast<long long>(tile.start),
                  static_cast<long long>(tile.end), tile.overlap);
        auto builder = [&]() { return build_streaming_tile_graph(part, tile); };
        return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), rank);
    };
    free_cache_ctx_and_buffer();
    sd::Tensor<float> result;
    for (const VAETemporalTile& tile : plan.tiles) {
        sd::Tensor<float> decoded = decode_streaming_tile(sd::ops::slice(latents, 2, tile.start, tile.end), tile);
        if (decoded.empty()) {
            result = {};
            break;
        }
        result = result.empty() ? std::move(decoded) : sd::ops::concat(result, decoded, 2);
    }
    free_cache_ctx_and_buffer();
    return result;
}

sd::Tensor<float> LTXVideoVAE::_compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                                       VAETemporalDirection direction,
                                                       const VAETemporalTilingConfig& config) {
    if (direction == VAETemporalDirection::Encode) return _compute(n_threads, input, false);
    if (input.empty() || !check_ltx_latents(input, "decode")) return {};
    return decode_temporal_tiled_streaming(n_threads, input, static_cast<unsigned long>(input.dim()), config);
}

sd::Tensor<float> LTXVideoVAE::add_decode_noise(const sd::Tensor<float>& latents, const std::shared_ptr<RNG>& rng) {
    if (!timestep_conditioning || latents.empty()) return latents;
    if (rng == nullptr) {
        LOG_WARN("LTX video VAE: no generator for the decode noise, decoding the latents as they are");
        return latents;
    }
    const float s         = model.decode_noise_scale;
    sd::Tensor<float> out = latents;
    const sd::Tensor<float> noise = sd::randn(latents.shape(), rng);
    float* o                      = out.data();
    const float* n                = noise.data();
    for (int64_t i = 0; i < out.numel(); ++i) o[i] = n[i] * s + (1.0f - s) * o[i];
    return out;
}

sd::Tensor<float> LTXVideoVAE::moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>&) {
    if (moments.dim() >= 4 && moments.shape()[3] >= LTXVAE::kLatentChannels + 1) {
        return sd::ops::slice(moments, 3, 0, LTXVAE::kLatentChannels);
    }
    return moments;
}

void LTXVideoVAE::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> LTXVideoVAE::apply_latent_statistics(int n_threads, const sd::Tensor<float>& latents,
                                                       bool normalize) {
    if (latents.empty() || !check_ltx_latents(latents, "latent statistics")) return {};
    auto& stats  = static_cast<LTXVAE::PerChannelStatistics&>(*model.blocks.at("per_channel_statistics"));
    auto builder = [&]() {
        ggml_cgraph* gf       = new_graph_custom(1024);
        ggml_tensor* x        = make_input_tensor_f32(this, latents);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, normalize ? stats.normalize(&ctx, x) : stats.un_normalize(&ctx, x));
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(latents.dim()));
}
