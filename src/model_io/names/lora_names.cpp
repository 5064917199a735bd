// Underscore-joined LoRA names of trainer files.
#include <vector>

#include "model_io/names/name_conversion.h"

namespace {

// Name parts whose own underscores stay. Words are found anywhere, also inside longer words
// ("up_block" covers "up_blocks"); the LoKr words start with '.' and so only act after a dot.
const std::vector<std::string>& protected_words() {
    static const std::vector<std::string> words = {
        "self_attn", "out_proj", "q_proj", "k_proj", "v_proj", "to_k", "to_q", "to_v", "to_out",
        "text_model", "down_blocks", "mid_block", "up_block", "proj_in", "proj_out", "transformer_blocks",
        "single_transformer_blocks", "single_blocks", "diffusion_model", "cond_stage_model",
        "first_stage_model", "conv_in", "conv_out", "lora_down", "lora_mid", "lora_up", "diff_b",
        "hada_w1_a", "hada_w1_b", "hada_w2_a", "hada_w2_b", "hada_t1", "hada_t2", ".lokr_w1",
        ".lokr_w1_a", ".lokr_w1_b", ".lokr_w2", ".lokr_w2_a", ".lokr_w2_b", "time_emb_proj",
        "conv_shortcut", "time_embedding", "conv_norm_out", "double_blocks", "txt_attn", "img_attn",
        "input_blocks", "output_blocks", "middle_block", "skip_connection", "emb_layers", "in_layers",
        "out_layers", "add_q_proj", "add_k_proj", "add_v_proj", "add_out_proj", "ff_context",
        "norm_added_q", "norm_added_v", "norm_added_k", "to_add_out", "txt_mod", "img_mod", "txt_mlp",
        "img_mlp", "proj_mlp", "wi_0", "wi_1", "norm1_context", "x_embedder", "cross_attn",
        "output_proj", "token_refiner",
    };
    return words;
}

}  // namespace

std::string convert_sep_to_dot(std::string name) {
    std::vector<bool> keep(name.size(), false);
    for (const std::string& word : protected_words()) {
        for (size_t pos = name.find(word); pos != std::string::npos; pos = name.find(word, pos + word.size())) {
            for (size_t i = 0; i < word.size(); i++) {
                if (word[i] == '_') keep[pos + i] = true;
            }
        }
    }
    for (size_t i = 0; i < name.size(); i++) {
        if (name[i] == '_' && !keep[i]) name[i] = '.';
    }
    return name;
}
