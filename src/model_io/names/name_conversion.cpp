// Conversion entry: LoRA wrappers and suffixes, model-part and file prefixes, and the dispatch of
// the inner name to the converter of its model part and family.
#include <string_view>
#include <vector>

#include "model_io/names/name_conversion.h"
#include "model_io/names/name_kinds.h"
#include "model_io/names/name_tables.h"

namespace {

using Prefixes = std::vector<std::string>;

// Model-part prefix groups, each tried in order ("cond_stage_model.1." before "cond_stage_model.").
const Prefixes& cond_stage_model_prefix_vec() {
    static const Prefixes p = {"cond_stage_model.1.", "cond_stage_model.", "conditioner.embedders.", "text_encoders."};
    return p;
}
const Prefixes& diffuison_model_prefix_vec() {
    static const Prefixes p = {"model.diffusion_model."};
    return p;
}
const Prefixes& first_stage_model_prefix_vec() {
    static const Prefixes p = {"first_stage_model.", "vae."};
    return p;
}

constexpr std::string_view kLora = "lora.";

bool starts_with_any(const std::string& name, const Prefixes& prefixes) {
    for (const std::string& p : prefixes) {
        if (name.starts_with(p)) return true;
    }
    return false;
}

bool in_part(const std::string& name, const Prefixes& prefixes) {
    if (starts_with_any(name, prefixes)) return true;
    return name.starts_with(kLora) && starts_with_any(name.substr(kLora.size()), prefixes);
}

const std::string* first_prefix(const std::string& name, const Prefixes& prefixes) {
    for (const std::string& p : prefixes) {
        if (name.starts_with(p)) return &p;
    }
    return nullptr;
}

// No key is a suffix of another, so at most one row applies.
const NamePairs& lora_suffixes() {
    static const NamePairs rows = [] {
        NamePairs r;
        for (const char* k : {".lora_down.weight", ".lora.down.weight", "_lora.down.weight", ".lora_A.weight",
                              ".lora_A.default.weight", ".lora_A"}) {
            r.push_back({k, ".weight.lora_down"});
        }
        for (const char* k : {".lora_mid.weight", ".lora.mid.weight", "_lora.mid.weight"}) r.push_back({k, ".weight.lora_mid"});
        for (const char* k : {".lora_up.weight", ".lora.up.weight", "_lora.up.weight", ".lora_B.weight",
                              ".lora_B.default.weight", ".lora_B"}) {
            r.push_back({k, ".weight.lora_up"});
        }
        r.push_back({".lora_linear", ".weight.alpha"});
        r.push_back({".alpha", ".weight.alpha"});
        r.push_back({".scale", ".weight.scale"});
        r.push_back({".diff", ".weight.diff"});
        r.push_back({".diff_b", ".bias.diff"});
        for (const char* k : {".hada_w1_a", ".hada_w1_b", ".hada_w2_a", ".hada_w2_b", ".hada_t1", ".hada_t2", ".lokr_w1",
                              ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b"}) {
            r.push_back({k, std::string(".weight") + k});
        }
        return r;
    }();
    return rows;
}

// Strips a LoRA wrapper and normalises the LoRA name; false when the name is no LoRA name.
bool unwrap_lora_name(std::string& name, SDVersion version) {
    static const Prefixes wrappers = {"lora.lora.", "lora.lora_", "lora.lycoris_", "lora.lycoris.", "lora."};
    static const Prefixes trainers = {"unet_", "te_", "te1_", "te2_", "te3_", "vae_"};
    const std::string* wrapper = first_prefix(name, wrappers);
    if (!wrapper) return false;
    name.erase(0, wrapper->size());

    const bool lycoris = *wrapper == "lora.lycoris_";
    const bool trainer = !lycoris && starts_with_any(name, trainers);
    for (const auto& [key, value] : lora_suffixes()) {
        if (name.ends_with(key)) {
            name.replace(name.size() - key.size(), key.size(), value);
            break;
        }
    }
    size_t processor = name.find(".processor");
    if (processor != std::string::npos) name.erase(processor, 10);
    if (name.starts_with("transformer_blocks") || name.starts_with("single_transformer_blocks")) {
        name = "transformer." + name;
    }
    if (name_kinds::is_unet(version) || trainer || lycoris) name = convert_sep_to_dot(std::move(name));
    return true;
}

NamePrefixMap make_prefix_table(SDVersion version) {
    NamePrefixMap map = {
        {"diffusion_model.", "model.diffusion_model."},
        {"unet.", "model.diffusion_model."},
        {"transformer.", "model.diffusion_model."},
        {"vae.", "first_stage_model."},
        {"text_encoders.llm.text_embedding_projection.", "text_embedding_projection."},
        {"text_encoder.", "cond_stage_model.transformer."},
        {"te.", "cond_stage_model.transformer."},
        {"text_encoder.2.", "cond_stage_model.1.transformer."},
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"te2.", "cond_stage_model.1.transformer."},
        {"te.1.", "cond_stage_model.1.transformer."},  // second text encoder of a diffusers folder
        {"te3.", "text_encoders.t5xxl.transformer."},
        {"clip_vision.", "cond_stage_model.transformer."},
    };
    const bool unet = name_kinds::is_unet(version);
    map["te1."]    = name_kinds::has_separate_clip_l(version) ? "text_encoders.clip_l.transformer." : "cond_stage_model.transformer.";
    map["clip_l."] = unet ? "cond_stage_model.transformer." : "text_encoders.clip_l.transformer.";
    map["clip_g."] = unet ? "cond_stage_model.1.transformer." : "text_encoders.clip_g.transformer.";
    return map;
}

// The prefix table has three variants; each is built once.
const NamePrefixMap& prefix_table(SDVersion version) {
    static const NamePrefixMap unet_table  = make_prefix_table(VERSION_SD1);
    static const NamePrefixMap clip_l_table = make_prefix_table(VERSION_FLUX);
    static const NamePrefixMap other_table = make_prefix_table(VERSION_COUNT);
    if (name_kinds::is_unet(version)) return unet_table;
    if (name_kinds::has_separate_clip_l(version)) return clip_l_table;
    return other_table;
}

bool is_diffusers_unet_block(const std::string& name) {
    static const Prefixes prefixes = {"down_blocks.", "up_blocks.", "mid_block.", "conv_in.",
                                                      "conv_out.", "time_embedding.", "conv_norm_out."};
    return starts_with_any(name, prefixes);
}

bool is_sdxl_controlnet_name(const std::string& name) {
    static const Prefixes prefixes = {"controlnet_cond_embedding.", "controlnet_down_blocks.",
                                                      "controlnet_mid_block.", "down_blocks.", "mid_block.",
                                                      "time_embedding.", "add_embedding.", "conv_in."};
    return starts_with_any(name, prefixes);
}

}  // namespace

