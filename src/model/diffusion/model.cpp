#include "model/diffusion/model.h"

int32_t diffusion_extra_index(SDVersion version) {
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
        case VERSION_SDXL:
        case VERSION_SDXL_INPAINT:
        case VERSION_SDXL_PIX2PIX:
        case VERSION_SDXL_VEGA:
        case VERSION_SDXL_SSD1B:
        case VERSION_SVD:  // served by the UNet network, which requires its record
            return 1;
        case VERSION_SD3:
            return 2;
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE:
            return 3;
        case VERSION_ANIMA:
            return 4;
        case VERSION_QWEN_IMAGE_2_1:
            return 5;
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
            return 6;
        case VERSION_HIDREAM_O1:
            return 7;
        case VERSION_LTXAV:
            return 8;
        case VERSION_MINIMAX_H3:
            return 9;
        case VERSION_MINIT2I:
            return 10;
        case VERSION_SENSENOVA_U1_5:
            return 11;
        case VERSION_HUNYUAN_VIDEO:
            return 12;
        case VERSION_LLADA_IMAGE:
            return 13;
        case VERSION_MING_IMAGE:
            return 14;
        default:
            return 0;
    }
}

DiffusionExtra make_diffusion_extra_by_index(int32_t index) {
    switch (index) {
        case 1: return UNetExtraParams{};
        case 2: return MMDiTExtra{};
        case 3: return FluxExtraParams{};
        case 4: return AnimaExtra{};
        case 5: return QwenImage21Params{};
        case 6: return WanExtra{};
        case 7: return HiDreamO1Extra{};
        case 8: return LTXAVExtra{};
        case 9: return MiniMaxH3Extra{};
        case 10: return MiniT2IExtra{};
        case 11: return SenseNovaU1Extra{};
        case 12: return HunyuanVideoExtra{};
        case 13: return LLaDAImageExtra{};
        case 14: return MingImageExtra{};
        default: return std::monostate{};
    }
}

DiffusionExtra make_diffusion_extra(SDVersion version) {
    return make_diffusion_extra_by_index(diffusion_extra_index(version));
}

const TensorFList& diffusion_ref_latents(const DiffusionParams& diffusion_params) {
    static const TensorFList no_ref_latents;
    if (!diffusion_params.ref_image_params.pass_to_dit || diffusion_params.ref_latents == nullptr) {
        return no_ref_latents;
    }
    return *diffusion_params.ref_latents;
}
