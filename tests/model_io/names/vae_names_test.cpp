/*
 * Checks the renaming of autoencoder tensors from diffusers layouts, and of the PhotoMaker,
 * IP-Adapter and ESRGAN tensors. The KL and Wan converters are first tested alone on names without
 * a prefix; the Wan one has a flag that switches between a flat and a nested block numbering. The
 * entry tests then show how the model kind picks the converter and the prefix of the result. Much
 * of the risk lies in the block numbers, which are reversed, flattened or looked up by position
 * depending on the layout.
 */
#include <gtest/gtest.h>

#include "name_rows.h"

namespace {

// The decoder levels are counted from opposite ends in the two layouts, so up block i becomes
// level 3 - i. Encoder levels keep their number.
TEST(VaeNames, KlAutoencoderDiffusersLayout) {
    // "decoder.up_blocks.0" becomes "up.3" and "up_blocks.2" becomes "up.1", while
    // "encoder.down_blocks.2" stays "down.2". Layers inside a level keep their number, but the
    // middle resnets count from one, so "resnets.1" is "block_2". Several spellings lead to one
    // target: "query" and "to_q" both give "q", and "proj_attn" and "to_out.0" both give
    // "proj_out".
    names_test::expect_rows("kl",
                            {
                                {"encoder.down_blocks.0.resnets.1.conv_shortcut.weight", "encoder.down.0.block.1.nin_shortcut.weight"},
                                {"encoder.down_blocks.2.downsamplers.0.conv.bias", "encoder.down.2.downsample.conv.bias"},
                                {"decoder.up_blocks.0.upsamplers.0.conv.weight", "decoder.up.3.upsample.conv.weight"},
                                {"decoder.up_blocks.3.resnets.2.norm1.weight", "decoder.up.0.block.2.norm1.weight"},
                                {"decoder.up_blocks.2.resnets.0.conv_shortcut.bias", "decoder.up.1.block.0.nin_shortcut.bias"},
                                {"encoder.mid_block.resnets.1.conv2.weight", "encoder.mid.block_2.conv2.weight"},
                                {"decoder.conv_norm_out.bias", "decoder.norm_out.bias"},
                                {"encoder.conv_in.weight", "encoder.conv_in.weight"},
                                // Middle attention, current and legacy diffusers names.
                                {"decoder.mid_block.attentions.0.group_norm.weight", "decoder.mid.attn_1.norm.weight"},
                                {"decoder.mid_block.attentions.0.query.bias", "decoder.mid.attn_1.q.bias"},
                                {"decoder.mid_block.attentions.0.value.weight", "decoder.mid.attn_1.v.weight"},
                                {"decoder.mid_block.attentions.0.to_q.weight", "decoder.mid.attn_1.q.weight"},
                                {"decoder.mid_block.attentions.0.to_out.0.weight", "decoder.mid.attn_1.proj_out.weight"},
                                {"encoder.mid_block.attentions.0.proj_attn.weight", "encoder.mid.attn_1.proj_out.weight"},
                                // Already in the engine's form.
                                {"decoder.mid.attn_1.q.weight", "decoder.mid.attn_1.q.weight"},
                                {"encoder.down.1.block.0.nin_shortcut.bias", "encoder.down.1.block.0.nin_shortcut.bias"},
                            },
                            [](std::string n) { return convert_diffusers_vae_to_original_sd1(std::move(n)); });
}

// The flat form gives every decoder layer one running number. A level has room for three resnets
// and an upsampler, so resnet j of up block i is 4 * i + j and the upsampler is 4 * i + 3. Encoder
// blocks already run in one sequence and keep their number.
TEST(VaeNames, WanAutoencoderFlatLayout) {
    // "up_blocks.3.resnets.2" gives 4 * 3 + 2 = 14 and the upsampler of block 1 gives 4 * 1 + 3 =
    // 7. Inside a block, norm1, conv1, norm2 and conv2 become residual 0, 2, 3 and 6. The middle
    // is numbered in order of use, with the attention at 1 between the resnets, so "resnets.1"
    // becomes 2. "post_quant_conv" contains "quant_conv" yet must give conv2, so a plain text
    // replacement of the shorter name would break it.
    names_test::expect_rows("wan",
                            {
                                {"quant_conv.weight", "conv1.weight"},
                                {"post_quant_conv.bias", "conv2.bias"},
                                {"decoder.conv_in.weight", "decoder.conv1.weight"},
                                {"decoder.norm_out.gamma", "decoder.head.0.gamma"},
                                {"encoder.conv_out.bias", "encoder.head.2.bias"},
                                {"encoder.down_blocks.4.norm1.gamma", "encoder.downsamples.4.residual.0.gamma"},
                                {"encoder.down_blocks.3.conv_shortcut.weight", "encoder.downsamples.3.shortcut.weight"},
                                {"encoder.down_blocks.1.conv2.weight", "encoder.downsamples.1.residual.6.weight"},
                                {"encoder.down_blocks.10.norm2.gamma", "encoder.downsamples.10.residual.3.gamma"},
                                {"encoder.down_blocks.2.resample.1.weight", "encoder.downsamples.2.resample.1.weight"},
                                {"decoder.up_blocks.1.upsamplers.0.resample.1.weight", "decoder.upsamples.7.resample.1.weight"},
                                {"decoder.up_blocks.1.resnets.0.conv_shortcut.bias", "decoder.upsamples.4.shortcut.bias"},
                                {"decoder.up_blocks.3.resnets.2.conv1.weight", "decoder.upsamples.14.residual.2.weight"},
                                {"decoder.mid_block.resnets.1.conv2.weight", "decoder.middle.2.residual.6.weight"},
                                {"decoder.mid_block.attentions.0.proj.weight", "decoder.middle.1.proj.weight"},
                            },
                            [](std::string n) { return convert_diffusers_to_original_wan_vae(std::move(n), false); });
}

// The nested form keeps the level number and adds a second number inside the level. The resampler
// follows the resnets: place 2 in the encoder, which has two per level, and place 3 in the
// decoder, which has three.
TEST(VaeNames, WanAutoencoderNestedLayout) {
    // An encoder "resnets.2" would take the downsampler's place, so its layer part is left as it
    // is and only the level part is renamed. "down_blocks.5.norm1", the flat form of a name, stays
    // unchanged when the flag is true. The names outside the blocks, such as quant_conv, convert
    // as in the flat form.
    names_test::expect_rows("wan nested",
                            {
                                {"encoder.down_blocks.1.resnets.1.conv1.weight", "encoder.downsamples.1.downsamples.1.residual.2.weight"},
                                {"decoder.up_blocks.2.resnets.0.conv_shortcut.bias", "decoder.upsamples.2.upsamples.0.shortcut.bias"},
                                {"decoder.up_blocks.0.upsampler.resample.1.weight", "decoder.upsamples.0.upsamples.3.resample.1.weight"},
                                {"encoder.down_blocks.3.downsampler.resample.1.bias", "encoder.downsamples.3.downsamples.2.resample.1.bias"},
                                {"encoder.down_blocks.0.resnets.2.conv1.weight", "encoder.downsamples.0.resnets.2.conv1.weight"},
                                {"encoder.down_blocks.5.norm1.gamma", "encoder.down_blocks.5.norm1.gamma"},
                                {"quant_conv.weight", "conv1.weight"},
                            },
                            [](std::string n) { return convert_diffusers_to_original_wan_vae(std::move(n), true); });
}

// The prefix "vae." is replaced for all these kinds, but what happens to the rest depends on the
// kind.
TEST(VaeNames, EntryChoosesTheAutoencoderByKind) {
    // VERSION_WAN2 gets the flat Wan numbering, with the upsampler of block 0 at 3, and
    // VERSION_QWEN_IMAGE_2_1 the nested one. VERSION_HUNYUAN_VIDEO changes the prefix and keeps
    // the diffusers block names. The two SDXS kinds move to "tae.", even from
    // "first_stage_model.". VERSION_COUNT is converted by the KL rules. The quantization layer
    // drops a "decoder." before it, since its target sits outside the decoder.
    names_test::expect_entry_rows({
        {VERSION_SD1, "vae.decoder.up_blocks.1.resnets.2.conv1.weight", "first_stage_model.decoder.up.2.block.2.conv1.weight"},
        {VERSION_SD1, "first_stage_model.decoder.post_quant_conv.weight", "first_stage_model.post_quant_conv.weight"},
        {VERSION_SD2, "vae.encoder.mid_block.attentions.0.to_k.bias", "first_stage_model.encoder.mid.attn_1.k.bias"},
        {VERSION_SDXL, "vae.decoder.mid_block.attentions.0.to_v.weight", "first_stage_model.decoder.mid.attn_1.v.weight"},
        {VERSION_SDXS_512_DS, "vae.decoder.conv_in.weight", "tae.decoder.conv_in.weight"},
        {VERSION_SDXS_09, "first_stage_model.encoder.layers.0.weight", "tae.encoder.layers.0.weight"},
        {VERSION_WAN2, "vae.decoder.up_blocks.0.upsamplers.0.time_conv.weight", "first_stage_model.decoder.upsamples.3.time_conv.weight"},
        {VERSION_QWEN_IMAGE_2_1, "vae.encoder.down_blocks.0.resnets.0.norm1.gamma",
         "first_stage_model.encoder.downsamples.0.downsamples.0.residual.0.gamma"},
        {VERSION_HUNYUAN_VIDEO, "vae.decoder.up_blocks.0.resnets.0.conv1.weight", "first_stage_model.decoder.up_blocks.0.resnets.0.conv1.weight"},
        {VERSION_COUNT, "vae.decoder.conv_norm_out.weight", "first_stage_model.decoder.norm_out.weight"},
    });
}

// IP-Adapter names carry just a running odd number n, so the attention layer is found by its
// position (n - 1) / 2 in a list for the kind. That list runs through the input blocks, then the
// output blocks, and ends with the middle block.
TEST(AdapterNames, PhotoMakerIpAdapterAndEsrgan) {
    // For VERSION_SD1, 31 is position 15, the middle block, and 33 is past the end and stays
    // unchanged, as do even numbers. For VERSION_SDXL, 31 is also position 15 but falls on the
    // second transformer block of "input_blocks.8.1". Number parsing accepts a leading space and
    // plus sign, and text after the weight name is dropped. In ESRGAN names, "sub.23" followed
    // directly by "weight" is conv_body, while with an RDB part the number is a body block,
    // accepted at 63 but not at 64.
    names_test::expect_entry_rows({
        {VERSION_SD1, "pmid.vision_model.visual_projection.weight", "pmid.visual_projection.weight"},
        {VERSION_SDXL, "pmid.qformer_perceiver.perceiver_resampler.layers.2.1.3.weight",
         "pmid.qformer_perceiver.perceiver_resampler.layers.2.1.1.fc2.weight"},
        {VERSION_SDXL, "pmid.qformer_perceiver.token_proj.0.bias", "pmid.qformer_perceiver.token_proj.fc1.bias"},
        {VERSION_SDXL, "pmid.qformer_perceiver.token_norm.weight", "pmid.qformer_perceiver.token_norm.weight"},
        {VERSION_SD1, "ip_adapter.1.to_k_ip.weight", "model.diffusion_model.input_blocks.1.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {VERSION_SDXL, "ip_adapter.1.to_k_ip.weight", "model.diffusion_model.input_blocks.4.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {VERSION_SD1, "ip_adapter.31.to_v_ip.weight", "model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_v_ip.weight"},
        {VERSION_SDXL, "ip_adapter.31.to_v_ip.weight", "model.diffusion_model.input_blocks.8.1.transformer_blocks.1.attn2.to_v_ip.weight"},
        {VERSION_SDXL, "ip_adapter.139.to_k_ip.weight", "model.diffusion_model.middle_block.1.transformer_blocks.9.attn2.to_k_ip.weight"},
        {VERSION_SDXL, "ip_adapter.49.to_v_ip.weight", "model.diffusion_model.output_blocks.0.1.transformer_blocks.0.attn2.to_v_ip.weight"},
        {VERSION_SD2, "ip_adapter. +13.to_k_ip.weight.extra", "model.diffusion_model.output_blocks.3.1.transformer_blocks.0.attn2.to_k_ip.weight"},
        {VERSION_SD1, "ip_adapter.2.to_k_ip.weight", "ip_adapter.2.to_k_ip.weight"},
        {VERSION_SD1, "ip_adapter.33.to_k_ip.weight", "ip_adapter.33.to_k_ip.weight"},
        {VERSION_SD1, "ip_adapter.1.weight", "ip_adapter.1.weight"},
        {VERSION_SD1, "image_proj.proj.weight", "ip_adapter.image_proj.proj.weight"},
        {VERSION_ESRGAN, "model.0.weight", "conv_first.weight"},
        {VERSION_ESRGAN, "model.1.sub.3.RDB2.conv4.0.weight", "body.3.rdb2.conv4.weight"},
        {VERSION_ESRGAN, "model.1.sub.63.RDB3.conv5.0.bias", "body.63.rdb3.conv5.bias"},
        {VERSION_ESRGAN, "model.1.sub.23.weight", "conv_body.weight"},
        {VERSION_ESRGAN, "model.3.weight", "conv_up1.weight"},
        {VERSION_ESRGAN, "model.10.bias", "conv_last.bias"},
        {VERSION_ESRGAN, "model.9.weight", "model.9.weight"},
        {VERSION_ESRGAN, "model.1.sub.64.RDB1.conv1.0.weight", "model.1.sub.64.RDB1.conv1.0.weight"},
        {VERSION_ESRGAN, "lora.model.0.weight", "lora.model.0.weight"},
    });
}

}  // namespace
