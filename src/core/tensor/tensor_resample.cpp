// Resampling and pooling of sd::Tensor<float>: sd::ops::interpolate and sd::ops::max_pool_2d.
// Both run on the calling thread.
#include <algorithm>
#include <cmath>
#include <limits>

#include "core/tensor/tensor_ops.h"
#include "ggml-cpu.h"

namespace sd::ops {

namespace {

constexpr float kLowest  = -std::numeric_limits<float>::max();
constexpr float kHighest = std::numeric_limits<float>::max();
constexpr double kPi     = 3.141592653589793;

int32_t mode_value(InterpolateMode mode) { return static_cast<int32_t>(mode); }

bool is_filter_mode(InterpolateMode mode) {
    return mode == InterpolateMode::Bilinear || mode == InterpolateMode::Bicubic || mode == InterpolateMode::Lanczos;
}

std::string shapes_text(const std::vector<int64_t>& in, const std::vector<int64_t>& out) {
    return "input_shape=" + shape_to_string(in) + ", output_shape=" + shape_to_string(out);
}

std::string list_text(const std::vector<int64_t>& v) { return shape_to_string(v); }

double sinc(double u) {
    if (std::fabs(u) < 1e-12) return 1.0;
    return std::sin(kPi * u) / (kPi * u);
}

// Weight of a tap at normalised distance x >= 0; 0 means no tap.
double filter_weight(InterpolateMode mode, double x) {
    switch (mode) {
        case InterpolateMode::Bilinear:
            return x < 1.0 ? 1.0 - x : 0.0;
        case InterpolateMode::Bicubic:
            if (x <= 1.0) return std::fma(x * std::fma(x, 1.25, -2.25), x, 1.0);
            if (x < 2.0) return std::fma(std::fma(std::fma(x, -0.75, 3.75), x, -6.0), x, 3.0);
            return 0.0;
        default:  // Lanczos
            return x < 3.0 ? sinc(x) * sinc(x / 3.0) : 0.0;
    }
}

Tensor<float> nearest(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode) {
    const std::vector<int64_t>& in_shape = input.shape();
    const size_t rank                    = in_shape.size();
    // Source index of every output coordinate, per dimension.
    std::vector<std::vector<int64_t>> source(rank);
    for (size_t d = 0; d < rank; ++d) {
        const int64_t in = in_shape[d], out = output_shape[d];
        source[d].resize(static_cast<size_t>(out));
        for (int64_t o = 0; o < out; ++o) {
            int64_t s;
            if (mode == InterpolateMode::NearestExact) {
                const double scale = static_cast<double>(in) / static_cast<double>(out);
                s = static_cast<int64_t>(std::floor(std::fma(static_cast<double>(o) + 0.5, scale, -0.5) + 0.5));
                s = std::clamp<int64_t>(s, 0, in - 1);
            } else {
                s = (o * in) / out;
            }
            source[d][static_cast<size_t>(o)] = s;
        }
    }
    Tensor<float> out(std::move(output_shape));
    const std::vector<int64_t>& shape = out.shape();
    const std::vector<int64_t> strides = contiguous_strides(in_shape);
    std::vector<int64_t> coord(rank, 0);
    const std::vector<float>& src = input.values();
    std::vector<float>& dst       = out.values();
    const int64_t count           = out.numel();
    for (int64_t i = 0; i < count; ++i) {
        int64_t offset = 0;
        for (size_t d = 0; d < rank; ++d) offset += source[d][static_cast<size_t>(coord[d])] * strides[d];
        dst.at(static_cast<size_t>(i)) = src.at(static_cast<size_t>(offset));
        for (size_t d = 0; d < rank; ++d) {
            if (++coord[d] < shape[d]) break;
            coord[d] = 0;
        }
    }
    return out;
}

Tensor<float> window_reduce(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode) {
    const std::vector<int64_t>& in_shape = input.shape();
    const size_t rank                    = in_shape.size();
    std::vector<std::vector<std::pair<int64_t, int64_t>>> windows(rank);
    for (size_t d = 0; d < rank; ++d) {
        const int64_t in = in_shape[d], out = output_shape[d];
        windows[d].resize(static_cast<size_t>(out));
        for (int64_t o = 0; o < out; ++o) {
            const int64_t start = std::max<int64_t>(0, (in * o) / out);
            const int64_t end   = std::min<int64_t>(in, (in * (o + 1) + out - 1) / out);
            windows[d][static_cast<size_t>(o)] = {start, end};
        }
    }
    Tensor<float> out(std::move(output_shape));
    const std::vector<int64_t>& shape  = out.shape();
    const std::vector<int64_t> strides = contiguous_strides(in_shape);
    const std::vector<float>& src      = input.values();
    std::vector<float>& dst            = out.values();
    std::vector<int64_t> coord(rank, 0);
    std::vector<int64_t> lo(rank), hi(rank), pos(rank);
    const int64_t count = out.numel();
    for (int64_t i = 0; i < count; ++i) {
        int64_t window_count = 1;
        for (size_t d = 0; d < rank; ++d) {
            std::tie(lo[d], hi[d]) = windows[d][static_cast<size_t>(coord[d])];
            window_count *= hi[d] - lo[d];
            pos[d] = lo[d];
        }
        float acc = mode == InterpolateMode::Max ? kLowest : (mode == InterpolateMode::Min ? kHighest : 0.0f);
        // Visit the window with the highest dimension varying fastest.
        for (bool done = false; !done;) {
            int64_t offset = 0;
            for (size_t d = 0; d < rank; ++d) offset += pos[d] * strides[d];
            const float v = src.at(static_cast<size_t>(offset));
            if (mode == InterpolateMode::Max) {
                if (acc < v) acc = v;
            } else if (mode == InterpolateMode::Min) {
                if (v < acc) acc = v;
            } else {
                acc += v;
            }
            for (size_t d = rank;;) {
                if (d == 0) {
                    done = true;
                    break;
                }
                --d;
                if (++pos[d] < hi[d]) break;
                pos[d] = lo[d];
            }
        }
        if (mode == InterpolateMode::Mean) acc /= static_cast<float>(window_count);
        dst.at(static_cast<size_t>(i)) = acc;
        for (size_t d = 0; d < rank; ++d) {
            if (++coord[d] < shape[d]) break;
            coord[d] = 0;
        }
    }
    return out;
}

// Tap lists laid out contiguously: the taps of output o are [start[o], start[o + 1]).
struct FlatTaps {
    std::vector<size_t> start;
    std::vector<int64_t> index;
    std::vector<double> weight;

