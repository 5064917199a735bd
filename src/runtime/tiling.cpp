/*
 * Runs a function over overlapping tiles of a large tensor and blends the results into one output.
 * Planning happens in the small space, the smaller of the input and output grids: plan_axis picks
 * a tile count and overlap for each axis, and the placement helpers turn these into origins,
 * skipped cells and ramps. process_tiles_2d then copies out each tile, calls the tile function and
 * adds its weighted result. The ramps of neighbouring tiles mirror each other, so no separate
 * weight sum or normalising pass is kept.
 */
#include "runtime/tiling.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "core/base/log.h"
#include "ggml.h"

namespace sd::tiling_detail {

// Chooses the tile count for one axis and the overlap, as a fraction of the tile, that this count
// needs. The target overlap only guides the count; the result can differ from it so that the tiles
// fit the axis.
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
        if (c < 1 || (small + c - 1) / c > tile) {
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
    // Decides whether one more tile fits better than n. For small = 128, tile = 64 and a target of
    // 0.25: ov = 16, stride = 48, n = 2 and overshoot = 160 % 128 = 32. That does not exceed 2 *
    // (32 - 16) = 32, so three tiles are used.
    const int count     = (overshoot != stride && overshoot <= n * (tile / 2 - ov)) ? n + 1 : n;
    if (count > 2) {
        out.count   = count;
        // Spreads the surplus over the count - 1 joints. The three tiles of 64 on 128 cells get 64
        // / 128 = 0.5, which puts them at 0, 32 and 64.
        out.overlap = static_cast<float>(count * tile - small) / static_cast<float>((count - 1) * tile);
    } else if (small > tile) {
        out.count   = 2;
        // With two tiles the whole surplus is one joint: 100 cells and tiles of 64 give 28 / 64 =
        // 0.4375, so the second tile starts at 36.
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
    // Satisfies f(x) + f(1 - x) = 1, which lets two opposite ramps add up to full weight: f(0.25)
    // = 0.1035 and f(0.75) = 0.8965. Its slope is zero at both ends, so a ramp joins the flat part
    // without a visible edge.
    return x * x * x * (x * (6.0f * x - 15.0f) + 10.0f);
}

// One tile's place along an axis: origin in the small space, columns (or rows) of its output
// that are not written, and the output lengths over which it ramps in on the left and out on
// the right (0: no ramp on that side).
struct Placement {
    int origin = 0;
    int skip   = 0;
    int ramp_left  = 0;
    int ramp_right = 0;
};

// Non-circular axis: tiles advance by stride; the one that reaches the edge moves back to it and
// skips the part already covered. Every inner side ramps over ov output cells.
std::vector<Placement> linear_placements(int small, int tile_small, int stride, int ov, int l, int output_size,
                                         int tile_out) {
    std::vector<Placement> out;
    for (int x = 0;; x += stride) {
        Placement p;
        const bool last = x + tile_small >= small;
        p.origin        = last ? small - tile_small : x;
        // Counts the output cells between the moved origin and the planned one. With small = 9,
        // tile = 4, stride = 3 and l = 8 the last tile is due at 6 but moves to 5, so it skips 8
        // cells and its left ramp still begins at the planned place.
        p.skip          = last ? (x - p.origin) * l : 0;
        const int x_out = p.origin * l;
        // A tile at the outer edge has no neighbour there to make up the missing weight, so that
        // side gets no ramp.
        p.ramp_left     = (ov >= 1 && x_out >= 1) ? ov : 0;
        p.ramp_right    = (ov >= 1 && x_out < output_size - tile_out) ? ov : 0;
        out.push_back(p);
        if (last) {
            break;
        }
    }
    return out;
}

// Circular axis: `count` tiles spread evenly around the axis. Each side ramps over exactly the
// overlap with its neighbour, so the weights of every wrapped pair add up to one even when the
// axis is not a multiple of the stride.
std::vector<Placement> circular_placements(int small, int tile_small, int count, int l) {
    std::vector<Placement> out(static_cast<size_t>(count));
    // The product is formed in 64 bits. Calling it with k = count yields small, which closes the
    // ring: 100 cells and 3 tiles give origins 0, 33 and 66, and gaps of 33, 33 and 34.
    auto origin = [&](int k) { return static_cast<int>(static_cast<int64_t>(k) * small / count); };
    for (int k = 0; k < count; ++k) {
        out[k].origin = origin(k);
    }
    for (int k = 0; k < count; ++k) {
        const int next_gap = origin(k + 1) - origin(k);
        // Tiles of 40 cells over those gaps overlap by 7, 7 and 6 cells, times l. A single tile
        // spanning the axis has a gap equal to its width, so it gets no ramps.
        const int overlap  = std::max(0, tile_small - next_gap) * l;
        out[k].ramp_right  = overlap;
        // The modulo makes the first tile the right-hand neighbour of the last. Both sides of a
        // joint receive the same length, as their weights must mirror each other.
        out[(k + 1) % count].ramp_left = overlap;
    }
    return out;
}

// Weight of tile column (or row) j.
float ramp_weight(int j, const Placement& p, int tile_out) {
    // Where the two ramps meet, the smaller weight wins. The caller must start at j = p.skip: a
    // smaller j gives a negative weight on a left ramp, which smootherstep rejects.
    float w = 1.0f;
    if (p.ramp_left >= 1) {
        w = std::min(w, static_cast<float>(j - p.skip) / static_cast<float>(p.ramp_left));
    }
    if (p.ramp_right >= 1) {
        w = std::min(w, static_cast<float>(tile_out - j) / static_cast<float>(p.ramp_right));
    }
    return w;
}

}  // namespace

// Dimensions 0 and 1 are width and height; the rest are treated as a stack of planes. The tile
// function must return tiles of the expected width and height with the same number of planes each
// time. An empty tile ends the run with an empty result, dropping what was already blended.
sd::Tensor<float> process_tiles_2d(const sd::Tensor<float>& input, int output_width, int output_height, int scale,
                                   int tile_size_x, int tile_size_y, float target_overlap, bool circular_x,
                                   bool circular_y, const TileFunction& tile_function, bool silent) {
    GGML_ASSERT(input.dim() >= 4);
    const int input_width  = static_cast<int>(input.shape()[0]);
    const int input_height = static_cast<int>(input.shape()[1]);
    GGML_ASSERT(input_width > 0 && input_height > 0 && output_width > 0 && output_height > 0);
    GGML_ASSERT(tile_size_x > 0 && tile_size_y > 0);
    // Integer division gives 0 in the direction that shrinks, so both directions are compared: 64
    // to 512 gives 0 one way and 8 the other. Width and height must agree on the factor, and it
    // must equal scale.
    GGML_ASSERT(((input_width / output_width) == (input_height / output_height)) &&
                ((output_width / input_width) == (output_height / input_height)));
    GGML_ASSERT(((input_width / output_width) == scale) || ((output_width / input_width) == scale));

    // The negated range test also catches NaN, which becomes 0.
    if (!(target_overlap >= 0.0f && target_overlap <= 0.5f)) {
        const float clamped = std::isnan(target_overlap) ? 0.0f : std::clamp(target_overlap, 0.0f, 0.5f);
        LOG_WARN("tile overlap %f is outside 0 .. 0.5, using %f", target_overlap, clamped);
        target_overlap = clamped;
    }

    const bool input_small        = input_width < output_width;
    // Factor from small space to output space; it is 1 when the output is itself the smaller side.
    const int l                   = input_small ? scale : 1;
    const int small_w             = std::min(input_width, output_width);
    const int small_h             = std::min(input_height, output_height);
    const int tile_w_small        = std::min(small_w, tile_size_x);
    const int tile_h_small        = std::min(small_h, tile_size_y);
    const int in_tile_w           = input_small ? tile_w_small : tile_w_small * scale;
    const int in_tile_h           = input_small ? tile_h_small : tile_h_small * scale;
    const int output_tile_size_w  = input_small ? tile_w_small * scale : tile_w_small;
    const int output_tile_size_h  = input_small ? tile_h_small * scale : tile_h_small;
    const int in_scale            = input_small ? 1 : scale;  // small space to input space

    const auto plan_x = sd::tiling_detail::plan_axis(small_w, tile_size_x, target_overlap, circular_x);
    const auto plan_y = sd::tiling_detail::plan_axis(small_h, tile_size_y, target_overlap, circular_y);
    // Stride and ramp length truncate the same product, so stride plus overlap is exactly one tile
    // and the ramps cover exactly the shared cells.
    const int stride_x = tile_size_x - static_cast<int>(plan_x.overlap * tile_size_x);
    const int stride_y = tile_size_y - static_cast<int>(plan_y.overlap * tile_size_y);
    const int ov_x     = static_cast<int>(plan_x.overlap * tile_size_x) * l;
    const int ov_y     = static_cast<int>(plan_y.overlap * tile_size_y) * l;
    const int total    = plan_x.count * plan_y.count;

    const std::vector<Placement> cols =
        circular_x ? circular_placements(small_w, tile_w_small, plan_x.count, l)
                   : linear_placements(small_w, tile_w_small, stride_x, ov_x, l, output_width, output_tile_size_w);
    const std::vector<Placement> rows =
        circular_y ? circular_placements(small_h, tile_h_small, plan_y.count, l)
                   : linear_placements(small_h, tile_h_small, stride_y, ov_y, l, output_height, output_tile_size_h);

    if (!silent) {
        LOG_DEBUG("num tiles : %d, %d ", plan_x.count, plan_y.count);
        LOG_DEBUG("optimal overlap : %f, %f (targeting %f)", plan_x.overlap, plan_y.overlap, target_overlap);
        LOG_DEBUG("processing %i tiles", total);
        pretty_progress(0, total, 0.0f);
    }

    const int64_t in_plane          = static_cast<int64_t>(input_width) * input_height;
    // Folds all dimensions past the second into one count, so the copy loops need no knowledge of
    // channels or batches.
    const int64_t planes            = input.numel() / in_plane;
    std::vector<int64_t> tile_shape = input.shape();
    tile_shape[0]                   = in_tile_w;
    tile_shape[1]                   = in_tile_h;
    sd::Tensor<float> input_tile(tile_shape);

    sd::Tensor<float> output;
    const int64_t out_plane = static_cast<int64_t>(output_width) * output_height;
    int processed           = 0;
    float last_seconds      = 0.0f;

    for (const Placement& row : rows) {
        for (const Placement& col : cols) {
            const auto started = std::chrono::steady_clock::now();
            const int x_in     = col.origin * in_scale;
            const int y_in     = row.origin * in_scale;
            const int x_out    = col.origin * l;
            const int y_out    = row.origin * l;

            const float* src = input.data();
            float* dst       = input_tile.data();
            for (int64_t p = 0; p < planes; ++p) {
                for (int i = 0; i < in_tile_h; ++i) {
                    // Wraps tiles that run over the end of a circular axis. On a linear axis the
                    // placements stay inside, and the modulo changes nothing.
                    const int64_t sy = (y_in + i) % input_height;
                    for (int j = 0; j < in_tile_w; ++j) {
                        const int64_t sx = (x_in + j) % input_width;
                        dst[(p * in_tile_h + i) * in_tile_w + j] = src[p * in_plane + sy * input_width + sx];
                    }
                }
            }

            sd::Tensor<float> output_tile = tile_function(input_tile);
            if (output_tile.empty()) {
                return {};
            }
            GGML_ASSERT(output_tile.dim() >= 2);
            GGML_ASSERT(output_tile.shape()[0] == output_tile_size_w && output_tile.shape()[1] == output_tile_size_h);
            const int64_t tile_plane  = static_cast<int64_t>(output_tile_size_w) * output_tile_size_h;
            const int64_t plane_count = output_tile.numel() / tile_plane;
            // The output is created from the first result, because only then are the dimensions
            // beyond width and height known. The blend below adds to what is there, so it relies
            // on a new tensor starting at zero.
            if (output.empty()) {
                std::vector<int64_t> out_shape = output_tile.shape();
                out_shape[0]                   = output_width;
                out_shape[1]                   = output_height;
                output                         = sd::Tensor<float>(out_shape);
            }
            GGML_ASSERT(output.numel() / out_plane == plane_count);

            // A tile with no ramp on any side carries full weight, so it is assigned instead of
            // added.
            const bool copy = col.ramp_left == 0 && col.ramp_right == 0 && row.ramp_left == 0 && row.ramp_right == 0;
            const float* t  = output_tile.data();
            float* o        = output.data();
            for (int64_t p = 0; p < plane_count; ++p) {
                // Skipped cells already have full weight from earlier tiles; adding them again
                // would count them twice.
                for (int i = row.skip; i < output_tile_size_h; ++i) {
                    const int64_t oy = (y_out + i) % output_height;
                    const float sy   = copy ? 1.0f : smootherstep(ramp_weight(i, row, output_tile_size_h));
                    for (int j = col.skip; j < output_tile_size_w; ++j) {
                        const int64_t ox  = (x_out + j) % output_width;
                        const float value = t[(p * output_tile_size_h + i) * output_tile_size_w + j];
                        float& target     = o[p * out_plane + oy * output_width + ox];
                        if (copy) {
                            target = value;
                        } else {
                            const float sx = smootherstep(ramp_weight(j, col, output_tile_size_w));
                            // The weight is the product of the row and column ramps, so a corner
                            // shared by four tiles also reaches full weight: halfway along both
                            // ramps each tile contributes 0.5 * 0.5 = 0.25.
                            target         = std::fmaf(sy * value, sx, target);
                        }
                    }
                }
            }

            ++processed;
            last_seconds = std::chrono::duration<float>(std::chrono::steady_clock::now() - started).count();
            if (!silent) {
                pretty_progress(processed, total, last_seconds);
            }
        }
    }
    // Linear placements follow the stride until they reach the edge, not the planned count, so
    // fewer tiles than total may run; this brings the progress display to its end.
    if (!silent && processed < total) {
        pretty_progress(total, total, last_seconds);
    }
    return output;
}
