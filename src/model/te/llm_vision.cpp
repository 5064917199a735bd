// The vision tower of the LLM text encoder (Qwen2.5-VL and Qwen3-VL layouts): host-side patch
// columns, windows, rotary positions and position-table lookups, the tower's blocks and the
// runner's encode operations.
#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/conv.h"
#include "model/common/embedding.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"
#include "model/te/llm.h"

namespace LLM {

namespace {

// Fetches a sub-block by the name its constructor stored it under. The cast is unchecked, so T
// must match the type that constructor created; changing a block's type means changing the
// matching child call too.
template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

// Columns of frames given by frame(f, c, y, x).
template <typename Frame>
sd::Tensor<float> patch_columns(int W, int H, const LLMVisionConfig& v, Frame frame) {
    const int p = v.patch_size, m = v.spatial_merge_size, T = v.temporal_patch_size;
    const int ch = static_cast<int>(v.in_channels);
    const int gh = H / p, gw = W / p;
    // Floats in one patch column, for example 3 channels * 2 frames * 14 * 14 = 1176.
    const int64_t rows = static_cast<int64_t>(ch) * T * p * p;
    sd::Tensor<float> out({rows, static_cast<int64_t>(gh) * gw});
    float* o = out.data();
    // Patches are emitted merge block by merge block, not row by row. With m = 2 and gw = 4 the
    // first columns are (0,0), (0,1), (1,0), (1,1), then (0,2), (0,3), (1,2), (1,3). The mergers
    // and the window reordering rely on the m * m patches of a block being adjacent. The loops
    // cover whole blocks, so gh and gw must be multiples of m for the tensor to be filled.
    for (int br = 0; br < gh / m; ++br) {
        for (int bc = 0; bc < gw / m; ++bc) {
            for (int ir = 0; ir < m; ++ir) {
                for (int ic = 0; ic < m; ++ic) {
                    const int r = br * m + ir, c = bc * m + ic;
                    // Inside a column x runs fastest, then y, frame and channel. VisionPatchEmbed
                    // multiplies the column by a flattened kernel, so this order has to stay the
                    // same as the kernel's memory order.
                    for (int cc = 0; cc < ch; ++cc) {
                        for (int f = 0; f < T; ++f) {
                            for (int y = 0; y < p; ++y) {
                                for (int x = 0; x < p; ++x) *o++ = frame(f, cc, r * p + y, c * p + x);
                            }
                        }
                    }
                }
            }
        }
    }
    return out;
}

}  // namespace

// A still picture has no time axis, so the reader ignores the frame index and the same pixels are
// repeated for each of the temporal_patch_size frames. The data is planar: x fastest, then y, then
// channel.
sd::Tensor<float> patchify_picture(const sd::Tensor<float>& picture, const LLMVisionConfig& v) {
    const auto& s = picture.shape();
    const int W = static_cast<int>(s[0]), H = static_cast<int>(s[1]);
    const float* d = picture.data();
    return patch_columns(W, H, v, [&](int, int c, int y, int x) {
        return d[(static_cast<int64_t>(c) * H + y) * W + x];
    });
}

// Takes exactly one temporal patch of frames, shaped [W, H, T, C, 1]. Unlike a still picture, each
// frame index reads its own pixels.
sd::Tensor<float> patchify_video_frames(const sd::Tensor<float>& frames, const LLMVisionConfig& v) {
    GGML_ASSERT(frames.dim() == 5 && "frames.dim() == 5");
    const auto& s = frames.shape();
    GGML_ASSERT(s[2] == v.temporal_patch_size && "frames.shape()[2] == vision_params.temporal_patch_size");
    GGML_ASSERT(s[3] == v.in_channels && "frames.shape()[3] == vision_params.in_channels");
    GGML_ASSERT(s[4] == 1 && "frames.shape()[4] == 1");
    const int W = static_cast<int>(s[0]), H = static_cast<int>(s[1]), T = static_cast<int>(s[2]);
    const float* d = frames.data();
    return patch_columns(W, H, v, [&](int f, int c, int y, int x) {
        // Frames vary faster than channels here: with T = 2, plane 0 is channel 0 of frame 0,
        // plane 1 is channel 0 of frame 1 and plane 2 is channel 1 of frame 0.
        return d[((static_cast<int64_t>(c) * T + f) * H + y) * W + x];
    });
}

// Groups the picture into square attention windows. The permutations count merge units (m * m
// patches), while the mask counts single patches. For instance, side 4, m = 2 and a grid of 8 rows
// by 12 columns give 4 x 6 units, split into a 4 x 4 window and a 4 x 2 one.
VisionWindows vision_windows(int grid_h, int grid_w, const LLMVisionConfig& v) {
    const int m = v.spatial_merge_size;
    // The window side in merge units, for example 112 / 14 / 2 = 4. Without the lower bound of 1,
    // a window smaller than a merge unit would give a step of 0 and the loops below would not
    // advance.
    const int side = std::max(1, v.window_size / v.patch_size / m);
    const int gh = grid_h / m, gw = grid_w / m;
    VisionWindows w;
    std::vector<int> bounds;  // patch counts of the windows, in order
    for (int wr = 0; wr < gh; wr += side) {
        for (int wc = 0; wc < gw; wc += side) {
            // Windows at the bottom and right edges are cut to what is left of the grid, so window
            // sizes can differ and have to be recorded in bounds.
            const int rows = std::min(side, gh - wr), cols = std::min(side, gw - wc);
            for (int r = 0; r < rows; ++r) {
                // index[new place] = raster unit. In the 4 x 6 example it begins 0, 1, 2, 3, 6, 7,
                // 8, 9, because the first window is four units wide and a raster row holds six.
                for (int c = 0; c < cols; ++c) w.index.push_back((wr + r) * gw + wc + c);
            }
            bounds.push_back(rows * cols * m * m);
        }
    }
    // The inverse permutation, reverse[raster unit] = new place. In the 4 x 6 example index[4] is
    // 6, so reverse[6] is 4, while unit 4 opens the second window and reverse[4] is 16.
    w.reverse.assign(w.index.size(), 0);
    for (size_t i = 0; i < w.index.size(); ++i) w.reverse[static_cast<size_t>(w.index[i])] = static_cast<int32_t>(i);
    const int64_t P = static_cast<int64_t>(grid_h) * grid_w;
    // Starts with all pairs blocked and then opens a zero square per window along the diagonal.
    // This works because reordered patches of one window are contiguous: the example has squares
    // of 64 and 32 patches in a 96 x 96 mask. Memory grows with the square of the patch count.
    w.mask.assign(static_cast<size_t>(P * P), -std::numeric_limits<float>::infinity());
    int64_t start = 0;
    for (int b : bounds) {
        const int64_t end = start + b;
        GGML_ASSERT(end <= P && "window_end_index <= grid_h * grid_w");
        for (int64_t i = start; i < end; ++i) {
            for (int64_t j = start; j < end; ++j) w.mask[static_cast<size_t>(i * P + j)] = 0.0f;
        }
        start = end;
    }
    return w;
}

// Builds rotary positions for patches that may have been reordered by merge unit. index maps a
// raster unit to its new place, so callers pass the reverse permutation of vision_windows, or an
// identity when nothing moves.
std::vector<float> vision_rope_table(int grid_h, int grid_w, int m, const std::vector<int32_t>& index, int head_dim) {
    const int64_t P = static_cast<int64_t>(grid_h) * grid_w;
    Rope::Ids ids(static_cast<size_t>(P), std::vector<float>(2, 0.0f));
    int64_t k = 0;
    const int64_t mm = static_cast<int64_t>(m) * m;
    for (int br = 0; br < grid_h / m; ++br) {
        for (int bc = 0; bc < grid_w / m; ++bc) {
            for (int ir = 0; ir < m; ++ir) {
                for (int ic = 0; ic < m; ++ic, ++k) {
                    // Moves the whole unit and keeps the patch's offset inside it; the result
                    // equals mm * index[unit] + k % mm. With mm = 4 and k = 25, the unit is 6; if
                    // index[6] is 4, place = 25 + 4 * (4 - 6) = 17.
                    const int64_t place = k + mm * (index[static_cast<size_t>(k / mm)] - k / mm);
                    GGML_ASSERT(place < P && "i < grid_h * grid_w");
                    // The ids keep the patch's row and column in the full picture, even though the
                    // entry is stored at its reordered place.
                    ids[static_cast<size_t>(place)] = {static_cast<float>(br * m + ir), static_cast<float>(bc * m + ic)};
                }
            }
        }
    }
    // Half of the head dimension encodes the row and the other half the column, both with base
    // 10000.
    return Rope::build_embedding(ids, 1, {10000.0f, 10000.0f}, {head_dim / 2, head_dim / 2});
}

// Prepares bilinear interpolation of an s x s position table to the patch grid, with the corners
// of grid and table aligned. The results follow the same merge-block order as patch_columns, so
// entry n belongs to patch column n.
VisionPosLookups vision_pos_lookups(int grid_h, int grid_w, int m, int s) {
    GGML_ASSERT(grid_h % m == 0 && "grid_h % merge_size == 0");
    GGML_ASSERT(grid_w % m == 0 && "grid_w % merge_size == 0");
    VisionPosLookups out;
    for (int br = 0; br < grid_h / m; ++br) {
        for (int bc = 0; bc < grid_w / m; ++bc) {
            for (int ir = 0; ir < m; ++ir) {
                for (int ic = 0; ic < m; ++ic) {
                    const int r = br * m + ir, c = bc * m + ic;
                    // With s = 8 and grid_h = 4, row 1 lands at 7 * 1 / 3 = 2.33, between table
                    // rows 2 and 3 with dy = 0.33. A grid of a single row would divide by zero, so
                    // it takes table row 0.
                    const double y = grid_h > 1 ? static_cast<double>(s - 1) * r / (grid_h - 1) : 0.0;
                    const double x = grid_w > 1 ? static_cast<double>(s - 1) * c / (grid_w - 1) : 0.0;
                    const int y0 = static_cast<int>(std::floor(y)), x0 = static_cast<int>(std::floor(x));
                    // The last grid row lands exactly on s - 1, where y0 + 1 would lie outside the
                    // table. The clamp repeats the edge row, and as dy is 0 there, the repeated
                    // entry adds nothing.
                    const int y1 = std::min(y0 + 1, s - 1), x1 = std::min(x0 + 1, s - 1);
                    const double dy = y - y0, dx = x - x0;
                    // The table is flattened by rows, hence s * row + column. The corner order
                    // must match that of wt below; the four weights sum to 1.
                    const int idx[4]   = {s * y0 + x0, s * y0 + x1, s * y1 + x0, s * y1 + x1};
                    const double wt[4] = {(1 - dy) * (1 - dx), (1 - dy) * dx, dy * (1 - dx), dy * dx};
                    for (int q = 0; q < 4; ++q) {
                        out.idx[q].push_back(idx[q]);
                        out.weight[q].push_back(static_cast<float>(wt[q]));
                    }
                }
            }
        }
    }
    return out;
}

// Chooses the block names and kernel shapes under which the weights are held: two per-frame 2D
// kernels in the split layout, one 3D kernel otherwise. Stride equals kernel size in both, which
// is what lets forward replace the convolution with a matrix product.
VisionPatchEmbed::VisionPatchEmbed(const LLMVisionConfig& v)
    : split(v.split_patch_embed), kind(v.kind), p(v.patch_size), t(v.temporal_patch_size), c(v.in_channels),
      h(v.hidden_size) {
    const int pi = static_cast<int>(p), ti = static_cast<int>(t);
    if (split) {
        blocks["proj.0"] = std::make_shared<Conv2d>(c, h, std::pair<int, int>{pi, pi}, std::pair<int, int>{pi, pi},
                                                    std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, false);
        blocks["proj.1"] = std::make_shared<Conv2d>(c, h, std::pair<int, int>{pi, pi}, std::pair<int, int>{pi, pi},
                                                    std::pair<int, int>{0, 0}, std::pair<int, int>{1, 1}, false);
    } else {
        blocks["proj"] = std::make_shared<Conv3d>(c, h, std::array<int, 3>{ti, pi, pi}, std::array<int, 3>{ti, pi, pi},
                                                  std::array<int, 3>{0, 0, 0}, std::array<int, 3>{1, 1, 1}, kind == 1);
    }
}

// In the split layout a kind 1 tower has one bias for the sum of both frames, so it belongs to
// this block and not to either convolution.
void VisionPatchEmbed::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (split && kind == 1) params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, h);
}

