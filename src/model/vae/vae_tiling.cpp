#include "model/vae/vae_tiling.h"

#include <algorithm>
#include <string>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"

namespace {

double smootherstep(double x) { return x * x * x * (x * (6.0 * x - 15.0) + 10.0); }

// Frames along dimension 2: `plane` values per frame, `outer` blocks of frames.
struct FrameLayout {
    int64_t plane  = 1;
    int64_t frames = 1;
    int64_t outer  = 1;
};

FrameLayout frame_layout(const std::vector<int64_t>& shape) {
    FrameLayout l;
    l.plane  = shape[0] * shape[1];
    l.frames = shape[2];
    for (size_t d = 3; d < shape.size(); ++d) l.outer *= shape[d];
    return l;
}

}  // namespace

VAETemporalTilingConfig resolve_temporal_tiling_config(const sd_tiling_params_t& tiling, int default_frames,
                                                       int default_overlap) {
    VAETemporalTilingConfig config;
    config.tile_frames = default_frames < 2 ? 1 : default_frames;
    config.overlap     = std::max(default_overlap, 0);
    for (const auto& [key, value] : parse_key_value_args(tiling.extra_tiling_args, "VAE extra tiling arg")) {
        const bool frames  = key == "temporal_tile_frames" || key == "temporal_tile_size";
        const bool overlap = key == "temporal_tile_overlap";
        if (!frames && !overlap) continue;
        int parsed = 0;
        if (!parse_strict_int(value, parsed)) {
            LOG_WARN("ignoring invalid VAE extra tiling arg '%s=%s'", key.c_str(), value.c_str());
            continue;
        }
        if (overlap) {
            config.overlap = std::max(parsed, 0);
        } else {
            config.tile_frames = parsed < 2 ? 1 : parsed;
        }
    }
    return config;
}

VAETemporalTilePlan plan_temporal_tiles(int64_t total_frames, const VAETemporalTilingConfig& config) {
    VAETemporalTilePlan plan;
    plan.tile_frames = config.tile_frames < 2 ? 1 : config.tile_frames;
    plan.overlap     = (total_frames < 2 || config.overlap < 0) ? 0 : config.overlap;
    if (plan.overlap >= plan.tile_frames) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to temporal_tile_frames (%d), adjusting values "
                 "to avoid empty decode windows",
                 plan.overlap, plan.tile_frames);
        plan.overlap = plan.tile_frames - 1;
    }
    if (total_frames > 1 && plan.overlap >= total_frames) {
        LOG_WARN("temporal_tile_overlap (%d) is greater than or equal to total frames (%lld), adjusting values to "
                 "process at least one tile",
                 plan.overlap, static_cast<long long>(total_frames));
        plan.overlap = static_cast<int32_t>(total_frames - 1);
    }
    plan.stride = std::max(plan.tile_frames - plan.overlap, 1);
    for (int64_t s = 0; s < total_frames - plan.overlap; s += plan.stride) {
        VAETemporalTile tile;
        tile.index    = static_cast<int32_t>(plan.tiles.size());
        tile.start    = s;
        tile.is_first = s == 0;
        if (s + plan.tile_frames < total_frames) {
            tile.end     = s + plan.tile_frames;
            tile.overlap = plan.overlap;
        } else {
            tile.end     = total_frames;
            tile.is_last = true;
        }
        plan.tiles.push_back(tile);
    }
    return plan;
}

sd::Tensor<float> run_temporal_tiles(const sd::Tensor<float>& input, const VAETemporalTilePlan& plan,
                                     int output_scale, const TemporalTileFunction& tile_function) {
    GGML_ASSERT(output_scale >= 1);
    if (plan.tiles.empty()) return {};
    GGML_ASSERT(input.dim() >= 3);
    const int64_t s              = output_scale;
    const int64_t input_frames   = input.shape()[2];
    const int64_t output_frames  = s * (input_frames - 1) + 1;
    const int64_t blend          = plan.overlap < 1 ? 0 : s * (plan.overlap - 1) + 1;
    std::vector<double> weight_sums(static_cast<size_t>(output_frames), 0.0);
    sd::Tensor<float> output;
    FrameLayout out_layout;

    for (const VAETemporalTile& tile : plan.tiles) {
        GGML_ASSERT(tile.start >= 0 && tile.start < tile.end && tile.end <= input_frames);
        sd::Tensor<float> result = tile_function(sd::ops::slice(input, 2, tile.start, tile.end), tile);
        if (result.empty()) return {};
        const int64_t expected = 1 + (tile.end - tile.start - 1) * s;
        const int64_t got      = result.dim() < 3 ? -1 : result.shape()[2];
        if (got != expected) {
            LOG_ERROR("unexpected temporal tile output shape: expected %lld frames, got %lld",
                      static_cast<long long>(expected), static_cast<long long>(got));
            return {};
        }
        if (output.empty()) {
            std::vector<int64_t> shape = result.shape();
            shape[2]                   = output_frames;
            output                     = sd::Tensor<float>(shape);
            out_layout                 = frame_layout(shape);
        } else {
            if (result.dim() != output.dim()) {
                LOG_ERROR("temporal tile output rank mismatch: expected %lld, got %lld",
                          static_cast<long long>(output.dim()), static_cast<long long>(result.dim()));
                return {};
            }
            for (size_t d = 0; d < result.shape().size(); ++d) {
                if (d != 2 && result.shape()[d] != output.shape()[d]) {
                    LOG_ERROR("temporal tile output shape mismatch at dimension %zu", d);
                    return {};
                }
            }
        }
        const double r = static_cast<double>(blend + 1);
        const float* src = result.data();
        float* dst       = output.data();
        for (int64_t i = 0; i < expected; ++i) {
            double w = 1.0;
            if (!tile.is_first && blend > 0 && i < blend) w *= smootherstep(static_cast<double>(i + 1) / r);
            if (!tile.is_last && blend > 0 && i >= expected - blend) {
                w *= smootherstep(static_cast<double>(expected - i) / r);
            }
            const int64_t o = tile.start * s + i;
            GGML_ASSERT(o >= 0 && o < output_frames);
            weight_sums[static_cast<size_t>(o)] += w;
            const float wf = static_cast<float>(w);
            for (int64_t k = 0; k < out_layout.outer; ++k) {
                const float* a = src + (k * expected + i) * out_layout.plane;
                float* b       = dst + (k * output_frames + o) * out_layout.plane;
                for (int64_t p = 0; p < out_layout.plane; ++p) b[p] += wf * a[p];
            }
        }
    }
    if (output.empty()) return {};
    for (int64_t o = 0; o < output_frames; ++o) {
        const double sum = weight_sums[static_cast<size_t>(o)];
        if (sum <= 0.0) {
            LOG_ERROR("temporal tiling left output frame %lld uncovered", static_cast<long long>(o));
            return {};
        }
        const float sumf = static_cast<float>(sum);
        for (int64_t k = 0; k < out_layout.outer; ++k) {
            float* b = output.data() + (k * output_frames + o) * out_layout.plane;
            for (int64_t p = 0; p < out_layout.plane; ++p) b[p] /= sumf;
        }
    }
    return output;
}
