/*
 * Regroups latents into token sequences and back with reshapes and axis swaps. Both patchify
 * routes split each picture axis into a patch index and an offset inside the patch, gather the
 * offsets into one axis to reach [P, tokens, C, N], and let fold_channels merge the channels into
 * each token. The unpatchify routes undo this in reverse order, starting with unfold_channels.
 * Axis 0 varies fastest, so a reshape can only split or join neighbouring axes; the swaps between
 * them do the actual moving.
 */
#include "model/common/dit.h"

#include "model/common/ggml_extend.h"

namespace {

// A permute only rearranges strides. The copy makes the result contiguous, which the ggml reshape
// after each call requires.
ggml_tensor* swap12(ggml_context* ctx, ggml_tensor* x) {
    return ggml_cont(ctx, ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3));
}

// [P, tokens, C, N] -> [C·P, tokens, N] in the requested order inside a token.
ggml_tensor* fold_channels(ggml_context* ctx, ggml_tensor* x, bool patch_last) {
    const int64_t p = x->ne[0], tokens = x->ne[1], c = x->ne[2], n = x->ne[3];
    // With C = 16 and P = 4, offset p of channel c lands at element 4·c + p of the token when
    // patch_last is set, and at 16·p + c otherwise. unfold_channels must split the axis in the
    // same order.
    x = patch_last ? ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3)   // [P, C, tokens, N]
                   : ggml_ext_torch_permute(ctx, x, 2, 0, 1, 3);  // [C, P, tokens, N]
    x = ggml_cont(ctx, x);
    return ggml_reshape_3d(ctx, x, c * p, tokens, n);
}

// [C·P, tokens, N] -> [P, tokens, C, N].
ggml_tensor* unfold_channels(ggml_context* ctx, ggml_tensor* x, int64_t c, int64_t p, bool patch_last) {
    const int64_t tokens = x->ne[1], n = x->ne[2];
    x = ggml_ext_cont(ctx, x);
    if (patch_last) {
        x = ggml_reshape_4d(ctx, x, p, c, tokens, n);
        x = ggml_ext_torch_permute(ctx, x, 0, 2, 1, 3);
    } else {
        x = ggml_reshape_4d(ctx, x, c, p, tokens, n);
        x = ggml_ext_torch_permute(ctx, x, 1, 2, 0, 3);
    }
    return ggml_cont(ctx, x);
}

}  // namespace

ggml_tensor* dit_patchify(ggml_context* ctx, ggml_tensor* x, int pw, int ph, bool patch_last) {
    const int64_t W = x->ne[0], H = x->ne[1], C = x->ne[2], N = x->ne[3];
    const int64_t w = W / pw, h = H / ph;
    GGML_ASSERT(h * ph == H && w * pw == W);
    // For a [64, 64, 16, 1] latent and 2x2 patches: [2, 32, 2, 512], swapped to [2, 2, 32, 512],
    // regrouped to [4, 1024, 16, 1], folded to [64, 1024, 1].
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), pw, w, ph, h * C * N);
    x = swap12(ctx, x);  // [pw, ph, w, h·C·N]
    x = ggml_reshape_4d(ctx, x, (int64_t)pw * ph, w * h, C, N);
    return fold_channels(ctx, x, patch_last);
}

// h and w count patches, not latent positions. The patch sides come as ph, pw here but as pw, ph
// in dit_patchify, so a swapped pair goes unnoticed while patches are square.
ggml_tensor* dit_unpatchify(ggml_context* ctx, ggml_tensor* x, int64_t h, int64_t w, int ph, int pw,
                            bool patch_last) {
    const int64_t C = x->ne[0] / ph / pw;
    GGML_ASSERT(C * ph * pw == x->ne[0]);
    const int64_t N = x->ne[2];
    x = unfold_channels(ctx, x, C, (int64_t)ph * pw, patch_last);  // [ph·pw, h·w, C, N]
    x = ggml_reshape_4d(ctx, x, pw, ph, w, h * C * N);
    x = swap12(ctx, x);  // [pw, w, ph, h·C·N]
    return ggml_reshape_4d(ctx, x, w * pw, h * ph, C, N);
}

ggml_tensor* dit_patchify_3d(ggml_context* ctx, ggml_tensor* x, int pt, int ph, int pw, int64_t N, bool patch_last) {
    const int64_t W = x->ne[0], H = x->ne[1], T = x->ne[2];
    const int64_t C = x->ne[3] / N;
    GGML_ASSERT(C * N == x->ne[3]);
    const int64_t t_len = T / pt, h_len = H / ph, w_len = W / pw;
    GGML_ASSERT(t_len * pt == T && h_len * ph == H && w_len * pw == W);
    // Time, height and width are split one after another because a tensor has only four axes; the
    // axes not being worked on stay folded into the last one. Inside a patch, width varies
    // fastest, then height, then frame.
    x = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, x), W, H, pt, t_len * C * N);
    x = swap12(ctx, x);  // [W, pt, H, t·C·N]
    x = ggml_reshape_4d(ctx, x, W, pt, ph, h_len * t_len * C * N);
    x = swap12(ctx, x);  // [W, ph, pt, h·t·C·N]
    x = ggml_reshape_4d(ctx, x, pw, w_len, (int64_t)ph * pt, h_len * t_len * C * N);
    x = swap12(ctx, x);  // [pw, ph·pt, w, h·t·C·N]
    x = ggml_reshape_4d(ctx, x, (int64_t)pw * ph * pt, w_len * h_len * t_len, C, N);
    x = fold_channels(ctx, x, patch_last);
    return ggml_reshape_4d(ctx, x, x->ne[0], x->ne[1], N, 1);
}

ggml_tensor* dit_unpatchify_3d(ggml_context* ctx, ggml_tensor* x, int64_t t, int64_t h, int64_t w, int pt, int ph,
                               int pw, bool patch_last) {
    const int64_t C = x->ne[0] / pt / ph / pw;
    GGML_ASSERT(C * pt * ph * pw == x->ne[0]);
    const int64_t N = x->ne[2];
    const int64_t W = w * pw, H = h * ph, T = t * pt;
    x = unfold_channels(ctx, x, C, (int64_t)pt * ph * pw, patch_last);  // [pt·ph·pw, t·h·w, C, N]
    x = ggml_reshape_4d(ctx, x, pw, (int64_t)ph * pt, w, h * t * C * N);
    x = swap12(ctx, x);  // [pw, w, ph·pt, h·t·C·N]
    x = ggml_reshape_4d(ctx, x, W, ph, pt, h * t * C * N);
    x = swap12(ctx, x);  // [W, pt, ph, h·t·C·N]
    x = ggml_reshape_4d(ctx, x, W, pt, (int64_t)ph * h, t * C * N);
    x = swap12(ctx, x);  // [W, H, pt, t·C·N]
    return ggml_reshape_4d(ctx, x, W, H, T, C * N);
}

ggml_tensor* dit_pad_to_patch(GGMLRunnerContext* ctx, ggml_tensor* x, int p) {
    // The outer remainder turns a full p into 0 for sizes that already fit: with p = 2, 65 gives 1
    // and 64 gives 0.
    const int pad_w = static_cast<int>((p - x->ne[0] % p) % p);
    const int pad_h = static_cast<int>((p - x->ne[1] % p) % p);
    return ggml_ext_pad(ctx->ctx, x, pad_w, pad_h, 0, 0, ctx->circular_pad_x, ctx->circular_pad_y);
}