ggml_tensor* VisionPatchEmbed::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx   = rctx->ctx;
    const int64_t count = x->ne[1];
    // A kernel of stride equal to its size over one patch is a product with the flattened kernel.
    auto product = [&](GGMLBlock& conv, ggml_tensor* cols, int64_t width) {
        // The kernel becomes [width, h], so multiplying it with columns of [width, count] gives
        // [h, count]. The convolution blocks serve as weight holders; their own forward is not
        // called here.
        ggml_tensor* w = ggml_reshape_2d(ctx, conv.params["weight"], width, h);
        return ggml_mul_mat(ctx, w, cols);
    };
    ggml_tensor* out = nullptr;
    if (split) {
        // Separates the frame axis of the flat column, relying on the x, y, frame, channel order
        // that patch_columns writes.
        ggml_tensor* v4 = ggml_reshape_4d(ctx, x, p * p, t, c, count);
        // There are two kernels, proj.0 and proj.1, so at most the first two frames contribute;
        // with t = 1 just proj.0 is used. Summing the two products equals one 3D kernel spanning
        // both frames.
        for (int64_t f = 0; f < 2 && f < t; ++f) {
            ggml_tensor* frame = ggml_view_4d(ctx, v4, p * p, 1, c, count, v4->nb[1], v4->nb[2], v4->nb[3],
                                              static_cast<size_t>(f) * v4->nb[1]);
            // The view picks one frame out of each channel and so has gaps in memory. It has to be
            // made contiguous before it can be flattened to p * p * c values per patch.
            frame              = ggml_reshape_2d(ctx, ggml_cont(ctx, frame), p * p * c, count);
            ggml_tensor* y     = product(*blocks.at("proj." + std::to_string(f)), frame, p * p * c);
            out                = out == nullptr ? y : ggml_add(ctx, out, y);
        }
        if (params.count("bias")) out = ggml_add(ctx, out, params["bias"]);
    } else {
        auto& conv = *blocks.at("proj");
        out        = product(conv, x, p * p * t * c);
        if (conv.params.count("bias")) out = ggml_add(ctx, out, conv.params["bias"]);
    }
    return out;  // [h, count]
}

