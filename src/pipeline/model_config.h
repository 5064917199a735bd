// ModelConfig: a drawing context's own copy of the parameters it was created from. Every text
// member of `params` points into `owned_strings` (a null source becomes the empty text) and
// `embeddings` into `owned_embeddings`, so the copy outlives the caller's record. Also records what
// the loader found while the model files were added. Copies re-point their texts at their own
// storage; the ControlNet source id is left for the caller of the copy to set.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "pipeline/ctx_params.h"

struct ModelConfig {
    sd_ctx_params_t params{};
    std::list<std::string> owned_strings;
    std::vector<sd_embedding_entry_t> owned_embeddings;
    uint64_t control_net_file_id = 0;
    bool tae_loaded              = false;
    bool audio_vae_loaded        = false;
    bool photomaker_loaded       = false;
    bool motion_module_loaded    = false;

    explicit ModelConfig(const sd_ctx_params_t& source);
    // Texts, embeddings and the four flags; control_net_file_id becomes 0.
    ModelConfig(const ModelConfig& other);
    ModelConfig& operator=(const ModelConfig&) = delete;

    // Points `member` (one of the text members of params) at a new owned copy of text.
    void set_text(const char* sd_ctx_params_t::*member, const std::string& text);
    // The text members of sd_ctx_params_t, in declaration order.
    static const std::vector<const char* sd_ctx_params_t::*>& text_members();

private:
    void own_texts(const sd_ctx_params_t& source);
};

// A text member as a string (null as empty).
inline std::string param_text(const char* text) { return text != nullptr ? std::string(text) : std::string(); }
