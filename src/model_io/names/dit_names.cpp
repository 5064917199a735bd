// Smaller DiT families: LLaDA-Image, Z-Image, Anima, Krea2, PixArt and Ming-Image.
#include "model_io/names/name_conversion.h"
#include "model_io/names/name_tables.h"

namespace {

NamePrefixMap lumina2_table() {
    NamePrefixMap map = {
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
    };
    static const NamePairs block = {
        {"attention.norm_q.", "attention.q_norm."},
        {"attention.norm_k.", "attention.k_norm."},
        {"attention.to_out.0.", "attention.out."},
        {"attention.to_q.weight", "attention.qkv.weight"},
        {"attention.to_q.bias", "attention.qkv.bias"},
        {"attention.to_k.weight", "attention.qkv.weight.1"},
        {"attention.to_k.bias", "attention.qkv.bias.1"},
        {"attention.to_v.weight", "attention.qkv.weight.2"},
        {"attention.to_v.bias", "attention.qkv.bias.2"},
    };
    const std::pair<const char*, int> groups[] = {{"noise_refiner.", 2}, {"context_refiner.", 2}, {"layers.", 30}};
    for (const auto& [group, count] : groups) {
        for (int i = 0; i < count; i++) {
            const std::string b = group + std::to_string(i) + ".";
            for (const auto& [key, value] : block) map.emplace(b + key, b + value);
        }
    }
    return map;
}

const NamePairs& pixart_top_rows() {
    static const NamePairs rows = {
        {"pos_embed.proj.", "x_embedder.proj."},
        {"adaln_single.emb.timestep_embedder.linear_1.", "t_embedder.mlp.0."},
        {"adaln_single.emb.timestep_embedder.linear_2.", "t_embedder.mlp.2."},
        {"adaln_single.emb.resolution_embedder.linear_1.", "csize_embedder.mlp.0."},
        {"adaln_single.emb.resolution_embedder.linear_2.", "csize_embedder.mlp.2."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_1.", "ar_embedder.mlp.0."},
        {"adaln_single.emb.aspect_ratio_embedder.linear_2.", "ar_embedder.mlp.2."},
        {"adaln_single.linear.", "t_block.1."},
        {"caption_projection.linear_1.", "y_embedder.y_proj.fc1."},
        {"caption_projection.linear_2.", "y_embedder.y_proj.fc2."},
        {"proj_out.", "final_layer.linear."},
    };
    return rows;
}

const NamePairs& pixart_block_rows() {
    static const NamePairs rows = {
        {"attn1.to_q.", "attn.qkv."},
        {"attn1.to_out.0.", "attn.proj."},
        {"attn2.to_q.", "cross_attn.q_linear."},
        {"attn2.to_k.", "cross_attn.kv_linear."},
        {"attn2.to_out.0.", "cross_attn.proj."},
        {"ff.net.0.proj.", "mlp.fc1."},
        {"ff.net.2.", "mlp.fc2."},
    };
    return rows;
}

// Keys are whole parameter names: they match R itself or R continued by a dot.
const NamePairs& pixart_split_rows() {
    static const NamePairs rows = {
        {"attn1.to_k.weight", "attn.qkv.weight.1"},
        {"attn1.to_k.bias", "attn.qkv.bias.1"},
        {"attn1.to_v.weight", "attn.qkv.weight.2"},
        {"attn1.to_v.bias", "attn.qkv.bias.2"},
        {"attn2.to_v.weight", "cross_attn.kv_linear.weight.1"},
        {"attn2.to_v.bias", "cross_attn.kv_linear.bias.1"},
    };
    return rows;
}

}  // namespace

std::string convert_diffusers_dit_to_original_llada_image(std::string name) {
    static const NamePairs rows = {
        {"all_x_embedder.1-1.", "x_embedder."},
        {"all_final_layer.1-1.", "final_layer."},
    };
    replace_with_prefix_map(name, rows);
    return name;
}

std::string convert_diffusers_dit_to_original_lumina2(std::string name) {
    static const NamePrefixMap table = lumina2_table();
    replace_with_prefix_map(name, table);
    return name;
}

// The engine's Anima network keeps its parameters under "net.".
std::string convert_other_dit_to_original_anima(std::string name) {
    static const std::string net = "net.";
    if (name.starts_with(net)) return name;
    return net + name;
}

std::string convert_diffusers_dit_to_original_krea2(std::string name) {
    static const NamePairs prefixes = {
        {"img_in.", "first."},
        {"time_embed.linear_1.", "tmlp.0."},
        {"time_embed.linear_2.", "tmlp.2."},
        {"time_mod_proj.", "tproj.1."},
        {"txt_in.linear_1.", "txtmlp.1."},
        {"txt_in.linear_2.", "txtmlp.3."},
        {"text_fusion.", "txtfusion."},
        {"transformer_blocks.", "blocks."},
        {"final_layer.", "last."},
    };
    // "attn.to_out.0." before "attn.to_out." (the second lies inside the first); the last two act
    // on names the prefix rows made from "final_layer.".
    static const NamePairs parts = {
        {"attn.to_out.0.", "attn.wo."},
        {"attn.to_out.", "attn.wo."},
        {"attn.to_gate.", "attn.gate."},
        {"attn.to_q.", "attn.wq."},
        {"attn.to_k.", "attn.wk."},
        {"attn.to_v.", "attn.wv."},
        {"ff.gate.", "mlp.gate."},
        {"ff.up.", "mlp.up."},
        {"ff.down.", "mlp.down."},
        {"txt_in.norm.", "txtmlp.0."},
        {"last.norm.weight", "last.norm.scale"},
        {"last.modulation.weight", "last.modulation.lin"},
    };
    replace_with_prefix_map(name, prefixes);
    replace_with_name_map(name, parts);
    return name;
}

std::string convert_diffusers_dit_to_original_pixart(std::string name) {
    for (const auto& [key, value] : pixart_top_rows()) {
        if (name.starts_with(key)) return value + name.substr(key.size());
    }
    if (name == "scale_shift_table") return "final_layer.scale_shift_table";

    static const std::string blocks = "transformer_blocks.";
    if (!name.starts_with(blocks)) return name;
    size_t dot = name.find('.', blocks.size());
    if (dot == std::string::npos) return name;
    const std::string block = "blocks." + name.substr(blocks.size(), dot - blocks.size()) + ".";
    const std::string rest  = name.substr(dot + 1);
    for (const auto& [key, value] : pixart_block_rows()) {
        if (rest.starts_with(key)) return block + value + rest.substr(key.size());
    }
    for (const auto& [key, value] : pixart_split_rows()) {
        if (rest.starts_with(key) && (rest.size() == key.size() || rest[key.size()] == '.')) {
            return block + value + rest.substr(key.size());
        }
    }
    return block + rest;
}

std::string convert_diffusers_dit_to_original_ming_image(std::string name) {
    static const NamePairs pairs = {
        {"all_x_embedder.2-1.", "x_embedder."},
        {"all_final_layer.2-1.", "final_layer."},
        {"attention.norm_q.", "attention.q_norm."},
        {"attention.norm_k.", "attention.k_norm."},
    };
    replace_with_name_map(name, pairs);
    return name;
}
