// The configuration of the Stable Diffusion UNet family (SD 1.x, 2.x, XL and their inpainting,
// pix2pix, tiny and distilled kinds, SVD): the defaults of the model kind, then the values read
// from a few stored tensors (input and output convolutions, time and label embeddings, the first
// cross-attention key projection, the motion modules). Detection never fails: a missing or
// odd-shaped tensor leaves the kind's value. It logs the result at debug level ("unet: ...").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model_io/model_kind.h"

struct UNetConfig {
    SDVersion version                        = VERSION_SD1;
    int32_t in_channels                      = 4;
    int32_t out_channels                     = 4;
    int32_t num_res_blocks                   = 2;
    std::vector<int32_t> attention_resolutions = {4, 2, 1};
    std::vector<int32_t> channel_mult        = {1, 2, 4, 4};
    std::vector<int32_t> transformer_depth   = {1, 1, 1, 1};
    int32_t time_embed_dim                   = 1280;
    int32_t num_heads                        = 8;
    int32_t num_head_channels                = -1;  // -1: num_heads decides
    int32_t context_dim                      = 768;
    bool use_linear_projection               = false;
    bool tiny_unet                           = false;
    int32_t model_channels                   = 320;
    int32_t adm_in_channels                  = 2816;
    bool has_motion_module                   = false;
    bool has_mid_motion_module               = false;
};

// The catalogue entry prefix + "." + name (name alone for an empty prefix), or null.
const TensorStorage* find_tensor_storage_with_prefix(const std::string& prefix,
                                                     const String2TensorStorage& tensor_storage_map,
                                                     const std::string& name);

// The kind's defaults, then the stored tensors' shapes under prefix; logs the result.
UNetConfig detect_unet_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                              SDVersion version);
