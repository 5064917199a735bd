#include <gtest/gtest.h>

#include "name_rows.h"

namespace {

TEST(DitNames, Sd3JointBlocksWithFusedQkv) {
    names_test::expect_rows("sd3",
                            {
                                {"transformer_blocks.0.attn.to_q.weight", "joint_blocks.0.x_block.attn.qkv.weight"},
                                {"transformer_blocks.12.attn.to_k.bias", "joint_blocks.12.x_block.attn.qkv.bias.1"},
                                {"transformer_blocks.3.attn.to_v.weight", "joint_blocks.3.x_block.attn.qkv.weight.2"},
                                {"transformer_blocks.5.attn.add_k_proj.weight", "joint_blocks.5.context_block.attn.qkv.weight.1"},
                                {"transformer_blocks.37.attn2.add_v_proj.weight", "joint_blocks.37.context_block.attn2.qkv.weight.2"},
                                {"transformer_blocks.1.norm1.linear.weight", "joint_blocks.1.x_block.adaLN_modulation.1.weight"},
                                {"transformer_blocks.10.norm1.linear.weight", "joint_blocks.10.x_block.adaLN_modulation.1.weight"},
                                {"transformer_blocks.23.ff_context.net.2.bias", "joint_blocks.23.context_block.mlp.fc2.bias"},
                                {"transformer_blocks.7.attn.to_add_out.weight", "joint_blocks.7.context_block.attn.proj.weight"},
                                {"transformer_blocks.0.attn.norm_added_k.weight", "joint_blocks.0.context_block.attn.ln_k.weight"},
                                {"transformer_blocks.38.attn.to_q.weight", "transformer_blocks.38.attn.to_q.weight"},
                                {"pos_embed.pos_embed", "pos_embed"},
                                {"pos_embed.proj.bias", "x_embedder.proj.bias"},
                                {"time_text_embed.text_embedder.linear_2.weight", "y_embedder.mlp.2.weight"},
                                {"norm_out.linear.bias", "final_layer.adaLN_modulation.1.bias"},
                                {"proj_out.weight", "final_layer.linear.weight"},
                                {"context_embedder.weight", "context_embedder.weight"},
                                {"joint_blocks.0.x_block.attn.qkv.weight", "joint_blocks.0.x_block.attn.qkv.weight"},
                                {"transformer_blocks.0.attn.to_k.weight.lora_down", "joint_blocks.0.x_block.attn.qkv.weight.1.lora_down"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_sd3(std::move(n)); });
}

TEST(DitNames, FluxDoubleAndSingleBlocks) {
    names_test::expect_rows("flux",
                            {
                                {"transformer_blocks.0.attn.to_q.weight", "double_blocks.0.img_attn.qkv.weight"},
                                {"transformer_blocks.12.attn.add_k_proj.bias", "double_blocks.12.txt_attn.qkv.bias.1"},
                                {"transformer_blocks.18.attn.to_v.weight", "double_blocks.18.img_attn.qkv.weight.2"},
                                {"transformer_blocks.1.norm1.linear.weight", "double_blocks.1.img_mod.lin.weight"},
                                {"transformer_blocks.10.norm1.linear.weight", "double_blocks.10.img_mod.lin.weight"},
                                {"transformer_blocks.4.attn.norm_added_q.weight", "double_blocks.4.txt_attn.norm.query_norm.scale"},
                                {"transformer_blocks.4.ff_context.net.0.proj.weight", "double_blocks.4.txt_mlp.0.weight"},
                                {"transformer_blocks.4.attn.to_out.0.bias", "double_blocks.4.img_attn.proj.bias"},
                                {"single_transformer_blocks.37.proj_mlp.weight", "single_blocks.37.linear1.weight.3"},
                                {"single_transformer_blocks.0.attn.to_k.bias", "single_blocks.0.linear1.bias.1"},
                                {"single_transformer_blocks.3.proj_out.weight", "single_blocks.3.linear2.weight"},
                                {"single_transformer_blocks.9.norm.linear.weight", "single_blocks.9.modulation.lin.weight"},
                                {"single_transformer_blocks.9.attn.norm_k.weight", "single_blocks.9.norm.key_norm.scale"},
                                {"transformer_blocks.19.attn.to_q.weight", "transformer_blocks.19.attn.to_q.weight"},
                                {"single_transformer_blocks.38.attn.to_q.weight", "single_transformer_blocks.38.attn.to_q.weight"},
                                {"proj_out.weight", "final_layer.linear.weight"},
                                {"norm_out.linear.weight", "final_layer.adaLN_modulation.1.weight"},
                                {"time_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
                                {"time_text_embed.timestep_embedder.linear_1.weight", "time_in.in_layer.weight"},
                                {"time_text_embed.guidance_embedder.linear_2.bias", "guidance_in.out_layer.bias"},
                                {"time_text_embed.text_embedder.linear_1.weight", "vector_in.in_layer.weight"},
                                {"context_embedder.weight", "txt_in.weight"},
                                {"x_embedder.bias", "img_in.bias"},
                                // Engine naming with ".weight" norms.
                                {"double_blocks.0.img_attn.norm.query_norm.weight", "double_blocks.0.img_attn.norm.query_norm.scale"},
                                {"single_blocks.5.norm.key_norm.weight", "single_blocks.5.norm.key_norm.scale"},
                                {"double_blocks.0.img_attn.qkv.weight", "double_blocks.0.img_attn.qkv.weight"},
                                {"double_blocks.0.img_attn.norm.query_norm.scale", "double_blocks.0.img_attn.norm.query_norm.scale"},
                                {"transformer_blocks.0.attn.to_k.weight.lora_up", "double_blocks.0.img_attn.qkv.weight.1.lora_up"},
                                {"", ""},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_flux(std::move(n)); });
}

TEST(DitNames, HunyuanVideo) {
    names_test::expect_rows("hunyuan",
                            {
                                {"double_blocks.0.img_attn_qkv.weight", "double_blocks.0.img_attn.qkv.weight"},
                                {"double_blocks.53.img_mod.linear.bias", "double_blocks.53.img_mod.lin.bias"},
                                {"double_blocks.2.img_attn_q_norm.weight", "double_blocks.2.img_attn.norm.query_norm.scale"},
                                {"double_blocks.19.txt_attn_k_norm.weight", "double_blocks.19.txt_attn.norm.key_norm.scale"},
                                {"double_blocks.7.txt_mlp.fc2.bias", "double_blocks.7.txt_mlp.2.bias"},
                                {"double_blocks.7.img_attn_proj.weight", "double_blocks.7.img_attn.proj.weight"},
                                {"time_in.mlp.2.bias", "time_in.out_layer.bias"},
                                {"txt_in.c_embedder.linear_1.weight", "txt_in.c_embedder.in_layer.weight"},
                                {"txt_in.t_embedder.mlp.0.bias", "txt_in.t_embedder.in_layer.bias"},
                                {"single_blocks.3.modulation.linear.weight", "single_blocks.3.modulation.lin.weight"},
                                {"double_blocks.54.img_attn_qkv.weight", "double_blocks.54.img_attn.qkv.weight"},
                                {"double_blocks.54.img_mod.linear.weight", "double_blocks.54.img_mod.linear.weight"},
                                {"txt_in.individual_token_refiner.blocks.0.mlp.fc1.weight",
                                 "txt_in.individual_token_refiner.blocks.0.mlp.0.weight"},
                                // The maker's own names: split projections become the fused ones' parts.
                                {"double_blocks.0.img_attn_q.weight", "double_blocks.0.img_attn.qkv.weight"},
                                {"double_blocks.0.img_attn_k.bias", "double_blocks.0.img_attn.qkv.bias.1"},
                                {"double_blocks.53.txt_attn_v.weight", "double_blocks.53.txt_attn.qkv.weight.2"},
                                {"double_blocks.60.img_attn_k.weight", "double_blocks.60.img_attn.qkv.weight.1"},
                                {"double_blocks.4.img_attn_q_norm.weight",
                                 "double_blocks.4.img_attn.norm.query_norm.scale"},
                                {"single_blocks.2.linear1_q.weight", "single_blocks.2.linear1.weight"},
                                {"single_blocks.2.linear1_k.bias", "single_blocks.2.linear1.bias.1"},
                                {"single_blocks.2.linear1_v.weight", "single_blocks.2.linear1.weight.2"},
                                {"single_blocks.2.linear1_mlp.bias", "single_blocks.2.linear1.bias.3"},
                                {"single_blocks.2.linear2.fc.weight", "single_blocks.2.linear2.weight"},
                                {"single_blocks.2.q_norm.weight", "single_blocks.2.norm.query_norm.scale"},
                                {"single_blocks.2.k_norm.weight", "single_blocks.2.norm.key_norm.scale"},
                                {"txt_in.individual_token_refiner.blocks.1.self_attn_qkv.weight",
                                 "txt_in.individual_token_refiner.blocks.1.self_attn.qkv.weight"},
                            },
                            [](std::string n) { return convert_hunyuan_video_to_original_flux(std::move(n)); });
}

TEST(DitNames, LladaImageZImageAnimaKrea2) {
    names_test::expect_rows("llada-image",
                            {
                                {"all_x_embedder.1-1.weight", "x_embedder.weight"},
                                {"all_final_layer.1-1.linear.bias", "final_layer.linear.bias"},
                                {"all_x_embedder.2-1.weight", "all_x_embedder.2-1.weight"},
                                {"layers.0.attention.qkv.weight", "layers.0.attention.qkv.weight"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_llada_image(std::move(n)); });
    names_test::expect_rows("z-image",
                            {
                                {"all_x_embedder.2-1.weight", "x_embedder.weight"},
                                {"all_final_layer.2-1.adaLN_modulation.1.bias", "final_layer.adaLN_modulation.1.bias"},
                                {"layers.29.attention.to_v.bias", "layers.29.attention.qkv.bias.2"},
                                {"layers.0.attention.to_q.weight", "layers.0.attention.qkv.weight"},
                                {"noise_refiner.1.attention.norm_k.weight", "noise_refiner.1.attention.k_norm.weight"},
                                {"context_refiner.0.attention.to_out.0.weight", "context_refiner.0.attention.out.weight"},
                                {"layers.30.attention.to_q.weight", "layers.30.attention.to_q.weight"},
                                {"noise_refiner.2.attention.to_q.weight", "noise_refiner.2.attention.to_q.weight"},
                                {"layers.3.attention.to_k.weight.lora_down", "layers.3.attention.qkv.weight.1.lora_down"},
                                {"layers.1.feed_forward.w1.weight", "layers.1.feed_forward.w1.weight"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_lumina2(std::move(n)); });
    names_test::expect_rows("anima",
                            {
                                {"t_embedder.1.linear_1.weight", "net.t_embedder.1.linear_1.weight"},
                                {"net.t_embedder.1.linear_1.weight", "net.t_embedder.1.linear_1.weight"},
                                {"network.x", "net.network.x"},
                                {"", "net."},
                            },
                            [](std::string n) { return convert_other_dit_to_original_anima(std::move(n)); });
    names_test::expect_rows("krea2",
                            {
                                {"img_in.weight", "first.weight"},
                                {"transformer_blocks.5.attn.to_out.0.weight", "blocks.5.attn.wo.weight"},
                                {"transformer_blocks.5.attn.to_out.weight", "blocks.5.attn.wo.weight"},
                                {"transformer_blocks.5.attn.to_q.weight", "blocks.5.attn.wq.weight"},
                                {"transformer_blocks.2.ff.down.weight", "blocks.2.mlp.down.weight"},
                                {"text_fusion.layerwise_blocks.0.attn.to_k.weight", "txtfusion.layerwise_blocks.0.attn.wk.weight"},
                                {"txt_in.norm.weight", "txtmlp.0.weight"},
                                {"txt_in.linear_2.bias", "txtmlp.3.bias"},
                                {"time_mod_proj.weight", "tproj.1.weight"},
                                {"final_layer.norm.weight", "last.norm.scale"},
                                {"final_layer.modulation.weight", "last.modulation.lin"},
                                {"final_layer.linear.weight", "last.linear.weight"},
                                {"blocks.5.attn.wq.weight", "blocks.5.attn.wq.weight"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_krea2(std::move(n)); });
}

TEST(DitNames, PixArtAndMingImage) {
    names_test::expect_rows("pixart",
                            {
                                {"pos_embed.proj.weight", "x_embedder.proj.weight"},
                                {"proj_out.bias", "final_layer.linear.bias"},
                                {"adaln_single.linear.weight", "t_block.1.weight"},
                                {"adaln_single.emb.resolution_embedder.linear_2.bias", "csize_embedder.mlp.2.bias"},
                                {"caption_projection.linear_1.weight", "y_embedder.y_proj.fc1.weight"},
                                {"scale_shift_table", "final_layer.scale_shift_table"},
                                {"transformer_blocks.7.scale_shift_table", "blocks.7.scale_shift_table"},
                                {"transformer_blocks.12.attn1.to_k.weight", "blocks.12.attn.qkv.weight.1"},
                                {"transformer_blocks.12.attn1.to_q.bias", "blocks.12.attn.qkv.bias"},
                                {"transformer_blocks.3.attn2.to_v.bias", "blocks.3.cross_attn.kv_linear.bias.1"},
                                {"transformer_blocks.0.attn2.to_k.weight", "blocks.0.cross_attn.kv_linear.weight"},
                                {"transformer_blocks.0.attn2.to_out.0.weight", "blocks.0.cross_attn.proj.weight"},
                                {"transformer_blocks.5.ff.net.2.weight", "blocks.5.mlp.fc2.weight"},
                                {"transformer_blocks.1.attn1.to_v.weight.lora_up", "blocks.1.attn.qkv.weight.2.lora_up"},
                                {"transformer_blocks.1.attn1.to_v.weightx", "blocks.1.attn1.to_v.weightx"},
                                {"transformer_blocks.4", "transformer_blocks.4"},
                                {"transformer_blocks.", "transformer_blocks."},
                                {"scale_shift_table.x", "scale_shift_table.x"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_pixart(std::move(n)); });
    names_test::expect_rows("ming-image",
                            {
                                {"layers.3.attention.norm_k.weight", "layers.3.attention.k_norm.weight"},
                                {"all_final_layer.2-1.linear.weight", "final_layer.linear.weight"},
                                {"all_x_embedder.2-1.bias", "x_embedder.bias"},
                                {"noise_refiner.0.attention.norm_q.weight", "noise_refiner.0.attention.q_norm.weight"},
                            },
                            [](std::string n) { return convert_diffusers_dit_to_original_ming_image(std::move(n)); });
}

// The dispatcher picks the family by kind; kinds without a converter keep every name.
TEST(DitNames, DispatchByKind) {
    names_test::expect_entry_rows({
        {VERSION_SD3, "model.diffusion_model.transformer_blocks.2.attn.to_v.bias",
         "model.diffusion_model.joint_blocks.2.x_block.attn.qkv.bias.2"},
        {VERSION_SD3, "transformer.transformer_blocks.2.ff.net.0.proj.weight", "model.diffusion_model.joint_blocks.2.x_block.mlp.fc1.weight"},
        {VERSION_FLUX, "model.diffusion_model.transformer_blocks.2.attn.to_v.bias",
         "model.diffusion_model.double_blocks.2.img_attn.qkv.bias.2"},
        {VERSION_FLUX2_KLEIN, "transformer.single_transformer_blocks.4.attn.to_q.weight", "model.diffusion_model.single_blocks.4.linear1.weight"},
        {VERSION_CHROMA_RADIANCE, "model.diffusion_model.double_blocks.1.txt_attn.norm.key_norm.weight",
         "model.diffusion_model.double_blocks.1.txt_attn.norm.key_norm.scale"},
        {VERSION_LONGCAT_IMAGE, "model.diffusion_model.x_embedder.weight", "model.diffusion_model.img_in.weight"},
        {VERSION_HUNYUAN_VIDEO, "model.diffusion_model.double_blocks.0.img_mlp.fc1.weight", "model.diffusion_model.double_blocks.0.img_mlp.0.weight"},
        {VERSION_ANIMA, "model.diffusion_model.blocks.0.self_attn.q_proj.weight", "model.diffusion_model.net.blocks.0.self_attn.q_proj.weight"},
        {VERSION_Z_IMAGE, "model.diffusion_model.layers.5.attention.to_k.bias", "model.diffusion_model.layers.5.attention.qkv.bias.1"},
        {VERSION_KREA2, "model.diffusion_model.final_layer.norm.weight", "model.diffusion_model.last.norm.scale"},
        {VERSION_LLADA_IMAGE, "model.diffusion_model.all_x_embedder.1-1.weight", "model.diffusion_model.x_embedder.weight"},
        {VERSION_PIXART, "model.diffusion_model.transformer_blocks.27.attn2.to_k.bias", "model.diffusion_model.blocks.27.cross_attn.kv_linear.bias"},
        {VERSION_MING_IMAGE, "model.diffusion_model.all_final_layer.2-1.linear.bias", "model.diffusion_model.final_layer.linear.bias"},
        {VERSION_SVD, "model.diffusion_model.down_blocks.0.resnets.0.conv1.weight", "model.diffusion_model.down_blocks.0.resnets.0.conv1.weight"},
        {VERSION_WAN2, "model.diffusion_model.transformer_blocks.0.attn.to_q.weight", "model.diffusion_model.transformer_blocks.0.attn.to_q.weight"},
        {VERSION_QWEN_IMAGE, "model.diffusion_model.transformer_blocks.0.attn.to_q.weight",
         "model.diffusion_model.transformer_blocks.0.attn.to_q.weight"},
        {VERSION_LTXAV, "model.diffusion_model.transformer_blocks.0.attn1.to_q.weight", "model.diffusion_model.transformer_blocks.0.attn1.to_q.weight"},
        {VERSION_COUNT, "model.diffusion_model.transformer_blocks.0.attn.to_q.weight", "model.diffusion_model.transformer_blocks.0.attn.to_q.weight"},
    });
    for (const char* prefix : {"", "model.diffusion_model.", "other."}) {
        EXPECT_EQ(convert_diffusion_model_name("transformer_blocks.0.attn.to_q.weight", prefix, VERSION_FLUX),
                  "double_blocks.0.img_attn.qkv.weight")
            << "the prefix is not read: " << prefix;
    }
}

}  // namespace