    explicit FlatTaps(const FilterTaps& taps) {
        start.reserve(taps.size() + 1);
        start.push_back(0);
        for (const auto& list : taps) {
            for (const auto& [i, w] : list) {
                index.push_back(i);
                weight.push_back(w);
            }
            start.push_back(index.size());
        }
    }
};

// One plane: acc = fma(wx * element, wy, acc) over the row taps and, inside, the column taps, in
// double precision, rounded to float once.
[[gnu::always_inline]] inline void resample_plane_body(const std::vector<float>& src, size_t in_base, int64_t in_w,
                                                       std::vector<float>& dst, size_t out_base, int64_t out_w,
                                                       const FlatTaps& fx, const FlatTaps& fy) {
    const size_t out_h = fy.start.size() - 1;
    for (size_t y = 0; y < out_h; ++y) {
        for (int64_t x = 0; x < out_w; ++x) {
            double acc = 0.0;
            for (size_t ky = fy.start[y]; ky < fy.start[y + 1]; ++ky) {
                const size_t row = in_base + static_cast<size_t>(fy.index[ky] * in_w);
                const double wy  = fy.weight[ky];
                for (size_t kx = fx.start[static_cast<size_t>(x)]; kx < fx.start[static_cast<size_t>(x) + 1]; ++kx) {
                    const double v = static_cast<double>(src.at(row + static_cast<size_t>(fx.index[kx])));
                    acc            = std::fma(fx.weight[kx] * v, wy, acc);
                }
            }
            dst.at(out_base + y * static_cast<size_t>(out_w) + static_cast<size_t>(x)) = static_cast<float>(acc);
        }
    }
}

// A copy for processors with fused multiply-add, where std::fma is one instruction; the result is the
// same either way. The tensor library is asked at the call (it holds DRELM_CPU_LEVEL's cap): a
// target_clones resolver would run while the program is being loaded, before a sanitizer's run-time
// is set up.
__attribute__((target("fma"))) void resample_plane_fma(const std::vector<float>& src, size_t in_base, int64_t in_w,
                                                       std::vector<float>& dst, size_t out_base, int64_t out_w,
                                                       const FlatTaps& fx, const FlatTaps& fy) {
    resample_plane_body(src, in_base, in_w, dst, out_base, out_w, fx, fy);
}

void resample_plane(const std::vector<float>& src, size_t in_base, int64_t in_w, std::vector<float>& dst,
                    size_t out_base, int64_t out_w, const FlatTaps& fx, const FlatTaps& fy) {
    static const bool fma = ggml_cpu_has_fma() != 0;
    if (fma) {
        resample_plane_fma(src, in_base, in_w, dst, out_base, out_w, fx, fy);
    } else {
        resample_plane_body(src, in_base, in_w, dst, out_base, out_w, fx, fy);
    }
}

}  // namespace

FilterTaps filter_taps(int64_t in, int64_t out, InterpolateMode mode, bool antialias) {
    if (!is_filter_mode(mode)) tensor_error("Unsupported 2D filter interpolate mode: mode=" + std::to_string(mode_value(mode)));
    if (in < 1 || out < 1) {
        tensor_error("2D filter interpolate requires positive extents: in=" + std::to_string(in) + ", out=" + std::to_string(out));
    }
    const double scale   = static_cast<double>(in) / static_cast<double>(out);
    const double support = (antialias && scale > 1.0) ? scale : 1.0;
    const double radius  = mode == InterpolateMode::Bilinear ? support
                           : mode == InterpolateMode::Bicubic ? 2.0 * support
                                                               : 3.0 * support;
    const bool normalise = mode == InterpolateMode::Lanczos || antialias;
    FilterTaps taps(static_cast<size_t>(out));
    for (int64_t o = 0; o < out; ++o) {
        auto& list          = taps[static_cast<size_t>(o)];
        const double centre = std::fma(static_cast<double>(o) + 0.5, scale, -0.5);
        const int64_t first = static_cast<int64_t>(std::ceil(centre - radius));
        const int64_t last  = static_cast<int64_t>(std::floor(centre + radius));
        double sum          = 0.0;
        for (int64_t t = first; t <= last; ++t) {
            const double x = std::fabs((centre - static_cast<double>(t)) / support);
            const double w = filter_weight(mode, x);
            if (w == 0.0) continue;
            list.emplace_back(std::clamp<int64_t>(t, 0, in - 1), w);
            sum += w;
        }
        if (normalise && std::fabs(sum) > 1e-12) {
            for (auto& tap : list) tap.second /= sum;
        }
        if (list.empty()) {
            list.emplace_back(std::clamp<int64_t>(static_cast<int64_t>(std::floor(centre + 0.5)), 0, in - 1), 1.0);
        }
    }
    return taps;
}

Tensor<float> resample_2d_filter(const Tensor<float>& input, const std::vector<int64_t>& output_shape,
                                 InterpolateMode mode, bool antialias) {
    const std::vector<int64_t>& in_shape = input.shape();
    if (in_shape.size() < 2) tensor_error("2D filter interpolate requires rank >= 2: " + shapes_text(in_shape, output_shape));
    if (output_shape.size() != in_shape.size()) {
        tensor_error("Tensor interpolate requires matching rank: input_dim=" + std::to_string(in_shape.size()) +
                     ", output_dim=" + std::to_string(output_shape.size()) + ", " + shapes_text(in_shape, output_shape));
    }
    for (size_t d = 2; d < in_shape.size(); ++d) {
        if (output_shape[d] != in_shape[d]) {
            tensor_error("2D filter interpolate only supports resizing dimensions 0 and 1: " +
                         shapes_text(in_shape, output_shape));
        }
    }
    Tensor<float> out(output_shape);
    const int64_t in_w = in_shape[0], in_h = in_shape[1];
    const int64_t out_w = output_shape[0], out_h = output_shape[1];
    const FilterTaps taps_x = filter_taps(in_w, out_w, mode, antialias);
    const FilterTaps taps_y = filter_taps(in_h, out_h, mode, antialias);
    const int64_t planes    = input.numel() / (in_w * in_h);
    const FlatTaps fx(taps_x), fy(taps_y);
    for (int64_t p = 0; p < planes; ++p) {
        resample_plane(input.values(), static_cast<size_t>(p * in_w * in_h), in_w, out.values(),
                       static_cast<size_t>(p * out_w * out_h), out_w, fx, fy);
    }
    return out;
}

Tensor<float> interpolate(const Tensor<float>& input, std::vector<int64_t> output_shape, InterpolateMode mode,
                          bool align_corners, bool antialias) {
    const int32_t m = mode_value(mode);
    // Values outside the enumeration are refused too (a negative one cannot pick any path).
    if (m < 0 || m > 7) tensor_error("Unsupported interpolate mode: mode=" + std::to_string(m));
    if (antialias && !is_filter_mode(mode)) {
        tensor_error("Tensor interpolate antialias requires a 2D filter mode: mode=" + std::to_string(m));
    }
    const std::vector<int64_t>& in_shape = input.shape();
    if (align_corners) tensor_error("align_corners is not supported for tensor interpolate: " + shapes_text(in_shape, output_shape));
    if (output_shape == in_shape) return input;
    if (output_shape.size() != in_shape.size()) {
        tensor_error("Tensor interpolate requires matching rank: input_dim=" + std::to_string(in_shape.size()) +
                     ", output_dim=" + std::to_string(output_shape.size()) + ", " + shapes_text(in_shape, output_shape));
    }
    bool shrinks = false;
    for (size_t d = 0; d < in_shape.size(); ++d) {
        if (output_shape[d] < 1) {
            tensor_error("Tensor interpolate output shape must be positive: " + shapes_text(in_shape, output_shape));
        }
        if (in_shape[d] < 1) {
            tensor_error("Tensor interpolate input shape must be positive: " + shapes_text(in_shape, output_shape));
        }
        if (output_shape[d] < in_shape[d]) shrinks = true;
    }
    if (is_filter_mode(mode)) return resample_2d_filter(input, output_shape, mode, antialias);
    if (mode == InterpolateMode::Nearest || mode == InterpolateMode::NearestExact || !shrinks) {
        return nearest(input, std::move(output_shape), mode);
    }
    return window_reduce(input, std::move(output_shape), mode);
}

Tensor<float> max_pool_2d(const Tensor<float>& input, const std::vector<int64_t>& kernel_size,
                          const std::vector<int64_t>& stride, const std::vector<int64_t>& padding) {
    const std::vector<int64_t>& in_shape = input.shape();
    if (in_shape.size() < 2) {
        tensor_error("Tensor max_pool_2d requires input_dim >= 2: input_dim=" + std::to_string(in_shape.size()) +
                     ", input_shape=" + shape_to_string(in_shape));
    }
    if (kernel_size.size() != 2 || stride.size() != 2 || padding.size() != 2) {
        tensor_error("Tensor max_pool_2d requires kernel_size, stride, and padding to have length 2");
    }
    for (size_t i = 0; i < 2; ++i) {
        if (kernel_size[i] < 1) tensor_error("Tensor max_pool_2d kernel_size must be positive: kernel_size=" + list_text(kernel_size));
        if (stride[i] < 1) tensor_error("Tensor max_pool_2d stride must be positive: stride=" + list_text(stride));
        if (padding[i] < 0) tensor_error("Tensor max_pool_2d padding must be non-negative: padding=" + list_text(padding));
    }
    const int64_t q0 = (in_shape[0] + 2 * padding[0] - kernel_size[0]) / stride[0];
    const int64_t q1 = (in_shape[1] + 2 * padding[1] - kernel_size[1]) / stride[1];
    if (q0 < 0 || q1 < 0) {
        tensor_error("max_pool_2d results in invalid output dimensions: " + std::to_string(q0 + 1) + "x" + std::to_string(q1 + 1));
    }
    std::vector<int64_t> out_shape = in_shape;
    out_shape[0]                   = q0 + 1;
    out_shape[1]                   = q1 + 1;
    Tensor<float> out(std::move(out_shape));
    const int64_t in_w = in_shape[0], in_h = in_shape[1];
    const int64_t out_w = q0 + 1, out_h = q1 + 1;
    const int64_t planes          = out.numel() / (out_w * out_h);
    const std::vector<float>& src = input.values();
    std::vector<float>& dst       = out.values();
    for (int64_t p = 0; p < planes; ++p) {
        for (int64_t c1 = 0; c1 < out_h; ++c1) {
            for (int64_t c0 = 0; c0 < out_w; ++c0) {
                float best = kLowest;
                bool found = false;
                for (int64_t i = 0; i < kernel_size[0]; ++i) {
                    const int64_t x = c0 * stride[0] - padding[0] + i;
                    if (x < 0 || x >= in_w) continue;
                    for (int64_t j = 0; j < kernel_size[1]; ++j) {
                        const int64_t y = c1 * stride[1] - padding[1] + j;
                        if (y < 0 || y >= in_h) continue;
                        found         = true;
                        const float v = src.at(static_cast<size_t>((p * in_h + y) * in_w + x));
                        if (best < v) best = v;
                    }
                }
                dst.at(static_cast<size_t>((p * out_h + c1) * out_w + c0)) = found ? best : 0.0f;
            }
        }
    }
    return out;
}

}  // namespace sd::ops
