// Runs a picture-to-picture function over overlapping tiles and blends the results with
// smootherstep weights, so that networks whose memory grows with the picture handle any size.
// Input and output differ in width and height by the integer `scale` in either direction; tile
// sizes count cells of the smaller of the two grids. A circular axis wraps around its edge.
#pragma once

#include <functional>

#include "core/tensor/tensor.h"

// Processes one input tile (the input's dimensions with a tile's width and height) into an output
// tile of the scaled size; an empty result signals failure.
using TileFunction = std::function<sd::Tensor<float>(const sd::Tensor<float>& input_tile)>;

// Input [W, H, C, N, ...]; the output has the returned tiles' dimensions with width and height
// replaced by output_width and output_height. Returns an empty tensor when a tile fails. Size,
// scale and tile-shape mismatches stop the process through GGML_ASSERT.
sd::Tensor<float> process_tiles_2d(const sd::Tensor<float>& input, int output_width, int output_height, int scale,
                                   int tile_size_x, int tile_size_y, float target_overlap, bool circular_x,
                                   bool circular_y, const TileFunction& tile_function, bool silent = false);

namespace sd::tiling_detail {

struct AxisTiling {
    int count     = 1;
    float overlap = 0.0f;  // the optimal overlap as a fraction of the tile size
};

// Tile count and optimal overlap along one axis of `small` cells with tiles of `tile` cells.
AxisTiling plan_axis(int small, int tile, float target_overlap, bool circular);

}  // namespace sd::tiling_detail
