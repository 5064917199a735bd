#include "model/diffusion/flux_config.h"

#include <cstdlib>
#include <numeric>
#include <stdexcept>

#include "core/base/log.h"
#include "model/common/block_numbers.h"

namespace Flux {

namespace {

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}


// The Flux.2 layout, shared by SeFi-Image.
void flux2_preset(FluxConfig& c) {
    c.patch_size       = 1;
    c.in_channels      = 128;
    c.out_channels     = 128;
    c.mlp_ratio        = 3.0f;
    c.theta            = 2000;
    c.axes_dim         = {32, 32, 32, 32};
    c.vec_in_dim       = 0;
    c.qkv_bias         = false;
    c.disable_bias     = true;
    c.share_modulation = true;
    c.use_mlp_silu_act = true;
    c.ref_index_scale  = 10.0f;
}

void apply_preset(FluxConfig& c) {
    switch (c.version) {
        case VERSION_FLUX_FILL: c.in_channels = 384; break;
        case VERSION_FLUX_CONTROLS: c.in_channels = 128; break;
        case VERSION_FLEX_2: c.in_channels = 196; break;
        case VERSION_CHROMA_RADIANCE:
            c.in_channels = 3;
            c.patch_size  = 16;
            break;
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN: flux2_preset(c); break;
        case VERSION_OVIS_IMAGE:
            c.use_txt_norm = true;
            c.use_yak_mlp  = true;
            c.vec_in_dim   = 0;
            break;
        case VERSION_LONGCAT_IMAGE:
            c.vec_in_dim     = 0;
            c.context_in_dim = 3584;
            break;
        case VERSION_SEFI_IMAGE:
            flux2_preset(c);
            c.is_sefi      = true;
            c.in_channels  = 144;
            c.out_channels = 144;
            break;
        default: break;
    }
}

}  // namespace

FluxConfig detect_flux_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                              SDVersion version) {
    FluxConfig c;
    c.version             = version;
    c.depth               = 0;
    c.depth_single_blocks = 0;
    c.guidance_embed      = false;
    apply_preset(c);

    c.depth = static_cast<int32_t>(
        count_named_blocks(tensor_storage_map, {prefix, "double_blocks.", "Flux block", BlockLimit::kFlux}));
    c.depth_single_blocks = static_cast<int32_t>(
        count_named_blocks(tensor_storage_map, {prefix, "single_blocks.", "Flux block", BlockLimit::kFlux}));
    int64_t radiance_patch = 0;
    int64_t head_dim       = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (contains(name, "guidance_in.in_layer.weight")) c.guidance_embed = true;
        if (contains(name, "__x0__")) {
            LOG_DEBUG("using x0 prediction");
            c.x0_prediction = true;
        }
        if (contains(name, "__32x32__")) {
            LOG_DEBUG("using patch size 32");
            c.patch_size = 32;
        }
        if (contains(name, "img_in_patch.weight")) {
            radiance_patch = ts.ne[0];
            LOG_DEBUG("actual radiance patch size: %lld", static_cast<long long>(radiance_patch));
        }
        if (contains(name, "distilled_guidance_layer.in_proj.weight")) c.is_chroma = true;
        if (ends_with(name, "txt_in.weight")) {
            c.context_in_dim = ts.ne[0];
            c.hidden_size    = ts.ne[1];
        }
        if (ends_with(name, "single_blocks.0.norm.key_norm.scale") ||
            ends_with(name, "double_blocks.0.txt_attn.norm.key_norm.scale")) {
            head_dim = ts.ne[0];
        }
        if (contains(name, "pulid_ca.")) c.use_pulid = true;
    }

    if (radiance_patch >= 1 && radiance_patch != c.patch_size) {
        if (c.patch_size != 2 * radiance_patch) {
            LOG_ERROR("flux: radiance patch embedder of kernel %lld does not fit patch size %d",
                      static_cast<long long>(radiance_patch), c.patch_size);
            throw std::invalid_argument("flux: unsupported radiance patch embedder (config.patch_size == 2 * "
                                        "actual_radiance_patch_size failed)");
        }
        LOG_DEBUG("using fake x2 patch size");
        c.fake_patch_size_x2 = true;
    }
    if (head_dim >= 1) c.num_heads = static_cast<int32_t>(c.hidden_size / head_dim);
    c.axes_dim_sum = std::accumulate(c.axes_dim.begin(), c.axes_dim.end(), 0);
    LOG_DEBUG("flux: depth = %d, depth_single_blocks = %d, guidance_embed = %s, context_in_dim = %lld, "
              "hidden_size = %lld, num_heads = %d",
              c.depth, c.depth_single_blocks, c.guidance_embed ? "true" : "false",
              static_cast<long long>(c.context_in_dim), static_cast<long long>(c.hidden_size), c.num_heads);
    return c;
}

}  // namespace Flux
