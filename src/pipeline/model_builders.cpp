#include "pipeline/model_builders.h"

#include <cmath>
#include <exception>
#include <stdexcept>
#include <string>

#include "conditioning/anima_conditioner.h"
#include "conditioning/clip_conditioner.h"
#include "conditioning/flux_conditioner.h"
#include "conditioning/hidream_o1_conditioner.h"
#include "conditioning/llada_image_conditioner.h"
#include "conditioning/llm_embedder.h"
#include "conditioning/ltxav_conditioner.h"
#include "conditioning/ming_image_conditioner.h"
#include "conditioning/minit2i_conditioner.h"
#include "conditioning/sd3_conditioner.h"
#include "conditioning/sensenova_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/anima.h"
#include "model/diffusion/boogu.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/ernie_image.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hunyuan_video.h"
#include "model/diffusion/ideogram4.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/krea2.h"
#include "model/diffusion/lens.h"
#include "model/diffusion/lingbot_video.h"
#include "model/diffusion/llada_image.h"
#include "model/diffusion/ltxav.h"
#include "model/diffusion/mage_flow.h"
#include "model/diffusion/ming_image.h"
#include "model/diffusion/minimax_h3.h"
#include "model/diffusion/minit2i.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/pid.h"
#include "model/diffusion/pixart.h"
#include "model/diffusion/qwen_image.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/diffusion/sensenova.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/wan.h"
#include "model/diffusion/z_image.h"
#include "model/common/block_numbers.h"
#include "model/vae/auto_encoder_kl.h"
#include "model/vae/fake_vae.h"
#include "model/vae/hunyuan_video_vae.h"
#include "model/vae/ltx_audio_vae.h"
#include "model/vae/minimax_h3_audio_vae.h"
#include "model/vae/ltx_vae.h"
#include "model/vae/minimax_h3_vae.h"
#include "model/vae/mage_vae.h"
#include "model/vae/tae.h"
#include "model/vae/wan_vae.h"
#include "tokenizers/tokenizer_config.h"

