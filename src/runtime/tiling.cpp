#include "runtime/tiling.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/log.h"
#include "ggml.h"

namespace sd::tiling_detail {

AxisTiling plan_axis(int small, int tile, float target_overlap, bool circular) {
    AxisTiling out;
    if (circular) {
        if (tile >= small) {
            // One tile holds the whole axis. Two shifted copies of it, each as wide as the axis,
            // would not have blending weights that add up to one.
            return out;
        }
        const int stride = tile - static_cast<int>(tile * target_overlap);
        int c            = small / stride;
        // Too few tiles would leave a negative optimal overlap and a gap between the tiles:
        // take at least enough tiles to cover the axis.
        if (c < 1 || small / c > tile) {
            c = (small + tile - 1) / tile;
        }
        out.count   = c;
        out.overlap = static_cast<float>(tile - small / c) / static_cast<float>(tile);
        return out;
    }
    const int ov        = static_cast<int>(tile * target_overlap);
    const int stride    = tile - ov;
    const int n         = (small - ov) / stride;
    const int overshoot = ((n + 1) * stride + ov) % small;
    const int count     = (overshoot != stride && overshoot <= n * (tile / 2 - ov)) ? n + 1 : n;
    if (count > 2) {
        out.count   = count;
        out.overlap = static_cast<float>(count * tile - small) / static_cast<float>((count - 1) * tile);
    } else if (small > tile) {
        out.count   = 2;
        out.overlap = static_cast<float>(2 * tile - small) / static_cast<float>(tile);
    } else {
        out.count   = 1;
        out.overlap = 0.0f;
    }
    // The last tile moves back to the edge, so a non-circular axis stays covered without a
    // negative overlap.
    out.overlap = std::max(out.overlap, 0.0f);
    return out;
}

}  // namespace sd::tiling_detail

namespace {

float smootherstep(float x) {
    GGML_ASSERT(x >= 0.f && x <= 1.f);
    return x * x * x * (x * (6.0f * x - 15.0f) + 10.0f);
}

// Weight of tile column (or row) j along one axis.
float ramp_weight(int j, int skip, int ov, int origin_out, int output_size, int tile_out, bool circular) {
    if (ov < 1) {
        return 1.0f;
    }
    float w = 1.0f;
    if (origin_out >= 1 || circular) {
        w = std::min(w, static_cast<float>(j - skip) / static_cast<float>(ov));
    }
    if (origin_out < output_size - tile_out || circular) {
        w = std::min(w, static_cast<float>(tile_out - j) / static_cast<float>(ov));
    }
    return w;
}

}  // namespace

