// Latent geometry and autoencoder services of a drawing context: the pixel-to-latent factor, the
// diffusion network's extra spatial factor, picture and latent channel counts, the latent token
// count the schedulers read, zero starting latents, the video frame-count rules, the entry points
// to the autoencoder (encode, decode with an out-of-memory retry that switches tiling on and
// shrinks tiles), the flow shift of flow denoisers and circular padding. Failures come back as
// empty tensors after an error line; the geometry queries need the autoencoder to exist.
#pragma once

#include <cstdint>

#include "pipeline/pipeline_context.h"

namespace sd::pipeline {

// Latent channels of a model kind.
int get_latent_channel(SDVersion version);
// Kinds that edit from reference pictures.
bool is_ref_edit_kind(SDVersion version);
// The most reference pictures a request of the kind takes: 0 for the kinds whose networks and
// prompt encoders never read them, 1 for the instruct-edit UNets, SD_MAX_REF_IMAGES otherwise.
int max_ref_images(SDVersion version);
// What the schedules and step caches need to know of a model kind.
SamplingModel sampling_model_for(SDVersion version);

int get_vae_scale_factor(const PipelineContext& ctx);
int get_diffusion_model_down_factor(SDVersion version);
int get_image_channels(SDVersion version);
// Latent cells of a width x height picture (pixels for the pixel-space kind PiD).
int get_image_seq_len(const PipelineContext& ctx, int width, int height);
// Zeros [w/f, h/f, C, 1], or [w/f, h/f, latent frames, C, 1] when `video`.
sd::Tensor<float> generate_init_latent(const PipelineContext& ctx, int width, int height, int frames, bool video);

int video_frames_to_latent_frames(SDVersion version, int frames);
int latent_frames_to_video_frames(SDVersion version, int latent_frames);
int align_video_frames(SDVersion version, int frames);

sd::Tensor<float> encode_to_vae_latents(PipelineContext& ctx, const sd::Tensor<float>& picture);
// A picture in [0, 1] -> a latent in the diffusion network's space.
sd::Tensor<float> encode_first_stage(PipelineContext& ctx, const sd::Tensor<float>& picture);
// A diffusion latent -> a picture in [0, 1]; retried with tiling after an out-of-memory status.
// An autoencoder that decodes noised latents draws that noise once, from ctx.rng.
sd::Tensor<float> decode_first_stage(PipelineContext& ctx, const sd::Tensor<float>& latent, bool video);

bool is_flow_denoiser(const PipelineContext& ctx);
// +infinity means the kind's default shift. Only flow denoisers change.
void set_flow_shift(PipelineContext& ctx, float shift);
// Circular padding of the diffusion runners and the control adapter (the autoencoders: VaeCircularScope).
void apply_circular_axes(PipelineContext& ctx, bool x, bool y);

// For one request: sets the autoencoders' circular flags for the request's tiling (an axis split
// into tiles wraps through the tiler, a whole axis through the autoencoder's own padding) and
// gives the context's flags back when destroyed.
class VaeCircularScope {
public:
    VaeCircularScope(PipelineContext& ctx, const sd_tiling_params_t& tiling, int width, int height);
    ~VaeCircularScope();
    VaeCircularScope(const VaeCircularScope&)            = delete;
    VaeCircularScope& operator=(const VaeCircularScope&) = delete;

private:
    PipelineContext& ctx_;
    bool saved_x_;
    bool saved_y_;
};

}  // namespace sd::pipeline