bool is_cond_stage_model_name(const std::string& name) { return in_part(name, cond_stage_model_prefix_vec()); }
bool is_diffusion_model_name(const std::string& name) { return in_part(name, diffuison_model_prefix_vec()); }
bool is_first_stage_model_name(const std::string& name) { return in_part(name, first_stage_model_prefix_vec()); }

std::string convert_diffusion_model_name(std::string name, std::string /*prefix*/, SDVersion version) {
    if (name_kinds::is_sd1_unet(version)) return convert_diffusers_unet_to_original_sd1(std::move(name));
    if (name_kinds::is_sdxl(version)) return convert_diffusers_unet_to_original_sdxl(std::move(name));
    if (name_kinds::is_flux_dit(version)) return convert_diffusers_dit_to_original_flux(std::move(name));
    switch (version) {
        case VERSION_SD3: return convert_diffusers_dit_to_original_sd3(std::move(name));
        case VERSION_HUNYUAN_VIDEO: return convert_hunyuan_video_to_original_flux(std::move(name));
        case VERSION_ANIMA: return convert_other_dit_to_original_anima(std::move(name));
        case VERSION_Z_IMAGE: return convert_diffusers_dit_to_original_lumina2(std::move(name));
        case VERSION_KREA2: return convert_diffusers_dit_to_original_krea2(std::move(name));
        case VERSION_LLADA_IMAGE: return convert_diffusers_dit_to_original_llada_image(std::move(name));
        case VERSION_PIXART: return convert_diffusers_dit_to_original_pixart(std::move(name));
        case VERSION_MING_IMAGE: return convert_diffusers_dit_to_original_ming_image(std::move(name));
        default: return name;
    }
}

bool tensor_stored_transposed(std::string name, SDVersion version) {
    if (version == VERSION_ESRGAN || name.starts_with(kLora)) return false;
    replace_with_prefix_map(name, prefix_table(version));
    const std::string* p = first_prefix(name, cond_stage_model_prefix_vec());
    return p != nullptr && is_open_clip_projection_name(name.substr(p->size()));
}

std::string convert_tensor_name(std::string name, SDVersion version) {
    if (version == VERSION_ESRGAN) return convert_esrgan_name(std::move(name));
    if (name.starts_with("ip_adapter.") || name.starts_with("image_proj.")) return convert_ip_adapter_name(name, version);

    const bool lora = unwrap_lora_name(name, version);
    replace_with_prefix_map(name, prefix_table(version));

    if (name_kinds::has_qwen3_vl_vision(version)) {
        static const NamePairs visual = {{"text_encoders.llm.model.visual.", "text_encoders.llm.visual."}};
        replace_with_prefix_map(name, visual);
        if (name.starts_with("text_encoders.llm.visual.")) name = convert_qwen3_vl_vision_name(std::move(name));
    }

    if (const std::string* p = first_prefix(name, diffuison_model_prefix_vec())) {
        name = *p + convert_diffusion_model_name(name.substr(p->size()), *p, version);
    } else if (lora && is_diffusers_unet_block(name)) {
        const std::string& p = diffuison_model_prefix_vec().front();
        name = p + convert_diffusion_model_name(std::move(name), p, version);
    }

    if (const std::string* p = first_prefix(name, cond_stage_model_prefix_vec())) {
        name = *p + convert_cond_stage_model_name(name.substr(p->size()), *p, version);
    }

    if (const std::string* p = first_prefix(name, first_stage_model_prefix_vec())) {
        std::string rest = convert_first_stage_model_name(name.substr(p->size()), *p, version);
        name = (name_kinds::is_sdxs(version) ? std::string("tae.") : *p) + rest;
    }

    if (name.starts_with("pmid.")) name = convert_pmid_name(name);
    if (name.starts_with("pmid.qformer_perceiver")) name = convert_pmid_v2_name(name);

    if (name.starts_with("control_model.")) name.erase(0, name.find('.') + 1);

    if (name_kinds::is_sdxl(version) && is_sdxl_controlnet_name(name)) {
        name = convert_diffusers_controlnet_to_original_sdxl(std::move(name));
    }

    static const NamePairs scale_rename = {{".scale_weight", ".weight_scale"}};
    replace_with_name_map(name, scale_rename);
    if (lora) name.insert(0, kLora);
    return name;
}
