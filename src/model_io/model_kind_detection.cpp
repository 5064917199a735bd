/*
 * Works out which model kind a set of tensors belongs to from their names and extents alone. One
 * pass over the tensor map tests each name against the deciding rules, which can settle the answer
 * at once. Names that settle nothing set marks, meaning that a telling name was seen, and fill
 * slots with records whose extents matter later. After the pass, the final rules weigh marks and
 * slots together. Both the deciding and the final rules are tried in list order and the first
 * match wins, so the position of a rule is part of its meaning.
 */
#include "core/base/log.h"
#include "core/base/text.h"
#include "model_io/model_kind_rules.h"
#include "model_io/model_loader.h"

namespace model_kind_rules {

// Each rule gives a kind, a trigger name, names that must also exist, names that must not, and
// sometimes an extent. Rules that share a trigger stand with the stricter ones first: an img_mod
// tensor means Mage Flow if img_in has extent 128, else the layered Qwen kind if its extra
// embedding exists, else Qwen Image. Likewise Ming-Image comes before Z-Image, and PixArt before
// LTXAV. Moving the general rule up would hide the others.
const std::vector<DecidingRule>& deciding_rules() {
    using M = Match;
    static const std::vector<DecidingRule> rules = {
        {VERSION_PID, M::contains, "model.diffusion_model.net.lq_proj.latent_proj.0.weight"},
        {VERSION_IDEOGRAM4, M::contains, "embed_image_indicator.weight"},
        {VERSION_KREA2, M::contains, "model.diffusion_model.txtfusion.projector.weight"},
        {VERSION_KREA2, M::contains, "model.diffusion_model.text_fusion.projector.weight"},
        {VERSION_CHROMA_RADIANCE, M::contains, "model.diffusion_model.nerf_final_layer_conv."},
        {VERSION_SD3, M::contains, "model.diffusion_model.joint_blocks."},
        {VERSION_HIDREAM_O1, M::contains, "model.x_embedder.proj1.weight",
         {"model.language_model.layers.0.self_attn.q_proj.weight"}},
        {VERSION_LENS, M::contains, "model.diffusion_model.transformer_blocks.0.attn.norm_added_q.weight",
         {"model.diffusion_model.transformer_blocks.0.img_mlp.w1.weight"}},
        {VERSION_MINIT2I, M::contains, "net.img_embedder.proj1.weight"},
        {VERSION_SENSENOVA_U1_5, M::contains, "language_model.model.layers.0.self_attn.q_proj_mot_gen.weight"},
        {VERSION_QWEN_IMAGE_2_1, M::is, "model.diffusion_model.txt_in.text_norm.weight"},
        {VERSION_MAGE_FLOW, M::contains, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight", {}, {},
         NamedExtent{"model.diffusion_model.img_in.weight", 0, 128}},
        {VERSION_QWEN_IMAGE_LAYERED, M::contains, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight",
         {"model.diffusion_model.time_text_embed.addition_t_embedding.weight"}},
        {VERSION_QWEN_IMAGE, M::contains, "model.diffusion_model.transformer_blocks.0.img_mod.1.weight"},
        {VERSION_HUNYUAN_VIDEO, M::contains,
         "model.diffusion_model.txt_in.individual_token_refiner.blocks.0.adaLN_modulation.1.weight"},
        {VERSION_ANIMA, M::contains, "llm_adapter.blocks.0.cross_attn.q_proj.weight"},
        {VERSION_SEFI_IMAGE, M::contains, "dual_time_embed.semantic_embedder.linear_1.weight"},
        {VERSION_OVIS_IMAGE, M::contains, "model.diffusion_model.double_blocks.0.img_mlp.gate_proj.weight"},
        {VERSION_LLADA_IMAGE, M::contains, "model.diffusion_model.sigvq_embedder.1.weight"},
        {VERSION_MING_IMAGE, M::contains, "model.diffusion_model.cap_embedder.0.weight",
         {"text_encoders.llm.connector.layers.0.self_attn.q_proj.weight"}},
        {VERSION_Z_IMAGE, M::contains, "model.diffusion_model.cap_embedder.0.weight"},
        {VERSION_BOOGU_IMAGE, M::contains, "double_stream_layers.0.img_instruct_attn.processor.img_to_q.weight"},
        {VERSION_ERNIE_IMAGE, M::contains, "model.diffusion_model.layers.0.adaLN_sa_ln.weight"},
        {VERSION_PIXART, M::contains, "model.diffusion_model.t_block.1.weight",
         {"model.diffusion_model.x_embedder.proj.weight"}, {"model.diffusion_model.audio_patchify_proj.weight"}},
        {VERSION_PIXART, M::contains, "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias",
         {"model.diffusion_model.pos_embed.proj.weight", "model.diffusion_model.adaln_single.linear.weight"},
         {"model.diffusion_model.audio_patchify_proj.weight"}},
        {VERSION_LTXAV, M::contains, "model.diffusion_model.adaln_single.emb.timestep_embedder.linear_1.bias"},
        {VERSION_MINIMAX_H3, M::contains, "model.diffusion_model.video_patch_proj.weight",
         {"model.diffusion_model.audio_patch_proj.weight"}},
        {VERSION_LINGBOT_VIDEO, M::contains, "model.diffusion_model.patch_embedder.weight"},
        {VERSION_SVD, M::contains, "model.diffusion_model.input_blocks.8.0.time_mixer.mix_factor"},
    };
    return rules;
}

// One matching name is enough to set a mark; several names in a rule are alternatives, often the
// same block under two naming layouts. The last rule also asks that dimension 0 of the tensor be
// 1024.
const std::vector<MarkRule>& mark_rules() {
    static const std::vector<MarkRule> rules = {
        {flux_blocks, {"model.diffusion_model.double_blocks.", "model.diffusion_model.single_transformer_blocks."}},
        {flux2_modulation, {"model.diffusion_model.double_stream_modulation_img.lin.weight"}},
        {single_block_47, {"single_blocks.47.linear1.weight"}},
        {wan_blocks, {"model.diffusion_model.blocks.0.cross_attn.norm_k.weight"}},
        {wan_audio, {"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"}},
        {image_embedding, {"model.diffusion_model.img_emb"}},
        {unet_blocks, {"model.diffusion_model.input_blocks.", "unet.down_blocks."}},
        // a clip_g file loaded beside a UNet is the second text encoder
        {second_text_encoder, {"conditioner.embedders.1", "cond_stage_model.1", "te.1", "clip_g.text_model."}},
        {middle_block_1, {"model.diffusion_model.middle_block.1.", "unet.mid_block.resnets.1."}},
        {output_block_3_1,
         {"model.diffusion_model.output_blocks.3.1.transformer_blocks.1",
          "unet.up_blocks.1.attentions.0.transformer_blocks.1"}},
        {output_block_7_1, {"model.diffusion_model.output_blocks.7.1", "unet.up_blocks.2.attentions.1"}},
        {wide_key_projection,
         {"model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight"}, 0, 1024},
    };
    return rules;
}

// Picks the tensors whose extents the final rules compare. The input_block slot can hold a UNet's
// first convolution, whose input channels are ne[2], or a linear img_in weight, whose input width
// is ne[0], so the final rules name the dimension that fits their network.
const std::vector<SlotRule>& slot_rules() {
    static const std::vector<SlotRule> rules = {
        {token_embedding, Match::is,
         {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
          "cond_stage_model.model.token_embedding.weight", "text_model.embeddings.token_embedding.weight",
          "te.text_model.embeddings.token_embedding.weight", "conditioner.embedders.0.model.token_embedding.weight",
          "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
          "clip_l.text_model.embeddings.token_embedding.weight"}},
        {input_block, Match::is,
         {"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.img_in.weight",
          "unet.conv_in.weight"}},
        {text_input, Match::is,
         {"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"}},
        {patch_embedding, Match::contains, {"model.diffusion_model.patch_embedding.weight"}},
    };
    return rules;
}

// Goes from special to general within each family. With a token embedding of width 1024, nine
// input channels mean SD 2.x inpainting; failing that, middle_block_1 means SD 2.x, a wide key
// projection means SDXS (09), and what is left is the tiny UNet. A new variant must go above the
// rule that would otherwise catch it.
const std::vector<FinalRule>& final_rules() {
    // Wan 2.2 patch embeddings fuse their channels: 184320 for I2V, 147456 for TI2V. Input
    // channels of 9 mean an inpainting UNet, 8 an instruction-editing one.
    static const std::vector<FinalRule> rules = {
        {VERSION_WAN2_2_S2V, {wan_blocks, wan_audio}},
        {VERSION_WAN2_2_I2V, {wan_blocks}, {image_embedding}, {{patch_embedding, 3, 184320}}},
        {VERSION_WAN2_2_TI2V, {wan_blocks}, {image_embedding}, {{patch_embedding, 3, 147456}}},
        {VERSION_WAN2, {wan_blocks}},
        {VERSION_SDXL_INPAINT, {unet_blocks, second_text_encoder}, {}, {{input_block, 2, 9}}},
        {VERSION_SDXL_PIX2PIX, {unet_blocks, second_text_encoder}, {}, {{input_block, 2, 8}}},
        {VERSION_SDXL, {unet_blocks, second_text_encoder, middle_block_1}},
        {VERSION_SDXL_SSD1B, {unet_blocks, second_text_encoder, output_block_3_1}},
        {VERSION_SDXL_VEGA, {unet_blocks, second_text_encoder}},
        {VERSION_LONGCAT_IMAGE, {flux_blocks}, {flux2_modulation}, {{text_input, 0, 3584}}},
        {VERSION_FLUX_FILL, {flux_blocks}, {flux2_modulation}, {{input_block, 0, 384}}},
        {VERSION_FLEX_2, {flux_blocks}, {flux2_modulation}, {{input_block, 0, 196}}},
        {VERSION_FLUX_CONTROLS, {flux_blocks}, {flux2_modulation}, {{input_block, 0, 128}}},
        {VERSION_FLUX, {flux_blocks}, {flux2_modulation}},
        {VERSION_FLUX2, {flux2_modulation, single_block_47}},
        {VERSION_FLUX2_KLEIN, {flux2_modulation}},
        {VERSION_SD2_INPAINT, {}, {}, {{token_embedding, 0, 1024}, {input_block, 2, 9}}},
        {VERSION_SD2, {middle_block_1}, {}, {{token_embedding, 0, 1024}}},
        {VERSION_SDXS_09, {wide_key_projection}, {}, {{token_embedding, 0, 1024}}},
        {VERSION_SD2_TINY_UNET, {}, {}, {{token_embedding, 0, 1024}}},
        {VERSION_SD1_INPAINT, {}, {}, {{token_embedding, 0, 768}, {input_block, 2, 9}}},
        {VERSION_SD1_PIX2PIX, {}, {}, {{token_embedding, 0, 768}, {input_block, 2, 8}}},
        {VERSION_SD1, {middle_block_1}, {}, {{token_embedding, 0, 768}}},
        {VERSION_SD1_TINY_UNET, {output_block_7_1}, {}, {{token_embedding, 0, 768}}},
        {VERSION_SDXS_512_DS, {}, {}, {{token_embedding, 0, 768}}},
    };
    return rules;
}

}  // namespace model_kind_rules