VisionAttention::VisionAttention(bool split_qkv, int64_t hidden, int64_t heads)
    : split_qkv(split_qkv), heads(heads), head_dim(hidden / heads) {
    // head_dim comes from an integer division, so this catches a hidden size that the heads do not
    // divide evenly.
    GGML_ASSERT(heads * head_dim == hidden && "num_heads * head_dim == hidden_size");
    if (split_qkv) {
        blocks["q_proj"] = std::make_shared<Linear>(hidden, hidden);
        blocks["k_proj"] = std::make_shared<Linear>(hidden, hidden);
        blocks["v_proj"] = std::make_shared<Linear>(hidden, hidden);
    } else {
        blocks["qkv"] = std::make_shared<Linear>(hidden, 3 * hidden);
    }
    blocks["proj"] = std::make_shared<Linear>(hidden, hidden);
}

ggml_tensor* VisionAttention::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    ggml_context* ctx = rctx->ctx;
    const int64_t L   = x->ne[1];
    ggml_tensor *q, *k, *v;
    if (split_qkv) {
        q = child<Linear>(*this, "q_proj")->forward(rctx, x);
        k = child<Linear>(*this, "k_proj")->forward(rctx, x);
        v = child<Linear>(*this, "v_proj")->forward(rctx, x);
    } else {
        // The leading :: is needed because the member flag split_qkv hides the free function of
        // the same name.
        auto parts = ::split_qkv(ctx, child<Linear>(*this, "qkv")->forward(rctx, x));
        q = parts[0], k = parts[1], v = parts[2];
    }
    // Reshaping needs contiguous memory, which the pieces of a joint qkv projection need not have,
    // hence the cont calls.
    q = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, q), head_dim, heads, L, 1);
    k = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, k), head_dim, heads, L, 1);
    v = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, v), head_dim, heads, L, 1);
    // Rotary positions go into the queries and keys, which decide the attention scores; the values
    // stay unrotated. pe must be in the same patch order as x, including any window reordering.
    q = Rope::apply(ctx, q, pe, false);  // [d, L, heads]
    k = Rope::apply(ctx, k, pe, false);
    // A null mask lets all patches attend to one another; otherwise the mask confines them to
    // their window.
    ggml_tensor* out = ggml_ext_attention_ext(rctx, q, k, v, heads, mask, true, rctx->use_flash_attention, 1.0f);
    return child<Linear>(*this, "proj")->forward(rctx, out);
}

