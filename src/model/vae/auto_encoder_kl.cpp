#include "model/vae/auto_encoder_kl.h"

#include <array>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "model/common/conv.h"
#include "model/common/ggml_extend.h"
#include "model/vae/kl_networks.h"
#include "model/vae/tae.h"

namespace {

constexpr std::array<float, 128> kFlux2LatentMean = {
    -0.0676f, -0.0715f, -0.0753f, -0.0745f, 0.0223f, 0.0180f, 0.0142f, 0.0184f,
    -0.0001f, -0.0063f, -0.0002f, -0.0031f, -0.0272f, -0.0281f, -0.0276f, -0.0290f,
    -0.0769f, -0.0672f, -0.0902f, -0.0892f, 0.0168f, 0.0152f, 0.0079f, 0.0086f,
    0.0083f, 0.0015f, 0.0003f, -0.0043f, -0.0439f, -0.0419f, -0.0438f, -0.0431f,
    -0.0102f, -0.0132f, -0.0066f, -0.0048f, -0.0311f, -0.0306f, -0.0279f, -0.0180f,
    0.0030f, 0.0015f, 0.0126f, 0.0145f, 0.0347f, 0.0338f, 0.0337f, 0.0283f,
    0.0020f, 0.0047f, 0.0047f, 0.0050f, 0.0123f, 0.0081f, 0.0081f, 0.0146f,
    0.0681f, 0.0679f, 0.0767f, 0.0732f, -0.0462f, -0.0474f, -0.0392f, -0.0511f,
    -0.0528f, -0.0477f, -0.0470f, -0.0517f, -0.0317f, -0.0316f, -0.0345f, -0.0283f,
    0.0510f, 0.0445f, 0.0578f, 0.0458f, -0.0412f, -0.0458f, -0.0487f, -0.0467f,
    -0.0088f, -0.0106f, -0.0088f, -0.0046f, -0.0376f, -0.0432f, -0.0436f, -0.0499f,
    0.0118f, 0.0166f, 0.0203f, 0.0279f, 0.0113f, 0.0129f, 0.0016f, 0.0072f,
    -0.0118f, -0.0018f, -0.0141f, -0.0054f, -0.0091f, -0.0138f, -0.0145f, -0.0187f,
    0.0323f, 0.0305f, 0.0259f, 0.0300f, 0.0540f, 0.0614f, 0.0495f, 0.0590f,
    -0.0511f, -0.0603f, -0.0478f, -0.0524f, -0.0227f, -0.0274f, -0.0154f, -0.0255f,
    -0.0572f, -0.0565f, -0.0518f, -0.0496f, 0.0116f, 0.0054f, 0.0163f, 0.0104f,
};
constexpr std::array<float, 128> kFlux2LatentStd = {
    1.8029f, 1.7786f, 1.7868f, 1.7837f, 1.7717f, 1.7590f, 1.7610f, 1.7479f,
    1.7336f, 1.7373f, 1.7340f, 1.7343f, 1.8626f, 1.8527f, 1.8629f, 1.8589f,
    1.7593f, 1.7526f, 1.7556f, 1.7583f, 1.7363f, 1.7400f, 1.7355f, 1.7394f,
    1.7342f, 1.7246f, 1.7392f, 1.7304f, 1.7551f, 1.7513f, 1.7559f, 1.7488f,
    1.8449f, 1.8454f, 1.8550f, 1.8535f, 1.8240f, 1.7813f, 1.7854f, 1.7945f,
    1.8047f, 1.7876f, 1.7695f, 1.7676f, 1.7782f, 1.7667f, 1.7925f, 1.7848f,
    1.7579f, 1.7407f, 1.7483f, 1.7368f, 1.7961f, 1.7998f, 1.7920f, 1.7925f,
    1.7780f, 1.7747f, 1.7727f, 1.7749f, 1.7526f, 1.7447f, 1.7657f, 1.7495f,
    1.7775f, 1.7720f, 1.7813f, 1.7813f, 1.8162f, 1.8013f, 1.8023f, 1.8033f,
    1.7527f, 1.7331f, 1.7563f, 1.7482f, 1.7610f, 1.7507f, 1.7681f, 1.7613f,
    1.7665f, 1.7545f, 1.7828f, 1.7726f, 1.7896f, 1.7999f, 1.7864f, 1.7760f,
    1.7613f, 1.7625f, 1.7560f, 1.7577f, 1.7783f, 1.7671f, 1.7810f, 1.7799f,
    1.7201f, 1.7068f, 1.7265f, 1.7091f, 1.7793f, 1.7578f, 1.7502f, 1.7455f,
    1.7587f, 1.7500f, 1.7525f, 1.7362f, 1.7616f, 1.7572f, 1.7444f, 1.7430f,
    1.7509f, 1.7610f, 1.7634f, 1.7612f, 1.7254f, 1.7135f, 1.7321f, 1.7226f,
    1.7664f, 1.7624f, 1.7718f, 1.7664f, 1.7457f, 1.7441f, 1.7569f, 1.7530f,
};

bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Linear when the first stored attention output projection under prefix is 2-dimensional.
bool detect_linear_projection(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) == 0 && ends_with(name, "attn_1.proj_out.weight")) {
            return storage.n_dims == 2;
        }
    }
    return false;
}

