#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/io_util.h"
#include "model_io/model_loader.h"

namespace {


bool is_one_of(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (name == n) return true;
    }
    return false;
}

}  // namespace

SDVersion ModelLoader::get_sd_version() const {
    const auto& map = tensor_storage_map;
    auto has        = [&](const char* name) { return map.contains(name); };

    bool flux_blocks = false, flux2_mod = false, single_47 = false, wan = false, wan_audio = false;
    bool img_emb = false, unet = false, second_te = false, xl = false, mid_1 = false, out_3_1 = false;
    bool out_7_1 = false, wide_k = false;
    int64_t patch_channels = 0;
    TensorStorage token_embedding, input_block, text_input;

    for (const auto& [name, ts] : map) {
        // Deciding tests, in order.
        if (contains(name, "model.diffusion_model.net.lq_proj.latent_proj.0.weight")) return VERSION_PID;
        if (contains(name, "embed_image_indicator.weight")) return VERSION_IDEOGRAM4;
        if (contains(name, "model.diffusion_model.txtfusion.projector.weight") ||
            contains(name, "model.diffusion_model.text_fusion.projector.weight")) {
            return VERSION_KREA2;
        }
        if (contains(name, "model.diffusion_model.nerf_final_layer_conv.")) return VERSION_CHROMA_RADIANCE;
        if (contains(name, "model.diffusion_model.joint_blocks.")) return VERSION_SD3;
        if (contains(name, "model.x_embedder.proj1.weight") && has("model.language_model.layers.0.self_attn.q_proj.weight")) {
            return VERSION_HIDREAM_O1;
        }
        if (contains(name, "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight") &&
            has("model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight")) {
            return VERSION_LENS;
        }
        if (contains(name, "net.img_embedder.proj1.weight")) return VERSION_MINIT2I;
        if (contains(name, "language_model.model.layers.0.self_attn.q_proj_mot_gen.weight")) return VERSION_SENSENOVA_U1_5;
        if (name == "model.diffusion_model.txt_in.text_norm.weight") return VERSION_QWEN_IMAGE_2_1;
        if (contains(name, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight")) {
            auto img_in = map.find("model.diffusion_model.img_in.weight");
            if (img_in != map.end() && img_in->second.ne[0] == 128) return VERSION_MAGE_FLOW;
            if (has("model.diffusion_model.time_text_embed.addition_t_embedding.weight")) return VERSION_QWEN_IMAGE_LAYERED;
            return VERSION_QWEN_IMAGE;
        }
        if (contains(name, "model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight")) {
            return VERSION_HUNYUAN_VIDEO;
        }
        if (contains(name, "llm_adapter.blocks.0.cross_attn.q_proj.weight")) return VERSION_ANIMA;
        if (contains(name, "dual_time_embed.semantic_embedder.linear_1.weight")) return VERSION_SEFI_IMAGE;
        if (contains(name, "model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight")) return VERSION_OVIS_IMAGE;
        if (contains(name, "model.diffusion_model.sigvq_embedder.1.weight")) return VERSION_LLADA_IMAGE;
        if (contains(name, "model.diffusion_model.cap_embedder.0.weight")) {
            return has("text_encoders.llm.connector.layers.0.self_attn.q_proj.weight") ? VERSION_MING_IMAGE : VERSION_Z_IMAGE;
        }
        if (contains(name, "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight")) return VERSION_BOOGU_IMAGE;
        if (contains(name, "model.diffusion_model.layers.0.adaLN_sa_ln.weight")) return VERSION_ERNIE_IMAGE;
        if (contains(name, "model.diffusion_model.t_block.1.weight") && has("model.diffusion_model.x_embedder.proj.weight") &&
            !has("model.diffusion_model.audio_patchify_proj.weight")) {
            return VERSION_PIXART;
        }
        if (contains(name, "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias")) {
            if (has("model.diffusion_model.pos_embed.proj.weight") && has("model.diffusion_model.adaln_single.linear.weight") &&
                !has("model.diffusion_model.audio_patchify_proj.weight")) {
                return VERSION_PIXART;
            }
            return VERSION_LTXAV;
        }
        if (contains(name, "model.diffusion_model.video_patch_proj.weight") && has("model.diffusion_model.audio_patch_proj.weight")) {
            return VERSION_MINIMAX_H3;
        }
        if (contains(name, "model.diffusion_model.patch_embedder.weight")) return VERSION_LINGBOT_VIDEO;
        if (contains(name, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor")) return VERSION_SVD;

        // Observations.
        if (contains(name, "model.diffusion_model.double_blocks.") ||
            contains(name, "model.diffusion_model.single_transformer_blocks.")) {
            flux_blocks = true;
        }
        if (contains(name, "model.diffusion_model.double_stream_modulation_img.lin.weight")) flux2_mod = true;
        if (contains(name, "single_blocks.47.linear1.weight")) single_47 = true;
        if (contains(name, "model.diffusion_model.blocks.0.cross_attn.norm_k.weight")) wan = true;
        if (contains(name, "casual_audio_encoder.weights") || contains(name, "audio_injector.injector.0.q.weight")) wan_audio = true;
        if (contains(name, "model.diffusion_model.patch_embedding.weight")) patch_channels = ts.ne[3];
        if (contains(name, "model.diffusion_model.img_emb")) img_emb = true;
        if (contains(name, "model.diffusion_model.input_blocks.") || contains(name, "unet.down_blocks.")) unet = true;
        if (contains(name, "conditioner.embedders.1") || contains(name, "cond_stage_model.1") || contains(name, "te.1")) {
            second_te = true;
        }
        if (unet && second_te) xl = true;
        if (contains(name, "model.diffusion_model.middle_block.1.") || contains(name, "unet.mid_block.resnets.1.")) mid_1 = true;
        if (contains(name, "model.diffusion_model.output_blocks.3.1.transformer_blocks.1") ||
            contains(name, "unet.up_blocks.1.attentions.0.transformer_blocks.1")) {
            out_3_1 = true;
        }
        bool is_out_7_1 =
            contains(name, "model.diffusion_model.output_blocks.7.1") || contains(name, "unet.up_blocks.2.attentions.1");
        if (is_out_7_1) {
            out_7_1 = true;
            if (contains(name, "model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight") &&
                ts.ne[0] == 1024) {
                wide_k = true;
            }
        }
        if (is_one_of(name, {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
                             "cond_stage_model.model.token_embedding.weight",
                             "text_model.embeddings.token_embedding.weight",
                             "te.text_model.embeddings.token_embedding.weight",
                             "conditioner.embedders.0.model.token_embedding.weight",
                             "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight"})) {
            token_embedding = ts;
        }
        if (is_one_of(name, {"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.img_in.weight",
                             "unet.conv_in.weight"})) {
            input_block = ts;
        }
        if (is_one_of(name, {"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"})) {
            text_input = ts;
        }
    }

    if (wan) {
        LOG_DEBUG("patch_embedding_channels %d", static_cast<int>(patch_channels));
        if (wan_audio) return VERSION_WAN2_2_S2V;
        if (patch_channels == 184320 && !img_emb) return VERSION_WAN2_2_I2V;
        if (patch_channels == 147456 && !img_emb) return VERSION_WAN2_2_TI2V;
        return VERSION_WAN2;
    }
    if (xl) {
        if (input_block.ne[2] == 9) return VERSION_SDXL_INPAINT;
        if (input_block.ne[2] == 8) return VERSION_SDXL_PIX2PIX;
        if (mid_1) return VERSION_SDXL;
        if (out_3_1) return VERSION_SDXL_SSD1B;
        return VERSION_SDXL_VEGA;
    }
    if (flux_blocks && !flux2_mod) {
        if (text_input.ne[0] == 3584) return VERSION_LONGCAT_IMAGE;
        switch (input_block.ne[0]) {
            case 384: return VERSION_FLUX_FILL;
            case 196: return VERSION_FLEX_2;
            case 128: return VERSION_FLUX_CONTROLS;
            default: return VERSION_FLUX;
        }
    }
    if (flux2_mod) return single_47 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
    if (token_embedding.ne[0] == 1024) {
        if (input_block.ne[2] == 9) return VERSION_SD2_INPAINT;
        if (mid_1) return VERSION_SD2;
        if (wide_k) return VERSION_SDXS_09;
        return VERSION_SD2_TINY_UNET;
    }
    if (token_embedding.ne[0] == 768) {
        if (input_block.ne[2] == 9) return VERSION_SD1_INPAINT;
        if (input_block.ne[2] == 8) return VERSION_SD1_PIX2PIX;
        if (mid_1) return VERSION_SD1;
        if (out_7_1) return VERSION_SD1_TINY_UNET;
        return VERSION_SDXS_512_DS;
    }
    return VERSION_COUNT;
}
