/*
 * Checks which model kind ModelLoader derives from tensor names and extents alone, without reading
 * a file. Small lists of names are turned into a loader by catalogue(), and get_sd_version() is
 * compared with the expected kind. One test walks a table that must hold a case for each kind
 * except the upscaler, another covers near misses, conflicts and the influence of record order,
 * and the last pins some display names and the number of kinds. VERSION_COUNT doubles as the
 * answer for "unknown".
 */
#include <gtest/gtest.h>

#include <set>

#include "model_io/model_loader.h"

namespace {

// One tensor of a made-up catalogue. An empty ne stands for a case where only the name matters.
struct Named {
    std::string name;
    // Extents in the loader's order, fastest-varying first, so a convolution weight {3, 3, 4, 320}
    // has its 4 input channels in ne[2].
    std::vector<int64_t> ne;
};

// Records are added in list order, and some cases depend on that order, so the lists must not be
// sorted or merged.
ModelLoader catalogue(const std::vector<Named>& names) {
    ModelLoader loader;
    for (const auto& n : names) {
        TensorStorage ts;
        ts.name   = n.name;
        // A record without extents still counts as one-dimensional; its ne keeps the defaults of
        // TensorStorage.
        ts.n_dims = n.ne.empty() ? 1 : static_cast<int32_t>(n.ne.size());
        // There is no bounds check, so a case must not list more extents than ts.ne holds.
        for (size_t i = 0; i < n.ne.size(); i++) ts.ne[i] = n.ne[i];
        loader.add_tensor_storage(ts);
    }
    return loader;
}

// Has to stay above in_block, which is built from it: globals of one source file are initialised
// from top to bottom.
const std::string dm = "model.diffusion_model.";
const std::string sd1_te   = "cond_stage_model.transformer.text_model.embeddings.token_embedding.weight";
const std::string sd2_te   = "cond_stage_model.model.token_embedding.weight";
const std::string in_block = dm + "input_blocks.0.0.weight";

// names must not be empty, because the failure message prints the first one.
struct KindCase {
    SDVersion want;
    std::vector<Named> names;
};

// Each row gives about the smallest set of names that identifies its kind. Among the image UNets
// the first convolution's input channels, ne[2], separate the variants: 4 is the plain model, 9
// inpainting and 8 pix2pix. The width of the token embedding, ne[0], separates the generations:
// 768 goes with SD 1.x and 1024 with SD 2.x. A middle_block name separates the full models from
// the reduced ones, so SD1 and SD1_TINY_UNET differ in that name although their embedding and
// input convolution are the same.
std::vector<KindCase> kind_cases() {
    const std::string xl_te = "conditioner.embedders.1.model.token_embedding.weight";
    // Several transformer rows share their block names and differ in one extent. With
    // double_blocks present, img_in ne[0] of 64 means Flux, 384 Flux Fill and 128 Flux Controls.
    // With a Wan block present, patch_embedding ne[3] of 80 gives Wan 2.x, 184320 gives 2.2 I2V
    // and 147456 gives 2.2 TI2V. The order of names varies between rows, so that the deciding
    // tensor is sometimes the first record and sometimes the last.
    return {
        {VERSION_SD1, {{sd1_te, {768, 49408}}, {in_block, {3, 3, 4, 320}}, {dm + "middle_block.1.proj_in.weight", {320}}}},
        {VERSION_SD1_INPAINT, {{sd1_te, {768, 49408}}, {in_block, {3, 3, 9, 320}}, {dm + "middle_block.1.norm.weight", {}}}},
        {VERSION_SD1_PIX2PIX, {{in_block, {3, 3, 8, 320}}, {sd1_te, {768, 49408}}}},
        {VERSION_SD1_TINY_UNET, {{sd1_te, {768, 49408}}, {in_block, {3, 3, 4, 320}}, {dm + "output_blocks.7.1.proj_in.weight", {}}}},
        {VERSION_SD2, {{sd2_te, {1024, 49408}}, {in_block, {3, 3, 4, 320}}, {dm + "middle_block.1.proj_in.weight", {}}}},
        {VERSION_SD2_INPAINT, {{sd2_te, {1024, 49408}}, {in_block, {3, 3, 9, 320}}}},
        {VERSION_SD2_TINY_UNET, {{"text_model.embeddings.token_embedding.weight", {1024, 49408}}}},
        {VERSION_SDXS_512_DS, {{"text_model.embeddings.token_embedding.weight", {768, 49408}}}},
        {VERSION_SDXS_09,
         {{sd2_te, {1024, 49408}}, {dm + "output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight", {1024, 640}}}},
        {VERSION_SDXL, {{in_block, {3, 3, 4, 320}}, {xl_te, {1280, 49408}}, {dm + "middle_block.1.norm.weight", {}}}},
        {VERSION_SDXL_INPAINT, {{xl_te, {1280}}, {in_block, {3, 3, 9, 320}}, {dm + "middle_block.1.norm.weight", {}}}},
        {VERSION_SDXL_PIX2PIX, {{in_block, {3, 3, 8, 320}}, {"cond_stage_model.1.transformer.x", {}}}},
        {VERSION_SDXL_VEGA, {{"unet.down_blocks.0.resnets.0.conv1.weight", {}}, {"te.1.text_model.final_layer_norm.weight", {}}}},
        {VERSION_SDXL_SSD1B,
         {{in_block, {3, 3, 4, 320}}, {xl_te, {1280}}, {dm + "output_blocks.3.1.transformer_blocks.1.attn1.to_q.weight", {}}}},
        {VERSION_SVD, {{in_block, {3, 3, 8, 320}}, {dm + "input_blocks.8.0.time_mixer.mix_factor", {1}}}},
        {VERSION_SD3, {{dm + "joint_blocks.0.x_block.attn.qkv.weight", {}}}},
        {VERSION_FLUX, {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "img_in.weight", {64, 3072}}}},
        {VERSION_FLUX_FILL, {{dm + "img_in.weight", {384, 3072}}, {dm + "double_blocks.0.img_attn.qkv.weight", {}}}},
        {VERSION_FLUX_CONTROLS, {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "img_in.weight", {128, 3072}}}},
        {VERSION_FLEX_2, {{dm + "single_transformer_blocks.0.attn.to_q.weight", {}}, {dm + "img_in.weight", {196, 3072}}}},
        {VERSION_CHROMA_RADIANCE, {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "nerf_final_layer_conv.conv.weight", {}}}},
        {VERSION_WAN2, {{dm + "blocks.0.cross_attn.norm_k.weight", {5120}}, {dm + "patch_embedding.weight", {2, 2, 1, 80}}}},
        {VERSION_WAN2_2_I2V, {{dm + "patch_embedding.weight", {2, 2, 1, 184320}}, {dm + "blocks.0.cross_attn.norm_k.weight", {}}}},
        {VERSION_WAN2_2_TI2V, {{dm + "blocks.0.cross_attn.norm_k.weight", {}}, {dm + "patch_embedding.weight", {2, 2, 1, 147456}}}},
        {VERSION_WAN2_2_S2V, {{dm + "blocks.0.cross_attn.norm_k.weight", {}}, {dm + "casual_audio_encoder.weights", {}}}},
        {VERSION_LINGBOT_VIDEO, {{dm + "patch_embedder.weight", {}}}},
        {VERSION_QWEN_IMAGE, {{dm + "img_in.weight", {64, 3072}}, {dm + "transformer_blocks.0.img_mod.1.weight", {}}}},
        {VERSION_QWEN_IMAGE_LAYERED,
         {{dm + "transformer_blocks.0.img_mod.1.weight", {}}, {dm + "time_text_embed.addition_t_embedding.weight", {}}}},
        {VERSION_QWEN_IMAGE_2_1, {{dm + "txt_in.text_norm.weight", {}}, {dm + "transformer_blocks.0.img_mod.1.weight", {}}}},
        {VERSION_HUNYUAN_VIDEO, {{dm + "txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight", {}}}},
        {VERSION_ANIMA, {{dm + "llm_adapter.blocks.0.cross_attn.q_proj.weight", {}}}},
        {VERSION_FLUX2,
         {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "double_stream_modulation_img.lin.weight", {}},
          {dm + "single_blocks.47.linear1.weight", {}}}},
        {VERSION_FLUX2_KLEIN, {{dm + "double_stream_modulation_img.lin.weight", {}}, {dm + "double_blocks.0.img_attn.qkv.weight", {}}}},
        {VERSION_LTXAV,
         {{dm + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}, {dm + "audio_patchify_proj.weight", {}}}},
        {VERSION_MINIMAX_H3, {{dm + "video_patch_proj.weight", {}}, {dm + "audio_patch_proj.weight", {}}}},
        {VERSION_HIDREAM_O1, {{"model.x_embedder.proj1.weight", {}}, {"model.language_model.layers.0.self_attn.q_proj.weight", {}}}},
        {VERSION_Z_IMAGE, {{dm + "cap_embedder.0.weight", {}}}},
        {VERSION_BOOGU_IMAGE, {{dm + "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight", {}}}},
        {VERSION_OVIS_IMAGE, {{dm + "double_blocks.0.img_mlp.gate_proj.weight", {}}}},
        {VERSION_ERNIE_IMAGE, {{dm + "layers.0.adaLN_sa_ln.weight", {}}}},
        {VERSION_LENS,
         {{dm + "transformer_blocks.0.img_mlp.w1.weight", {}}, {dm + "transformer_blocks.0.attn.norm_added_q.weight", {}}}},
        {VERSION_MINIT2I, {{"net.img_embedder.proj1.weight", {}}}},
        {VERSION_LONGCAT_IMAGE, {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "txt_in.weight", {3584, 3072}}}},
        {VERSION_PID, {{dm + "net.lq_proj.latent_proj.0.weight", {}}}},
        {VERSION_IDEOGRAM4, {{dm + "embed_image_indicator.weight", {}}}},
        {VERSION_SEFI_IMAGE, {{dm + "dual_time_embed.semantic_embedder.linear_1.weight", {}}}},
        {VERSION_KREA2, {{dm + "text_fusion.projector.weight", {}}}},
        {VERSION_MAGE_FLOW, {{dm + "img_in.weight", {128, 3072}}, {dm + "transformer_blocks.0.img_mod.1.weight", {}}}},
        {VERSION_SENSENOVA_U1_5, {{"language_model.model.layers.0.self_attn.q_proj_mot_gen.weight", {}}}},
        {VERSION_LLADA_IMAGE, {{dm + "sigvq_embedder.1.weight", {}}}},
        {VERSION_PIXART, {{dm + "x_embedder.proj.weight", {}}, {dm + "t_block.1.weight", {}}}},
        {VERSION_MING_IMAGE,
         {{"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight", {}}, {dm + "cap_embedder.0.weight", {}}}},
    };
}

