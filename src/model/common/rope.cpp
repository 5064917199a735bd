#include "model/common/rope.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "model/common/ggml_extend.h"

namespace Rope {

namespace {

std::vector<float> linspace(float start, float end, int len) {
    std::vector<float> out(static_cast<size_t>(len));
    if (len == 1) {
        out[0] = start;
        return out;
    }
    const float step = (end - start) / static_cast<float>(len - 1);
    for (int i = 0; i < len; ++i) out[static_cast<size_t>(i)] = start + static_cast<float>(i) * step;
    return out;
}

void put_rotation(float* dst, float theta) {
    const float c = std::cos(theta), s = std::sin(theta);
    dst[0] = c;
    dst[1] = -s;
    dst[2] = s;
    dst[3] = c;
}

}  // namespace

int centred_grid_start(int len) { return -(len - len / 2); }

Ids text_ids(int bs, int context_len, int axes, const std::set<int>& arange_axes) {
    Ids ids(static_cast<size_t>(bs) * static_cast<size_t>(context_len), std::vector<float>(static_cast<size_t>(axes), 0.0f));
    for (size_t r = 0; r < ids.size(); ++r) {
        for (int a : arange_axes) {
            if (a >= 0 && a < axes) ids[r][static_cast<size_t>(a)] = static_cast<float>(r % static_cast<size_t>(context_len));
        }
    }
    return ids;
}

Ids image_ids(int h, int w, int patch, int bs, int axes, int index, int h_offset, int w_offset,
              CircularPositions* positions) {
    const int h_len = (h + patch / 2) / patch;
    const int w_len = (w + patch / 2) / patch;
    if (positions != nullptr) add_circular_region(positions, h_len, w_len, 1, 1.0f, 1.0f);
    const int h_start = h_offset, w_start = w_offset;
    const std::vector<float> rows = linspace((float)h_start, (float)(h_start + h_len - 1), h_len);
    const std::vector<float> cols = linspace((float)w_start, (float)(w_start + w_len - 1), w_len);
    std::vector<std::vector<float>> grid(static_cast<size_t>(h_len) * static_cast<size_t>(w_len),
                                         std::vector<float>(static_cast<size_t>(axes), 0.0f));
    for (int i = 0; i < h_len; ++i) {
        for (int j = 0; j < w_len; ++j) {
            auto& row = grid[static_cast<size_t>(i) * static_cast<size_t>(w_len) + static_cast<size_t>(j)];
            row[0]    = static_cast<float>(index);
            row[1]    = rows[static_cast<size_t>(i)];
            row[2]    = cols[static_cast<size_t>(j)];
        }
    }
    Ids ids;
    ids.reserve(grid.size() * static_cast<size_t>(std::max(bs, 0)));
    for (int b = 0; b < bs; ++b) ids.insert(ids.end(), grid.begin(), grid.end());
    return ids;
}

Ids video_ids(int T, int H, int W, int pt, int ph, int pw, int bs, int t_start, bool centered,
              CircularPositions* positions) {
    const int t_len = (T + pt / 2) / pt;
    const int h_len = (H + ph / 2) / ph;
    const int w_len = (W + pw / 2) / pw;
    if (positions != nullptr) add_circular_region(positions, h_len, w_len, t_len, 1.0f, 1.0f);
    const int h_start = centered ? centred_grid_start(h_len) : 0;
    const int w_start = centered ? centred_grid_start(w_len) : 0;
    Ids grid;
    grid.reserve(static_cast<size_t>(t_len) * static_cast<size_t>(h_len) * static_cast<size_t>(w_len));
    for (int t = 0; t < t_len; ++t) {
        for (int i = 0; i < h_len; ++i) {
            for (int j = 0; j < w_len; ++j) {
                grid.push_back({static_cast<float>(t_start + t), static_cast<float>(h_start + i),
                                static_cast<float>(w_start + j)});
            }
        }
    }
    Ids ids;
    for (int b = 0; b < bs; ++b) ids.insert(ids.end(), grid.begin(), grid.end());
    return ids;
}

Ids concat_ids(const Ids& a, const Ids& b, int bs) {
    Ids out(a.size() + b.size(), std::vector<float>(3, 0.0f));
    if (bs < 1) return out;
    const size_t na = a.size() / static_cast<size_t>(bs), nb = b.size() / static_cast<size_t>(bs);
    for (size_t i = 0; i < static_cast<size_t>(bs); ++i) {
        const size_t base = i * (na + nb);
        for (size_t j = 0; j < na; ++j) out[base + j] = a[i * na + j];
        for (size_t j = 0; j < nb; ++j) out[base + na + j] = b[i * nb + j];
    }
    return out;
}

Ids ref_image_ids(int patch, int bs, int axes, int start_index, const RefSizes& refs, RefIndexMode mode,
                  float index_scale, bool centered, int extra_offset, CircularPositions* positions) {
    Ids ids;
    int64_t curr_h = 0, curr_w = 0;
    int index      = start_index;
    for (const auto& ref : refs) {
        const int64_t w = ref.first, h = ref.second;
        int64_t h_offset = 0, w_offset = 0;
        bool use_centered = centered;
        if (mode == RefIndexMode::DECREASE) {
            index -= 1;
        } else if (mode == RefIndexMode::FIXED) {
            use_centered = false;
            if (h + curr_h > w + curr_w) {
                w_offset = curr_w;
            } else {
                h_offset = curr_h;
            }
        }
        int h_start = 0, w_start = 0;
        if (use_centered) {
            h_start = centred_grid_start(static_cast<int>((h + patch / 2) / patch));
            w_start = centred_grid_start(static_cast<int>((w + patch / 2) / patch));
        }
        const int index_value = static_cast<int>(std::trunc(static_cast<float>(index) * index_scale));
        Ids one = image_ids(static_cast<int>(h), static_cast<int>(w), patch, bs, axes, index_value,
                            static_cast<int>(h_offset) + h_start + extra_offset,
                            static_cast<int>(w_offset) + w_start + extra_offset, positions);
        ids    = concat_ids(ids, one, bs);
        curr_h = std::max(curr_h, h + h_offset);
        curr_w = std::max(curr_w, w + w_offset);
        if (mode == RefIndexMode::INCREASE) index += 1;
    }
    return ids;
}

Ids ref_image_ids(int patch, int bs, int axes, int start_index, const std::vector<ggml_tensor*>& refs,
                  RefIndexMode mode, float index_scale, bool centered, int extra_offset,
                  CircularPositions* positions) {
    RefSizes sizes;
    for (const ggml_tensor* t : refs) sizes.emplace_back(t->ne[0], t->ne[1]);
    return ref_image_ids(patch, bs, axes, start_index, sizes, mode, index_scale, centered, extra_offset, positions);
}

Ids ref_image_ids(int patch, int bs, int axes, int start_index, const std::vector<sd::Tensor<float>>& refs,
                  RefIndexMode mode, float index_scale, bool centered, int extra_offset,
                  CircularPositions* positions) {
    RefSizes sizes;
    for (const auto& t : refs) {
        const auto& s = t.shape();
        sizes.emplace_back(s.size() > 0 ? s[0] : 1, s.size() > 1 ? s[1] : 1);
    }
    return ref_image_ids(patch, bs, axes, start_index, sizes, mode, index_scale, centered, extra_offset, positions);
}

void add_circular_region(CircularPositions* positions, int64_t rows, int64_t columns, int64_t frames,
                         float row_scale, float column_scale) {
    CircularRegion region;
    region.begin         = positions->token_count;
    region.count         = columns * rows * frames;
    region.row_period    = static_cast<float>(rows) * row_scale;
    region.column_period = static_cast<float>(columns) * column_scale;
    region.row_axis      = 1;
    region.column_axis   = 2;
    positions->regions.push_back(region);
    positions->token_count += static_cast<uint64_t>(region.count);
}

std::vector<std::vector<float>> transpose_ids(const Ids& ids) {
    if (ids.empty()) return {};
    const size_t axes = ids[0].size();
    std::vector<std::vector<float>> out(axes, std::vector<float>(ids.size()));
    for (size_t r = 0; r < ids.size(); ++r) {
        for (size_t a = 0; a < axes; ++a) out[a][r] = ids[r][a];
    }
    return out;
}

std::vector<float> axis_frequencies(int dim, float theta) {
    if (dim < -1) throw std::length_error("rope: negative axis dimension");
    if (dim < 2) return {};
    const int n = dim / 2;
    std::vector<float> exponents(static_cast<size_t>(n), 0.0f);
    if (dim != 2 && dim != 3) {
        const float step = ((static_cast<float>(dim) - 2.0f) / static_cast<float>(dim)) / static_cast<float>(n - 1);
        for (int k = 0; k < n; ++k) exponents[static_cast<size_t>(k)] = static_cast<float>(k) * step;
    }
    std::vector<float> omega(static_cast<size_t>(n));
    for (int k = 0; k < n; ++k) omega[static_cast<size_t>(k)] = 1.0f / std::pow(theta, exponents[static_cast<size_t>(k)]);
    return omega;
}

std::vector<std::vector<float>> rotation_table(const std::vector<float>& positions,
                                               const std::vector<float>& frequencies) {
    std::vector<std::vector<float>> out(positions.size(), std::vector<float>(frequencies.size() * 4));
    for (size_t i = 0; i < positions.size(); ++i) {
        for (size_t k = 0; k < frequencies.size(); ++k) put_rotation(&out[i][k * 4], positions[i] * frequencies[k]);
    }
    return out;
}

std::vector<std::vector<float>> axis_rotation_table(const std::vector<float>& positions, int dim, float theta) {
    return rotation_table(positions, axis_frequencies(dim, theta));
}

std::vector<float> build_embedding(const Ids& ids, int bs, const std::vector<float>& thetas,
                                   const std::vector<int>& axes_dim, TableLayout layout,
                                   std::vector<AxisFrequency>* frequencies_out) {
    const std::vector<std::vector<float>> axes_ids = transpose_ids(ids);
    const size_t pos_len = bs > 0 ? ids.size() / static_cast<size_t>(bs) : 0;
    size_t half_dim = 0;
    for (int d : axes_dim) {
        if (d >= 2) half_dim += static_cast<size_t>(d / 2);
    }
    if (frequencies_out != nullptr) {
        frequencies_out->clear();
        frequencies_out->reserve(half_dim);
    }
    const size_t rows = bs > 0 ? static_cast<size_t>(bs) * pos_len : 0;
    const size_t width = 4 * half_dim;
    std::vector<float> out(rows * width, 0.0f);
    size_t offset = 0;
    for (size_t a = 0; a < axes_dim.size(); ++a) {
        const float theta = thetas.empty() ? 10000.0f : thetas[std::min(a, thetas.size() - 1)];
        const std::vector<float> omega = axis_frequencies(axes_dim[a], theta);
        if (frequencies_out != nullptr) {
            for (float w : omega) frequencies_out->push_back({static_cast<int64_t>(a), w});
        }
        if (omega.empty()) continue;
        const auto table = rotation_table(a < axes_ids.size() ? axes_ids[a] : std::vector<float>{}, omega);
        if (bs >= 1 && ids.size() >= static_cast<size_t>(bs)) {
            for (size_t b = 0; b < static_cast<size_t>(bs); ++b) {
                for (size_t j = 0; j < pos_len; ++j) {
                    std::copy(table[j].begin(), table[j].end(), out.begin() + static_cast<std::ptrdiff_t>((b * pos_len + j) * width + offset));
                }
            }
        }
        offset += 4 * omega.size();
    }
    if (layout == TableLayout::MATRIX) return out;
    std::vector<float> planes(out.size(), 0.0f);
    const size_t plane = rows * half_dim * 2;
    for (size_t i = 0; i < rows; ++i) {
        for (size_t k = 0; k < half_dim; ++k) {
            const float c = out[i * width + k * 4 + 0];
            const float s = out[i * width + k * 4 + 2];
            const size_t e = 2 * (i * half_dim + k);
            planes[e] = planes[e + 1] = c;
            planes[plane + e] = planes[plane + e + 1] = s;
        }
    }
    return planes;
}

ggml_tensor* apply(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe, bool interleaved) {
    const int64_t d = x->ne[0], n_head = x->ne[1], L = x->ne[2], N = x->ne[3];
    const int64_t half = d / 2;
    x = ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3));  // [d, L, n_head, N]
    if (interleaved) {
        x = ggml_reshape_4d(ctx, x, 2, half, L, n_head * N);
        x = ggml_ext_torch_permute(ctx, x, 1, 2, 3, 0);  // [d/2, L, n_head·N, 2]
    } else {
        x = ggml_reshape_4d(ctx, x, half, 2, L, n_head * N);
        x = ggml_ext_torch_permute(ctx, x, 0, 2, 3, 1);
    }
    x = ggml_cont(ctx, x);
    ggml_tensor* x0 = ggml_view_3d(ctx, x, half, L, n_head * N, x->nb[1], x->nb[2], 0);
    ggml_tensor* x1 = ggml_view_3d(ctx, x, half, L, n_head * N, x->nb[1], x->nb[2], x->nb[3]);
    x0 = ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, x0), 1, half, L, n_head * N), 2, half, L, n_head * N);
    x1 = ggml_repeat_4d(ctx, ggml_reshape_4d(ctx, ggml_cont(ctx, x1), 1, half, L, n_head * N), 2, half, L, n_head * N);

    pe = ggml_cont(ctx, ggml_permute(ctx, pe, 3, 0, 1, 2));  // [2, d/2, L, 2]
    ggml_tensor* pe0 = ggml_view_4d(ctx, pe, 2, half, L, 1, pe->nb[1], pe->nb[2], pe->nb[3], 0);
    ggml_tensor* pe1 = ggml_view_4d(ctx, pe, 2, half, L, 1, pe->nb[1], pe->nb[2], pe->nb[3], pe->nb[3]);

    ggml_tensor* out = ggml_mul(ctx, x0, pe0);
    out              = ggml_add_inplace(ctx, out, ggml_mul(ctx, x1, pe1));
    if (!interleaved) {
        out = ggml_cont(ctx, ggml_ext_torch_permute(ctx, out, 1, 0, 2, 3));  // [d/2, 2, ...]
    }
    return ggml_reshape_3d(ctx, out, d, L, n_head * N);
}

}  // namespace Rope
