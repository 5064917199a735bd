// Graph-building helpers layered on the tensor library: linear layers (float, int8 tensorwise),
// 1-D/2-D/3-D convolutions, padding with circular axes, slicing and chunking, multi-head
// attention over the sage, flash and plain routes, casts, constants from the runner's build-in
// tensors, normalisations, activations and the timestep embedding. Each helper only adds nodes
// to the given compute context; nothing is computed here. Checks guard arguments chosen by the
// calling network code and stop the process with the condition text.
#pragma once

#include <cstdint>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml-backend.h"
#include "ggml.h"

// Name of the build-in tensors the runner puts into every compute context.
#define SD_BUILD_IN_ONE_NAME "ggml_runner_build_in_tensor:one"
#define SD_BUILD_IN_ZERO_INT_NAME "ggml_runner_build_in_tensor:zero_int"

bool ggml_ext_is_contiguous(const ggml_tensor* x);
// x itself when contiguous, else a contiguous copy.
ggml_tensor* ggml_ext_cont(ggml_context* ctx, ggml_tensor* x);
// Result dimension i is input dimension a_i.
ggml_tensor* ggml_ext_torch_permute(ggml_context* ctx, ggml_tensor* x, int a0, int a1, int a2, int a3);
// View of [start, end) along dim; negative bounds count from the end.
ggml_tensor* ggml_ext_slice(ggml_context* ctx, ggml_tensor* x, int dim, int64_t start, int64_t end,
                            bool cont = true);
std::vector<ggml_tensor*> ggml_ext_chunk(ggml_context* ctx, ggml_tensor* x, int num, int64_t dim, bool cont = true);
// Pairwise tree concatenation along dim; the list is consumed and must not be empty.
ggml_tensor* ggml_ext_vec_concat(ggml_context* ctx, std::vector<ggml_tensor*>& xs, int dim);

ggml_tensor* ggml_ext_silu_act(ggml_context* ctx, ggml_tensor* x, bool swap = false);
ggml_tensor* ggml_ext_group_norm_32(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_scale(ggml_context* ctx, ggml_tensor* x, float factor, bool inplace = false);
ggml_tensor* ggml_ext_gelu(ggml_context* ctx, ggml_tensor* x, bool inplace = false);
ggml_tensor* ggml_ext_gelu_quick(ggml_context* ctx, ggml_tensor* x, bool inplace = false);

// x·Wᵀ + b; a scale other than 1 scales x down before the product and the product back up.
ggml_tensor* ggml_ext_linear(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                             bool force_prec_f32 = false, float scale = 1.0f);
ggml_tensor* ggml_ext_linear_i8_tensorwise(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* w_scale,
                                           ggml_tensor* b, int group_size, float scale = 1.0f);

// Leading and trailing padding per dimension; circular axes wrap around.
ggml_tensor* ggml_ext_pad_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, int lp0, int rp0, int lp1,
                              int rp1, int lp2, int rp2, int lp3, int rp3, bool circular_x = false,
                              bool circular_y = false);
ggml_tensor* ggml_ext_pad(ggml_context* ctx, ggml_tensor* x, int p0, int p1, int p2 = 0, int p3 = 0,
                          bool circular_x = false, bool circular_y = false);

// x [L, C_in, N] (F32), w [K, C_in/groups, C_out] -> [L_out, C_out, N].
ggml_tensor* ggml_ext_conv_1d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1,
                              int p0 = 0, int d0 = 1, int64_t groups = 1, bool compute_f32 = false);
// x [W, H, C_in, N], w [KW, KH, C_in, C_out]; index 0 of stride/padding/dilation is the width.
ggml_tensor* ggml_ext_conv_2d(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s0 = 1,
                              int s1 = 1, int p0 = 0, int p1 = 0, int d0 = 1, int d1 = 1, bool direct = false,
                              bool circular_x = false, bool circular_y = false, float scale = 1.0f,
                              bool winograd = false, int winograd_tile = 2);
// x [W, H, D, C_in·N], w [KW, KH, KD, C_in·C_out] -> [W_out, H_out, D_out, C_out·N]. With front (of
// x's width, height and channels), over front's frames and then x's (N = 1), p2 zero frames before
// them and none after: the direct route reads both where they lie, the others their padded
// concatenation.
ggml_tensor* ggml_ext_conv_3d(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                              ggml_tensor* b, int64_t in_channels, int s0 = 1, int s1 = 1, int s2 = 1, int p0 = 0,
                              int p1 = 0, int p2 = 0, int d0 = 1, int d1 = 1, int d2 = 1, bool im2col_f32 = false,
                              bool direct = false, float scale = 1.0f, bool winograd = false,
                              int winograd_tile = 2, ggml_tensor* front = nullptr);
// Convolution along dimension 1 only.
ggml_tensor* ggml_ext_conv_3d_nx1x1(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b, int s = 1,
                                    int p = 0, int d = 1);

// [3c, L, N] -> {q, k, v} each [c, L, N]; [W, H, 3c, N] -> each [W, H, c, N].
std::vector<ggml_tensor*> split_qkv(ggml_context* ctx, ggml_tensor* qkv);
std::vector<ggml_tensor*> split_image_qkv(ggml_context* ctx, ggml_tensor* qkv);

// Constant F32 tensors built from the build-in "one" tensor of the context.
ggml_tensor* ggml_ext_full(ggml_context* ctx, float value, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_zeros(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_ones(ggml_context* ctx, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3);
ggml_tensor* ggml_ext_zeros_like(ggml_context* ctx, ggml_tensor* x);
ggml_tensor* ggml_ext_ones_like(ggml_context* ctx, ggml_tensor* x);
// x (contiguous) as F32, through the build-in tensors.
ggml_tensor* ggml_ext_cast_f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x);

// Multi-head attention -> [n_head·d_head, L_q, N]. Routes: sage (no mask, d <= 128), flash
// (mask absent or ne3 == 1), plain; each only when the back end accepts its node. With short_cpu,
// the plain route of sequences of at most 128 queries and keys on the CPU is one flash node on the
// F32 keys and values (within the float bound of the separate products and softmax).
ggml_tensor* ggml_ext_attention_ext(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* q, ggml_tensor* k,
                                    ggml_tensor* v, int64_t n_head, ggml_tensor* mask = nullptr,
                                    bool skip_reshape = false, bool flash_attn = false, float kv_scale = 1.0f,
                                    bool sage_attn = false, bool* used_flash = nullptr, bool short_cpu = false);
ggml_tensor* ggml_ext_attention_ext(GGMLRunnerContext* rctx, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                                    int64_t n_head, ggml_tensor* mask = nullptr, bool skip_reshape = false,
                                    bool flash_attn = false, float kv_scale = 1.0f, bool* used_flash = nullptr);

ggml_tensor* ggml_ext_layer_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                 float eps = 1e-05f);
ggml_tensor* ggml_ext_group_norm(ggml_context* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                                 int num_groups = 32, float eps = 1e-05f);
ggml_tensor* ggml_ext_timestep_embedding(ggml_context* ctx, ggml_tensor* timesteps, int dim,
                                         int max_period = 10000, float time_factor = 1.0f);
// Mode-m product: dimension m of t contracted with dimension 0 of m_mat.
ggml_tensor* ggml_ext_mul_n_mode(ggml_context* ctx, ggml_tensor* t, ggml_tensor* m_mat, int mode = 0);
ggml_tensor* ggml_ext_kronecker(ggml_context* ctx, ggml_tensor* a, ggml_tensor* b);