// Kind 1 uses a plain two-layer network, other kinds a gated one with three projections. The
// constructor and forward must branch alike, since forward looks the layers up by name.
VisionMLP::VisionMLP(uint32_t kind, int64_t hidden, int64_t inner) : kind(kind) {
    if (kind == 1) {
        blocks["linear_fc1"] = std::make_shared<Linear>(hidden, inner);
        blocks["linear_fc2"] = std::make_shared<Linear>(inner, hidden);
    } else {
        blocks["gate_proj"] = std::make_shared<Linear>(hidden, inner);
        blocks["up_proj"]   = std::make_shared<Linear>(hidden, inner);
        blocks["down_proj"] = std::make_shared<Linear>(inner, hidden);
    }
}

ggml_tensor* VisionMLP::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    if (kind == 1) {
        // ggml_gelu is the approximate GELU, unlike the exact form the mergers use, so the two
        // calls are not interchangeable.
        ggml_tensor* h = ggml_gelu(ctx, child<Linear>(*this, "linear_fc1")->forward(rctx, x));
        return child<Linear>(*this, "linear_fc2")->forward(rctx, h);
    }
    ggml_tensor* g = ggml_silu(ctx, child<Linear>(*this, "gate_proj")->forward(rctx, x));
    // The SiLU branch scales the up projection element by element before it is projected back to
    // the hidden size.
    g              = ggml_mul(ctx, g, child<Linear>(*this, "up_proj")->forward(rctx, x));
    return child<Linear>(*this, "down_proj")->forward(rctx, g);
}