std::pair<float, float> latent_scale_shift(SDVersion version) {
    switch (version) {
        case VERSION_SD1:
        case VERSION_SD1_INPAINT:
        case VERSION_SD1_PIX2PIX:
        case VERSION_SD1_TINY_UNET:
        case VERSION_SD2:
        case VERSION_SD2_INPAINT:
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_512_DS:
        case VERSION_SDXS_09:
            return {0.18215f, 0.0f};
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
        case VERSION_PIXART:
            return {0.13025f, 0.0f};
        case VERSION_SD3:
            return {1.5305f, 0.0609f};
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
            return {0.3611f, 0.1159f};
        default:
            return {1.0f, 0.0f};
    }
}

std::shared_ptr<Conv2d> conv1x1(int64_t in, int64_t out) { return std::make_shared<Conv2d>(in, out, std::pair{1, 1}); }

}  // namespace

bool sd_version_uses_flux2_latents(SDVersion version) {
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_LLADA_IMAGE:
            return true;
        default:
            return false;
    }
}

AutoEncoderKLModel::AutoEncoderKLModel(SDVersion version, bool decode_only, bool linear_projection,
                                       const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                                       bool video_decoder)
    : version(version), decode_only(decode_only), video_decoder(video_decoder) {
    if (sd_version_uses_flux2_latents(version)) {
        latent_channels = 32;
    } else if ((version >= VERSION_SD3 && version <= VERSION_LLADA_IMAGE) || version == VERSION_MING_IMAGE) {
        latent_channels = 16;
        has_quant_conv  = false;
    }
    if (video_decoder) has_quant_conv = false;

    const std::string conv_in = prefix.empty() ? "decoder.conv_in.weight" : prefix + ".decoder.conv_in.weight";
    auto it                   = tensor_storage_map.find(conv_in);
    if (it != tensor_storage_map.end() && it->second.n_dims >= 4 && it->second.ne[3] > 0) {
        const int64_t n = it->second.ne[3];
        const int m     = channel_mult.back();
        if (m < 1 || n % m != 0) {
            LOG_WARN("vae decoder: failed to infer ch from %s (%lld / %d)", conv_in.c_str(), static_cast<long long>(n),
                     m);
        } else {
            base_channels = static_cast<int>(n / m);
            LOG_INFO("vae decoder: ch = %d", base_channels);
        }
    }

    blocks["decoder"] = std::make_shared<Decoder>(base_channels, out_channels, channel_mult, res_blocks,
                                                  latent_channels, linear_projection, video_decoder, 3);
    if (has_quant_conv) blocks["post_quant_conv"] = conv1x1(latent_channels, latent_channels);
    if (!decode_only) {
        blocks["encoder"] = std::make_shared<Encoder>(base_channels, channel_mult, res_blocks, in_channels,
                                                      latent_channels, double_latent, linear_projection);
        if (has_quant_conv) {
            const int moments = double_latent ? 2 * latent_channels : latent_channels;
            blocks["quant_conv"] = conv1x1(moments, moments);
        }
    }
}

ggml_tensor* AutoEncoderKLModel::encode(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* h = std::static_pointer_cast<Encoder>(blocks.at("encoder"))->forward(ctx, x);
    if (has_quant_conv) h = std::static_pointer_cast<UnaryBlock>(blocks.at("quant_conv"))->forward(ctx, h);
    if (sd_version_uses_flux2_latents(version)) {
        h = ggml_ext_slice(ctx->ctx, h, 2, 0, h->ne[2] / 2);
        h = patchify(ctx->ctx, h, 2);
    }
    return h;
}

ggml_tensor* AutoEncoderKLModel::decode(GGMLRunnerContext* ctx, ggml_tensor* z) {
    if (sd_version_uses_flux2_latents(version)) z = unpatchify(ctx->ctx, z, 2);
    if (has_quant_conv) z = std::static_pointer_cast<UnaryBlock>(blocks.at("post_quant_conv"))->forward(ctx, z);
    ggml_set_name(z, "bench-start");
    ggml_tensor* h = std::static_pointer_cast<Decoder>(blocks.at("decoder"))->forward(ctx, z);
    ggml_set_name(h, "bench-end");
    return h;
}

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const std::string& prefix, bool decode_only, SDVersion version,
                             const std::shared_ptr<DeviceResidencyManager>& manager)
    : AutoEncoderKL(backend, tensor_storage_map, prefix, decode_only, false, version, manager) {}

