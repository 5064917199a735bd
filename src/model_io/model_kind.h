// SDVersion: the model kinds the engine knows, with fixed numbers (other subsystems select
// by them), and the one table that says what each kind is: display name, family, network shape,
// the family record of its diffusion pass and its own "flux" schedule shift. Code outside this
// file asks the predicates below instead of testing kinds by number. The table is static
// constant data; a kind outside 0..52 (VERSION_COUNT means unknown) reads as the unknown row.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

enum SDVersion {
    VERSION_SD1                    = 0,
    VERSION_SD1_INPAINT            = 1,
    VERSION_SD1_PIX2PIX            = 2,
    VERSION_SD1_TINY_UNET          = 3,
    VERSION_SD2                    = 4,
    VERSION_SD2_INPAINT            = 5,
    VERSION_SD2_TINY_UNET          = 6,
    VERSION_SDXS_512_DS            = 7,
    VERSION_SDXS_09                = 8,
    VERSION_SDXL                   = 9,
    VERSION_SDXL_INPAINT           = 10,
    VERSION_SDXL_PIX2PIX           = 11,
    VERSION_SDXL_VEGA              = 12,
    VERSION_SDXL_SSD1B             = 13,
    VERSION_SVD                    = 14,
    VERSION_SD3                    = 15,
    VERSION_FLUX                   = 16,
    VERSION_FLUX_FILL              = 17,
    VERSION_FLUX_CONTROLS          = 18,
    VERSION_FLEX_2                 = 19,
    VERSION_CHROMA_RADIANCE        = 20,
    VERSION_WAN2                   = 21,
    VERSION_WAN2_2_I2V             = 22,
    VERSION_WAN2_2_TI2V            = 23,
    VERSION_WAN2_2_S2V             = 24,
    VERSION_LINGBOT_VIDEO          = 25,
    VERSION_QWEN_IMAGE             = 26,
    VERSION_QWEN_IMAGE_LAYERED     = 27,
    VERSION_QWEN_IMAGE_2_1         = 28,
    VERSION_HUNYUAN_VIDEO          = 29,
    VERSION_ANIMA                  = 30,
    VERSION_FLUX2                  = 31,
    VERSION_FLUX2_KLEIN            = 32,
    VERSION_LTXAV                  = 33,
    VERSION_MINIMAX_H3             = 34,
    VERSION_HIDREAM_O1             = 35,
    VERSION_Z_IMAGE                = 36,
    VERSION_BOOGU_IMAGE            = 37,
    VERSION_OVIS_IMAGE             = 38,
    VERSION_ERNIE_IMAGE            = 39,
    VERSION_LENS                   = 40,
    VERSION_MINIT2I                = 41,
    VERSION_LONGCAT_IMAGE          = 42,
    VERSION_PID                    = 43,
    VERSION_IDEOGRAM4              = 44,
    VERSION_SEFI_IMAGE             = 45,
    VERSION_KREA2                  = 46,
    VERSION_MAGE_FLOW              = 47,
    VERSION_SENSENOVA_U1_5         = 48,
    VERSION_LLADA_IMAGE            = 49,
    VERSION_ESRGAN                 = 50,
    VERSION_PIXART                 = 51,
    VERSION_MING_IMAGE             = 52,
    VERSION_COUNT                  = 53,
};

// The Stable Diffusion lineages whose kinds share reference noise levels and text encoders;
// every other kind is `other` and is told apart by its kind alone.
enum class ModelFamily : uint8_t { other, sd1, sd2, sdxl, svd };

// The shape of the network that serves a kind. `video_unet` (SVD) is a UNet the image step
// caches do not serve; `none` is a kind without a diffusion network (the upscaler).
enum class ModelNetwork : uint8_t { none, unet, video_unet, dit };

// The family record a diffusion model pass carries: the alternative index of DiffusionExtra
// (model/diffusion/model.h, which checks the numbering at compile time).
enum class DiffusionRecord : uint8_t {
    none,
    unet,
    mmdit,
    flux,
    anima,
    qwen_image_2_1,
    wan,
    hidream_o1,
    ltxav,
    minimax_h3,
    minit2i,
    sensenova_u1,
    hunyuan_video,
    llada_image,
    ming_image,
};

// A kind's own settings of the "flux" schedule's resolution shift (the scheduler's defaults
// apply to kinds without one).
struct FluxShift {
    int32_t max_seq_len;
    float max_shift;
    float shift_terminal;
};

struct ModelKindInfo {
    SDVersion kind;
    const char* name;  // display name; null for the unknown row
    ModelFamily family;
    ModelNetwork network;
    DiffusionRecord diffusion_record;
    std::optional<FluxShift> flux_shift = std::nullopt;
};

// The row of `version`; the unknown row (kind VERSION_COUNT, no name) outside 0..52.
const ModelKindInfo& sd_version_info(SDVersion version);

inline ModelFamily sd_version_family(SDVersion v) { return sd_version_info(v).family; }
inline bool sd_version_is_sd1(SDVersion v) { return sd_version_family(v) == ModelFamily::sd1; }
inline bool sd_version_is_sd2(SDVersion v) { return sd_version_family(v) == ModelFamily::sd2; }
inline bool sd_version_is_sdxl(SDVersion v) { return sd_version_family(v) == ModelFamily::sdxl; }
inline bool sd_version_is_svd(SDVersion v) { return sd_version_family(v) == ModelFamily::svd; }
// An image UNet (SD 1.x through SDXL, SDXS included; not SVD).
inline bool sd_version_is_unet(SDVersion v) { return sd_version_info(v).network == ModelNetwork::unet; }
// A transformer network.
inline bool sd_version_is_dit(SDVersion v) { return sd_version_info(v).network == ModelNetwork::dit; }

// Display names indexed by kind (entries for 0 to 52), read from the table.
extern const std::array<const char*, VERSION_COUNT> model_version_to_str;