// eps applies to the norms inside the blocks; the mergers use their own fixed 1e-6.
VisionBlock::VisionBlock(bool split_qkv, uint32_t kind, int64_t hidden, int64_t inner, int64_t heads, float eps)
    : kind(kind) {
    blocks["attn"] = std::make_shared<VisionAttention>(split_qkv, hidden, heads);
    blocks["mlp"]  = std::make_shared<VisionMLP>(kind, hidden, inner);
    for (const char* n : {"norm1", "norm2"}) {
        if (kind == 1) {
            blocks[n] = std::make_shared<LayerNorm>(hidden, eps);
        } else {
            blocks[n] = std::make_shared<RMSNorm>(hidden, eps);
        }
    }
}

ggml_tensor* VisionBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask) {
    // Both norm types are reached through their common base UnaryBlock, so this code need not
    // branch on kind.
    auto norm = [&](const char* n, ggml_tensor* t) { return std::static_pointer_cast<UnaryBlock>(blocks.at(n))->forward(rctx, t); };
    // Pre-norm residual layout: the norm is applied to the input of the sublayer, while the sum
    // takes the unnormalised tensor. The second step does the same with the attention result h.
    ggml_tensor* h = ggml_add(rctx->ctx, x, child<VisionAttention>(*this, "attn")->forward(rctx, norm("norm1", x), pe, mask));
    return ggml_add(rctx->ctx, h, child<VisionMLP>(*this, "mlp")->forward(rctx, norm("norm2", h)));
}

// Turns m * m neighbouring patches into one output token. width is the joined size, for example
// 1280 * 2 * 2 = 5120.
VisionPatchMerger::VisionPatchMerger(uint32_t kind, int64_t out, int64_t hidden, int64_t m)
    : kind(kind), width(hidden * m * m) {
    if (kind == 1) {
        blocks["norm"]       = std::make_shared<LayerNorm>(hidden, 1e-6f);
        blocks["linear_fc1"] = std::make_shared<Linear>(width, width);
        blocks["linear_fc2"] = std::make_shared<Linear>(width, out);
    } else {
        blocks["ln_q"]  = std::make_shared<RMSNorm>(hidden, 1e-6f);
        blocks["mlp.0"] = std::make_shared<Linear>(width, width);
        blocks["mlp.2"] = std::make_shared<Linear>(width, out);
    }
}

ggml_tensor* VisionPatchMerger::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    const bool k1     = kind == 1;
    // This norm runs on single patches of the hidden size, before they are joined.
    // Qwen3VLDeepStackMerger does it the other way round, so the two are not interchangeable.
    x = std::static_pointer_cast<UnaryBlock>(blocks.at(k1 ? "norm" : "ln_q"))->forward(rctx, x);
    // Joins m * m consecutive columns, for example [1280, 96] into [5120, 24]. That yields a
    // square of the picture because patch_columns keeps merge blocks together and window
    // reordering moves whole units.
    x = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), width, ggml_nelements(x) / width);
    x = child<Linear>(*this, k1 ? "linear_fc1" : "mlp.0")->forward(rctx, x);
    x = ggml_gelu_erf(ctx, x);  // both towers' mergers: the exact GELU
    return child<Linear>(*this, k1 ? "linear_fc2" : "mlp.2")->forward(rctx, x);
}

// Projects the output of an intermediate block to tokens of the same shape as the final merger's.
// The norm spans the joined width, so it is created with width and applied after the reshape.
Qwen3VLDeepStackMerger::Qwen3VLDeepStackMerger(int64_t out, int64_t hidden, int64_t m) : width(hidden * m * m) {
    blocks["norm"]       = std::make_shared<LayerNorm>(width, 1e-6f);
    blocks["linear_fc1"] = std::make_shared<Linear>(width, width);
    blocks["linear_fc2"] = std::make_shared<Linear>(width, out);
}

ggml_tensor* Qwen3VLDeepStackMerger::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    ggml_context* ctx = rctx->ctx;
    x = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), width, ggml_nelements(x) / width);
    x = child<LayerNorm>(*this, "norm")->forward(rctx, x);
    x = ggml_gelu_erf(ctx, child<Linear>(*this, "linear_fc1")->forward(rctx, x));
    return child<Linear>(*this, "linear_fc2")->forward(rctx, x);
}

VisionModel::VisionModel(bool split_qkv, const LLMVisionConfig& v, float eps) : v(v) {
    blocks["patch_embed"] = std::make_shared<VisionPatchEmbed>(v);
    if (v.num_position_embeddings > 0) {
        blocks["pos_embed"] = std::make_shared<Embedding>(v.hidden_size, v.num_position_embeddings);
        // The table is treated as a square grid: 2304 embeddings give a side of 48.
        // vision_pos_lookups needs this side to compute its row numbers.
        pos_side            = static_cast<int>(std::sqrt(static_cast<double>(v.num_position_embeddings)));
    }
    for (int i = 0; i < v.depth; ++i) {
        blocks["blocks." + std::to_string(i)] =
            std::make_shared<VisionBlock>(split_qkv, v.kind, v.hidden_size, v.intermediate_size, v.num_heads, eps);
    }
    blocks["merger"] = std::make_shared<VisionPatchMerger>(v.kind, v.out_hidden_size, v.hidden_size, v.spatial_merge_size);
    // The number in the name is the position in deepstack_visual_indexes, not the block the merger
    // listens to; forward makes that link.
    for (size_t j = 0; j < v.deepstack_visual_indexes.size(); ++j) {
        blocks["deepstack_merger_list." + std::to_string(j)] =
            std::make_shared<Qwen3VLDeepStackMerger>(v.out_hidden_size, v.hidden_size, v.spatial_merge_size);
    }
}

