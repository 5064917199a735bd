#include "model/diffusion/unet_config.h"

#include "core/base/log.h"

namespace {

void sd2_rules(UNetConfig& c) {
    c.context_dim           = 1024;
    c.num_heads             = -1;
    c.num_head_channels     = 64;
    c.use_linear_projection = true;
}

void sdxl_rules(UNetConfig& c) {
    c.context_dim           = 2048;
    c.attention_resolutions = {4, 2};
    c.channel_mult          = {1, 2, 4};
    c.transformer_depth     = {1, 2, 10};
    c.num_heads             = -1;
    c.num_head_channels     = 64;
    c.use_linear_projection = true;
}

void tiny_rules(UNetConfig& c) {
    c.num_res_blocks = 1;
    c.channel_mult   = {1, 2, 4};
    c.tiny_unet      = true;
}

void kind_rules(UNetConfig& c) {
    switch (c.version) {
        case VERSION_SD1_INPAINT: c.in_channels = 9; break;
        case VERSION_SD1_PIX2PIX: c.in_channels = 8; break;
        case VERSION_SD1_TINY_UNET: tiny_rules(c); break;
        case VERSION_SD2: sd2_rules(c); break;
        case VERSION_SD2_INPAINT:
            sd2_rules(c);
            c.in_channels = 9;
            break;
        case VERSION_SD2_TINY_UNET:
        case VERSION_SDXS_09:
            sd2_rules(c);
            tiny_rules(c);
            break;
        case VERSION_SDXS_512_DS:
            tiny_rules(c);
            c.attention_resolutions = {4, 2};
            break;
        case VERSION_SDXL:
        case VERSION_SDXL_SSD1B: sdxl_rules(c); break;
        case VERSION_SDXL_INPAINT:
            sdxl_rules(c);
            c.in_channels = 9;
            break;
        case VERSION_SDXL_PIX2PIX:
            sdxl_rules(c);
            c.in_channels = 8;
            break;
        case VERSION_SDXL_VEGA:
            sdxl_rules(c);
            c.transformer_depth = {1, 1, 2};
            break;
        case VERSION_SVD:
            c.in_channels           = 8;
            c.out_channels          = 4;
            c.context_dim           = 1024;
            c.adm_in_channels       = 768;
            c.num_heads             = -1;
            c.num_head_channels     = 64;
            c.use_linear_projection = true;
            break;
        default: break;
    }
}

}  // namespace

const TensorStorage* find_tensor_storage_with_prefix(const std::string& prefix,
                                                     const String2TensorStorage& tensor_storage_map,
                                                     const std::string& name) {
    auto it = tensor_storage_map.find(prefix.empty() ? name : prefix + "." + name);
    return it == tensor_storage_map.end() ? nullptr : &it->second;
}

UNetConfig detect_unet_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                              SDVersion version) {
    UNetConfig c;
    c.version = version;
    kind_rules(c);

    auto find = [&](const char* name, int32_t n_dims) -> const TensorStorage* {
        const TensorStorage* ts = find_tensor_storage_with_prefix(prefix, tensor_storage_map, name);
        return ts != nullptr && ts->n_dims == n_dims ? ts : nullptr;
    };
    auto exists = [&](const char* name) {
        return find_tensor_storage_with_prefix(prefix, tensor_storage_map, name) != nullptr;
    };
    if (exists("motion_module.down_blocks.0.motion_modules.0.temporal_transformer.proj_in.weight")) {
        c.has_motion_module = true;
        if (exists("motion_module.mid_block.motion_modules.0.temporal_transformer.proj_in.weight")) {
            c.has_mid_motion_module = true;
        }
    }
    if (const TensorStorage* ts = find("input_blocks.0.0.weight", 4)) {
        c.in_channels    = static_cast<int32_t>(ts->ne[2]);
        c.model_channels = static_cast<int32_t>(ts->ne[3]);
        c.time_embed_dim = static_cast<int32_t>(4 * ts->ne[3]);
    }
    if (const TensorStorage* ts = find("time_embed.0.weight", 2)) {
        c.model_channels = static_cast<int32_t>(ts->ne[0]);
        c.time_embed_dim = static_cast<int32_t>(ts->ne[1]);
    }
    if (const TensorStorage* ts = find("label_emb.0.0.weight", 2)) {
        c.adm_in_channels = static_cast<int32_t>(ts->ne[0]);
        c.time_embed_dim  = static_cast<int32_t>(ts->ne[1]);
    }
    if (const TensorStorage* ts = find("out.2.weight", 4)) {
        c.out_channels = static_cast<int32_t>(ts->ne[3]);
    }
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) == 0 && name.find("attn2.to_k.weight") != std::string::npos &&
            ts.n_dims == 2) {
            c.context_dim = static_cast<int32_t>(ts.ne[0]);
            break;
        }
    }

    LOG_DEBUG("unet: in_channels = %d, out_channels = %d, model_channels = %d, time_embed_dim = %d, "
              "context_dim = %d, adm_in_channels = %d, num_res_blocks = %d, tiny_unet = %s",
              c.in_channels, c.out_channels, c.model_channels, c.time_embed_dim, c.context_dim, c.adm_in_channels,
              c.num_res_blocks, c.tiny_unet ? "true" : "false");
    return c;
}
