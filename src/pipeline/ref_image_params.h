// Reference-image presets: how an edit-capable model family uses a request's reference pictures
// (vision tower, diffusion latents, position index advance, resize before encoding). A request
// starts from its model kind's preset, may name another with "preset=NAME" and may override single
// fields with "key=value" items of its reference-image argument text. Resolution never fails:
// every bad item is logged as a warning and ignored. RefImageParams::preset_flag holds the
// presets' match-output-size choice (no argument key sets it).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "model/diffusion/model.h"
#include "model_io/model_kind.h"

namespace sd::pipeline {

// The preset rows in table order ("default" is not a row: it is RefImageParams{}).
const std::vector<std::pair<std::string, RefImageParams>>& ref_image_presets();
std::string get_default_ref_image_preset(SDVersion version);
RefImageParams resolve_ref_image_params(SDVersion version, const char* args);

// The size a w x h reference picture is resized to before the autoencoder, for an output of
// width x height: the output's area (at most `vae_input_max_pixels`, else one megapixel) in the
// picture's aspect, or the output size under the match-output presets, rounded to the kind's grid.
// Only for `resize_before_vae` and kinds other than PiD.
std::pair<int64_t, int64_t> ref_picture_encode_size(SDVersion version, const RefImageParams& refp, int64_t width,
                                                    int64_t height, int64_t w, int64_t h);

}  // namespace sd::pipeline
