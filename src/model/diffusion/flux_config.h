// The configuration of the Flux transformer family (Flux, Fill, Control, Flex.2, Chroma Radiance,
// Flux.2 and klein, Ovis Image, Longcat-Image, SeFi-Image; Chroma and PuLID models are files of
// these kinds). detect_flux_config starts from the kind's preset and reads the block counts, the
// widths, the head width and the variant marks (guidance embedder, Chroma approximator, radiance
// patch embedder, PuLID blocks) from the tensor names and shapes under the prefix. It logs the
// result at debug level ("flux: depth = ..."). The only file it refuses is a radiance patch
// embedder whose kernel is neither the patch size nor half of it: std::invalid_argument.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model_io/model_kind.h"

namespace Flux {

struct FluxConfig {
    SDVersion version                  = VERSION_FLUX;
    bool is_chroma                     = false;
    bool is_sefi                       = false;
    int32_t patch_size                 = 2;
    int64_t in_channels                = 64;
    int64_t out_channels               = 64;
    int64_t vec_in_dim                 = 768;  // 0: no pooled vector
    int64_t context_in_dim             = 4096;
    int64_t hidden_size                = 3072;
    float mlp_ratio                    = 4.0f;
    int32_t num_heads                  = 24;
    int32_t depth                      = 19;
    int32_t depth_single_blocks        = 38;
    std::vector<int32_t> axes_dim      = {16, 56, 56};
    int32_t axes_dim_sum               = 128;
    int32_t theta                      = 10000;
    bool qkv_bias                      = true;
    bool guidance_embed                = true;
    int64_t chroma_approximator_in_dim = 64;
    bool disable_bias                  = false;
    bool share_modulation              = false;
    bool use_txt_norm                  = false;
    bool use_yak_mlp                   = false;
    bool use_mlp_silu_act              = false;
    float ref_index_scale              = 1.0f;
    int64_t nerf_hidden_size           = 64;
    int32_t nerf_mlp_ratio             = 4;
    int32_t nerf_depth                 = 4;
    int32_t nerf_max_freqs             = 8;
    bool x0_prediction                 = false;
    bool fake_patch_size_x2            = false;
    bool use_pulid                     = false;
    int32_t pulid_double_interval      = 2;
    int32_t pulid_single_interval      = 4;
};

// The preset of `version`, completed from the catalogue entries under prefix.
FluxConfig detect_flux_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                              SDVersion version);

}  // namespace Flux