namespace {

using namespace model_kind_rules;

// The comparison with == is between a std::string and a C string, so it compares characters, not
// pointers.
bool matches(const std::string& name, Match match, const char* text) {
    return match == Match::is ? name == text : contains(name, text);
}

template <typename Map>
bool decides(const DecidingRule& r, const std::string& name, const Map& map) {
    // The trigger comes first because it rejects a name without any map lookup.
    if (!matches(name, r.match, r.trigger)) return false;
    // The trigger may match inside a longer name, but required and absent names are looked up
    // whole, prefix included.
    for (const char* n : r.required) {
        if (!map.contains(n)) return false;
    }
    for (const char* n : r.absent) {
        if (map.contains(n)) return false;
    }
    if (r.extent) {
        auto it           = map.find(r.extent->name);
        // A missing tensor counts as extent 1. Without img_in.weight, the Mage Flow rule compares
        // 1 with 128 and fails, and the next img_mod rule gets its turn.
        const int64_t got = it == map.end() ? 1 : it->second.ne[r.extent->dim];
        if (got != r.extent->value) return false;
    }
    return true;
}

// Every condition must hold, and an empty list asks nothing, so a rule with extents alone is
// decided by the slots. A slot that was never filled takes part with the extents of a default
// TensorStorage.
bool holds(const FinalRule& r, const bool (&marks)[mark_count], const TensorStorage (&slots)[slot_count]) {
    for (Mark m : r.required) {
        if (!marks[m]) return false;
    }
    for (Mark m : r.absent) {
        if (marks[m]) return false;
    }
    for (const auto& e : r.extents) {
        if (slots[e.slot].ne[e.dim] != e.value) return false;
    }
    return true;
}

}  // namespace

