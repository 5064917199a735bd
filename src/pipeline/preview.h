// Previews of a sampling run: a latent becomes one 8-bit picture per frame, either by a fixed
// linear projection of its channels to colours ("proj") or by decoding it with the preview
// autoencoder (or the main one: "tae", "vae"), and the pictures go to the registered callback,
// which must copy what it keeps. Nothing of the sampling depends on a preview: a kind without a
// projection or a failed decode logs a line and shows nothing.
#pragma once

#include <cstdint>

#include "pipeline/pipeline_context.h"

namespace sd::pipeline {

struct LatentProjection {
    const float (*rows)[3] = nullptr;  // one RGB row per channel group; null: channels 0..2 as RGB
    const float* bias      = nullptr;  // three values or null
    int patch              = 1;        // a latent cell becomes patch x patch pixels
};

// The projection of a kind with `channels` latent channels; false when none is known.
bool latent_projection_for(SDVersion version, int channels, LatentProjection* out);

// Projects every frame of a [W, H, C, N] or [W, H, F, C, N] latent (first batch item) into
// `buffer`, 3 bytes per pixel, frames one after another, rows from the top.
void preview_latent_video(uint8_t* buffer, const sd::Tensor<float>& latent, const LatentProjection& projection);

void preview_image(PipelineContext& ctx, int step, const sd::Tensor<float>& latent, SDVersion version,
                   preview_t mode, sd_preview_cb_t callback, void* data, bool is_noisy);

}  // namespace sd::pipeline
