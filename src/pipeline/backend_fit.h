// Automatic back-end fitting: from a model set's tensor catalogue (before any weight is loaded)
// and the free memory of the GPU devices and of RAM, derive the runtime and params assignment
// strings that place the diffusion network, the conditioner and the autoencoder, and the
// per-device graph budgets; and, after an autoencoder decode ran out of memory, shrink its tiling.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model_io/model_loader.h"

namespace sd::backend_fit {

// What fitting needs to know of one device of the tensor library.
struct DeviceFacts {
    std::string name;
    std::string description;
    enum ggml_backend_dev_type type = GGML_BACKEND_DEVICE_TYPE_GPU;
    uint64_t free_bytes        = 0;
};

// The tensor library's devices in order, with their free memory.
std::vector<DeviceFacts> query_devices();
// Writes the runtime string (in and out: a user string is kept and completed) and the params
// string, and stores the budgets used in max_vram. False only when the max-VRAM keys or the
// user's runtime string cannot be resolved (the message is logged).
bool derive_backend_specs(const ModelLoader& loader, ggml_type wtype, sd::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime_backend, std::string& params_backend);
// The same with the device and RAM facts given (available_ram -1: unknown).
bool derive_backend_specs(const ModelLoader& loader, ggml_type wtype, sd::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& runtime_backend, std::string& params_backend,
                          const std::vector<DeviceFacts>& devices, int64_t available_ram);

// The tiling fields the retry changes; true when they changed and the decode should run again.
bool prepare_vae_decode_retry_tiling(bool& spatial, bool& temporal, int32_t& tile_width, int32_t& tile_height,
                                     float& relative_width, float& relative_height, bool temporal_possible,
                                     ggml_status status, int w, int h, int scale_factor);

// For the library's tiling record (fields enabled, temporal, tile_width, tile_height,
// relative_width, relative_height).
template <typename Tiling>
bool prepare_vae_decode_retry_tiling(Tiling& tiling, bool temporal_possible, ggml_status status, int w, int h,
                                     int scale_factor) {
    return prepare_vae_decode_retry_tiling(tiling.enabled, tiling.temporal, tiling.tile_width, tiling.tile_height,
                                           tiling.relative_width, tiling.relative_height, temporal_possible, status,
                                           w, h, scale_factor);
}

}  // namespace sd::backend_fit