AutoEncoderKL::AutoEncoderKL(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const std::string& prefix, bool decode_only, bool video_decoder, SDVersion version,
                             const std::shared_ptr<DeviceResidencyManager>& manager)
    : VAE(version, backend, prefix, manager),
      decode_only(decode_only),
      model(version, decode_only, detect_linear_projection(tensor_storage_map, prefix), tensor_storage_map, prefix,
            video_decoder) {
    std::tie(scale_factor, shift_factor) = latent_scale_shift(version);
    model.init(params_ctx, tensor_storage_map, prefix);
    // on the CPU the direct convolutions (input packed straight into the product's panels) beat a
    // materialised im2col and take a ninth of its memory; the 3x3 ones of stride 1 (almost all of the
    // decoder's work) run as Winograd F(2x2, 3x3), 2.25x fewer multiplications
    conv2d_direct   = ggml_backend_is_cpu(backend);
    conv2d_winograd = conv2d_direct;
}

int AutoEncoderKL::get_encoder_output_channels(int) {
    if (sd_version_uses_flux2_latents(version)) return 4 * model.latent_channels;
    return model.double_latent ? 2 * model.latent_channels : model.latent_channels;
}

ggml_cgraph* AutoEncoderKL::build_graph(const sd::Tensor<float>& tensor, bool decode_graph) {
    ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
    GGML_ASSERT(tensor.dim() > 0 && tensor.dim() <= 5);
    int64_t ne[4] = {1, 1, 1, 1};
    for (int64_t i = 0; i < tensor.dim(); ++i) {
        if (i < 4) {
            ne[i] = tensor.shape()[static_cast<size_t>(i)];
        } else {
            ne[3] *= tensor.shape()[static_cast<size_t>(i)];  // [W, H, T, C, N] -> [W, H, T, C·N]
        }
    }
    ggml_tensor* z = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, ne[0], ne[1], ne[2], ne[3]);
    set_backend_tensor_data(z, tensor.data());
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = decode_graph ? model.decode(&ctx, z) : model.encode(&ctx, z);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> AutoEncoderKL::_compute(int n_threads, const sd::Tensor<float>& z, bool decode_graph) {
    GGML_ASSERT(!decode_only || decode_graph);
    auto builder = [&]() { return build_graph(z, decode_graph); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(z.dim()));
}

std::pair<sd::Tensor<float>, sd::Tensor<float>> AutoEncoderKL::get_latent_statistics(const sd::Tensor<float>& latents,
                                                                                      int channel_dim) const {
    GGML_ASSERT(channel_dim >= 0 && static_cast<size_t>(channel_dim) < static_cast<size_t>(latents.dim()));
    if (!sd_version_uses_flux2_latents(version)) GGML_ABORT("unknown version %d", static_cast<int>(version));
    GGML_ASSERT(latents.shape()[channel_dim] == 128);
    std::vector<int64_t> shape(static_cast<size_t>(latents.dim()), 1);
    shape[static_cast<size_t>(channel_dim)] = 128;
    sd::Tensor<float> mean(shape, std::vector<float>(kFlux2LatentMean.begin(), kFlux2LatentMean.end()));
    sd::Tensor<float> std_dev(shape, std::vector<float>(kFlux2LatentStd.begin(), kFlux2LatentStd.end()));
    return {std::move(mean), std::move(std_dev)};
}

sd::Tensor<float> AutoEncoderKL::moments_to_latents(const sd::Tensor<float>& moments,
                                                    const std::shared_ptr<RNG>& rng) {
    if (sd_version_uses_flux2_latents(version)) return moments;
    std::vector<sd::Tensor<float>> halves = sd::ops::chunk(moments, 2, 2);
    if (version == VERSION_SD1_PIX2PIX) return std::move(halves[0]);
    const sd::Tensor<float> std_dev = sd::ops::exp(sd::ops::clamp(halves[1], -30.0f, 20.0f) * 0.5f);
    return halves[0] + std_dev * sd::randn_like(halves[0], rng);
}

sd::Tensor<float> AutoEncoderKL::vae_to_diffusion_latents(const sd::Tensor<float>& latents) {
    if (sd_version_uses_flux2_latents(version)) {
        auto [mean, std_dev] = get_latent_statistics(latents, 2);
        return ((latents - mean) * scale_factor) / std_dev;
    }
    return (latents - shift_factor) * scale_factor;
}

sd::Tensor<float> AutoEncoderKL::diffusion_to_vae_latents(const sd::Tensor<float>& latents_in) {
    const sd::Tensor<float>* latents = &latents_in;
    sd::Tensor<float> kept;
    if (version == VERSION_SEFI_IMAGE) {
        kept    = sd::ops::slice(latents_in, 2, 16, 144);
        latents = &kept;
    }
    if (sd_version_uses_flux2_latents(version)) {
        auto [mean, std_dev] = get_latent_statistics(*latents, 2);
        return (*latents * std_dev) / scale_factor + mean;
    }
    return *latents / scale_factor + shift_factor;
}

void AutoEncoderKL::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

void AutoEncoderKL::set_conv2d_scale(float scale) {
    std::vector<GGMLBlock*> all;
    model.collect_blocks(all);
    for (GGMLBlock* block : all) {
        if (block->describe() != "Conv2d") continue;
        if (auto* conv = dynamic_cast<Conv2d*>(block)) conv->scale = scale;
    }
}
