#include "pipeline/model_pass.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/minimax_h3.h"
#include "pipeline/sample_run.h"

namespace sd::pipeline {
namespace {

const sd::Tensor<float>* if_set(const sd::Tensor<float>& t) { return t.empty() ? nullptr : &t; }
const sd::Tensor<float>* first_of(const std::vector<sd::Tensor<float>>& list) {
    return list.empty() || list.front().empty() ? nullptr : &list.front();
}

// `blocks` holds the MiniMax-H3 reference blocks for the duration of the pass.
void fill_family_record(ModelPassContext& pass, const ModelPassArgs& args, const SDCondition& c,
                        std::vector<MiniMaxH3::ReferenceBlock>& blocks) {
    PipelineContext& ctx = *pass.ctx;
    DiffusionParams& p   = *pass.params;
    p.extra              = make_diffusion_extra(ctx.version);
    if (auto* unet = std::get_if<UNetExtraParams>(&p.extra)) {
        const sd::Tensor<float>& x = *pass.x_in;
        unet->num_video_frames     = ctx.motion_module_loaded && x.dim() >= 4 && x.shape()[3] > 1
                                         ? static_cast<int32_t>(x.shape()[3])
                                         : -1;
        unet->controls             = pass.controls;
        unet->control_strength     = pass.control_strength;
        const sd::Tensor<float>& tokens = ctx.ip_adapter_tokens[args.unconditional_side ? 1 : 0];
        unet->ip_tokens            = if_set(tokens);
        unet->ip_scale             = unet->ip_tokens != nullptr ? ctx.ip_adapter_scale : 1.0f;
    } else if (auto* mmdit = std::get_if<MMDiTExtra>(&p.extra)) {
        mmdit->skip_layers = args.skip_layers;
    } else if (auto* flux = std::get_if<FluxExtraParams>(&p.extra)) {
        flux->guidance           = pass.guidance;
        flux->skip_layers        = args.skip_layers;
        flux->pulid_id_embedding = nullptr;
        flux->pulid_weight       = 1.0f;
    } else if (auto* anima = std::get_if<AnimaExtra>(&p.extra)) {
        anima->target_input_ids = if_set(c.extra3);
        anima->target_weights   = if_set(c.extra4);
    } else if (auto* qwen = std::get_if<QwenImage21Params>(&p.extra)) {
        qwen->vision_slots = if_set(c.extra7);
        if (pass.prefix_conditionings != nullptr && ctx.extensions.empty()) {
            const std::array<const void*, 3> key = {&c.context, &c.extra7,
                                                    p.ref_image_params.pass_to_dit ? p.ref_latents : nullptr};
            auto& seen = *pass.prefix_conditionings;
            auto it    = std::find(seen.begin(), seen.end(), key);
            if (it == seen.end()) it = seen.insert(seen.end(), key);
            qwen->prefix_id = static_cast<uint64_t>(it - seen.begin()) + 1;
        }
    } else if (auto* wan = std::get_if<WanExtra>(&p.extra)) {
        wan->vace_context  = pass.vace_context;
        wan->vace_strength = pass.vace_strength;
        wan->audio_embed   = first_of(c.extra_tensors);
    } else if (auto* hidream = std::get_if<HiDreamO1Extra>(&p.extra)) {
        hidream->input_ids        = if_set(c.extra5);
        hidream->input_pos        = if_set(c.extra6);
        hidream->token_types      = if_set(c.extra7);
        hidream->image_token_mask = if_set(c.extra8);
        hidream->image_embeds     = c.token_embeddings.empty() ? nullptr : &c.token_embeddings;
    } else if (auto* ltx = std::get_if<LTXAVExtra>(&p.extra)) {
        ltx->audio_timesteps = pass.audio_timesteps != nullptr && !pass.audio_timesteps->empty() &&
                                       !pass.audio_timesteps->front().empty()
                                   ? pass.audio_timesteps
                                   : nullptr;
        ltx->audio_frames = pass.frames;
        ltx->frame_rate   = pass.fps;
        ltx->video_positions = pass.video_positions;
    } else if (auto* h3 = std::get_if<MiniMaxH3Extra>(&p.extra)) {
        h3->context_streams  = if_set(c.extra7);
        h3->condition_at_end = if_set(c.extra6);
        h3->condition_audios = c.extra_tensors.empty() ? nullptr : &c.extra_tensors;
        for (const auto& [kind, video_index, audio_index] : c.extra_records) {
            blocks.push_back({static_cast<MiniMaxH3::ReferenceKind>(kind), video_index, audio_index});
        }
        h3->reference_blocks = blocks.empty() ? nullptr : &blocks;
        h3->audio_frames     = pass.frames;
        h3->video_shift      = std::isfinite(ctx.flow_shift) ? ctx.flow_shift : 12.0f;
        h3->audio_shift      = 3.0f;
    } else if (auto* minit2i = std::get_if<MiniT2IExtra>(&p.extra)) {
        minit2i->mask = if_set(c.vector);
    } else if (auto* sensenova = std::get_if<SenseNovaU1Extra>(&p.extra)) {
        sensenova->input_ids = if_set(c.extra5);
    } else if (auto* hunyuan = std::get_if<HunyuanVideoExtra>(&p.extra)) {
        hunyuan->guidance       = pass.guidance;
        hunyuan->byt5_context   = first_of(c.extra_tensors2);
        hunyuan->vision_context = if_set(c.vector);
        hunyuan->timestep_r     = pass.next_sigma != nullptr && !pass.next_sigma->empty() ? pass.next_sigma : nullptr;
    } else if (auto* llada = std::get_if<LLaDAImageExtra>(&p.extra)) {
        llada->sigvq_features = first_of(c.extra_tensors2);
    } else if (auto* ming = std::get_if<MingImageExtra>(&p.extra)) {
        ming->direct_condition = first_of(c.extra_tensors2);
    }
}

}  // namespace

sd::Tensor<float> run_model_pass(ModelPassContext& pass, const ModelPassArgs& args) {
    const SDCondition& c = *args.condition;
    DiffusionParams& p   = *pass.params;
    p.context            = if_set(c.context);
    p.c_concat           = args.concat_override != nullptr ? args.concat_override : if_set(c.concat);
    p.pooled             = if_set(c.vector);
    p.ref_latents        = args.ref_override != nullptr ? args.ref_override
                           : !c.ref_latents.empty()     ? &c.ref_latents
                                                        : pass.ref_latents;
    std::vector<MiniMaxH3::ReferenceBlock> reference_blocks;
    fill_family_record(pass, args, c, reference_blocks);

    sd::Tensor<float> output;
    if (pass.cache != nullptr && pass.cache->before_condition(&c, *pass.x_in, &output)) return output;

    if (!pass.controls_refreshed && pass.uncond != nullptr && !pass.uncond->empty() &&
        (&c == pass.uncond || &c == pass.img_cond)) {
        compute_sample_controls(*pass.ctx, *pass.control_hint, *pass.x_in, *pass.timesteps, *pass.uncond,
                                pass.controls);
        pass.controls_refreshed = true;
    }
    for (const auto& ext : pass.ctx->extensions) ext->apply_to_diffusion_params(p, pass.step);

    output = pass.diffusion_model->compute(pass.ctx->n_threads, p);
    if (output.empty()) {
        LOG_ERROR("diffusion model compute failed");
        return {};
    }
    if (pass.cache != nullptr) pass.cache->after_condition(&c, *pass.x_in, output);
    return output;
}

}  // namespace sd::pipeline