sd::Tensor<float> process_tiles_2d(const sd::Tensor<float>& input, int output_width, int output_height, int scale,
                                   int tile_size_x, int tile_size_y, float target_overlap, bool circular_x,
                                   bool circular_y, const TileFunction& tile_function, bool silent) {
    GGML_ASSERT(input.dim() >= 4);
    const int input_width  = static_cast<int>(input.shape()[0]);
    const int input_height = static_cast<int>(input.shape()[1]);
    GGML_ASSERT(input_width > 0 && input_height > 0 && output_width > 0 && output_height > 0);
    GGML_ASSERT(tile_size_x > 0 && tile_size_y > 0);
    GGML_ASSERT(((input_width / output_width) == (input_height / output_height)) &&
                ((output_width / input_width) == (output_height / input_height)));
    GGML_ASSERT(((input_width / output_width) == scale) || ((output_width / input_width) == scale));

    if (!(target_overlap >= 0.0f && target_overlap <= 0.5f)) {
        const float clamped = std::isnan(target_overlap) ? 0.0f : std::clamp(target_overlap, 0.0f, 0.5f);
        LOG_WARN("tile overlap %f is outside 0 .. 0.5, using %f", target_overlap, clamped);
        target_overlap = clamped;
    }

    const bool input_small = input_width < output_width;
    const int l            = input_small ? scale : 1;
    const int small_w      = std::min(input_width, output_width);
    const int small_h      = std::min(input_height, output_height);
    const int tile_w_small = std::min(small_w, tile_size_x);
    const int tile_h_small = std::min(small_h, tile_size_y);
    const int in_tile_w    = input_small ? tile_w_small : tile_w_small * scale;
    const int in_tile_h    = input_small ? tile_h_small : tile_h_small * scale;
    const int out_tile_w   = input_small ? tile_w_small * scale : tile_w_small;
    const int out_tile_h   = input_small ? tile_h_small * scale : tile_h_small;

    const auto plan_x = sd::tiling_detail::plan_axis(small_w, tile_size_x, target_overlap, circular_x);
    const auto plan_y = sd::tiling_detail::plan_axis(small_h, tile_size_y, target_overlap, circular_y);
    const int stride_x = tile_size_x - static_cast<int>(plan_x.overlap * tile_size_x);
    const int stride_y = tile_size_y - static_cast<int>(plan_y.overlap * tile_size_y);
    const int ov_x     = static_cast<int>(plan_x.overlap * tile_size_x) * l;
    const int ov_y     = static_cast<int>(plan_y.overlap * tile_size_y) * l;
    const int total    = plan_x.count * plan_y.count;

    if (!silent) {
        LOG_DEBUG("num tiles : %d, %d ", plan_x.count, plan_y.count);
        LOG_DEBUG("optimal overlap : %f, %f (targeting %f)", plan_x.overlap, plan_y.overlap, target_overlap);
        LOG_DEBUG("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }

    const int64_t in_plane  = static_cast<int64_t>(input_width) * input_height;
    const int64_t planes    = input.numel() / in_plane;
    std::vector<int64_t> tile_shape = input.shape();
    tile_shape[0]           = in_tile_w;
    tile_shape[1]           = in_tile_h;
    sd::Tensor<float> input_tile(tile_shape);

    sd::Tensor<float> output;
    const int64_t out_plane = static_cast<int64_t>(output_width) * output_height;
    int processed           = 0;
    float last_seconds      = 0.0f;

    for (int y = 0;;) {
        int y_pos = y, skip_y = 0;
        bool last_y = false;
        if (!circular_y && y + tile_h_small >= small_h) {
            last_y = true;
            y_pos  = small_h - tile_h_small;
            skip_y = (y - y_pos) * l;
        }
        for (int x = 0;;) {
            int x_pos = x, skip_x = 0;
            bool last_x = false;
            if (!circular_x && x + tile_w_small >= small_w) {
                last_x = true;
                x_pos  = small_w - tile_w_small;
                skip_x = (x - x_pos) * l;
            }
            const auto started = std::chrono::steady_clock::now();

            const int x_in  = input_small ? x_pos : x_pos * scale;
            const int y_in  = input_small ? y_pos : y_pos * scale;
            const int x_out = input_small ? x_pos * scale : x_pos;
            const int y_out = input_small ? y_pos * scale : y_pos;

            const float* src = input.data();
            float* dst       = input_tile.data();
            for (int64_t p = 0; p < planes; ++p) {
                for (int i = 0; i < in_tile_h; ++i) {
                    const int64_t sy = (y_in + i) % input_height;
                    for (int j = 0; j < in_tile_w; ++j) {
                        const int64_t sx = (x_in + j) % input_width;
                        dst[p * in_tile_w * in_tile_h + static_cast<int64_t>(i) * in_tile_w + j] =
                            src[p * in_plane + sy * input_width + sx];
                    }
                }
            }

            sd::Tensor<float> output_tile = tile_function(input_tile);
            if (output_tile.empty()) {
                return {};
            }
            GGML_ASSERT(output_tile.dim() >= 2);
            GGML_ASSERT(output_tile.shape()[0] == out_tile_w && output_tile.shape()[1] == out_tile_h);
            const int64_t tile_plane  = static_cast<int64_t>(out_tile_w) * out_tile_h;
            const int64_t plane_count = output_tile.numel() / tile_plane;
            if (output.empty()) {
                std::vector<int64_t> out_shape = output_tile.shape();
                out_shape[0]                   = output_width;
                out_shape[1]                   = output_height;
                output                         = sd::Tensor<float>(out_shape);
            }
            GGML_ASSERT(output.numel() / out_plane == plane_count);

            const float* t = output_tile.data();
            float* o       = output.data();
            for (int64_t p = 0; p < plane_count; ++p) {
                for (int i = skip_y; i < out_tile_h; ++i) {
                    const int64_t oy = (y_out + i) % output_height;
                    const float wy   = ramp_weight(i, skip_y, ov_y, y_out, output_height, out_tile_h, circular_y);
                    for (int j = skip_x; j < out_tile_w; ++j) {
                        const int64_t ox   = (x_out + j) % output_width;
                        const float value  = t[p * tile_plane + static_cast<int64_t>(i) * out_tile_w + j];
                        float& target      = o[p * out_plane + oy * output_width + ox];
                        if (ov_x == 0 && ov_y == 0) {
                            target = value;
                        } else {
                            const float wx = ramp_weight(j, skip_x, ov_x, x_out, output_width, out_tile_w, circular_x);
                            target         = std::fmaf(smootherstep(wy) * value, smootherstep(wx), target);
                        }
                    }
                }
            }

            ++processed;
            last_seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
            if (!silent) {
                pretty_progress(processed, total, last_seconds);
            }

            if (last_x) {
                break;
            }
            x += stride_x;
            if (circular_x && x >= small_w) {
                break;
            }
        }
        if (last_y) {
            break;
        }
        y += stride_y;
        if (circular_y && y >= small_h) {
            break;
        }
    }
    if (!silent && processed < total) {
        pretty_progress(total, total, last_seconds);
    }
    return output;
}
