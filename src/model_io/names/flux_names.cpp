// Flux-family and Hunyuan Video DiT names onto the engine's Flux blocks ("double_blocks.",
// "single_blocks.") with fused attention projections and ".scale" norms.
#include "model_io/names/name_conversion.h"
#include "model_io/names/name_tables.h"

namespace {

constexpr int kFluxDoubleBlocks    = 19;
constexpr int kFluxSingleBlocks    = 38;
constexpr int kHunyuanDoubleBlocks = 54;

// Key side of a block row: the diffusers block (T) or a name already in the engine's block (D).
enum class Side { Diffusers, Engine };

struct BlockRow {
    Side side;
    const char* key;
    const char* value;
};

const BlockRow kDoubleRows[] = {
    {Side::Diffusers, "norm1.linear.weight", "img_mod.lin.weight"},
    {Side::Diffusers, "norm1.linear.bias", "img_mod.lin.bias"},
    {Side::Diffusers, "norm1_context.linear.weight", "txt_mod.lin.weight"},
    {Side::Diffusers, "norm1_context.linear.bias", "txt_mod.lin.bias"},
    {Side::Diffusers, "attn.to_q.weight", "img_attn.qkv.weight"},
    {Side::Diffusers, "attn.to_q.bias", "img_attn.qkv.bias"},
    {Side::Diffusers, "attn.to_k.weight", "img_attn.qkv.weight.1"},
    {Side::Diffusers, "attn.to_k.bias", "img_attn.qkv.bias.1"},
    {Side::Diffusers, "attn.to_v.weight", "img_attn.qkv.weight.2"},
    {Side::Diffusers, "attn.to_v.bias", "img_attn.qkv.bias.2"},
    {Side::Diffusers, "attn.add_q_proj.weight", "txt_attn.qkv.weight"},
    {Side::Diffusers, "attn.add_q_proj.bias", "txt_attn.qkv.bias"},
    {Side::Diffusers, "attn.add_k_proj.weight", "txt_attn.qkv.weight.1"},
    {Side::Diffusers, "attn.add_k_proj.bias", "txt_attn.qkv.bias.1"},
    {Side::Diffusers, "attn.add_v_proj.weight", "txt_attn.qkv.weight.2"},
    {Side::Diffusers, "attn.add_v_proj.bias", "txt_attn.qkv.bias.2"},
    {Side::Diffusers, "attn.norm_q.weight", "img_attn.norm.query_norm.scale"},
    {Side::Diffusers, "attn.norm_k.weight", "img_attn.norm.key_norm.scale"},
    {Side::Diffusers, "attn.norm_added_q.weight", "txt_attn.norm.query_norm.scale"},
    {Side::Diffusers, "attn.norm_added_k.weight", "txt_attn.norm.key_norm.scale"},
    {Side::Engine, "img_attn.norm.query_norm.weight", "img_attn.norm.query_norm.scale"},
    {Side::Engine, "img_attn.norm.key_norm.weight", "img_attn.norm.key_norm.scale"},
    {Side::Engine, "txt_attn.norm.query_norm.weight", "txt_attn.norm.query_norm.scale"},
    {Side::Engine, "txt_attn.norm.key_norm.weight", "txt_attn.norm.key_norm.scale"},
    {Side::Diffusers, "ff.net.0.proj.weight", "img_mlp.0.weight"},
    {Side::Diffusers, "ff.net.0.proj.bias", "img_mlp.0.bias"},
    {Side::Diffusers, "ff.net.2.weight", "img_mlp.2.weight"},
    {Side::Diffusers, "ff.net.2.bias", "img_mlp.2.bias"},
    {Side::Diffusers, "ff_context.net.0.proj.weight", "txt_mlp.0.weight"},
    {Side::Diffusers, "ff_context.net.0.proj.bias", "txt_mlp.0.bias"},
    {Side::Diffusers, "ff_context.net.2.weight", "txt_mlp.2.weight"},
    {Side::Diffusers, "ff_context.net.2.bias", "txt_mlp.2.bias"},
    {Side::Diffusers, "attn.to_out.0.weight", "img_attn.proj.weight"},
    {Side::Diffusers, "attn.to_out.0.bias", "img_attn.proj.bias"},
    {Side::Diffusers, "attn.to_add_out.weight", "txt_attn.proj.weight"},
    {Side::Diffusers, "attn.to_add_out.bias", "txt_attn.proj.bias"},
};

// "linear1" fuses query, key, value and the MLP input projection (parts 0 to 3).
const BlockRow kSingleRows[] = {
    {Side::Diffusers, "norm.linear.weight", "modulation.lin.weight"},
    {Side::Diffusers, "norm.linear.bias", "modulation.lin.bias"},
    {Side::Diffusers, "attn.to_q.weight", "linear1.weight"},
    {Side::Diffusers, "attn.to_q.bias", "linear1.bias"},
    {Side::Diffusers, "attn.to_k.weight", "linear1.weight.1"},
    {Side::Diffusers, "attn.to_k.bias", "linear1.bias.1"},
    {Side::Diffusers, "attn.to_v.weight", "linear1.weight.2"},
    {Side::Diffusers, "attn.to_v.bias", "linear1.bias.2"},
    {Side::Diffusers, "proj_mlp.weight", "linear1.weight.3"},
    {Side::Diffusers, "proj_mlp.bias", "linear1.bias.3"},
    {Side::Diffusers, "attn.norm_q.weight", "norm.query_norm.scale"},
    {Side::Diffusers, "attn.norm_k.weight", "norm.key_norm.scale"},
    {Side::Engine, "norm.query_norm.weight", "norm.query_norm.scale"},
    {Side::Engine, "norm.key_norm.weight", "norm.key_norm.scale"},
    {Side::Diffusers, "proj_out.weight", "linear2.weight"},
    {Side::Diffusers, "proj_out.bias", "linear2.bias"},
};

template <size_t N>
void add_block_rows(NamePrefixMap& map, const BlockRow (&rows)[N], int blocks, const char* diffusers, const char* engine) {
    for (int i = 0; i < blocks; i++) {
        const std::string t = diffusers + std::to_string(i) + ".";
        const std::string d = engine + std::to_string(i) + ".";
        for (const BlockRow& row : rows) map.emplace((row.side == Side::Diffusers ? t : d) + row.key, d + row.value);
    }
}

NamePrefixMap flux_table() {
    NamePrefixMap map = {
        {"time_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_1.bias", "time_in.in_layer.bias"},
        {"time_text_embed.timestep_embedder.linear_2.weight", "time_in.out_layer.weight"},
        {"time_text_embed.timestep_embedder.linear_2.bias", "time_in.out_layer.bias"},
        {"time_text_embed.text_embedder.linear_1.weight", "vector_in.in_layer.weight"},
        {"time_text_embed.text_embedder.linear_1.bias", "vector_in.in_layer.bias"},
        {"time_text_embed.text_embedder.linear_2.weight", "vector_in.out_layer.weight"},
        {"time_text_embed.text_embedder.linear_2.bias", "vector_in.out_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_1.weight", "guidance_in.in_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_1.bias", "guidance_in.in_layer.bias"},
        {"time_text_embed.guidance_embedder.linear_2.weight", "guidance_in.out_layer.weight"},
        {"time_text_embed.guidance_embedder.linear_2.bias", "guidance_in.out_layer.bias"},
        {"context_embedder.weight", "txt_in.weight"},
        {"context_embedder.bias", "txt_in.bias"},
        {"x_embedder.weight", "img_in.weight"},
        {"x_embedder.bias", "img_in.bias"},
    };
    add_block_rows(map, kDoubleRows, kFluxDoubleBlocks, "transformer_blocks.", "double_blocks.");
    add_block_rows(map, kSingleRows, kFluxSingleBlocks, "single_transformer_blocks.", "single_blocks.");
    map.emplace("proj_out.weight", "final_layer.linear.weight");
    map.emplace("proj_out.bias", "final_layer.linear.bias");
    map.emplace("norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight");
    map.emplace("norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias");
    return map;
}

// Keys are layer prefixes (most end before ".weight"/".bias"), so one row serves both.
NamePrefixMap hunyuan_table() {
    static const NamePairs block = {
        {"img_mod.linear", "img_mod.lin"},
        {"txt_mod.linear", "txt_mod.lin"},
        {"img_attn_qkv", "img_attn.qkv"},
        {"txt_attn_qkv", "txt_attn.qkv"},
        {"img_attn_q_norm.weight", "img_attn.norm.query_norm.scale"},
        {"img_attn_k_norm.weight", "img_attn.norm.key_norm.scale"},
        {"txt_attn_q_norm.weight", "txt_attn.norm.query_norm.scale"},
        {"txt_attn_k_norm.weight", "txt_attn.norm.key_norm.scale"},
        {"img_mlp.fc1", "img_mlp.0"},
        {"img_mlp.fc2", "img_mlp.2"},
        {"txt_mlp.fc1", "txt_mlp.0"},
        {"txt_mlp.fc2", "txt_mlp.2"},
        {"img_attn_proj", "img_attn.proj"},
        {"txt_attn_proj", "txt_attn.proj"},
    };
    NamePrefixMap map;
    for (int i = 0; i < kHunyuanDoubleBlocks; i++) {
        const std::string p = "double_blocks." + std::to_string(i) + ".";
        for (const auto& [key, value] : block) map.emplace(p + key, p + value);
    }
    map.insert({
        {"time_in.mlp.0", "time_in.in_layer"},
        {"time_in.mlp.2", "time_in.out_layer"},
        {"time_r_in.mlp.0", "time_r_in.in_layer"},
        {"time_r_in.mlp.2", "time_r_in.out_layer"},
        {"vector_in.mlp.0", "vector_in.in_layer"},
        {"vector_in.mlp.2", "vector_in.out_layer"},
        {"guidance_in.mlp.0", "guidance_in.in_layer"},
        {"guidance_in.mlp.2", "guidance_in.out_layer"},
        {"txt_in.c_embedder.linear_1", "txt_in.c_embedder.in_layer"},
        {"txt_in.c_embedder.linear_2", "txt_in.c_embedder.out_layer"},
        {"txt_in.t_embedder.mlp.0", "txt_in.t_embedder.in_layer"},
        {"txt_in.t_embedder.mlp.2", "txt_in.t_embedder.out_layer"},
    });
    return map;
}

// Act anywhere in the name, also beyond the table's blocks. The maker's own files store the
// double blocks' query, key and value apart: they become the parts of the fused projection.
const NamePairs& hunyuan_substrings() {
    static const NamePairs pairs = {
        {"_attn_qkv.", "_attn.qkv."},
        {"_attn_proj.", "_attn.proj."},
        {"mlp.fc1.", "mlp.0."},
        {"mlp.fc2.", "mlp.2."},
        {".modulation.linear.", ".modulation.lin."},
        {"_attn_q.weight", "_attn.qkv.weight"},
        {"_attn_q.bias", "_attn.qkv.bias"},
        {"_attn_k.weight", "_attn.qkv.weight.1"},
        {"_attn_k.bias", "_attn.qkv.bias.1"},
        {"_attn_v.weight", "_attn.qkv.weight.2"},
        {"_attn_v.bias", "_attn.qkv.bias.2"},
    };
    return pairs;
}

// Single blocks in the maker's names: linear1 stored as query, key, value and MLP input (the parts
// of the fused linear1), linear2 under ".fc", the norms as q_norm and k_norm.
const NamePairs& hunyuan_single_block_substrings() {
    static const NamePairs pairs = {
        {".linear1_q.weight", ".linear1.weight"},
        {".linear1_q.bias", ".linear1.bias"},
        {".linear1_k.weight", ".linear1.weight.1"},
        {".linear1_k.bias", ".linear1.bias.1"},
        {".linear1_v.weight", ".linear1.weight.2"},
        {".linear1_v.bias", ".linear1.bias.2"},
        {".linear1_mlp.weight", ".linear1.weight.3"},
        {".linear1_mlp.bias", ".linear1.bias.3"},
        {".linear2.fc.", ".linear2."},
        {".q_norm.weight", ".norm.query_norm.scale"},
        {".k_norm.weight", ".norm.key_norm.scale"},
    };
    return pairs;
}

}  // namespace

std::string convert_diffusers_dit_to_original_flux(std::string name) {
    static const NamePrefixMap table = flux_table();
    replace_with_prefix_map(name, table);
    return name;
}

std::string convert_hunyuan_video_to_original_flux(std::string name) {
    static const NamePrefixMap table = hunyuan_table();
    replace_with_prefix_map(name, table);
    replace_with_name_map(name, hunyuan_substrings());
    if (name.starts_with("single_blocks.")) replace_with_name_map(name, hunyuan_single_block_substrings());
    return name;
}