// Returns the merged tokens first, then the deepstack outputs in the order their blocks run. The
// window tensors and pos_embed are optional and skipped when null. pe must already be in window
// order if window_index is given.
std::vector<ggml_tensor*> VisionModel::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* pe,
                                               ggml_tensor* window_index, ggml_tensor* reverse_index,
                                               ggml_tensor* window_mask, ggml_tensor* pos_embed) {
    ggml_context* ctx = rctx->ctx;
    const int64_t mm  = static_cast<int64_t>(v.spatial_merge_size) * v.spatial_merge_size;
    x = child<VisionPatchEmbed>(*this, "patch_embed")->forward(rctx, x);
    sd::ggml_graph_cut::mark_graph_cut(x, "llm.vision.prelude", "x");
    // The position embeddings are in merge-block order, so they have to be added before the
    // windows reorder the patches.
    if (pos_embed != nullptr) x = ggml_add(ctx, x, pos_embed);
    const int64_t h = x->ne[0], count = x->ne[1];
    if (window_index != nullptr) {
        // Packs each merge unit into one wide row, so that get_rows moves units whole and
        // window_index can count units instead of patches.
        ggml_tensor* g = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), h * mm, count / mm);
        g              = ggml_get_rows(ctx, g, window_index);
        x              = ggml_reshape_2d(ctx, g, h, count);
    }
    std::vector<ggml_tensor*> deep;
    for (int i = 0; i < v.depth; ++i) {
        // Blocks listed in fullatt_block_indexes see the whole picture. If window_mask itself is
        // null, all blocks do.
        ggml_tensor* mask = v.fullatt_block_indexes.count(i) ? nullptr : window_mask;
        x = child<VisionBlock>(*this, "blocks." + std::to_string(i))->forward(rctx, x, pe, mask);
        auto it = std::find(v.deepstack_visual_indexes.begin(), v.deepstack_visual_indexes.end(), i);
        if (it != v.deepstack_visual_indexes.end()) {
            // Finds which merger belongs to this block: with indexes {5, 11, 17}, block 11 uses
            // deepstack_merger_list.1. The merger reads x on the side; the next block still gets
            // the unmerged patches.
            const size_t k = static_cast<size_t>(it - v.deepstack_visual_indexes.begin());
            deep.push_back(child<Qwen3VLDeepStackMerger>(*this, "deepstack_merger_list." + std::to_string(k))->forward(rctx, x));
        }
        sd::ggml_graph_cut::mark_graph_cut(x, "llm.vision.blocks." + std::to_string(i), "x");
    }
    ggml_tensor* y = child<VisionPatchMerger>(*this, "merger")->forward(rctx, x);
    sd::ggml_graph_cut::mark_graph_cut(y, "llm.vision.final", "x");
    // After merging there is one row per unit, so the unit permutation applies directly and
    // restores raster order. Doing this before the merger would need the packing step again.
    if (reverse_index != nullptr) y = ggml_get_rows(ctx, y, reverse_index);
    std::vector<ggml_tensor*> out = {y};
    out.insert(out.end(), deep.begin(), deep.end());
    return out;
}