TEST(ModelKindDetection, EveryKindFromItsNames) {
    // Collects the kinds that had a case, for the completeness check after the loop.
    std::set<int> covered;
    for (const auto& c : kind_cases()) {
        ModelLoader loader = catalogue(c.names);
        // The kind is compared before it is used as an index: an unknown result equals
        // VERSION_COUNT, for which the message prints "unknown" instead of reading the name table.
        SDVersion got      = loader.get_sd_version();
        EXPECT_EQ(got, c.want) << "want " << model_version_to_str[c.want] << ", got "
                               << (got < VERSION_COUNT ? model_version_to_str[got] : "unknown") << " (first name "
                               << c.names.front().name << ")";
        covered.insert(c.want);
    }
    // Makes the table complete: a kind added to the enum without a row above fails here by name,
    // even if detection itself works.
    for (int k = 0; k < VERSION_COUNT; k++) {
        // The upscaler is exempt because no set of names is expected to yield it.
        if (k != VERSION_ESRGAN) {
            EXPECT_TRUE(covered.count(k)) << "no case for " << model_version_to_str[k];
        }
    }
}

// Covers what the table of plain cases can't: names that almost match, two kinds competing in one
// catalogue, and names that count only together with others.
TEST(ModelKindDetection, RulesAndOrder) {
    struct Case {
        const char* what;
        std::vector<Named> names;
        SDVersion want;
    };
    // Two rows use the same pair of names in opposite order and expect Ideogram4 and SD3, so
    // between such records the first one decides. Other conditions hold wherever the record
    // stands: img_in with 384 channels would mean Flux Fill in the table above, yet the Flux.2
    // modulation name that follows it makes the result Flux.2 Klein. In the Wan rows, 184320
    // channels mean 2.2 I2V on their own, plain 2.x once img_emb is present, and S2V once the
    // audio injector is. A row expecting VERSION_COUNT holds names that must not be enough.
    const std::vector<Case> cases = {
        {"empty catalogue", {}, VERSION_COUNT},
        {"nothing known", {{"foo.bar", {}}}, VERSION_COUNT},
        {"whole-name test needs the exact name", {{"x." + dm + "txt_in.text_norm.weight", {}}}, VERSION_COUNT},
        {"substring tests allow a prefix", {{"lora." + dm + "joint_blocks.0.x", {}}}, VERSION_SD3},
        {"earlier record wins", {{"embed_image_indicator.weight", {}}, {dm + "joint_blocks.0.x", {}}}, VERSION_IDEOGRAM4},
        {"earlier record wins, reversed", {{dm + "joint_blocks.0.x", {}}, {"embed_image_indicator.weight", {}}}, VERSION_SD3},
        {"HiDream needs its language model", {{"model.x_embedder.proj1.weight", {}}, {dm + "cap_embedder.0.weight", {}}},
         VERSION_Z_IMAGE},
        {"Lens needs its mlp", {{dm + "transformer_blocks.0.attn.norm_added_q.weight", {}}}, VERSION_COUNT},
        {"Wan with image embedding stays 2.x",
         {{dm + "blocks.0.cross_attn.norm_k.weight", {}}, {dm + "patch_embedding.weight", {2, 2, 1, 184320}}, {dm + "img_emb.proj.0.weight", {}}},
         VERSION_WAN2},
        {"Wan audio injector wins",
         {{dm + "patch_embedding.weight", {2, 2, 1, 184320}}, {dm + "blocks.0.cross_attn.norm_k.weight", {}},
          {dm + "audio_injector.injector.0.q.weight", {}}},
         VERSION_WAN2_2_S2V},
        {"te.1 without UNet is not XL", {{"te.1.text_model.x", {}}, {"text_model.embeddings.token_embedding.weight", {768}}},
         VERSION_SDXS_512_DS},
        {"Flux.2 modulation overrides Flux sizes",
         {{dm + "double_blocks.0.x", {}}, {dm + "img_in.weight", {384}}, {dm + "double_stream_modulation_img.lin.weight", {}}},
         VERSION_FLUX2_KLEIN},
        {"PixArt through adaln_single",
         {{dm + "pos_embed.proj.weight", {}}, {dm + "adaln_single.linear.weight", {}},
          {dm + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}},
         VERSION_PIXART},
        {"t_block with audio is not PixArt",
         {{dm + "audio_patchify_proj.weight", {}}, {dm + "x_embedder.proj.weight", {}}, {dm + "t_block.1.weight", {}},
          {dm + "adaln_single.emb.timestep_embedder.linear_1.bias", {}}},
         VERSION_LTXAV},
        {"MiniMax needs its audio projection", {{dm + "video_patch_proj.weight", {}}}, VERSION_COUNT},
        {"Mage Flow looks up img_in wherever it is",
         {{dm + "transformer_blocks.0.img_mod.1.weight", {}}, {dm + "img_in.weight", {128}}}, VERSION_MAGE_FLOW},
        {"Qwen Image blocks with a 64-channel img_in are not Mage Flow",
         {{dm + "transformer_blocks.0.img_mod.1.weight", {}}, {dm + "img_in.weight", {64, 3072}},
          {dm + "__index_timestep_zero__", {}}},
         VERSION_QWEN_IMAGE},
        {"Mage Flow's img_in wins over the layered time condition",
         {{dm + "time_text_embed.addition_t_embedding.weight", {3072, 2}}, {dm + "img_in.weight", {128, 3072}},
          {dm + "transformer_blocks.0.img_mod.1.weight", {}}},
         VERSION_MAGE_FLOW},
        {"the layered time condition without the blocks decides nothing",
         {{dm + "time_text_embed.addition_t_embedding.weight", {3072, 2}}}, VERSION_COUNT},
        {"SD 2.x input of 8 channels has no meaning", {{sd2_te, {1024}}, {in_block, {3, 3, 8, 320}}}, VERSION_SD2_TINY_UNET},
        // Encoders given as their own files carry the loader's "clip_l." and "clip_g." prefixes.
        {"XL from a UNet with clip_l and clip_g files",
         {{in_block, {3, 3, 4, 320}}, {"clip_l.text_model.embeddings.token_embedding.weight", {768, 49408}},
          {"clip_g.text_model.embeddings.token_embedding.weight", {1280, 49408}}, {dm + "middle_block.1.norm.weight", {}}},
         VERSION_SDXL},
        {"SD 1.x from a UNet with a clip_l file",
         {{in_block, {3, 3, 4, 320}}, {"clip_l.text_model.embeddings.token_embedding.weight", {768, 49408}},
          {dm + "middle_block.1.norm.weight", {}}},
         VERSION_SD1},
        {"Flux with clip_l and clip_g files stays Flux",
         {{dm + "double_blocks.0.img_attn.qkv.weight", {}}, {dm + "img_in.weight", {64, 3072}},
          {"clip_l.text_model.embeddings.token_embedding.weight", {768, 49408}}, {"clip_g.text_model.x", {}}},
         VERSION_FLUX},
        {"XL through diffusers names",
         {{"unet.conv_in.weight", {3, 3, 9, 320}}, {"te.1.text_model.x", {}}, {"unet.down_blocks.0.x", {}}}, VERSION_SDXL_INPAINT},
    };
    for (const auto& c : cases) {
        // A new loader is built for each case, so no record of one case can affect the next.
        EXPECT_EQ(catalogue(c.names).get_sd_version(), c.want) << c.what;
    }
}

// The name table is indexed by the enum value, so a row inserted at the wrong place shifts the
// names after it. The checks pick kinds spread from the first to near the last to notice that.
TEST(ModelKinds, DisplayNames) {
    EXPECT_STREQ(model_version_to_str[VERSION_SD1], "SD 1.x");
    EXPECT_STREQ(model_version_to_str[VERSION_SDXS_512_DS], "SDXS (512-DS)");
    EXPECT_STREQ(model_version_to_str[VERSION_WAN2_2_TI2V], "Wan 2.2 TI2V");
    EXPECT_STREQ(model_version_to_str[VERSION_ESRGAN], "ESRGAN");
    EXPECT_STREQ(model_version_to_str[VERSION_MING_IMAGE], "Ming-Image");
    // Adding or removing a kind has to be matched here, along with its display name and its
    // detection case.
    EXPECT_EQ(static_cast<int>(VERSION_COUNT), 53);
}

}  // namespace
