// Text encoders: OpenCLIP and CLIP projections, T5 and LLM encoders in GGUF naming, LLaDA2
// mixture-of-experts names, the Ming-Image language model and Qwen3-VL vision towers.
#include <unordered_map>

#include "model_io/names/name_conversion.h"
#include "model_io/names/name_tables.h"

namespace {

// Order matters: "attention." must become "self_attn." before the "dense." row can match.
// "llm.thinker.layers.0.attention.dense.weight" ends as
// "llm.backbone.layers.0.self_attn.o_proj.weight". The dot in "attention." leaves
// "post_attention_layernorm." alone.
const NamePairs& ming_image_pairs() {
    static const NamePairs pairs = {
        {"thinker.", "backbone."},
        {"attention.", "self_attn."},
        {"self_attn.dense.", "self_attn.o_proj."},
        {"gate.proj.", "gate."},
    };
    return pairs;
}

// The keys include ".weight", which tells these linear projections from open_clip's bare
// "model.text_projection"; only the bare form is in the projection table. The last row moves the
// projection out of the vision tower: "transformer.vision_model.visual_projection.weight" becomes
// "transformer.visual_projection.weight", the same name open_clip's "model.visual.proj" gets.
const NamePairs& clip_projection_pairs() {
    static const NamePairs pairs = {
        {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
        {"model.text_projection.weight", "transformer.text_model.text_projection"},
        {"vision_model.visual_projection.weight", "visual_projection.weight"},
    };
    return pairs;
}

// In a T5 encoder block, layer.0 is self-attention and layer.1 the feed-forward part, so the index
// comes from the kind of tensor. "enc.blk.2.ffn_gate.weight" becomes
// "encoder.block.2.layer.1.DenseReluDense.wi_0.weight". No value contains a later key, so the rows
// do not disturb each other.
const NamePairs& t5_pairs() {
    static const NamePairs pairs = {
        {"enc.", "encoder."},
        {"blk.", "block."},
        {"output_norm.", "final_layer_norm."},
        {"attn_q.", "layer.0.SelfAttention.q."},
        {"attn_k.", "layer.0.SelfAttention.k."},
        {"attn_v.", "layer.0.SelfAttention.v."},
        {"attn_o.", "layer.0.SelfAttention.o."},
        {"attn_norm.", "layer.0.layer_norm."},
        {"ffn_norm.", "layer.1.layer_norm."},
        {"ffn_up.", "layer.1.DenseReluDense.wi_1."},
        {"ffn_down.", "layer.1.DenseReluDense.wo."},
        {"ffn_gate.", "layer.1.DenseReluDense.wi_0."},
        {"attn_rel_b.", "layer.0.SelfAttention.relative_attention_bias."},
        {"token_embd.", "shared."},
    };
    return pairs;
}

// The closing dot in the keys keeps similar names apart: "attn_q." does not match "attn_q_norm.",
// nor "ffn_gate." "ffn_gate_exps.". The sinks and output scale rows consume ".weight" because
// their target names have no such ending. "llm.blk.0.attn_q.weight" becomes
// "llm.model.layers.0.self_attn.q_proj.weight".
const NamePairs& llm_pairs() {
    static const NamePairs pairs = {
        {"attn_sinks.weight", "self_attn.sinks"},
        {"token_embd.", "model.embed_tokens."},
        {"blk.", "model.layers."},
        {"attn_q.", "self_attn.q_proj."},
        {"attn_k.", "self_attn.k_proj."},
        {"attn_v.", "self_attn.v_proj."},
        {"attn_q_norm.", "self_attn.q_norm."},
        {"attn_k_norm.", "self_attn.k_norm."},
        {"attn_output.", "self_attn.o_proj."},
        {"attn_norm.", "input_layernorm."},
        {"attn_post_norm.", "post_attention_norm."},
        {"ffn_gate_inp.", "mlp.router."},
        {"ffn_gate_exps.", "mlp.experts.gate_proj."},
        {"ffn_up_exps.", "mlp.experts.up_proj."},
        {"ffn_down_exps.", "mlp.experts.down_proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ffn_post_norm.", "post_ffw_norm."},
        {"ffn_norm.", "post_attention_layernorm."},
        {"layer_output_scale.weight", "layer_scalar"},
        {"output_norm.", "model.norm."},
    };
    return pairs;
}

// Rows 3 and 4 together turn the second half of a split patch embedding ("v.patch_embd.weight.1")
// into "patch_embed.proj.1.weight".
const NamePairs& llm_vision_pairs() {
    // The fourth row must stay behind the third, whose output it reads; the other way round, the
    // second half would keep the name "patch_embed.proj.0.weight.1".
    static const NamePairs pairs = {
        {"mm.", "merger.mlp."},
        {"v.post_ln.", "merger.ln_q."},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"patch_embed.proj.0.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.blk.", "blocks."},
        {"attn_q.", "attn.q_proj."},
        {"attn_k.", "attn.k_proj."},
        {"attn_v.", "attn.v_proj."},
        {"attn_out.", "attn.proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return pairs;
}

using WholeNames = std::unordered_map<std::string, std::string>;

// Looked up by whole name, so a key cannot hit the middle of a longer one. The positional
// embeddings are bare parameters in open_clip but gain ".weight" here, while the class embedding
// stays bare.
const WholeNames& open_clip_whole_names() {
    static const WholeNames names = {
        {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
        {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
        {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
        {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
        {"model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding"},
        {"model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight"},
        {"model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias"},
        {"model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight"},
        {"model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias"},
        {"model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight"},
    };
    return names;
}

// The projections keep open_clip's [width, embed] matrix P, which multiplies from the right
// (x @ P); the engine's parameters are linear weights, so the loader reads these transposed.
const WholeNames& open_clip_projection_names() {
    // This table serves both the renaming and is_open_clip_projection_name, so a row added here
    // also marks its tensor as right-multiplied.
    static const WholeNames names = {
        {"model.text_projection", "transformer.text_model.text_projection"},
        {"model.visual.proj", "transformer.visual_projection.weight"},
    };
    return names;
}

// Some files spell the vision tower's first norm "pre_layrnorm".
const WholeNames& clip_vision_norm_names() {
    static const WholeNames names = {
        {"transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
    };
    return names;
}

// The fused attention input projection stays one tensor.
const WholeNames& open_clip_layer_params() {
    static const WholeNames names = {
        {"attn.in_proj_bias", "self_attn.in_proj.bias"},
        {"attn.in_proj_weight", "self_attn.in_proj.weight"},
        {"attn.out_proj.bias", "self_attn.out_proj.bias"},
        {"attn.out_proj.weight", "self_attn.out_proj.weight"},
        {"ln_1.bias", "layer_norm1.bias"},
        {"ln_1.weight", "layer_norm1.weight"},
        {"ln_2.bias", "layer_norm2.bias"},
        {"ln_2.weight", "layer_norm2.weight"},
        {"mlp.c_fc.bias", "mlp.fc1.bias"},
        {"mlp.c_fc.weight", "mlp.fc1.weight"},
        {"mlp.c_proj.bias", "mlp.fc2.bias"},
        {"mlp.c_proj.weight", "mlp.fc2.weight"},
    };
    return names;
}

// Each prefix ends just before the layer index, as convert_open_clip_layer expects. The results
// start with "transformer.", so a name converted by one row cannot match the other.
const NamePairs& open_clip_layer_prefixes() {
    static const NamePairs pairs = {
        {"model.transformer.resblocks.", "transformer.text_model.encoder.layers."},
        {"model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers."},
    };
    return pairs;
}

// Runs after llm_pairs on the same name.
// "llm.model.language_model.layers.3.attention.dense.weight" becomes
// "llm.model.layers.3.self_attn.o_proj.weight"; the fused query_key_value stays one tensor and
// only its parent is renamed.
const NamePairs& llada2_pairs() {
    static const NamePairs pairs = {
        {"model.language_model.word_embeddings.", "model.embed_tokens."},
        {"model.language_model.norm.", "model.norm."},
        {"model.language_model.lm_head.", "lm_head."},
        {"model.language_model.layers.", "model.layers."},
        {"attention.query_key_value.", "self_attn.query_key_value."},
        {"attention.dense.", "self_attn.o_proj."},
        {"attention.query_layernorm.", "self_attn.q_norm."},
        {"attention.key_layernorm.", "self_attn.k_norm."},
    };
    return pairs;
}

// Two sets of deepstack layer indices (5, 11, 17 and 8, 16, 24) share the merger list 0..2.
const NamePairs& qwen3_vl_deepstack_pairs() {
    // The "fc1." and "fc2." rows must come before the "ffn_" rows: these produce "linear_fc1." and
    // "linear_fc2.", which contain "fc1." and "fc2." and would otherwise get a second "linear_".
    // "v.deepstack.16.fc1.weight" becomes "deepstack_merger_list.1.linear_fc1.weight".
    static const NamePairs pairs = {
        {"v.deepstack_merger_list.", "deepstack_merger_list."},
        {"v.deepstack.5.", "deepstack_merger_list.0."},
        {"v.deepstack.8.", "deepstack_merger_list.0."},
        {"v.deepstack.11.", "deepstack_merger_list.1."},
        {"v.deepstack.16.", "deepstack_merger_list.1."},
        {"v.deepstack.17.", "deepstack_merger_list.2."},
        {"v.deepstack.24.", "deepstack_merger_list.2."},
        {"fc1.", "linear_fc1."},
        {"fc2.", "linear_fc2."},
        {"ffn_up.", "linear_fc1."},
        {"ffn_down.", "linear_fc2."},
        {"ffn_norm.", "norm."},
    };
    return pairs;
}

// The longer patch key comes first, because "v.patch_embd.weight" also matches inside
// "v.patch_embd.weight.1" and would leave the ".1" at the end. With this order the second half
// becomes "patch_embed.proj.1.weight", which no later row touches.
const NamePairs& qwen3_vl_vision_pairs() {
    static const NamePairs pairs = {
        {"mm.0.", "merger.linear_fc1."},
        {"mm.2.", "merger.linear_fc2."},
        {"v.post_ln.", "merger.norm."},
        {"v.position_embd.weight", "pos_embed.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"v.patch_embd.bias", "patch_embed.bias"},
        {"v.blk.", "blocks."},
        {"attn_qkv.", "attn.qkv."},
        {"attn_out.", "attn.proj."},
        {"ffn_up.", "mlp.linear_fc1."},
        {"ffn_down.", "mlp.linear_fc2."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return pairs;
}

void replace_whole(std::string& name, const WholeNames& names) {
    auto it = names.find(name);
    if (it != names.end()) name = it->second;
}

// "P<index>.<param>" becomes "Q<index>.<engine param>" when the parameter is a known one.
void convert_open_clip_layer(std::string& name, const std::string& from, const std::string& to) {
    if (!name.starts_with(from)) return;
    // The search starts behind the prefix, so the first dot found ends the layer index. The index
    // is copied as text and not parsed, so its size does not matter.
    size_t dot = name.find('.', from.size());
    if (dot == std::string::npos) return;
    const auto& params = open_clip_layer_params();
    auto it = params.find(name.substr(dot + 1));
    // An unknown parameter leaves the whole name as it was, rather than with only its prefix
    // converted.
    if (it == params.end()) return;
    // For "model.transformer.resblocks.5.ln_1.weight" the prefix has 28 characters and the dot is
    // at 29, so the index is "5" and the result
    // "transformer.text_model.encoder.layers.5.layer_norm1.weight".
    name = to + name.substr(from.size(), dot - from.size()) + "." + it->second;
}

}  // namespace

// Ask with the name as the file spells it: after conversion it is no longer a key and the answer
// is false.
bool is_open_clip_projection_name(const std::string& name) {
    return open_clip_projection_names().count(name) != 0;
}

// At most one of these steps changes a name, since no result is a key or prefix of a later step. A
// CLIP name already in the engine's form passes through all of them.
std::string convert_open_clip_to_hf_clip_name(std::string name) {
    replace_whole(name, open_clip_whole_names());
    replace_whole(name, open_clip_projection_names());
    replace_whole(name, clip_vision_norm_names());
    for (const auto& [from, to] : open_clip_layer_prefixes()) convert_open_clip_layer(name, from, to);
    return name;
}

std::string convert_llada2_moe_te_name(std::string name) {
    replace_with_name_map(name, llada2_pairs());
    // Expert tensors may arrive without a parameter ending, and the engine name needs ".weight".
    // Testing the end of the name keeps one that already has it from getting a second.
    for (const char* ending : {"mlp.experts.gate_proj", "mlp.experts.up_proj", "mlp.experts.down_proj"}) {
        if (name.ends_with(ending)) {
            name += ".weight";
            break;
        }
    }
    return name;
}

std::string convert_qwen3_vl_vision_name(std::string name) {
    // The mergers need their own table because the same GGUF part maps differently: "ffn_up."
    // becomes "linear_fc1." in a merger but "mlp.linear_fc1." in a block. The search covers the
    // whole name, as a prefix may stand before "v.".
    bool deepstack = name.find("v.deepstack_merger_list.") != std::string::npos ||
                     name.find("v.deepstack.") != std::string::npos;
    replace_with_name_map(name, deepstack ? qwen3_vl_deepstack_pairs() : qwen3_vl_vision_pairs());
    return name;
}

// Picks the tables by markers inside the name: "t5xxl" first, then "llm", and everything else is
// treated as CLIP. The version and prefix matter only to the Ming-Image step.
std::string convert_cond_stage_model_name(std::string name, std::string prefix, SDVersion version) {
    if (version == VERSION_MING_IMAGE && prefix == "text_encoders." && name.starts_with("llm.")) {
        // Compared as a whole name, so "llm.query_tokens_dict.16x16" itself is not extended again.
        // The name then falls through to the LLM branch below, as it still holds "llm".
        if (name == "llm.query_tokens") name = "llm.query_tokens_dict.16x16";
        replace_with_name_map(name, ming_image_pairs());
    }
    if (name.find("t5xxl") != std::string::npos) {
        replace_with_name_map(name, t5_pairs());
        return name;
    }
    if (name.find("llm") != std::string::npos) {
        // The vision tower must leave before llm_pairs runs, because both tables share keys:
        // "attn_q." becomes "attn.q_proj." here but "self_attn.q_proj." in the language model.
        if (name.find("llm.visual") != std::string::npos) {
            replace_with_name_map(name, llm_vision_pairs());
            return name;
        }
        replace_with_name_map(name, llm_pairs());
        return convert_llada2_moe_te_name(std::move(name));
    }
    name = convert_open_clip_to_hf_clip_name(std::move(name));
    // Runs last, on names the open_clip step may have changed; its projection results match none
    // of these keys, so they are not rewritten twice.
    replace_with_name_map(name, clip_projection_pairs());
    return name;
}
