#include "model/vae/vae.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "core/base/log.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "runtime/tiling.h"

VAE::VAE(SDVersion version, ggml_backend_t backend, std::string prefix,
         const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), version(version), prefix(std::move(prefix)) {}

void VAE::use_cpu_direct_convolutions(ggml_backend_t backend) {
    if (!ggml_backend_is_cpu(backend)) return;
    conv2d_direct   = true;
    conv3d_direct   = true;
    conv2d_winograd = true;
    conv3d_winograd = true;
}

int VAE::get_scale_factor() const {
    switch (version) {
        case VERSION_CHROMA_RADIANCE:
        case VERSION_HIDREAM_O1:
        case VERSION_MINIT2I:
        case VERSION_SENSENOVA_U1_5:
            return 1;
        case VERSION_WAN2_2_TI2V:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_HUNYUAN_VIDEO:
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_MINIMAX_H3:
        case VERSION_ERNIE_IMAGE:
        case VERSION_LENS:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_MAGE_FLOW:
        case VERSION_LLADA_IMAGE:
            return 16;
        case VERSION_LTXAV:
            return 32;
        default:
            return 8;
    }
}

sd::Tensor<float> VAE::single_video_input(const sd::Tensor<float>& input, int64_t channels) const {
    const std::string desc = get_desc();
    if (input.dim() != 4 && input.dim() != 5) {
        LOG_ERROR("%s: expected pictures [W, H, C, N] or videos [W, H, T, C, N], got %s", desc.c_str(),
                  sd::shape_to_string(input.shape()).c_str());
        return {};
    }
    sd::Tensor<float> x = input;
    if (x.dim() == 4) x.unsqueeze_(2);
    const std::vector<int64_t>& s = x.shape();
    if (s[4] != 1) {
        LOG_ERROR("%s: videos are processed one at a time, got a batch of %lld", desc.c_str(),
                  static_cast<long long>(s[4]));
        return {};
    }
    if (s[3] != channels) {
        LOG_ERROR("%s: expected %lld channels, got %lld", desc.c_str(), static_cast<long long>(channels),
                  static_cast<long long>(s[3]));
        return {};
    }
    return x;
}

