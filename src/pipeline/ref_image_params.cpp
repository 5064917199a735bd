#include "pipeline/ref_image_params.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"

namespace sd::pipeline {
namespace {

using Mode = Rope::RefIndexMode;

RefImageParams row(bool vlm, bool dit, Mode mode, bool ts_zero, bool resize, int vlm_resize, int vlm_min, int vlm_max,
                   bool match_output) {
    RefImageParams p;
    p.pass_to_vlm             = vlm;
    p.pass_to_dit             = dit;
    p.ref_index_mode          = mode;
    p.force_ref_timestep_zero = ts_zero;
    p.resize_before_vae       = resize;
    p.vae_input_max_pixels    = -1;
    p.vlm_resize_mode         = vlm_resize;
    p.vlm_min_size            = vlm_min;
    p.vlm_max_size            = vlm_max;
    p.preset_flag             = match_output;
    return p;
}

bool parse_enum(const std::string& v, std::initializer_list<const char*> words, int& out) {
    int i = 0;
    for (const char* w : words) {
        if (v == w) {
            out = i;
            return true;
        }
        ++i;
    }
    return false;
}

}  // namespace

const std::vector<std::pair<std::string, RefImageParams>>& ref_image_presets() {
    static const std::vector<std::pair<std::string, RefImageParams>> presets = {
        {"flux_kontext", row(false, true, Mode::FIXED, false, true, 0, -1, -1, false)},
        {"longcat", row(true, true, Mode::FIXED, false, true, 2, -1, -1, false)},
        {"flux2", row(false, true, Mode::INCREASE, false, true, 0, -1, -1, false)},
        {"qwen", row(true, true, Mode::INCREASE, false, true, 2, -1, -1, false)},
        {"qwen_layered", row(true, true, Mode::DECREASE, false, true, 2, -1, -1, false)},
        {"mage_flow", row(true, true, Mode::INCREASE, false, true, 1, -1, 384, true)},
        {"z_image_omni", row(true, true, Mode::FIXED, false, true, 2, -1, -1, false)},
        {"krea2_ostris_edit", row(true, true, Mode::INCREASE, true, true, 2, -1, -1, false)},
        {"krea2_edit", row(true, true, Mode::INCREASE, false, true, 1, 768, 768, false)},
        {"llada_image", row(true, true, Mode::FIXED, true, true, 0, -1, -1, true)},
        {"cosmos_reference", row(false, true, Mode::INCREASE, false, false, 0, -1, -1, false)},
    };
    return presets;
}

std::string get_default_ref_image_preset(SDVersion v) {
    switch (v) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_OVIS_IMAGE: return "flux_kontext";
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_2_1: return "qwen";
        case VERSION_QWEN_IMAGE_LAYERED: return "qwen_layered";
        case VERSION_ANIMA: return "cosmos_reference";
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE: return "flux2";
        case VERSION_Z_IMAGE:
        case VERSION_BOOGU_IMAGE: return "z_image_omni";
        case VERSION_LONGCAT_IMAGE: return "longcat";
        case VERSION_KREA2: return "krea2_ostris_edit";
        case VERSION_MAGE_FLOW: return "mage_flow";
        case VERSION_LLADA_IMAGE: return "llada_image";
        default: return "default";
    }
}

RefImageParams resolve_ref_image_params(SDVersion version, const char* args) {
    const char* label = "reference image args";
    RefImageParams p;
    std::string preset = get_default_ref_image_preset(version);
    const auto& presets = ref_image_presets();
    auto find = [&](const std::string& name) -> const RefImageParams* {
        for (const auto& [n, r] : presets) {
            if (n == name) return &r;
        }
        return nullptr;
    };

    for (const auto& [key, value] : parse_key_value_args(args, label)) {
        if (key != "preset") continue;
        if (find(value) != nullptr) {
            preset = value;
        } else if (value != "default") {
            std::string names;
            for (const auto& [n, r] : presets) names += (names.empty() ? "" : ", ") + n;
            LOG_WARN("ignoring invalid reference image preset '%s'. Valid options: [%s]", value.c_str(), names.c_str());
        }
        break;
    }
    if (preset != "default") {
        LOG_INFO("Using '%s' preset for reference images", preset.c_str());
        p = *find(preset);
    }

    for (const auto& [key, value] : parse_key_value_args(args, label)) {
        if (key == "preset" || key == "vlm_size") continue;
        bool ok = true;
        bool b  = false;
        int i   = 0;
        if (key == "pass_to_vlm") {
            if ((ok = parse_strict_bool(value, b))) p.pass_to_vlm = b;
        } else if (key == "pass_to_dit") {
            if ((ok = parse_strict_bool(value, b))) p.pass_to_dit = b;
        } else if (key == "force_ref_timestep_zero") {
            if ((ok = parse_strict_bool(value, b))) p.force_ref_timestep_zero = b;
        } else if (key == "resize_before_vae") {
            if ((ok = parse_strict_bool(value, b))) p.resize_before_vae = b;
        } else if (key == "ref_index_mode") {
            if ((ok = parse_enum(value, {"fixed", "increase", "decrease"}, i))) p.ref_index_mode = static_cast<Mode>(i);
        } else if (key == "vlm_resize_mode") {
            if ((ok = parse_enum(value, {"none", "longest_side", "area"}, i))) p.vlm_resize_mode = i;
        } else if (key == "vae_input_max_pixels") {
            if ((ok = parse_strict_int(value, i))) p.vae_input_max_pixels = i;
        } else if (key == "vlm_min_size") {
            if ((ok = parse_strict_int(value, i))) p.vlm_min_size = i;
        } else if (key == "vlm_max_size") {
            if ((ok = parse_strict_int(value, i))) p.vlm_max_size = i;
        } else {
            LOG_WARN("ignoring unknown reference image arg '%s'", key.c_str());
            continue;
        }
        if (!ok) LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
    }

    for (const auto& [key, value] : parse_key_value_args(args, label)) {
        if (key != "vlm_size") continue;
        int i = 0;
        if (parse_strict_int(value, i)) {
            LOG_INFO("vlm_size override: setting both min and max size to %ld", static_cast<long>(i));
            p.vlm_min_size = i;
            p.vlm_max_size = i;
        } else {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", key.c_str(), value.c_str());
        }
        break;
    }
    if (p.force_ref_timestep_zero && version != VERSION_KREA2) {
        LOG_WARN("force_ref_timestep_zero is only supported by Krea2 architecture for now");
    }
    return p;
}

std::pair<int64_t, int64_t> ref_picture_encode_size(SDVersion v, const RefImageParams& refp, int64_t W, int64_t H,
                                                    int64_t w, int64_t h) {
    double tw = static_cast<double>(W), th = static_cast<double>(H);
    if (!refp.preset_flag && w > 0 && h > 0) {
        const int64_t budget = refp.vae_input_max_pixels > 0   ? refp.vae_input_max_pixels
                               : v == VERSION_QWEN_IMAGE_2_1 ? W * H
                                                             : 1048576;
        const int64_t area   = std::min<int64_t>(W * H, budget);
        tw                   = std::sqrt(static_cast<double>(area * w / h));
        th                   = tw * static_cast<double>(h) / static_cast<double>(w);
    }
    const int64_t m =
        (v == VERSION_QWEN_IMAGE || v == VERSION_QWEN_IMAGE_LAYERED || v == VERSION_QWEN_IMAGE_2_1) ? 32 : 16;
    const auto round_to = [m](double x) { return std::max<int64_t>(static_cast<int64_t>(std::round(x / m)) * m, m); };
    return {round_to(tw), round_to(th)};
}

}  // namespace sd::pipeline
