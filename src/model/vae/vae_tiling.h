// Temporal tiling of video autoencoder runs: the frame axis (dimension 2 of [W, H, T, C, N]) is cut
// into overlapping windows, each window is run on its own, and the window outputs are blended with
// smootherstep weights over the frames they share. The window settings come from the
// autoencoder's defaults and the request's extra tiling arguments ("temporal_tile_frames" or
// "temporal_tile_size", "temporal_tile_overlap"). Failures (a failed window, a window output of the
// wrong shape, an uncovered output frame) give an empty tensor after an error line; bad arguments
// are warned about and replaced. Nothing persists between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "api/sd_api.h"
#include "core/tensor/tensor.h"

struct VAETemporalTilingConfig {
    int32_t tile_frames = 1;  // input frames per window, at least 1
    int32_t overlap     = 0;  // input frames shared by neighbouring windows, at least 0
};

struct VAETemporalTile {
    int32_t index   = 0;
    int64_t start   = 0;  // first input frame
    int64_t end     = 0;  // one past the last input frame
    int32_t overlap = 0;  // frames shared with the next window; 0 for the last
    bool is_first   = false;
    bool is_last    = false;
};

struct VAETemporalTilePlan {
    int32_t tile_frames = 1;
    int32_t overlap     = 0;
    int32_t stride      = 1;
    std::vector<VAETemporalTile> tiles;  // in order of start
};

// The window's input frames -> its output (empty on failure).
using TemporalTileFunction = std::function<sd::Tensor<float>(const sd::Tensor<float>&, const VAETemporalTile&)>;

// The defaults, then the request's extra tiling arguments in order (a later item wins).
VAETemporalTilingConfig resolve_temporal_tiling_config(const sd_tiling_params_t& tiling, int default_frames,
                                                       int default_overlap);

// Windows covering total_frames frames; every window but the last has tile_frames frames. An overlap
// that would leave empty windows is reduced with a warning. No windows for 0 frames.
VAETemporalTilePlan plan_temporal_tiles(int64_t total_frames, const VAETemporalTilingConfig& config);

// Runs tile_function on each window of input [W, H, T, ...] and blends the outputs: an input of T
// frames gives output_scale·(T − 1) + 1 frames, a window of F frames must give
// output_scale·(F − 1) + 1. output_scale below 1 and a plan reaching past the input stop the
// process.
sd::Tensor<float> run_temporal_tiles(const sd::Tensor<float>& input, const VAETemporalTilePlan& plan,
                                     int output_scale, const TemporalTileFunction& tile_function);
