/*
 * Pins down the exact output of convert_tensor_name and the answers of the three predicates that
 * sort a name into text encoder, diffusion model or VAE. Conversion rows hold a literal input,
 * kind and result and go through the shared table helper, whose non-fatal checks let later rows
 * run after a mismatch. The kind belongs to the input: one name can convert differently for two
 * kinds, so a row means nothing without it. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "name_rows.h"

namespace {

// LoRA files of the common trainer styles, as the weight manager registers them (under "lora.").
TEST(NameConversion, LoraNamesOfTrainerStyles) {
    // The trainer suffix moves behind the parameter name, so .lora_down.weight and .lora_A.weight
    // both end as .weight.lora_down, and lora_B becomes lora_up. UNet block numbers are flattened:
    // layer i of down block b becomes input block 1 + 3b + i, so down_blocks.2.resnets.1 gives 1 +
    // 6 + 1 = 8, and layer 2 of up block 1 gives output block 3 + 2 = 5. Where separate q, k and v
    // projections land in one qkv tensor, the SD3 to_k and Z-Image to_v rows carry an index after
    // weight, 1 and 2.
    names_test::expect_entry_rows({
        // Underscore-joined trainer names for a UNet model.
        {VERSION_SD1, "lora.lora_unet_down_blocks_0_attentions_0_proj_in.alpha",
         "lora.model.diffusion_model.input_blocks.1.1.proj_in.weight.alpha"},
        {VERSION_SD1, "lora.lora_unet_up_blocks_1_attentions_2_transformer_blocks_0_attn2_to_k.lora_down.weight",
         "lora.model.diffusion_model.output_blocks.5.1.transformer_blocks.0.attn2.to_k.weight.lora_down"},
        {VERSION_SD1, "lora.lora_unet_mid_block_resnets_0_time_emb_proj.lora_up.weight",
         "lora.model.diffusion_model.middle_block.0.emb_layers.1.weight.lora_up"},
        {VERSION_SD1, "lora.lora_te_text_model_encoder_layers_0_self_attn_q_proj.lora_down.weight",
         "lora.cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight.lora_down"},
        {VERSION_SDXL, "lora.lora_te2_text_model_encoder_layers_31_mlp_fc2.alpha",
         "lora.cond_stage_model.1.transformer.text_model.encoder.layers.31.mlp.fc2.weight.alpha"},
        {VERSION_SDXL, "lora.lora_unet_input_blocks_7_1_transformer_blocks_3_attn1_to_out_0.lora_up.weight",
         "lora.model.diffusion_model.input_blocks.7.1.transformer_blocks.3.attn1.to_out.0.weight.lora_up"},
        // LyCORIS: LoHa and LoKr with the "lycoris_" wrapper.
        {VERSION_SD1, "lora.lycoris_unet_down_blocks_1_resnets_0_conv1.hada_w1_a",
         "lora.model.diffusion_model.input_blocks.4.0.in_layers.2.weight.hada_w1_a"},
        {VERSION_FLUX, "lora.lycoris_double_blocks_0_img_attn_qkv.lokr_w1", "lora.double_blocks.0.img_attn.qkv.weight.lokr_w1"},
        {VERSION_FLUX, "lora.lora_unet_double_blocks_3_img_attn_qkv.lora_down.weight",
         "lora.model.diffusion_model.double_blocks.3.img_attn.qkv.weight.lora_down"},
        {VERSION_FLUX, "lora.lora_te1_text_model_encoder_layers_0_mlp_fc1.lora_up.weight",
         "lora.text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight.lora_up"},
        // Diffusers and PEFT styles keep their dots.
        {VERSION_FLUX, "lora.transformer.single_transformer_blocks.0.attn.to_q.lora_A.weight",
         "lora.model.diffusion_model.single_blocks.0.linear1.weight.lora_down"},
        {VERSION_FLUX, "lora.transformer_blocks.2.attn.to_add_out.lora_B.default.weight",
         "lora.model.diffusion_model.double_blocks.2.txt_attn.proj.weight.lora_up"},
        {VERSION_SD3, "lora.transformer.transformer_blocks.0.attn.processor.to_k.lora.down.weight",
         "lora.model.diffusion_model.joint_blocks.0.x_block.attn.qkv.weight.1.lora_down"},
        {VERSION_SDXL, "lora.unet.down_blocks.1.attentions.0.proj_in.lora_A.weight",
         "lora.model.diffusion_model.input_blocks.4.1.proj_in.weight.lora_down"},
        {VERSION_SD1, "lora.down_blocks.2.resnets.1.conv2.lora_down.weight",
         "lora.model.diffusion_model.input_blocks.8.0.out_layers.3.weight.lora_down"},
        {VERSION_Z_IMAGE, "lora.diffusion_model.layers.4.attention.to_v.lora_B.weight",
         "lora.model.diffusion_model.layers.4.attention.qkv.weight.2.lora_up"},
        {VERSION_SD1, "lora.model.diffusion_model.input_blocks.1.1.proj_in.diff_b", "lora.model.diffusion_model.input_blocks.1.1.proj_in.bias.diff"},
        {VERSION_FLUX, "lora.lora.model.diffusion_model.double_blocks.0.img_mod.lin.scale",
         "lora.model.diffusion_model.double_blocks.0.img_mod.lin.weight.scale"},
        {VERSION_WAN2, "lora.model.high_noise_diffusion_model.blocks.0.ffn.0.lora_A",
         "lora.model.high_noise_diffusion_model.blocks.0.ffn.0.weight.lora_down"},
    });
}

// The same short prefix leads to different places by kind: te1. becomes
// text_encoders.clip_l.transformer. for Flux but cond_stage_model.transformer. for SD3, and
// clip_g. becomes cond_stage_model.1.transformer. for SDXL but text_encoders.clip_g.transformer.
// for SD3. A prefix added for one kind must therefore not leak into another.
TEST(NameConversion, PrefixTableDependsOnKind) {
    // The last two rows depend on te.1. being preferred to te., which also matches. If the shorter
    // prefix won, the second encoder's tensors would land under the first encoder's prefix with a
    // stray 1. left in the name.
    names_test::expect_entry_rows({
        {VERSION_FLUX, "te1.text_model.encoder.layers.0.mlp.fc1.weight",
         "text_encoders.clip_l.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {VERSION_SD3, "te1.text_model.encoder.layers.0.mlp.fc1.weight", "cond_stage_model.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
        {VERSION_SDXL, "clip_l.text_model.final_layer_norm.bias", "cond_stage_model.transformer.text_model.final_layer_norm.bias"},
        {VERSION_SDXL, "clip_g.text_model.final_layer_norm.bias", "cond_stage_model.1.transformer.text_model.final_layer_norm.bias"},
        {VERSION_SD3, "clip_g.text_model.final_layer_norm.bias", "text_encoders.clip_g.transformer.text_model.final_layer_norm.bias"},
        {VERSION_SD3, "te3.encoder.block.0.layer.0.SelfAttention.q.weight",
         "text_encoders.t5xxl.transformer.encoder.block.0.layer.0.SelfAttention.q.weight"},
        {VERSION_SDXL, "te2.text_model.embeddings.token_embedding.weight",
         "cond_stage_model.1.transformer.text_model.embeddings.token_embedding.weight"},
        // The catalogue names of a diffusers folder's two text encoders.
        {VERSION_SDXL, "te.text_model.final_layer_norm.weight", "cond_stage_model.transformer.text_model.final_layer_norm.weight"},
        {VERSION_SDXL, "te.1.text_model.encoder.layers.0.mlp.fc1.weight",
         "cond_stage_model.1.transformer.text_model.encoder.layers.0.mlp.fc1.weight"},
    });
}

// Only the first scale_weight turns into weight_scale; the one at the end stays. The rename also
// applies when the kind is VERSION_COUNT, and the diffusion model prefix passes through untouched.
TEST(NameConversion, ScaleRenameActsOnce) {
    EXPECT_EQ(convert_tensor_name("model.diffusion_model.a.scale_weight.b.scale_weight", VERSION_COUNT),
              "model.diffusion_model.a.weight_scale.b.scale_weight");
}

// One leading lora. is skipped before the part is judged, but not two, so
// lora.lora.model.diffusion_model.x belongs to no part. A bare lora. and the empty name also
// answer false to all three predicates.
TEST(NameConversion, ModelPartTests) {
    struct Case {
        const char* name;
        // Expected answers, in the order the loop checks them: text encoder, diffusion model, VAE.
        // At most one is true in a row.
        bool cond, diffusion, first;
    };
    const Case cases[] = {
        {"model.diffusion_model.x", false, true, false},
        {"lora.model.diffusion_model.x", false, true, false},
        {"lora.lora.model.diffusion_model.x", false, false, false},
        {"cond_stage_model.1.transformer.x", true, false, false},
        {"lora.text_encoders.t5xxl.x", true, false, false},
        {"conditioner.embedders.0.x", true, false, false},
        {"vae.decoder.x", false, false, true},
        {"lora.first_stage_model.x", false, false, true},
        {"lora.", false, false, false},
        {"", false, false, false},
    };
    // Each name is put to all three predicates, so a name wrongly claimed by a second part fails
    // as surely as one its own part misses.
    for (const Case& c : cases) {
        EXPECT_EQ(is_cond_stage_model_name(c.name), c.cond) << c.name;
        EXPECT_EQ(is_diffusion_model_name(c.name), c.diffusion) << c.name;
        EXPECT_EQ(is_first_stage_model_name(c.name), c.first) << c.name;
    }
}

}  // namespace