// Creates the input tensors, fills them from host data and wires them to the tower. The host
// arrays for lookups, windows and rope are kept in the caller's buffers rather than in locals, so
// the pointers handed to the runner outlast this call. outputs may be null when the caller wants
// just the merged tokens.
ggml_tensor* build_vision_graph(GGMLRunner* runner, GGMLRunnerContext* rctx, VisionModel& vm,
                                const sd::Tensor<float>& columns, int grid_h, int grid_w, VisionHostBuffers& buffers,
                                std::vector<ggml_tensor*>* outputs) {
    ggml_context* cctx       = runner->compute_ctx;
    const LLMVisionConfig& v = vm.v;
    const int m              = v.spatial_merge_size;
    const int head_dim       = static_cast<int>(v.hidden_size / v.num_heads);
    ggml_tensor* x           = ggml_new_tensor_2d(cctx, GGML_TYPE_F32, columns.shape()[0], columns.shape()[1]);
    runner->set_backend_tensor_data(x, columns.data());
    const int64_t P = static_cast<int64_t>(grid_h) * grid_w;
    ggml_tensor *widx = nullptr, *ridx = nullptr, *wmask = nullptr, *pos = nullptr;
    std::vector<int32_t> identity;
    // Kind 1 adds interpolated learned positions and attends without windows; other kinds use
    // windows and rotary positions alone. The tensors a layout does not need stay null, and
    // VisionModel::forward skips those steps.
    if (v.kind == 1) {
        GGML_ASSERT(vm.blocks.count("pos_embed") && "pos_embed != nullptr");
        buffers.pos_lookups = vision_pos_lookups(grid_h, grid_w, m, vm.pos_side);
        auto table          = child<Embedding>(vm, "pos_embed")->params["weight"];
        for (int q = 0; q < 4; ++q) {
            ggml_tensor* idx = ggml_new_tensor_1d(cctx, GGML_TYPE_I32, P);
            runner->set_backend_tensor_data(idx, buffers.pos_lookups.idx[q].data());
            // Shape [1, P] broadcasts one weight over the whole embedding of its patch. Summing
            // the four weighted lookups finishes the bilinear interpolation inside the graph.
            ggml_tensor* wt = ggml_new_tensor_2d(cctx, GGML_TYPE_F32, 1, P);
            runner->set_backend_tensor_data(wt, buffers.pos_lookups.weight[q].data());
            ggml_tensor* rows = ggml_mul(cctx, ggml_get_rows(cctx, table, idx), wt);
            pos               = pos == nullptr ? rows : ggml_add(cctx, pos, rows);
        }
        // Nothing is reordered here, so each merge unit keeps its place. The vector is read while
        // the rope table is built and not uploaded, so it can be local.
        identity.resize(static_cast<size_t>(P / (m * m)));
        for (size_t i = 0; i < identity.size(); ++i) identity[i] = static_cast<int32_t>(i);
        buffers.rope = vision_rope_table(grid_h, grid_w, m, identity, head_dim);
    } else {
        VisionWindows& windows = buffers.windows;
        windows                = vision_windows(grid_h, grid_w, v);
        widx = ggml_new_tensor_1d(cctx, GGML_TYPE_I32, static_cast<int64_t>(windows.index.size()));
        runner->set_backend_tensor_data(widx, windows.index.data());
        ridx = ggml_new_tensor_1d(cctx, GGML_TYPE_I32, static_cast<int64_t>(windows.reverse.size()));
        runner->set_backend_tensor_data(ridx, windows.reverse.data());
        wmask = ggml_new_tensor_2d(cctx, GGML_TYPE_F32, P, P);
        runner->set_backend_tensor_data(wmask, windows.mask.data());
        // The patches will be in window order when the blocks run, so their rotary entries are put
        // there too; reverse gives the new place of each raster unit.
        buffers.rope = vision_rope_table(grid_h, grid_w, m, windows.reverse, head_dim);
    }
    // Holds a 2 x 2 rotation per pair of head channels and patch, so the rope buffer needs 2 *
    // head_dim * P floats. With head_dim 80 the shape is [2, 2, 40, P].
    ggml_tensor* pe = ggml_new_tensor_4d(cctx, GGML_TYPE_F32, 2, 2, head_dim / 2, P);
    runner->set_backend_tensor_data(pe, buffers.rope.data());
    auto outs = vm.forward(rctx, x, pe, widx, ridx, wmask, pos);
    if (outputs != nullptr) *outputs = outs;
    return outs[0];
}

ggml_tensor* LLMRunner::build_vision(GGMLRunnerContext* rctx, const sd::Tensor<float>& columns, int grid_h, int grid_w,
                                     std::vector<ggml_tensor*>* outputs) {
    GGML_ASSERT(enable_vision && "enable_vision");
    return build_vision_graph(this, rctx, *child<VisionModel>(*model, "visual"), columns, grid_h, grid_w,
                              vision_buffers, outputs);
}

