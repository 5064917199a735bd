// Diffusers SD3 MMDiT names onto the engine's "joint_blocks." naming with fused q/k/v.
#include "model_io/names/name_conversion.h"
#include "model_io/names/name_tables.h"

namespace {

// Blocks 0 to 37 get rows; a name with a higher index matches no row and comes back unchanged.
constexpr int kSd3Blocks = 38;

// Builds every row up front, so a lookup parses no block numbers: 11 fixed rows, 50 for each of
// the 38 blocks and 4 for the output layers, 1915 in all. Keys spell a parameter down to its
// weight or bias, so a name with other text before that ending, such as "proj_out.lora_A.weight",
// matches none.
NamePrefixMap sd3_table() {
    NamePrefixMap map = {
        {"time_text_embed.timestep_embedder.linear_1.weight", "t_embedder.mlp.0.weight"},
        {"time_text_embed.timestep_embedder.linear_1.bias", "t_embedder.mlp.0.bias"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "t_embedder.mlp.2.weight"},
        {"time_text_embed.timestep_embedder.linear_2.bias", "t_embedder.mlp.2.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "y_embedder.mlp.0.weight"},
        {"time_text_embed.text_embedder.linear_1.bias", "y_embedder.mlp.0.bias"},
        {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
        {"time_text_embed.text_embedder.linear_2.bias", "y_embedder.mlp.2.bias"},
        {"pos_embed.pos_embed", "pos_embed"},
        {"pos_embed.proj.weight", "x_embedder.proj.weight"},
        {"pos_embed.proj.bias", "x_embedder.proj.bias"},
    };
    // Keys here are relative to one block. The "to_" projections go to x_block and the "add_" ones
    // to context_block, each side with its own fused qkv. The query takes the bare fused name, the
    // key ".1" and the value ".2"; exchanging the two suffixes would exchange key and value in the
    // joined tensor.
    static const NamePairs block = {
        {"norm1.linear.weight", "x_block.adaLN_modulation.1.weight"},
        {"norm1.linear.bias", "x_block.adaLN_modulation.1.bias"},
        {"norm1_context.linear.weight", "context_block.adaLN_modulation.1.weight"},
        {"norm1_context.linear.bias", "context_block.adaLN_modulation.1.bias"},
        {"attn.to_q.weight", "x_block.attn.qkv.weight"},
        {"attn.to_q.bias", "x_block.attn.qkv.bias"},
        {"attn.to_k.weight", "x_block.attn.qkv.weight.1"},
        {"attn.to_k.bias", "x_block.attn.qkv.bias.1"},
        {"attn.to_v.weight", "x_block.attn.qkv.weight.2"},
        {"attn.to_v.bias", "x_block.attn.qkv.bias.2"},
        {"attn.add_q_proj.weight", "context_block.attn.qkv.weight"},
        {"attn.add_q_proj.bias", "context_block.attn.qkv.bias"},
        {"attn.add_k_proj.weight", "context_block.attn.qkv.weight.1"},
        {"attn.add_k_proj.bias", "context_block.attn.qkv.bias.1"},
        {"attn.add_v_proj.weight", "context_block.attn.qkv.weight.2"},
        {"attn.add_v_proj.bias", "context_block.attn.qkv.bias.2"},
        {"attn2.to_q.weight", "x_block.attn2.qkv.weight"},
        {"attn2.to_q.bias", "x_block.attn2.qkv.bias"},
        {"attn2.to_k.weight", "x_block.attn2.qkv.weight.1"},
        {"attn2.to_k.bias", "x_block.attn2.qkv.bias.1"},
        {"attn2.to_v.weight", "x_block.attn2.qkv.weight.2"},
        {"attn2.to_v.bias", "x_block.attn2.qkv.bias.2"},
        {"attn2.add_q_proj.weight", "context_block.attn2.qkv.weight"},
        {"attn2.add_q_proj.bias", "context_block.attn2.qkv.bias"},
        {"attn2.add_k_proj.weight", "context_block.attn2.qkv.weight.1"},
        {"attn2.add_k_proj.bias", "context_block.attn2.qkv.bias.1"},
        {"attn2.add_v_proj.weight", "context_block.attn2.qkv.weight.2"},
        {"attn2.add_v_proj.bias", "context_block.attn2.qkv.bias.2"},
        {"attn.norm_q.weight", "x_block.attn.ln_q.weight"},
        {"attn.norm_k.weight", "x_block.attn.ln_k.weight"},
        {"attn.norm_added_q.weight", "context_block.attn.ln_q.weight"},
        {"attn.norm_added_k.weight", "context_block.attn.ln_k.weight"},
        {"attn2.norm_q.weight", "x_block.attn2.ln_q.weight"},
        {"attn2.norm_k.weight", "x_block.attn2.ln_k.weight"},
        {"ff.net.0.proj.weight", "x_block.mlp.fc1.weight"},
        {"ff.net.0.proj.bias", "x_block.mlp.fc1.bias"},
        {"ff.net.2.weight", "x_block.mlp.fc2.weight"},
        {"ff.net.2.bias", "x_block.mlp.fc2.bias"},
        {"ff_context.net.0.proj.weight", "context_block.mlp.fc1.weight"},
        {"ff_context.net.0.proj.bias", "context_block.mlp.fc1.bias"},
        {"ff_context.net.2.weight", "context_block.mlp.fc2.weight"},
        {"ff_context.net.2.bias", "context_block.mlp.fc2.bias"},
        {"attn.to_out.0.weight", "x_block.attn.proj.weight"},
        {"attn.to_out.0.bias", "x_block.attn.proj.bias"},
        {"attn.to_add_out.weight", "context_block.attn.proj.weight"},
        {"attn.to_add_out.bias", "context_block.attn.proj.bias"},
        {"attn2.to_out.0.weight", "x_block.attn2.proj.weight"},
        {"attn2.to_out.0.bias", "x_block.attn2.proj.bias"},
        {"attn2.to_add_out.weight", "context_block.attn2.proj.weight"},
        {"attn2.to_add_out.bias", "context_block.attn2.proj.bias"},
    };
    for (int i = 0; i < kSd3Blocks; i++) {
        // The dot after the index ends the number, so a row of block 1 cannot match a name of
        // block 10.
        const std::string from = "transformer_blocks." + std::to_string(i) + ".";
        const std::string to   = "joint_blocks." + std::to_string(i) + ".";
        // With i = 3, "attn.to_k.weight" gives the row from
        // "transformer_blocks.3.attn.to_k.weight" to "joint_blocks.3.x_block.attn.qkv.weight.1".
        // emplace keeps an existing row, so a key listed twice in the block table would silently
        // keep its first value.
        for (const auto& [key, value] : block) map.emplace(from + key, to + value);
    }
    map.emplace("proj_out.weight", "final_layer.linear.weight");
    map.emplace("proj_out.bias", "final_layer.linear.bias");
    map.emplace("norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight");
    map.emplace("norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias");
    return map;
}

}  // namespace

// No key is a prefix of another, so at most one row fits a name and the longest-match rule has no
// tie to settle. The results start with none of the keys ("pos_embed" is shorter than
// "pos_embed.pos_embed"), so converting a name twice gives the same result as converting it once.
std::string convert_diffusers_dit_to_original_sd3(std::string name) {
    static const NamePrefixMap table = sd3_table();
    replace_with_prefix_map(name, table);
    return name;
}
