// Patchify and unpatchify: cut a latent into non-overlapping patches, one token per patch, and
// fold tokens back. Pure reshapes and permutations of graph tensors. Tokens are row-major over
// the patch grid; with patch_last the patch offsets vary fastest inside a token, otherwise the
// channels do. A patchify and the unpatchify with the same sizes and order are exact inverses.
#pragma once

#include <cstdint>

#include "core/graph/ggml_runner.h"
#include "ggml.h"

// [W, H, C, N] -> [C·ph·pw, h·w, N]
ggml_tensor* dit_patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool patch_last = true);
// [C·ph·pw, h·w, N] -> [w·pw, h·ph, C, N]
ggml_tensor* dit_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                            bool patch_last = true);
// [W, H, T, C·N] -> [C·pt·ph·pw, t·h·w, N, 1]
ggml_tensor* dit_patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N,
                             bool patch_last = true);
// [C·pt·ph·pw, t·h·w, N] -> [w·pw, h·ph, t·pt, C·N]
ggml_tensor* dit_unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                               int pw, bool patch_last = true);
// x [W, H, ...] padded at the end of width and height to multiples of p (wrapping on the runner
// context's circular axes).
ggml_tensor* dit_pad_to_patch(GGMLRunnerContext* ctx, ggml_tensor* x, int p);