sd::Tensor<float> VAE::encode(int n_threads, const sd::Tensor<float>& x, sd_tiling_params_t& tiling,
                              bool circular_x, bool circular_y) {
    const int64_t t0 = ggml_time_ms();
    tiling           = adjust_tiling_params(tiling);
    sd::Tensor<float> input = x;
    if (scale_input) {
        for (float& v : input.values()) v = 2.0f * v - 1.0f;
    }
    sd::Tensor<float> result;
    if (tiling.enabled) {
        const int f           = get_scale_factor();
        const int64_t width   = input.dim() > 0 ? input.shape()[0] / f : 0;
        const int64_t height  = input.dim() > 1 ? input.shape()[1] / f : 0;
        int tile_x = 0, tile_y = 0;
        float overlap = 0.0f;
        if (!resolve_tile_sizes(tile_x, tile_y, overlap, tiling, width, height)) return {};
        LOG_DEBUG("VAE encode tile size: %dx%d pixels (%dx%d latent)", tile_x * f, tile_y * f, tile_x, tile_y);
        result = tiled_compute(input, n_threads, static_cast<int>(width), static_cast<int>(height), f, tile_x, tile_y,
                               overlap, circular_x, circular_y, false, tiling,
                               "vae encode compute failed while processing a tile", false);
    } else {
        result = compute_with_temporal_tiling(n_threads, input, VAETemporalDirection::Encode, tiling);
    }
    runner_end();
    if (result.empty()) {
        LOG_ERROR("vae encode compute failed");
        return {};
    }
    LOG_DEBUG("computing vae encode graph completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result;
}

sd::Tensor<float> VAE::decode(int n_threads, const sd::Tensor<float>& z, sd_tiling_params_t& tiling, bool,
                              bool circular_x, bool circular_y, bool silent) {
    const int64_t t0 = ggml_time_ms();
    tiling           = adjust_tiling_params(tiling);
    sd::Tensor<float> result;
    if (tiling.enabled) {
        const int f          = get_scale_factor();
        const int64_t width  = z.dim() > 0 ? z.shape()[0] : 0;
        const int64_t height = z.dim() > 1 ? z.shape()[1] : 0;
        int tile_x = 0, tile_y = 0;
        float overlap = 0.0f;
        if (!resolve_tile_sizes(tile_x, tile_y, overlap, tiling, width, height)) return {};
        if (!silent) {
            LOG_DEBUG("VAE decode tile size: %dx%d pixels (%dx%d latent)", tile_x * f, tile_y * f, tile_x, tile_y);
        }
        result = tiled_compute(z, n_threads, static_cast<int>(width * f), static_cast<int>(height * f), f, tile_x,
                               tile_y, overlap, circular_x, circular_y, true, tiling,
                               "vae decode compute failed while processing a tile", silent);
    } else {
        result = compute_with_temporal_tiling(n_threads, z, VAETemporalDirection::Decode, tiling);
    }
    runner_end();
    if (result.empty()) {
        LOG_ERROR("vae decode compute failed");
        return {};
    }
    // NaN or infinite values would be clamped into a picture that looks drawn.
    for (const float v : result.values()) {
        if (!std::isfinite(v)) {
            LOG_ERROR("the autoencoder produced %s values in the decoded picture: its weights are damaged or do not "
                      "suit this model",
                      std::isnan(v) ? "NaN" : "infinite");
            return {};
        }
    }
    if (scale_input) {
        for (float& v : result.values()) v = std::clamp((v + 1.0f) * 0.5f, 0.0f, 1.0f);
    }
    LOG_DEBUG("computing vae decode graph completed, taking %.2fs", (ggml_time_ms() - t0) / 1000.0);
    return result;
}

bool VAE::resolve_tile_sizes(int& tile_x, int& tile_y, float& overlap, const sd_tiling_params_t& tiling_in,
                             int64_t latent_width, int64_t latent_height) {
    const sd_tiling_params_t tiling = adjust_tiling_params(tiling_in);
    constexpr int64_t kMax          = std::numeric_limits<int32_t>::max();
    if (latent_width < 1 || latent_height < 1 || latent_width > kMax || latent_height > kMax ||
        !std::isfinite(tiling.target_overlap)) {
        LOG_ERROR("invalid VAE tiling dimensions or overlap");
        return false;
    }
    const int f = get_scale_factor();
    overlap     = std::clamp(tiling.target_overlap, 0.0f, 0.5f);

    auto axis = [&](int32_t tile_size, float relative, int64_t extent, int& out) {
        if (tile_size < 0 || !std::isfinite(relative) || relative < 0.0f) {
            LOG_ERROR("VAE tile sizes and relative sizes must be finite and non-negative");
            return false;
        }
        const int64_t minimum = std::min<int64_t>(extent, 4);
        int64_t tile          = 0;
        if (relative > 0.0f) {
            double r = relative;
            if (r > 1.0) r = 1.0 / (overlap + (1.0 - overlap) * r);  // a tile count
            tile = static_cast<int64_t>(std::floor(r * static_cast<double>(extent)));
        } else {
            tile = (tile_size != 0 ? tile_size : 256) / f;
        }
        if (tile < minimum && (tile_size != 0 || relative > 0.0f)) {
            LOG_ERROR("VAE tile size must be at least %d image pixels on this axis", static_cast<int>(f * minimum));
            return false;
        }
        out = static_cast<int>(std::clamp(tile, minimum, extent));
        return true;
    };
    return axis(tiling.tile_width, tiling.relative_width, latent_width, tile_x) &&
           axis(tiling.tile_height, tiling.relative_height, latent_height, tile_y);
}

sd::Tensor<float> VAE::tiled_compute(const sd::Tensor<float>& input, int n_threads, int output_width,
                                     int output_height, int scale, int tile_x, int tile_y, float overlap,
                                     bool circular_x, bool circular_y, bool decode_graph,
                                     const sd_tiling_params_t& tiling, const char* error_message, bool silent) {
    const int64_t latent_w = decode_graph ? input.shape()[0] : output_width;
    const int64_t latent_h = decode_graph ? input.shape()[1] : output_height;
    const bool saved_x     = circular_pad_x;
    const bool saved_y     = circular_pad_y;
    struct Restore {
        VAE& vae;
        bool x, y;
        ~Restore() {
            vae.circular_pad_x = x;
            vae.circular_pad_y = y;
        }
    } restore{*this, saved_x, saved_y};
    // A single-tile axis wraps inside the convolutions, a multi-tile axis in the tiler.
    auto place = [](bool wrap, int64_t extent, int tile, bool& runner_flag) {
        const bool single = extent <= tile;
        runner_flag       = single && wrap;
        return !single && wrap;
    };
    const bool tiler_x = place(circular_x || saved_x, latent_w, tile_x, circular_pad_x);
    const bool tiler_y = place(circular_y || saved_y, latent_h, tile_y, circular_pad_y);
    const VAETemporalDirection direction = decode_graph ? VAETemporalDirection::Decode : VAETemporalDirection::Encode;
    auto run_tile = [&](const sd::Tensor<float>& tile) {
        sd::Tensor<float> out = compute_with_temporal_tiling(n_threads, tile, direction, tiling);
        if (out.empty()) LOG_ERROR("%s", error_message);
        return out;
    };
    return process_tiles_2d(input, output_width, output_height, scale, tile_x, tile_y, overlap, tiler_x, tiler_y,
                            run_tile, silent);
}

sd::Tensor<float> VAE::compute_with_temporal_tiling(int n_threads, const sd::Tensor<float>& input,
                                                    VAETemporalDirection direction, const sd_tiling_params_t& tiling) {
    const bool decode_graph = direction == VAETemporalDirection::Decode;
    if (tiling.temporal && input.dim() == 5 && input.shape()[2] > 1) {
        if (supports_temporal_tiling(direction)) {
            const VAETemporalTilingConfig config = resolve_temporal_tiling_config(
                tiling, get_temporal_tile_frames(direction), get_temporal_tile_overlap(direction));
            return _compute_temporal_tiled(n_threads, input, direction, config);
        }
        LOG_WARN("%s does not support temporal tiling for %s; processing the full temporal dimension",
                 get_desc().c_str(), decode_graph ? "decode" : "encode");
    }
    return _compute(n_threads, input, decode_graph);
}

sd::Tensor<float> VAE::_compute_temporal_tiled(int n_threads, const sd::Tensor<float>& input,
                                               VAETemporalDirection direction, const VAETemporalTilingConfig& config_in) {
    if (direction == VAETemporalDirection::Encode) return _compute(n_threads, input, false);
    const std::string desc     = get_desc();
    const int scale            = get_temporal_output_scale(direction);
    const int64_t frames       = input.dim() > 2 ? input.shape()[2] : 1;
    VAETemporalTilingConfig config = config_in;
    if (scale >= 2 && config.overlap == 0 && frames > config.tile_frames) {
        LOG_WARN("%s temporal decode requires at least one overlapping latent frame; using overlap=1", desc.c_str());
        config.overlap = 1;
    }
    const VAETemporalTilePlan plan = plan_temporal_tiles(frames, config);
    const int count                = static_cast<int>(plan.tiles.size());
    LOG_DEBUG("%s temporal tiling: tile_frames=%d, overlap=%d, total_frames=%lld, tiles=%d", desc.c_str(),
              plan.tile_frames, plan.overlap, static_cast<long long>(frames), count);
    return run_temporal_tiles(input, plan, scale, [&](const sd::Tensor<float>& window, const VAETemporalTile& tile) {
        LOG_DEBUG("%s temporal tile %d/%d: input frames [%lld, %lld)", desc.c_str(), tile.index + 1, count,
                  static_cast<long long>(tile.start), static_cast<long long>(tile.end));
        return _compute(n_threads, window, true);
    });
}
