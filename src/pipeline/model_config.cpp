#include "pipeline/model_config.h"

const std::vector<const char* sd_ctx_params_t::*>& ModelConfig::text_members() {
    using P = sd_ctx_params_t;
    static const std::vector<const char* P::*> members = {
        &P::model_path,         &P::clip_l_path,          &P::clip_g_path,
        &P::clip_vision_path,   &P::t5xxl_path,           &P::llm_path,
        &P::llm_vision_path,    &P::tokenizer,            &P::diffusion_model_path,
        &P::high_noise_diffusion_model_path,              &P::uncond_diffusion_model_path,
        &P::embeddings_connectors_path,                   &P::vae_path,
        &P::audio_vae_path,     &P::audio_encoder_path,   &P::taesd_path,
        &P::control_net_path,   &P::ip_adapter_path,      &P::motion_module_path,
        &P::photo_maker_path,   &P::pulid_weights_path,   &P::tensor_type_rules,
        &P::max_vram,           &P::backend,              &P::params_backend,
        &P::split_mode,         &P::rpc_devices,          &P::model_args,
    };
    return members;
}

ModelConfig::ModelConfig(const sd_ctx_params_t& source) : params(source) { own_texts(source); }

ModelConfig::ModelConfig(const ModelConfig& other)
    : params(other.params),
      tae_loaded(other.tae_loaded),
      audio_vae_loaded(other.audio_vae_loaded),
      photomaker_loaded(other.photomaker_loaded),
      motion_module_loaded(other.motion_module_loaded) {
    own_texts(other.params);
}

void ModelConfig::own_texts(const sd_ctx_params_t& source) {
    for (auto member : text_members()) {
        owned_strings.push_back(param_text(source.*member));
        params.*member = owned_strings.back().c_str();
    }
    owned_embeddings.clear();
    const uint32_t count = source.embeddings != nullptr ? source.embeddings_count : 0;
    owned_embeddings.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        owned_strings.push_back(param_text(source.embeddings[i].name));
        const char* name = owned_strings.back().c_str();
        owned_strings.push_back(param_text(source.embeddings[i].path));
        owned_embeddings.push_back({name, owned_strings.back().c_str()});
    }
    params.embeddings      = owned_embeddings.empty() ? nullptr : owned_embeddings.data();
    params.embeddings_count = static_cast<uint32_t>(owned_embeddings.size());
}

void ModelConfig::set_text(const char* sd_ctx_params_t::*member, const std::string& text) {
    owned_strings.push_back(text);
    params.*member = owned_strings.back().c_str();
}
