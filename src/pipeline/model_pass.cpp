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
        // The plain timesteps are the step's noise level, the video's sigma.
        ltx->video_sigma = ltx->audio_timesteps != nullptr ? &ltx->audio_timesteps->front() : nullptr;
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

void fill_pass_params(ModelPassContext& pass, const ModelPassArgs& args,
                      std::vector<MiniMaxH3::ReferenceBlock>& blocks) {
    const SDCondition& c = *args.condition;
    DiffusionParams& p   = *pass.params;
    p.context            = if_set(c.context);
    p.c_concat           = args.concat_override != nullptr ? args.concat_override : if_set(c.concat);
    p.pooled             = if_set(c.vector);
    p.ref_latents        = args.ref_override != nullptr ? args.ref_override
                           : !c.ref_latents.empty()     ? &c.ref_latents
                                                        : pass.ref_latents;
    fill_family_record(pass, args, c, blocks);
}

// Both empty, or both of one shape that holds a single sample along dimension `batch_dim`.
bool same_single_sample(const sd::Tensor<float>& a, const sd::Tensor<float>& b, int64_t batch_dim) {
    if (a.empty() || b.empty()) return a.empty() && b.empty();
    return a.shape() == b.shape() &&
           (a.dim() <= batch_dim || (a.dim() == batch_dim + 1 && a.shape()[static_cast<size_t>(batch_dim)] == 1));
}

// a and b (equal shapes, one sample each) joined along a batch dimension `dim`, added when absent.
sd::Tensor<float> stack(sd::Tensor<float> a, sd::Tensor<float> b, size_t dim) {
    if (a.empty()) return {};
    while (a.dim() <= static_cast<int64_t>(dim)) a.unsqueeze_(a.shape().size());
    while (b.dim() <= static_cast<int64_t>(dim)) b.unsqueeze_(b.shape().size());
    return sd::ops::concat(a, b, dim);
}

bool plain_pass(const ModelPassArgs& args) {
    return args.condition != nullptr && !args.condition->empty() && args.concat_override == nullptr &&
           args.skip_layers == nullptr && args.ref_override == nullptr;
}

}  // namespace

bool guidance_batch_allowed(const ModelPassContext& pass, const ModelPassArgs& cond, const ModelPassArgs& uncond) {
    const PipelineContext& ctx = *pass.ctx;
    if (pass.diffusion_model == nullptr || !pass.diffusion_model->takes_sample_batch()) return false;
    if (diffusion_extra_index(ctx.version) != diffusion_extra_index(VERSION_SD1)) return false;
    if (!plain_pass(cond) || !plain_pass(uncond) || cond.condition == uncond.condition) return false;
    if (pass.cache != nullptr && pass.cache->caches_passes()) return false;
    const bool control_hint = pass.control_hint != nullptr && !pass.control_hint->empty() && ctx.control_net;
    if (control_hint || (pass.controls != nullptr && !pass.controls->empty())) return false;
    if (!ctx.ip_adapter_tokens[0].empty() || !ctx.ip_adapter_tokens[1].empty()) return false;
    const sd::Tensor<float>& x = *pass.x_in;
    if (x.empty() || x.dim() > 4 || (x.dim() == 4 && x.shape()[3] != 1) || pass.timesteps->numel() != 1) return false;
    const SDCondition& c = *cond.condition;
    const SDCondition& u = *uncond.condition;
    return !c.context.empty() && same_single_sample(c.context, u.context, 2) &&
           same_single_sample(c.vector, u.vector, 1) && same_single_sample(c.concat, u.concat, 3);
}

std::array<sd::Tensor<float>, 2> run_guidance_batch(ModelPassContext& pass, const ModelPassArgs& cond,
                                                    const ModelPassArgs& uncond) {
    const SDCondition& c = *cond.condition;
    const SDCondition& u = *uncond.condition;
    std::vector<MiniMaxH3::ReferenceBlock> reference_blocks;
    fill_pass_params(pass, cond, reference_blocks);

    const sd::Tensor<float>& x_in = *pass.x_in;
    const sd::Tensor<float> x       = stack(x_in, x_in, 3);
    const sd::Tensor<float> t       = stack(*pass.timesteps, *pass.timesteps, 0);
    const sd::Tensor<float> context = stack(c.context, u.context, 2);
    const sd::Tensor<float> pooled  = stack(c.vector, u.vector, 1);
    const sd::Tensor<float> concat  = stack(c.concat, u.concat, 3);
    DiffusionParams p = *pass.params;
    p.x               = &x;
    p.timesteps       = &t;
    p.context         = if_set(context);
    p.pooled          = if_set(pooled);
    p.c_concat        = if_set(concat);
    // Extensions see neither the pass nor its side: what they add holds for both rows.
    for (const auto& ext : pass.ctx->extensions) ext->apply_to_diffusion_params(p, pass.step);

    const sd::Tensor<float> out = pass.diffusion_model->compute(pass.ctx->n_threads, p);
    if (out.dim() != 4 || out.shape()[3] != 2) {
        LOG_ERROR("diffusion model compute failed");
        return {};
    }
    std::array<sd::Tensor<float>, 2> outs = {sd::ops::slice(out, 3, 0, 1), sd::ops::slice(out, 3, 1, 2)};
    for (auto& o : outs) o.reshape_(x_in.shape());
    return outs;
}

sd::Tensor<float> run_model_pass(ModelPassContext& pass, const ModelPassArgs& args) {
    const SDCondition& c = *args.condition;
    DiffusionParams& p   = *pass.params;
    std::vector<MiniMaxH3::ReferenceBlock> reference_blocks;
    fill_pass_params(pass, args, reference_blocks);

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
