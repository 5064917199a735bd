#include "model/diffusion/model.h"

#include <type_traits>

namespace {

template <DiffusionRecord R, typename T>
constexpr bool record_is = std::is_same_v<std::variant_alternative_t<static_cast<size_t>(R), DiffusionExtra>, T>;

// The kind table names records by DiffusionExtra's alternative index.
static_assert(record_is<DiffusionRecord::none, std::monostate> && record_is<DiffusionRecord::unet, UNetExtraParams> &&
              record_is<DiffusionRecord::mmdit, MMDiTExtra> && record_is<DiffusionRecord::flux, FluxExtraParams> &&
              record_is<DiffusionRecord::anima, AnimaExtra> &&
              record_is<DiffusionRecord::qwen_image_2_1, QwenImage21Params> &&
              record_is<DiffusionRecord::wan, WanExtra> && record_is<DiffusionRecord::hidream_o1, HiDreamO1Extra> &&
              record_is<DiffusionRecord::ltxav, LTXAVExtra> && record_is<DiffusionRecord::minimax_h3, MiniMaxH3Extra> &&
              record_is<DiffusionRecord::minit2i, MiniT2IExtra> &&
              record_is<DiffusionRecord::sensenova_u1, SenseNovaU1Extra> &&
              record_is<DiffusionRecord::hunyuan_video, HunyuanVideoExtra> &&
              record_is<DiffusionRecord::llada_image, LLaDAImageExtra> &&
              record_is<DiffusionRecord::ming_image, MingImageExtra> &&
              std::variant_size_v<DiffusionExtra> == static_cast<size_t>(DiffusionRecord::ming_image) + 1);

}  // namespace

int32_t diffusion_extra_index(SDVersion version) {
    return static_cast<int32_t>(sd_version_info(version).diffusion_record);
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
