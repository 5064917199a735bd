// SamplingModel: what the schedules and step caches need to know of the loaded model, as plain
// values. The caller fills it from the model-kind table (a UNet or transformer network, the
// family's reference noise levels, the kind's own "flux" shift), so this layer never tests
// model kinds. A default value describes a model none of the kind-dependent parts serve.
#pragma once

#include <cstdint>
#include <optional>

// Published "ays" reference noise levels by model family; `sd2` has none of its own.
enum class ReferenceLevels : uint8_t { none, sd1, sd2, sdxl, svd };

// Settings of the "flux" schedule's resolution shift that replace the scheduler's defaults.
struct FluxShiftSettings {
    int32_t max_seq_len;
    float max_shift;
    float shift_terminal;
    float base_shift = 0.5f;  // equal to max_shift: a shift that does not depend on the size
};

struct SamplingModel {
    bool unet = false;  // an image UNet: UCache and Spectrum serve it
    bool dit  = false;  // a transformer: EasyCache, CacheDIT and Spectrum serve it
    ReferenceLevels reference_levels = ReferenceLevels::none;
    std::optional<FluxShiftSettings> flux_shift = std::nullopt;
    // Side of the network's patches in latent cells: the "flux" schedule's resolution shift counts
    // the network's tokens, image_seq_len / token_patch².
    int32_t token_patch = 1;
};
