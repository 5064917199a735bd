/*
 * Pins down how text-encoder tensor names from different checkpoint layouts are turned into one
 * engine naming, as tables of input and expected output. The first test sends whole names through
 * the common entry, where the model kind and the leading prefix decide which rewrites apply. The
 * later tests call single steps directly: the check for transposed storage, the choice of encoder
 * family, and the open_clip layer renaming. Names that no rule matches are expected back
 * unchanged, so a new rule that is too broad shows up here as a changed pass-through row.
 */
#include <gtest/gtest.h>

#include "name_rows.h"

namespace {

using names_test::KindRow;

// Whole names through the entry, as they appear in single files, GGUF files and diffusers folders.
TEST(TextEncoderNames, ClipOpenClipT5AndLlmNames) {
    // Each row holds the model kind, the name as stored and the name expected back. Names already
    // in engine form must survive unchanged, as in the first row. Numbers are not always copied:
    // "text_encoder.2." becomes "cond_stage_model.1.", and deepstack 8 and 17 become merger list
    // entries 0 and 2. A patch embedding without a trailing number takes slot 0, while "weight.1"
    // takes slot 1 with the number moved before "weight". The kind matters for equal names too:
    // "visual.mm.0.weight" gives "merger.mlp.0" for VERSION_QWEN_IMAGE but "merger.linear_fc1" for
    // VERSION_MAGE_FLOW.
    names_test::expect_entry_rows({
        // SD 1.x: CLIP-L in the engine's naming and from a diffusers folder.
        {VERSION_SD1, "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight",
         "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {VERSION_SD1, "te.text_model.encoder.layers.11.self_attn.out_proj.bias",
         "cond_stage_model.transformer.text_model.encoder.layers.11.self_attn.out_proj.bias"},
        {VERSION_SD1, "text_encoder.text_model.final_layer_norm.weight",
         "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
        // SD 2.x: OpenCLIP-H under "cond_stage_model.model.".
        {VERSION_SD2, "cond_stage_model.model.transformer.resblocks.22.attn.in_proj_weight",
         "cond_stage_model.transformer.text_model.encoder.layers.22.self_attn.in_proj.weight"},
        {VERSION_SD2, "cond_stage_model.model.transformer.resblocks.0.ln_2.bias",
         "cond_stage_model.transformer.text_model.encoder.layers.0.layer_norm2.bias"},
        {VERSION_SD2, "cond_stage_model.model.positional_embedding",
         "cond_stage_model.transformer.text_model.embeddings.position_embedding.weight"},
        {VERSION_SD2, "cond_stage_model.model.token_embedding.weight",
         "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight"},
        // SDXL: the second encoder keeps its own prefix.
        {VERSION_SDXL, "cond_stage_model.1.model.transformer.resblocks.11.attn.in_proj_weight",
         "cond_stage_model.1.transformer.text_model.encoder.layers.11.self_attn.in_proj.weight"},
        {VERSION_SDXL, "cond_stage_model.1.model.text_projection", "cond_stage_model.1.transformer.text_model.text_projection"},
        {VERSION_SDXL, "cond_stage_model.1.transformer.text_projection.weight",
         "cond_stage_model.1.transformer.text_model.text_projection"},
        {VERSION_SDXL, "conditioner.embedders.1.model.ln_final.weight",
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        {VERSION_SDXL, "conditioner.embedders.0.transformer.text_model.encoder.layers.3.mlp.fc2.bias",
         "cond_stage_model.transformer.text_model.encoder.layers.3.mlp.fc2.bias"},
        {VERSION_SDXL, "conditioner.embedders.0.open_clip.model.ln_final.weight",
         "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
        {VERSION_SDXL, "text_encoder.2.text_model.final_layer_norm.weight",
         "cond_stage_model.1.transformer.text_model.final_layer_norm.weight"},
        // CLIP vision towers.
        {VERSION_SD1, "cond_stage_model.model.visual.transformer.resblocks.0.mlp.c_fc.weight",
         "cond_stage_model.transformer.vision_model.encoder.layers.0.mlp.fc1.weight"},
        {VERSION_SD1, "cond_stage_model.transformer.vision_model.pre_layrnorm.weight",
         "cond_stage_model.transformer.vision_model.pre_layernorm.weight"},
        {VERSION_SD1, "clip_vision.vision_model.visual_projection.weight", "cond_stage_model.transformer.visual_projection.weight"},
        // T5 in GGUF naming.
        {VERSION_FLUX, "text_encoders.t5xxl.transformer.enc.blk.0.attn_q.weight",
         "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
        {VERSION_FLUX, "text_encoders.t5xxl.transformer.enc.blk.0.attn_rel_b.weight",
         "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.relative_attention_bias.weight"},
        {VERSION_FLUX, "text_encoders.t5xxl.transformer.enc.blk.23.ffn_gate.weight",
         "text_encoders.t5xxl.transformer.encoder.block.23.layer.1.DenseReluDense.wi_0.weight"},
        {VERSION_SD3, "text_encoders.t5xxl.transformer.enc.output_norm.weight",
         "text_encoders.t5xxl.transformer.encoder.final_layer_norm.weight"},
        {VERSION_FLUX, "text_encoders.t5xxl.transformer.token_embd.weight", "text_encoders.t5xxl.transformer.shared.weight"},
        // LLM encoders in GGUF naming.
        {VERSION_QWEN_IMAGE, "text_encoders.llm.blk.3.ffn_gate_exps.weight", "text_encoders.llm.model.layers.3.mlp.experts.gate_proj.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.blk.0.attn_k_norm.weight", "text_encoders.llm.model.layers.0.self_attn.k_norm.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.blk.27.ffn_norm.weight", "text_encoders.llm.model.layers.27.post_attention_layernorm.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.output_norm.weight", "text_encoders.llm.model.norm.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.token_embd.weight", "text_encoders.llm.model.embed_tokens.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.blk.0.layer_output_scale.weight", "text_encoders.llm.model.layers.0.layer_scalar"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.blk.1.attn_sinks.weight", "text_encoders.llm.model.layers.1.self_attn.sinks"},
        // LLM vision tower (a kind without the Qwen3-VL step).
        {VERSION_QWEN_IMAGE, "text_encoders.llm.visual.v.patch_embd.weight.1", "text_encoders.llm.visual.patch_embed.proj.1.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.visual.v.patch_embd.weight", "text_encoders.llm.visual.patch_embed.proj.0.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.visual.mm.0.weight", "text_encoders.llm.visual.merger.mlp.0.weight"},
        {VERSION_QWEN_IMAGE, "text_encoders.llm.visual.v.blk.31.attn_out.bias", "text_encoders.llm.visual.blocks.31.attn.proj.bias"},
        // LLaDA2 mixture of experts.
        {VERSION_LLADA_IMAGE, "text_encoders.llm.model.language_model.layers.0.attention.query_key_value.weight",
         "text_encoders.llm.model.layers.0.self_attn.query_key_value.weight"},
        {VERSION_LLADA_IMAGE, "text_encoders.llm.model.language_model.layers.0.mlp.experts.gate_proj",
         "text_encoders.llm.model.layers.0.mlp.experts.gate_proj.weight"},
        {VERSION_LLADA_IMAGE, "text_encoders.llm.model.language_model.word_embeddings.weight", "text_encoders.llm.model.embed_tokens.weight"},
        // Ming-Image language model, only for its own kind.
        {VERSION_MING_IMAGE, "text_encoders.llm.query_tokens", "text_encoders.llm.query_tokens_dict.16x16"},
        {VERSION_MING_IMAGE, "text_encoders.llm.thinker.layers.0.attention.dense.weight",
         "text_encoders.llm.backbone.layers.0.self_attn.o_proj.weight"},
        {VERSION_MING_IMAGE, "text_encoders.llm.thinker.layers.2.mlp.gate.proj.weight", "text_encoders.llm.backbone.layers.2.mlp.gate.weight"},
        {VERSION_Z_IMAGE, "text_encoders.llm.query_tokens", "text_encoders.llm.query_tokens"},
        // Qwen3-VL vision towers (kinds with the vision step).
        {VERSION_QWEN_IMAGE_2_1, "text_encoders.llm.visual.v.blk.0.attn_qkv.weight", "text_encoders.llm.visual.blocks.0.attn.qkv.weight"},
        {VERSION_KREA2, "text_encoders.llm.model.visual.v.blk.4.ffn_up.bias", "text_encoders.llm.visual.blocks.4.mlp.linear_fc1.bias"},
        {VERSION_MINIMAX_H3, "text_encoders.llm.visual.v.deepstack.8.fc1.weight",
         "text_encoders.llm.visual.deepstack_merger_list.0.linear_fc1.weight"},
        {VERSION_BOOGU_IMAGE, "text_encoders.llm.visual.v.deepstack.17.ffn_norm.bias",
         "text_encoders.llm.visual.deepstack_merger_list.2.norm.bias"},
        {VERSION_MAGE_FLOW, "text_encoders.llm.visual.mm.0.weight", "text_encoders.llm.visual.merger.linear_fc1.weight"},
        {VERSION_QWEN_IMAGE_2_1, "text_encoders.llm.visual.v.patch_embd.weight.1", "text_encoders.llm.visual.patch_embed.proj.1.weight"},
        {VERSION_QWEN_IMAGE_2_1, "text_encoders.llm.visual.v.position_embd.weight", "text_encoders.llm.visual.pos_embed.weight"},
        // The GGUF text-embedding projection of an LLM leaves the text-encoder group.
        {VERSION_QWEN_IMAGE, "text_encoders.llm.text_embedding_projection.weight", "text_embedding_projection.weight"},
    });
}

// Only open_clip's right-multiplied projections are stored transposed, told by the name's form:
// the Hugging Face linear weights ("...projection.weight") and every other open_clip matrix are
// stored as the engine keeps them, whatever the shape.
TEST(TextEncoderNames, OpenClipProjectionsAreStoredTransposed) {
    // One case for the storage check. The type is local because this table expects a flag rather
    // than a converted name, so the shared row helpers do not fit it.
    struct TransposeRow {
        // Part of the decision, not just context: "cond_stage_model.model.text_projection" is
        // expected to be transposed for VERSION_SD2 and not for VERSION_ESRGAN.
        SDVersion kind;
        // The name as it stands in the file, before any renaming. Conversion loses the
        // distinction: the open_clip form "cond_stage_model.1.model.text_projection" and the
        // linear form "cond_stage_model.1.transformer.text_projection.weight" both end up as
        // "cond_stage_model.1.transformer.text_model.text_projection". A caller therefore has to
        // ask about the stored name, since the converted one answers false.
        const char* name;
        // Expected answer; true means the data needs its two axes swapped to match the layout the
        // engine keeps.
        bool transposed;
    };
    // The true rows end in a bare "text_projection" or "visual.proj" under a text-encoder prefix.
    // The false rows each change one condition: a ".weight" ending, another matrix of the same
    // encoder, a prefix outside the text encoders, or a kind without such an encoder. The "lora."
    // row shows that the prefix must stand at the start of the name, because the rest of it equals
    // a row that is expected to be true. The clip_g pair shows that under "text_encoders." neither
    // spelling counts as transposed.
    const TransposeRow rows[] = {
        {VERSION_SDXL, "conditioner.embedders.1.model.text_projection", true},  // SDXL base
        {VERSION_SDXL, "conditioner.embedders.0.model.text_projection", true},  // SDXL refiner
        {VERSION_SDXL, "cond_stage_model.1.model.text_projection", true},
        {VERSION_SD2, "cond_stage_model.model.text_projection", true},
        {VERSION_SDXL, "conditioner.embedders.0.open_clip.model.text_projection", true},
        {VERSION_SD1, "cond_stage_model.model.visual.proj", true},
        {VERSION_SDXL, "cond_stage_model.1.transformer.text_projection.weight", false},
        {VERSION_SDXL, "text_encoder.2.text_projection.weight", false},
        {VERSION_SDXL, "te.1.text_projection.weight", false},
        {VERSION_SD3, "text_encoders.clip_g.transformer.text_projection.weight", false},
        {VERSION_SD3, "text_encoders.clip_g.model.text_projection", false},  // no open_clip name there
        {VERSION_SD1, "clip_vision.vision_model.visual_projection.weight", false},
        {VERSION_SD1, "cond_stage_model.transformer.visual_projection.weight", false},
        {VERSION_SDXL, "cond_stage_model.1.transformer.text_model.text_projection", false},  // the engine's own
        {VERSION_SDXL, "conditioner.embedders.1.model.transformer.resblocks.0.attn.out_proj.weight", false},
        {VERSION_SDXL, "conditioner.embedders.1.model.token_embedding.weight", false},
        {VERSION_SDXL, "model.text_projection", false},  // outside any text encoder
        {VERSION_SDXL, "lora.cond_stage_model.1.model.text_projection", false},
        {VERSION_SDXL, "pmid.vision_model.visual_projection.weight", false},
        {VERSION_ESRGAN, "cond_stage_model.model.text_projection", false},
        {VERSION_SDXL, "", false},
    };
    // Rows are independent of each other, so new cases can be added in any order.
    for (const TransposeRow& r : rows) {
        // The check takes the name first and the kind second, the reverse of the row's field
        // order. EXPECT_EQ lets the loop go on after a mismatch, so one run reports every wrong
        // row. The name is printed to find the row; the name that occurs twice in the table can
        // still be told apart by its expected value, which differs between the two.
        EXPECT_EQ(tensor_stored_transposed(r.name, r.kind), r.transposed) << r.name;
    }
}

// The family is found by searching for "t5xxl" or "llm" anywhere in the name, without requiring a
// dot or the start of the name before it. The same source part "attn_q" then gives different
// results, so the choice of family decides the whole outcome.
TEST(TextEncoderNames, FamilyIsChosenByPlainSubstrings) {
    // "my_t5xxl" still selects the T5 rules: "blk.0." becomes "block.0." and "attn_q" becomes
    // "layer.0.SelfAttention.q". The prefix is passed separately and is not added to the result.
    // No "encoder." appears, because the input has no "enc." part to rewrite.
    EXPECT_EQ(convert_cond_stage_model_name("my_t5xxl.blk.0.attn_q.weight", "text_encoders.", VERSION_FLUX),
              "my_t5xxl.block.0.layer.0.SelfAttention.q.weight");
    // "smallm" contains "llm" in its last three letters, which is enough to select the LLM rules.
    // "blk.2." becomes "model.layers.2." and "attn_q" becomes "self_attn.q_proj", while the text
    // before the match is kept.
    EXPECT_EQ(convert_cond_stage_model_name("smallm.blk.2.attn_q.weight", "text_encoders.", VERSION_FLUX),
              "smallm.model.layers.2.self_attn.q_proj.weight");
    // The kind and the "llm" part both fit, so the prefix argument alone keeps "thinker" from
    // becoming "backbone". The trailing "x" gives the general LLM rules nothing to rewrite, which
    // keeps the result a clear sign that the Ming-Image step was skipped.
    EXPECT_EQ(convert_cond_stage_model_name("llm.thinker.x", "cond_stage_model.", VERSION_MING_IMAGE), "llm.thinker.x")
        << "Ming-Image pairs only under text_encoders.";
}

// A layer name is rewritten only as a whole: the block number must be followed by a dot and then
// by a parameter the table knows. If either is missing, the full input comes back, so no
// half-converted name with new layer words and an old parameter can appear.
TEST(TextEncoderNames, OpenClipLayerNamesNeedIndexAndKnownParameter) {
    // These names have no "cond_stage_model." prefix, and the step does not add one.
    // "resblocks.5.mlp.c_proj.bias" becomes "layers.5.mlp.fc2.bias", with the text between the
    // dots copied as the block number. That text is not checked for digits, so the empty number in
    // "resblocks..ln_1.bias" passes through as "layers..layer_norm1.bias". Names outside the
    // blocks must match to the end, which is why "ln_final.weight.extra" stays as it is. A bare
    // "visual.proj" gains the ".weight" ending that the target name has.
    names_test::expect_rows("convert_open_clip_to_hf_clip_name",
                            {
                                {"model.transformer.resblocks.5.mlp.c_proj.bias", "transformer.text_model.encoder.layers.5.mlp.fc2.bias"},
                                {"model.visual.proj", "transformer.visual_projection.weight"},
                                {"model.transformer.resblocks.5", "model.transformer.resblocks.5"},
                                {"model.transformer.resblocks.", "model.transformer.resblocks."},
                                {"model.transformer.resblocks.5.unknown.weight", "model.transformer.resblocks.5.unknown.weight"},
                                {"model.transformer.resblocks..ln_1.bias", "transformer.text_model.encoder.layers..layer_norm1.bias"},
                                {"model.ln_final.weight.extra", "model.ln_final.weight.extra"},
                            },
                            [](std::string n) { return convert_open_clip_to_hf_clip_name(std::move(n)); });
}

}  // namespace