namespace {

void check_picture(const sd::Tensor<float>& picture, const LLMVisionConfig& v) {
    // Both sides must divide into whole merge units. With patches of 14 and m = 2 the unit is 28
    // pixels, so a 448 x 336 picture passes and gives 32 x 24 patches, or 192 tokens.
    const int64_t unit = static_cast<int64_t>(v.patch_size) * v.spatial_merge_size;
    GGML_ASSERT(picture.dim() >= 2 && picture.shape()[1] % unit == 0 &&
                "image->ne[1] % (config.vision.patch_size * config.vision.spatial_merge_size) == 0");
    GGML_ASSERT(picture.shape()[0] % unit == 0 &&
                "image->ne[0] % (config.vision.patch_size * config.vision.spatial_merge_size) == 0");
}

// Undoes the concatenation along the first dimension made by the encode operations. With hidden =
// 4 and count = 3, floats 0-3 of a column go to output 0, 4-7 to output 1 and 8-11 to output 2. An
// empty result gives an empty list, so callers must check before indexing.
std::vector<sd::Tensor<float>> split_outputs(const sd::Tensor<float>& combined, int64_t hidden, size_t count) {
    if (combined.empty()) return {};
    GGML_ASSERT(combined.shape()[0] == hidden * static_cast<int64_t>(count) &&
                "combined.shape()[0] == config.hidden_size * static_cast<int64_t>(output_count)");
    // A one-dimensional result is taken as a single token.
    const int64_t N = combined.dim() > 1 ? combined.shape()[1] : 1;
    std::vector<sd::Tensor<float>> out(count, sd::Tensor<float>({hidden, N}));
    for (int64_t n = 0; n < N; ++n) {
        for (size_t k = 0; k < count; ++k) {
            const float* src = combined.data() + n * hidden * static_cast<int64_t>(count) + static_cast<int64_t>(k) * hidden;
            std::copy(src, src + hidden, out[k].data() + n * hidden);
        }
    }
    return out;
}

}  // namespace

// Returns the merged tokens alone. The patch columns are stored in a member, so the data the graph
// input points to outlives the builder call.
sd::Tensor<float> LLMRunner::encode_image(int n_threads, const sd::Tensor<float>& picture, bool release) {
    GGML_ASSERT(enable_vision && "enable_vision");
    check_picture(picture, config.vision);
    vision_columns = patchify_picture(picture, config.vision);
    const int gh = static_cast<int>(picture.shape()[1] / config.vision.patch_size);
    const int gw = static_cast<int>(picture.shape()[0] / config.vision.patch_size);
    auto builder = [&]() {
        ggml_cgraph* gf        = new_graph_custom(65536);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, build_vision(&rctx, vision_columns, gh, gw, nullptr));
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, release), 2);
}

// Like encode_image, but also returns the deepstack outputs after the merged tokens, in the order
// VisionModel::forward gives them.
std::vector<sd::Tensor<float>> LLMRunner::encode_image_outputs(int n_threads, const sd::Tensor<float>& picture,
                                                               bool release) {
    GGML_ASSERT(enable_vision && "enable_vision");
    check_picture(picture, config.vision);
    vision_columns = patchify_picture(picture, config.vision);
    const int gh = static_cast<int>(picture.shape()[1] / config.vision.patch_size);
    const int gw = static_cast<int>(picture.shape()[0] / config.vision.patch_size);
    auto builder = [&]() {
        ggml_cgraph* gf        = new_graph_custom(65536);
        GGMLRunnerContext rctx = get_context(gf);
        std::vector<ggml_tensor*> outs;
        build_vision(&rctx, vision_columns, gh, gw, &outs);
        GGML_ASSERT(!outs.empty() && "!outputs.empty()");
        // The computation returns one tensor, so the outputs are joined along the embedding
        // dimension. They all have out_hidden_size rows and one column per merge unit, which makes
        // this possible.
        ggml_build_forward_expand(gf, ggml_ext_vec_concat(compute_ctx, outs, 0));
        return gf;
    };
    const auto combined = sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, release), 2);
    // One merged output plus one per deepstack index. The split uses config.hidden_size, so the
    // tower's output width must equal it; split_outputs asserts the total.
    return split_outputs(combined, config.hidden_size, 1 + config.vision.deepstack_visual_indexes.size());
}

// Encodes a single temporal patch of video frames as one grid, so longer clips need a call per
// group of temporal_patch_size frames. check_picture is not used; vision_pos_lookups asserts that
// the grid divides into merge units.
std::vector<sd::Tensor<float>> LLMRunner::encode_video_block_outputs(int n_threads, const sd::Tensor<float>& frames,
                                                                     bool release) {
    GGML_ASSERT(enable_vision && "enable_vision");
    vision_columns = patchify_video_frames(frames, config.vision);
    const int gh = static_cast<int>(frames.shape()[1] / config.vision.patch_size);
    const int gw = static_cast<int>(frames.shape()[0] / config.vision.patch_size);
    // Video is limited to the kind 1 layout, the one with a learned position table.
    GGML_ASSERT(config.vision.kind == 1 && "pos_embed != nullptr");
    auto builder = [&]() {
        ggml_cgraph* gf        = new_graph_custom(65536);
        GGMLRunnerContext rctx = get_context(gf);
        std::vector<ggml_tensor*> outs;
        build_vision(&rctx, vision_columns, gh, gw, &outs);
        GGML_ASSERT(!outs.empty() && "!outputs.empty()");
        ggml_build_forward_expand(gf, ggml_ext_vec_concat(compute_ctx, outs, 0));
        return gf;
    };
    const auto combined = sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, release), 2);
    return split_outputs(combined, config.hidden_size, 1 + config.vision.deepstack_visual_indexes.size());
}

}  // namespace LLM