// Nothing is cached: each call scans the whole map again and reflects the tensors registered at
// that moment.
SDVersion ModelLoader::get_sd_version() const {
    const auto& map = tensor_storage_map;
    bool marks[mark_count] = {};
    TensorStorage slots[slot_count];
    bool filled[slot_count] = {};

    for (const auto& [name, ts] : map) {
        for (const auto& r : deciding_rules()) {
            // Names are the outer loop, so list order ranks rules only for the same name. Between
            // two names that would each decide, the one visited first wins.
            if (decides(r, name, map)) return r.kind;
        }
        for (const auto& r : mark_rules()) {
            // A mark stays set once found, so its rule is not tested again. A negative dim means
            // the rule has no extent to check.
            if (marks[r.mark] || (r.dim >= 0 && ts.ne[r.dim] != r.value)) continue;
            for (const char* n : r.names) {
                if (contains(name, n)) {
                    marks[r.mark] = true;
                    // Leaves only the list of names, so one tensor can set several marks. The to_k
                    // weight of output block 7.1 sets output_block_7_1 and, if its ne[0] is 1024,
                    // wide_key_projection too.
                    break;
                }
            }
        }
        for (const auto& r : slot_rules()) {
            for (const char* n : r.names) {
                if (matches(name, r.match, n)) {
                    // A later match overwrites an earlier one, so the slot ends up with the last
                    // matching tensor visited.
                    slots[r.slot]  = ts;
                    filled[r.slot] = true;
                    break;
                }
            }
        }
    }

    // Serves the debug log only; the final rules read the slot themselves.
    if (marks[wan_blocks]) {
        const int64_t channels = filled[patch_embedding] ? slots[patch_embedding].ne[3] : 0;
        LOG_DEBUG("patch_embedding_channels %d", static_cast<int>(channels));
    }
    // Example: unet_blocks, second_text_encoder and output_block_3_1 are set and the input has 4
    // channels. The SDXL inpaint and pix2pix rules want 9 and 8, the SDXL rule lacks
    // middle_block_1, and so SSD1B is returned.
    for (const auto& r : final_rules()) {
        if (holds(r, marks, slots)) return r.kind;
    }
    // No rule held; sd_version_info maps this value to its unknown row.
    return VERSION_COUNT;
}
