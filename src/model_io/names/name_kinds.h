// Kind sets the name converters select by, in one place (private to the converters).
// Pure predicates over SDVersion; any value, VERSION_COUNT included, is accepted.
#pragma once

#include "model_io/model_kind.h"

namespace name_kinds {

inline bool in_range(SDVersion v, SDVersion lo, SDVersion hi) { return v >= lo && v <= hi; }

// SD 1.x, SD 2.x and the SDXS kinds: the SD1 UNet layout.
inline bool is_sd1_unet(SDVersion v) { return in_range(v, VERSION_SD1, VERSION_SDXS_09); }
inline bool is_sdxl(SDVersion v) { return in_range(v, VERSION_SDXL, VERSION_SDXL_SSD1B); }
// Every UNet kind from SD 1.x to SDXL.
inline bool is_unet(SDVersion v) { return is_sd1_unet(v) || is_sdxl(v); }
inline bool is_sdxs(SDVersion v) { return v == VERSION_SDXS_512_DS || v == VERSION_SDXS_09; }

// Networks built from Flux blocks that share the diffusers Flux naming.
inline bool is_flux_dit(SDVersion v) {
    return in_range(v, VERSION_FLUX, VERSION_CHROMA_RADIANCE) || v == VERSION_FLUX2 || v == VERSION_FLUX2_KLEIN ||
           v == VERSION_OVIS_IMAGE || v == VERSION_LONGCAT_IMAGE || v == VERSION_SEFI_IMAGE;
}
// Kinds whose "te1." LoRA text encoder is the separate CLIP-L encoder.
inline bool has_separate_clip_l(SDVersion v) {
    return in_range(v, VERSION_FLUX, VERSION_CHROMA_RADIANCE) || v == VERSION_OVIS_IMAGE;
}

// Wan-style video autoencoders.
inline bool has_wan_vae(SDVersion v) {
    return in_range(v, VERSION_WAN2, VERSION_QWEN_IMAGE_2_1) || v == VERSION_ANIMA || v == VERSION_KREA2 ||
           v == VERSION_MING_IMAGE;
}
// Autoencoders whose names are already the engine's.
inline bool has_native_vae_names(SDVersion v) {
    return v == VERSION_HUNYUAN_VIDEO || v == VERSION_MINIMAX_H3 || v == VERSION_MAGE_FLOW;
}

// Kinds whose LLM text encoder carries a Qwen3-VL vision tower in GGUF naming.
inline bool has_qwen3_vl_vision(SDVersion v) {
    return v == VERSION_QWEN_IMAGE_2_1 || v == VERSION_MINIMAX_H3 || v == VERSION_BOOGU_IMAGE ||
           v == VERSION_KREA2 || v == VERSION_MAGE_FLOW;
}

}  // namespace name_kinds