namespace sd::model_builders {

namespace {

const TensorStorage* find(const String2TensorStorage& storage, const std::string& name) {
    auto it = storage.find(name);
    return it == storage.end() ? nullptr : &it->second;
}

bool starts_with(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

// The text-encoder and diffusion families whose runners this build carries.
bool core_family_built(SDVersion version) {
    if (sd_version_is_unet(version) || sd_version_is_svd(version)) return true;
    switch (version) {
        case VERSION_SD3:
        case VERSION_PIXART:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_LENS:
        case VERSION_ERNIE_IMAGE:
        case VERSION_BOOGU_IMAGE:
        case VERSION_Z_IMAGE:
        case VERSION_LLADA_IMAGE:
        case VERSION_MING_IMAGE:
        case VERSION_MINIT2I:
        case VERSION_ANIMA:
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_MINIMAX_H3:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_KREA2:
        case VERSION_HIDREAM_O1:
        case VERSION_PID:
        case VERSION_IDEOGRAM4:
        case VERSION_SENSENOVA_U1_5:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_LTXAV:
        case VERSION_ESRGAN:
        case VERSION_COUNT: return true;
        default: return false;
    }
}

// Chroma-style Flux files carry the modulation approximator; their conditioner is T5 alone.
bool has_chroma_approximator(const String2TensorStorage& storage) {
    for (const auto& [name, ts] : storage) {
        if (name.find("distilled_guidance_layer.in_proj.weight") != std::string::npos) return true;
    }
    return false;
}

// The kinds whose diffusion network is the Flux one.
bool flux_row_built(SDVersion version) {
    switch (version) {
        case VERSION_FLUX:
        case VERSION_FLUX_FILL:
        case VERSION_FLUX_CONTROLS:
        case VERSION_FLEX_2:
        case VERSION_CHROMA_RADIANCE:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_OVIS_IMAGE:
        case VERSION_LONGCAT_IMAGE:
        case VERSION_SEFI_IMAGE: return true;
        default: return false;
    }
}

// The kinds whose diffusion network is the Qwen Image transformer.
bool qwen_row_built(SDVersion version) {
    return version == VERSION_QWEN_IMAGE || version == VERSION_QWEN_IMAGE_LAYERED || version == VERSION_MAGE_FLOW;
}

// The conditioner of a Flux-network kind: T5 alone for Chroma-style files of the Flux kinds and
// Ovis Image, CLIP-L + T5 for the other Flux kinds, the LLM embedder otherwise (with its vision
// tower for Longcat-Image only).
std::shared_ptr<Conditioner> flux_conditioner(const Context& context, ggml_backend_t backend,
                                              const TokenizerConfig& tokenizer) {
    const sd_ctx_params_t& p = context.model_config.params;
    const SDVersion v        = context.version;
    const bool chroma_test   = (v >= VERSION_FLUX && v <= VERSION_CHROMA_RADIANCE) || v == VERSION_OVIS_IMAGE;
    if (chroma_test && has_chroma_approximator(context.tensor_storage)) {
        return T5CLIPEmbedder::make_chroma(backend, context.tensor_storage, context.model_manager, p.model_args);
    }
    if (v >= VERSION_FLUX && v <= VERSION_CHROMA_RADIANCE) {
        return std::make_shared<FluxCLIPEmbedder>(backend, context.tensor_storage, context.model_manager, tokenizer);
    }
    return std::make_shared<LLMEmbedder>(backend, context.tensor_storage, v, "", v == VERSION_LONGCAT_IMAGE,
                                         context.model_manager, tokenizer);
}

std::string kind_name(SDVersion version) {
    const char* name = sd_version_info(version).name;
    return name != nullptr ? name : "unknown";
}

// The kinds whose first stage is the Wan autoencoder.
bool uses_wan_autoencoder(SDVersion v) {
    switch (v) {
        case VERSION_WAN2:
        case VERSION_WAN2_2_I2V:
        case VERSION_WAN2_2_TI2V:
        case VERSION_WAN2_2_S2V:
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_ANIMA:
        case VERSION_KREA2:
        case VERSION_MING_IMAGE:
            return true;
        default:
            return false;
    }
}

const char* kClipPrefix1 = "cond_stage_model.transformer.text_model";
const char* kClipPrefix2 = "cond_stage_model.1.transformer.text_model";
const char* kSD3ClipLPrefix = "text_encoders.clip_l.transformer.text_model";
const char* kSD3ClipGPrefix = "text_encoders.clip_g.transformer.text_model";

// PixArt-α was trained on the SD 1.x autoencoder, PixArt-Σ on the SDXL one. An α file has the size
// embedder (1024 multi-scale) or a null caption of 120 T5 tokens (Σ's has 300); the model argument
// "pixart_vae_scale_factor" overrides the choice.
void set_pixart_vae_scale(const Context& context, AutoEncoderKL& vae) {
    const TensorStorage* null_caption = find(context.tensor_storage, "model.diffusion_model.y_embedder.y_embedding");
    const bool alpha = find(context.tensor_storage, "model.diffusion_model.csize_embedder.mlp.0.weight") != nullptr ||
                       (null_caption != nullptr && null_caption->n_dims == 2 && null_caption->ne[1] == 120);
    if (alpha) vae.scale_factor = 0.18215f;
    for (const auto& [key, value] : parse_key_value_args(context.model_config.params.model_args, "model arg")) {
        if (key != "pixart_vae_scale_factor") continue;
        float f = 0.0f;
        if (parse_strict_float(value, f) && f > 0.0f && std::isfinite(f)) {
            vae.scale_factor = f;
        } else {
            LOG_WARN("ignoring invalid PixArt model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    LOG_DEBUG("pixart: VAE scale factor = %.5f", vae.scale_factor);
}

std::vector<CLIPTextConfig> clip_sizes(const String2TensorStorage& storage, SDVersion version) {
    if (sd_version_is_sdxl(version)) {
        return {detect_clip_text_config(storage, kClipPrefix1, clip_text_config(VIT_L_14)),
                detect_clip_text_config(storage, kClipPrefix2, clip_text_config(VIT_BIGG_14))};
    }
    const CLIPVersion v = sd_version_is_sd2(version) ? VIT_H_14 : VIT_L_14;
    return {detect_clip_text_config(storage, kClipPrefix1, clip_text_config(v))};
}

}  // namespace

bool check_module(SDBackendManager& backends, SDBackendModule module) {
    if (backends.runtime_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s backend", sd_backend_module_name(module));
        return false;
    }
    if (backends.params_backend(module) == nullptr) {
        LOG_ERROR("failed to initialize %s params backend", sd_backend_module_name(module));
        return false;
    }
    return true;
}

CLIPTextConfig detect_clip_text_config(const String2TensorStorage& storage, const std::string& prefix,
                                       const CLIPTextConfig& fallback) {
    CLIPTextConfig c         = fallback;
    const std::string layers = prefix + ".encoder.layers.";
    const int64_t n_layer = count_named_blocks(
        storage, {layers, "", "CLIP text encoder layer", BlockLimit::kClipText, "the encoder"}, true);
    if (const auto* t = find(storage, prefix + ".embeddings.token_embedding.weight")) {
        c.hidden_size = t->ne[0];
        c.n_head      = std::max<int64_t>(1, c.hidden_size / 64);
    } else {
        return c;
    }
    if (const auto* t = find(storage, prefix + ".embeddings.position_embedding.weight")) c.n_token = t->ne[1];
    if (n_layer > 0) c.n_layer = n_layer;
    if (const auto* t = find(storage, layers + "0.mlp.fc1.weight")) c.intermediate_size = t->ne[1];
    if (const auto* t = find(storage, prefix + ".text_projection")) c.projection_dim = t->ne[1];
    return c;
}

std::map<std::string, std::string> embedding_map(const sd_ctx_params_t& params) {
    std::map<std::string, std::string> out;
    if (params.embeddings == nullptr) return out;
    for (uint32_t i = 0; i < params.embeddings_count; ++i) {
        out.emplace(param_text(params.embeddings[i].name), param_text(params.embeddings[i].path));
    }
    return out;
}

bool build_core_runners(const Context& context, CoreRunners& out) {
    const sd_ctx_params_t& p = context.model_config.params;
    try {
        TokenizerConfig tokenizer(p.tokenizer);
        if (!check_module(context.backends, SD_BACKEND_MODULE_TE)) return false;
        if (!check_module(context.backends, SD_BACKEND_MODULE_DIFFUSION)) return false;
        ggml_backend_t te_backend        = context.backends.runtime_backend(SD_BACKEND_MODULE_TE);
        ggml_backend_t diffusion_backend = context.backends.runtime_backend(SD_BACKEND_MODULE_DIFFUSION);
        const SDVersion version          = context.version;
        const bool flux                  = flux_row_built(version);
        const bool qwen                  = qwen_row_built(version);
        if (!core_family_built(version) && !flux && !qwen) {
            throw std::runtime_error("the networks of " + kind_name(version) + " models are not part of this build");
        }

        // The kind's LLM embedder, with or without its vision tower.
        auto llm_embedder = [&](bool vision) {
            return std::make_shared<LLMEmbedder>(te_backend, context.tensor_storage, version, "", vision,
                                                 context.model_manager, tokenizer);
        };
        CoreRunners made;
        if (flux) {
            made.cond_stage_model = flux_conditioner(context, te_backend, tokenizer);
            made.diffusion_model = std::make_shared<Flux::FluxRunner>(diffusion_backend, context.tensor_storage,
                                                                      "model.diffusion_model", version,
                                                                      context.model_manager, p.model_args);
        } else if (qwen) {
            // The picture prompt goes through the vision tower except for the layered kind.
            made.cond_stage_model = llm_embedder(version != VERSION_QWEN_IMAGE_LAYERED);
            if (version == VERSION_MAGE_FLOW) {
                made.diffusion_model = std::make_shared<MageFlow::MageFlowRunner>(
                    diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
            } else {
                made.diffusion_model = std::make_shared<Qwen::QwenImageRunner>(
                    diffusion_backend, context.tensor_storage, "model.diffusion_model", version,
                    context.model_manager, p.model_args);
            }
        } else if (version == VERSION_SD3) {
            made.cond_stage_model = std::make_shared<SD3CLIPEmbedder>(
                te_backend, context.tensor_storage, context.model_manager, tokenizer,
                std::vector<CLIPTextConfig>{
                    detect_clip_text_config(context.tensor_storage, kSD3ClipLPrefix, clip_text_config(VIT_L_14)),
                    detect_clip_text_config(context.tensor_storage, kSD3ClipGPrefix, clip_text_config(VIT_BIGG_14))});
            made.diffusion_model = std::make_shared<MMDiTRunner>(diffusion_backend, context.tensor_storage,
                                                                 "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_QWEN_IMAGE_2_1) {
            // The prompt encoder with its vision tower: it places the reference pictures' placeholders.
            made.cond_stage_model = llm_embedder(true);
            made.diffusion_model  = std::make_shared<Qwen::QwenImage21Runner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager,
                p.model_args);
        } else if (version == VERSION_LENS) {
            made.cond_stage_model = llm_embedder(false);
            made.diffusion_model  = std::make_shared<Lens::LensRunner>(diffusion_backend, context.tensor_storage,
                                                                      "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_ERNIE_IMAGE) {
            made.cond_stage_model = llm_embedder(false);
            made.diffusion_model  = std::make_shared<ErnieImage::ErnieImageRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_PID) {
            made.cond_stage_model = llm_embedder(false);  // Gemma 2 2B
            made.diffusion_model  = std::make_shared<Pid::PiDRunner>(diffusion_backend, context.tensor_storage,
                                                                    "model.diffusion_model.net", context.model_manager);
        } else if (version == VERSION_IDEOGRAM4) {
            made.cond_stage_model = llm_embedder(false);  // Qwen3-VL text model
            made.diffusion_model  = std::make_shared<Ideogram4::Ideogram4Runner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_BOOGU_IMAGE) {
            // The prompt encoder with its vision tower: reference pictures join the instruction.
            made.cond_stage_model = llm_embedder(true);
            made.diffusion_model  = std::make_shared<Boogu::BooguImageRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", version, context.model_manager);
        } else if (version == VERSION_Z_IMAGE) {
            made.cond_stage_model = llm_embedder(false);
            made.diffusion_model  = std::make_shared<ZImage::ZImageRunner>(diffusion_backend, context.tensor_storage,
                                                                          "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_LLADA_IMAGE) {
            // The connectors lie at the top level of the file, beside the LLaDA2 text encoder.
            made.cond_stage_model = std::make_shared<LLaDAImageEmbedder>(
                te_backend, context.tensor_storage, "text_encoders.llm", "queryformer", "text_projection", "sigvq",
                context.model_manager, tokenizer);
            made.diffusion_model = std::make_shared<LLaDAImage::LLaDAImageRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_MING_IMAGE) {
            made.cond_stage_model = std::make_shared<MingImageEmbedder>(te_backend, context.tensor_storage,
                                                                        context.model_manager, tokenizer);
            made.diffusion_model  = std::make_shared<MingImage::MingImageRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_MINIT2I) {
            made.cond_stage_model = std::make_shared<MiniT2IConditioner>(te_backend, context.tensor_storage,
                                                                         context.model_manager);
            made.diffusion_model  = std::make_shared<MiniT2I::MiniT2IRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model.model.net", context.model_manager);
        } else if (version == VERSION_ANIMA) {
            made.cond_stage_model = std::make_shared<AnimaConditioner>(te_backend, context.tensor_storage,
                                                                       context.model_manager, tokenizer);
            made.diffusion_model  = std::make_shared<Anima::AnimaRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version >= VERSION_WAN2 && version <= VERSION_WAN2_2_S2V) {
            // UMT5: the build carries no vocabulary of its own, the tokenizer option gives it.
            made.cond_stage_model = std::make_shared<T5CLIPEmbedder>(
                te_backend, context.tensor_storage, true, 0, true, context.model_manager, nullptr,
                tokenizer.create_unigram(TokenizerConfig::MAIN, true));
            made.diffusion_model  = std::make_shared<WAN::WanRunner>(diffusion_backend, context.tensor_storage,
                                                                    "model.diffusion_model", version,
                                                                    context.model_manager);
            if (!param_text(p.high_noise_diffusion_model_path).empty()) {
                made.high_noise_diffusion_model = std::make_shared<WAN::WanRunner>(
                    diffusion_backend, context.tensor_storage, "model.high_noise_diffusion_model", version,
                    context.model_manager);
            }
            const std::string wan_model = made.diffusion_model->describe();
            if (wan_model == "Wan2.1-I2V-14B" || wan_model == "Wan2.1-FLF2V-14B" || wan_model == "Wan2.1-I2V-1.3B") {
                if (!check_module(context.backends, SD_BACKEND_MODULE_CLIP_VISION)) return false;
                made.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
                    context.backends.runtime_backend(SD_BACKEND_MODULE_CLIP_VISION), context.tensor_storage,
                    context.model_manager);
            }
            if (version == VERSION_WAN2_2_S2V && find(context.tensor_storage, "wav2vec2.encoder.layer_norm.bias")) {
                if (!check_module(context.backends, SD_BACKEND_MODULE_AUDIO_ENCODER)) return false;
                made.audio_encoder = std::make_shared<Wav2Vec2::Wav2Vec2ModelRunner>(
                    context.backends.runtime_backend(SD_BACKEND_MODULE_AUDIO_ENCODER), context.tensor_storage,
                    "wav2vec2.", context.model_manager);
            }
        } else if (version == VERSION_MINIMAX_H3) {
            made.cond_stage_model = llm_embedder(true);
            made.diffusion_model  = std::make_shared<MiniMaxH3::MiniMaxH3Runner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_HUNYUAN_VIDEO) {
            // Qwen2.5-VL for the prompt; the embedder adds the ByT5 glyph encoder when the file has one.
            made.cond_stage_model = llm_embedder(false);
            auto hunyuan = std::make_shared<Hunyuan::HunyuanVideoRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", version, context.model_manager);
            made.diffusion_model = hunyuan;
            // The SigLIP tower of the vision file gives image-to-video its vision states.
            if (hunyuan->config.vision_in_dim > 0 && catalogue_has_siglip_vision(context.tensor_storage)) {
                if (!check_module(context.backends, SD_BACKEND_MODULE_CLIP_VISION)) return false;
                const SiglipVisionConfig tower = siglip_vision_config(context.tensor_storage);
                if (tower.hidden_size != hunyuan->config.vision_in_dim) {
                    throw std::runtime_error("Hunyuan Video: the vision file's SigLIP tower is " +
                                             std::to_string(tower.hidden_size) + " wide, vision_in takes " +
                                             std::to_string(hunyuan->config.vision_in_dim));
                }
                made.siglip_vision = std::make_shared<SiglipVisionRunner>(
                    context.backends.runtime_backend(SD_BACKEND_MODULE_CLIP_VISION), context.tensor_storage, tower,
                    context.model_manager);
            }
        } else if (version == VERSION_KREA2) {
            // The prompt encoder with its vision tower: reference pictures join the description.
            made.cond_stage_model = llm_embedder(true);
            made.diffusion_model  = std::make_shared<Krea2::Krea2Runner>(diffusion_backend, context.tensor_storage,
                                                                        "model.diffusion_model", context.model_manager);
        } else if (version == VERSION_HIDREAM_O1) {
            made.cond_stage_model = std::make_shared<HiDreamO1::HiDreamO1Conditioner>(
                te_backend, context.tensor_storage, context.model_manager, tokenizer);
            made.diffusion_model = std::make_shared<HiDreamO1::HiDreamO1Runner>(diffusion_backend, context.tensor_storage,
                                                                                "model", context.model_manager);
        } else if (version == VERSION_SENSENOVA_U1_5) {
            // No text encoder: the prompt's ids go to the network, which reads them itself.
            made.cond_stage_model = std::make_shared<SenseNovaU1Conditioner>();
            made.diffusion_model  = std::make_shared<SenseNovaU1::SenseNovaU1Runner>(
                diffusion_backend, context.tensor_storage, "", context.model_manager);
        } else if (version == VERSION_LINGBOT_VIDEO) {
            // The vision tower reads the init picture of a picture-to-video request.
            bool vision = false;
            for (const auto& [name, ts] : context.tensor_storage) {
                if (starts_with(name, "text_encoders.llm.visual.")) {
                    vision = true;
                    break;
                }
            }
            made.cond_stage_model = llm_embedder(vision);
            made.diffusion_model  = std::make_shared<LingBotVideo::LingBotVideoRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager,
                param_text(p.model_args));
        } else if (version == VERSION_LTXAV) {
            made.cond_stage_model = std::make_shared<LTXAVEmbedder>(te_backend, context.tensor_storage,
                                                                    "text_encoders.llm", "text_embedding_projection",
                                                                    context.model_manager, tokenizer);
            made.diffusion_model  = std::make_shared<LTXV::LTXAVRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", context.model_manager,
                context.model_manager != nullptr ? context.model_manager->loader.metadata
                                                 : std::map<std::string, std::string>{});
        } else if (version == VERSION_PIXART) {
            made.cond_stage_model = std::make_shared<T5CLIPEmbedder>(te_backend, context.tensor_storage, true, 0,
                                                                     false, context.model_manager, p.model_args);
            made.diffusion_model  = std::make_shared<PixArt::PixArtRunner>(
                diffusion_backend, context.tensor_storage, "model.diffusion_model", p.model_args,
                context.model_manager);
        } else {
            made.cond_stage_model = std::make_shared<FrozenCLIPEmbedderWithCustomWords>(
                te_backend, context.tensor_storage, embedding_map(p), version, context.model_manager, tokenizer,
                clip_sizes(context.tensor_storage, version));
            made.diffusion_model = std::make_shared<UNetModelRunner>(diffusion_backend, context.tensor_storage,
                                                                     "model.diffusion_model", version,
                                                                     context.model_manager);
        }
        if (p.diffusion_direct_conv) {
            LOG_INFO("Using Conv2d direct in the diffusion model");
            made.diffusion_model->conv2d_direct = true;
        }

        if (!param_text(p.ip_adapter_path).empty()) {
            if (!made.clip_vision) {
                if (!check_module(context.backends, SD_BACKEND_MODULE_CLIP_VISION)) return false;
                made.clip_vision = std::make_shared<FrozenCLIPVisionEmbedder>(
                    context.backends.runtime_backend(SD_BACKEND_MODULE_CLIP_VISION), context.tensor_storage,
                    context.model_manager);
            }
            made.ip_adapter = std::make_shared<IPAdapter::IPAdapterRunner>(diffusion_backend, context.tensor_storage,
                                                                           "ip_adapter", context.model_manager);
        }

        made.cond_stage_model->set_scale_overrides(p.linear_scale, p.attn_scale);
        for (GGMLRunner* r : {static_cast<GGMLRunner*>(made.diffusion_model.get()),
                              static_cast<GGMLRunner*>(made.high_noise_diffusion_model.get()),
                              static_cast<GGMLRunner*>(made.clip_vision.get()),
                              static_cast<GGMLRunner*>(made.siglip_vision.get()),
                              static_cast<GGMLRunner*>(made.ip_adapter.get())}) {
            if (r == nullptr) continue;
            r->linear_scale_override    = p.linear_scale;
            r->attention_scale_override = p.attn_scale;
        }
        tokenizer.validate_usage();
        out = std::move(made);
        return true;
    } catch (const std::exception& e) {
        LOG_ERROR("failed to build model runners: %s", e.what());
        return false;
    }
}

bool build_vae_runners(const Context& context, const VAEOptions& options, VAERunners& out) {
    const sd_ctx_params_t& p = context.model_config.params;
    if (!check_module(context.backends, SD_BACKEND_MODULE_VAE)) return false;
    ggml_backend_t backend = context.backends.runtime_backend(SD_BACKEND_MODULE_VAE);
    const SDVersion version = context.version;

    SDVersion effective = version;
    if (p.vae_format < SD_VAE_FORMAT_AUTO || p.vae_format > SD_VAE_FORMAT_WAN) {
        LOG_WARN("invalid VAE format override, using auto");
    } else if (p.vae_format != SD_VAE_FORMAT_AUTO && version == VERSION_PID) {
        static const SDVersion by_format[] = {VERSION_FLUX, VERSION_SD3, VERSION_FLUX2, VERSION_WAN2};
        effective = by_format[p.vae_format];
    }

    // Video kinds take the temporal tiny autoencoder, every other kind the image one.
    auto make_tae = [&](bool decode_only) -> std::shared_ptr<VAE> {
        const int k       = static_cast<int>(version);
        const bool video  = (k >= 21 && k <= 30) || k == 33 || k == 34 || k == 46 || k == 52;
        if (video) {
            return std::make_shared<TinyVideoAutoEncoder>(backend, context.tensor_storage, "decoder", decode_only,
                                                          version, context.model_manager);
        }
        return std::make_shared<TinyImageAutoEncoder>(backend, context.tensor_storage, "decoder.layers", decode_only,
                                                      version, context.model_manager);
    };

    VAERunners made;
    const bool pixel_space = (version != VERSION_PID || effective == VERSION_PID) &&
                             (effective == VERSION_CHROMA_RADIANCE || effective == VERSION_HIDREAM_O1 ||
                              effective == VERSION_MINIT2I || effective == VERSION_SENSENOVA_U1_5);
    if (pixel_space) {
        LOG_INFO("using FakeVAE");
        made.first_stage_model = std::make_shared<FakeVAE>(version, backend, context.model_manager);
    } else if (options.uses_tae && !options.tae_preview_only) {
        LOG_INFO("using TAE for encoding / decoding");
        made.first_stage_model = make_tae(false);
    } else {
        LOG_INFO("using VAE for encoding / decoding");
        if (version == VERSION_MINIMAX_H3) {
            made.first_stage_model = std::make_shared<MiniMaxH3VAE::MiniMaxH3VideoVAERunner>(
                backend, context.tensor_storage, "first_stage_model", context.model_manager);
        } else if (version == VERSION_LTXAV) {
            try {
                const std::map<std::string, std::string> none;
                made.first_stage_model = std::make_shared<LTXVideoVAE>(
                    backend, context.tensor_storage, "first_stage_model", false, version, context.model_manager,
                    LTXVAE::decoder_padding_from_metadata(
                        context.model_manager != nullptr ? context.model_manager->loader.metadata : none));
            } catch (const std::exception& e) {
                LOG_ERROR("failed to build the LTX video autoencoder: %s", e.what());
                return false;
            }
        } else if (uses_wan_autoencoder(effective)) {
            made.first_stage_model = std::make_shared<WAN::WanVAERunner>(
                backend, context.tensor_storage, "first_stage_model", false, effective, context.model_manager);
        } else if (effective == VERSION_HUNYUAN_VIDEO) {
            made.first_stage_model = std::make_shared<Hunyuan::HunyuanVideoVAERunner>(
                backend, context.tensor_storage, "first_stage_model", false, effective, context.model_manager);
        } else if (effective == VERSION_MAGE_FLOW) {
            made.first_stage_model = std::make_shared<MageVAE::MageVAERunner>(backend, context.tensor_storage,
                                                                              "first_stage_model",
                                                                              context.model_manager);
        } else {
            auto vae = std::make_shared<AutoEncoderKL>(backend, context.tensor_storage, "first_stage_model", false,
                                                       effective, context.model_manager);
            if (version == VERSION_PIXART) set_pixart_vae_scale(context, *vae);
            if (sd_version_is_sdxl(version) &&
                (param_text(p.vae_path).empty() || p.force_sdxl_vae_conv_scale || options.vae_load_failed)) {
                const float scale = 1.0f / 32.0f;
                LOG_WARN("No valid VAE specified with --vae or --force-sdxl-vae-conv-scale flag set, using Conv2D "
                         "scale %.3f",
                         scale);
                vae->set_conv2d_scale(scale);
            }
            made.first_stage_model = vae;
        }
        if (options.uses_tae && options.tae_preview_only) {
            LOG_INFO("using TAE for preview");
            made.preview_vae = make_tae(true);
        }
    }
    if (options.audio_vae_loaded) {
        if (version == VERSION_MINIMAX_H3) {
            made.audio_vae = std::make_shared<MiniMaxH3::AudioVAERunner>(backend, context.tensor_storage, "",
                                                                         context.model_manager);
        } else {
            made.audio_vae =
                std::make_shared<LTXV::LTXAudioVAERunner>(
                    backend, context.tensor_storage, "", context.model_manager,
                    context.model_manager != nullptr ? context.model_manager->loader.metadata
                                                     : std::map<std::string, std::string>{});
        }
    }
    if (p.vae_direct_conv) {
        LOG_INFO("Using Conv2d/Conv3d direct in the vae model");
        for (VAE* v : {made.first_stage_model.get(), made.preview_vae.get()}) {
            if (v == nullptr) continue;
            v->conv2d_direct = true;
            v->conv3d_direct = true;
        }
    }
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(made.first_stage_model.get()),
                          static_cast<GGMLRunner*>(made.preview_vae.get()), made.audio_vae.get()}) {
        if (r == nullptr) continue;
        r->linear_scale_override    = p.linear_scale;
        r->attention_scale_override = p.attn_scale;
    }
    out = std::move(made);
    return true;
}

bool build_control_net_runner(const Context& context, std::shared_ptr<ControlNet>& out) {
    const sd_ctx_params_t& p = context.model_config.params;
    if (!check_module(context.backends, SD_BACKEND_MODULE_CONTROLNET)) return false;
    // The stored first convolution gives the network width (320 for the published layouts).
    int model_channels = 320;
    if (const auto* t = find(context.tensor_storage, "input_blocks.0.0.weight"); t != nullptr && t->n_dims == 4 &&
                                                                                 t->ne[3] > 0 && t->ne[3] <= 4096) {
        model_channels = static_cast<int>(t->ne[3]);
    }
    auto net = std::make_shared<ControlNet>(context.backends.runtime_backend(SD_BACKEND_MODULE_CONTROLNET),
                                            context.tensor_storage, context.version, "", context.model_manager,
                                            model_channels);
    if (p.diffusion_direct_conv) {
        LOG_INFO("Using Conv2d direct in the control net");
        net->conv2d_direct = true;
    }
    net->linear_scale_override    = p.linear_scale;
    net->attention_scale_override = p.attn_scale;
    out = std::move(net);
    return true;
}

bool build_extension_runners(const GenerationExtensionInitContext& context,
                             std::vector<std::shared_ptr<GenerationExtension>>& out) {
    // A configured identity file that no extension of this build reads would be ignored silently.
    if (generation_extension_factories().empty()) {
        const sd_ctx_params_t& p = context.model_config.params;
        if (!param_text(p.photo_maker_path).empty()) {
            LOG_WARN("PhotoMaker is not part of this build; '%s' is not used", p.photo_maker_path);
        }
        if (!param_text(p.pulid_weights_path).empty()) {
            LOG_WARN("PuLID is not part of this build; '%s' is not used", p.pulid_weights_path);
        }
    }
    std::vector<std::shared_ptr<GenerationExtension>> made;
    for (const auto& factory : generation_extension_factories()) {
        if (!factory) continue;
        std::shared_ptr<GenerationExtension> extension = factory();
        if (!extension) continue;
        if (!extension->init(context)) return false;
        if (extension->is_enabled()) made.push_back(std::move(extension));
    }
    out = std::move(made);
    return true;
}

}  // namespace sd::model_builders

std::vector<GenerationExtensionFactory>& generation_extension_factories() {
    static std::vector<GenerationExtensionFactory> factories;
    return factories;
}
