/*
 * Checks the renaming of diffusers UNet and ControlNet tensors into the numbered block layout of
 * the engine. Diffusers counts blocks and the layers inside them separately, while the target
 * layout counts them in one running sequence, so most rows test that arithmetic. Three tests call
 * the SD1, SDXL and ControlNet converters on names without a file prefix. The last one goes
 * through the common entry, where the prefix and the model kind choose the converter and decide
 * which prefix the result carries.
 */
#include <gtest/gtest.h>

#include "name_rows.h"

namespace {

using names_test::Row;

// Layer j of down block i becomes input block 3 * i + j + 1, since input block 0 is taken by
// conv_in and each level fills three places, two layers and a downsampler. Up blocks hold three
// layers and have no such offset: output block 3 * i + j. The number after that selects the part,
// with 0 for the resnet and 1 for the attention.
TEST(UnetNames, Sd1DiffusersLayout) {
    // "down_blocks.3.resnets.1" gives 3 * 3 + 1 + 1 = 11, and the downsampler of block 0 gives 3.
    // An upsampler joins the last layer of its level, 3 * i + 2, behind whatever is there: part 1
    // in up block 0, which has no attention here, and part 2 in up block 1. "norm1" is renamed
    // inside resnets but kept inside transformer blocks. "to_out" gains ".0" once; a name that has
    // it already is not extended again.
    names_test::expect_rows("sd1",
                            {
                                {"conv_in.weight", "input_blocks.0.0.weight"},
                                {"time_embedding.linear_2.bias", "time_embed.2.bias"},
                                {"conv_norm_out.weight", "out.0.weight"},
                                {"down_blocks.1.resnets.0.conv1.weight", "input_blocks.4.0.in_layers.2.weight"},
                                {"down_blocks.1.resnets.0.conv_shortcut.bias", "input_blocks.4.0.skip_connection.bias"},
                                {"down_blocks.2.attentions.1.proj_in.weight", "input_blocks.8.1.proj_in.weight"},
                                {"down_blocks.0.attentions.0.transformer_blocks.0.norm1.weight",
                                 "input_blocks.1.1.transformer_blocks.0.norm1.weight"},
                                {"down_blocks.0.downsamplers.0.conv.weight", "input_blocks.3.0.op.weight"},
                                {"down_blocks.3.resnets.1.time_emb_proj.bias", "input_blocks.11.0.emb_layers.1.bias"},
                                {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.1.conv.weight"},
                                {"up_blocks.1.upsamplers.0.conv.bias", "output_blocks.5.2.conv.bias"},
                                {"up_blocks.3.attentions.2.transformer_blocks.0.attn2.to_k.weight",
                                 "output_blocks.11.1.transformer_blocks.0.attn2.to_k.weight"},
                                {"up_blocks.0.attentions.0.proj_in.weight", "output_blocks.0.1.proj_in.weight"},
                                {"mid_block.resnets.1.time_emb_proj.weight", "middle_block.2.emb_layers.1.weight"},
                                {"mid_block.attentions.0.transformer_blocks.0.attn1.to_out.weight",
                                 "middle_block.1.transformer_blocks.0.attn1.to_out.0.weight"},
                                {"add_embedding.linear_2.bias", "add_embedding.linear_2.bias"},
                                {"conv_in.weight.lora_down", "conv_in.weight.lora_down"},
                                // Already in the engine's form.
                                {"input_blocks.4.0.in_layers.2.weight", "input_blocks.4.0.in_layers.2.weight"},
                                {"out.2.bias", "out.2.bias"},
                                {"middle_block.1.proj_out.weight", "middle_block.1.proj_out.weight"},
                                {"output_blocks.3.1.transformer_blocks.0.attn1.to_out.0.weight",
                                 "output_blocks.3.1.transformer_blocks.0.attn1.to_out.0.weight"},
                            },
                            [](std::string n) { return convert_diffusers_unet_to_original_sd1(std::move(n)); });
}

// SDXL shares the block arithmetic of SD1 but differs in where attention sits and in having the
// added embedding.
TEST(UnetNames, SdxlDiffusersLayout) {
    // Up block 0 has attention here, so its upsampler is part 2, "output_blocks.2.2", where SD1
    // has "output_blocks.2.1". Down block 0 has none, so an attention name there stays unchanged.
    // Up blocks accept a layer number of 3: "up_blocks.0.resnets.3" gives 3 * 0 + 3 = 3, the
    // number that layer 0 of up block 1 would also get. The embedding layers linear_1 and linear_2
    // become 0 and 2.
    names_test::expect_rows("sdxl",
                            {
                                {"conv_in.weight", "input_blocks.0.0.weight"},
                                {"add_embedding.linear_2.bias", "label_emb.0.2.bias"},
                                {"add_embedding.linear_1.weight", "label_emb.0.0.weight"},
                                {"up_blocks.0.upsamplers.0.conv.weight", "output_blocks.2.2.conv.weight"},
                                {"up_blocks.1.upsamplers.0.conv.bias", "output_blocks.5.2.conv.bias"},
                                {"down_blocks.1.attentions.0.transformer_blocks.0.attn1.to_out.weight",
                                 "input_blocks.4.1.transformer_blocks.0.attn1.to_out.0.weight"},
                                {"down_blocks.2.attentions.1.transformer_blocks.9.ff.net.2.bias",
                                 "input_blocks.8.1.transformer_blocks.9.ff.net.2.bias"},
                                {"down_blocks.1.downsamplers.0.conv.weight", "input_blocks.6.0.op.weight"},
                                {"down_blocks.0.attentions.0.proj_in.weight", "down_blocks.0.attentions.0.proj_in.weight"},
                                {"up_blocks.0.resnets.3.norm1.weight", "output_blocks.3.0.in_layers.0.weight"},
                                {"up_blocks.1.attentions.2.proj_out.bias", "output_blocks.5.1.proj_out.bias"},
                                {"up_blocks.2.resnets.2.conv2.weight", "output_blocks.8.0.out_layers.3.weight"},
                                {"mid_block.attentions.0.transformer_blocks.3.attn2.to_v.weight",
                                 "middle_block.1.transformer_blocks.3.attn2.to_v.weight"},
                            },
                            [](std::string n) { return convert_diffusers_unet_to_original_sdxl(std::move(n)); });
}

// ControlNet-specific names are handled here, and the remaining ones get the SDXL treatment, as
// the last two rows show.
TEST(UnetNames, SdxlControlNet) {
    // The hint layers become one sequence from 0 for conv_in to 14 for conv_out, with "blocks.3"
    // at 2 * (3 + 1) = 8. A down block needs a dot after its number to be renamed; the number is
    // copied without a check, so an empty one gives "zero_convs..0.weight".
    names_test::expect_rows("controlnet",
                            {
                                {"controlnet_cond_embedding.conv_in.weight", "input_hint_block.0.weight"},
                                {"controlnet_cond_embedding.blocks.3.weight", "input_hint_block.8.weight"},
                                {"controlnet_cond_embedding.conv_out.bias", "input_hint_block.14.bias"},
                                {"controlnet_mid_block.bias", "middle_block_out.0.bias"},
                                {"controlnet_down_blocks.11.weight", "zero_convs.11.0.weight"},
                                {"controlnet_down_blocks.5", "controlnet_down_blocks.5"},
                                {"controlnet_down_blocks.", "controlnet_down_blocks."},
                                {"controlnet_down_blocks..weight", "zero_convs..0.weight"},
                                {"down_blocks.0.resnets.1.norm2.weight", "input_blocks.2.0.out_layers.0.weight"},
                                {"add_embedding.linear_1.bias", "label_emb.0.0.bias"},
                            },
                            [](std::string n) { return convert_diffusers_controlnet_to_original_sdxl(std::move(n)); });
}

// The "unet." and "diffusion_model." prefixes lead to "model.diffusion_model.", whereas ControlNet
// names end up with no prefix at all.
TEST(UnetNames, EntryAddsAndStripsFilePrefixes) {
    // A bare "down_blocks.1.attentions.1" under VERSION_SDXL is converted to "input_blocks.5.1"
    // without gaining a prefix. The bare ControlNet name is left alone for VERSION_SD1, so that
    // conversion depends on the kind. Removing "control_model." needs no text after it.
    names_test::expect_entry_rows({
        {VERSION_SD1, "unet.down_blocks.0.attentions.1.transformer_blocks.0.attn1.to_q.weight",
         "model.diffusion_model.input_blocks.2.1.transformer_blocks.0.attn1.to_q.weight"},
        {VERSION_SD2, "unet.up_blocks.2.attentions.0.proj_out.weight", "model.diffusion_model.output_blocks.6.1.proj_out.weight"},
        {VERSION_SD2, "model.diffusion_model.input_blocks.1.1.proj_in.weight", "model.diffusion_model.input_blocks.1.1.proj_in.weight"},
        {VERSION_SDXL, "unet.up_blocks.0.upsamplers.0.conv.weight", "model.diffusion_model.output_blocks.2.2.conv.weight"},
        {VERSION_SDXL, "diffusion_model.add_embedding.linear_1.weight", "model.diffusion_model.label_emb.0.0.weight"},
        {VERSION_SDXL_SSD1B, "unet.down_blocks.2.attentions.0.transformer_blocks.3.attn1.to_k.weight",
         "model.diffusion_model.input_blocks.7.1.transformer_blocks.3.attn1.to_k.weight"},
        // ControlNet files: SDXL diffusers names, and the engine naming under "control_model.".
        {VERSION_SDXL, "controlnet_down_blocks.3.bias", "zero_convs.3.0.bias"},
        {VERSION_SDXL, "down_blocks.1.attentions.1.proj_in.weight", "input_blocks.5.1.proj_in.weight"},
        {VERSION_SD1, "controlnet_down_blocks.3.bias", "controlnet_down_blocks.3.bias"},
        {VERSION_SD1, "control_model.input_blocks.0.0.weight", "input_blocks.0.0.weight"},
        {VERSION_SD1, "control_model.", ""},
    });
}

}  // namespace
