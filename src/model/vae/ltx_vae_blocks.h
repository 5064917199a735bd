// The blocks of the LTX video autoencoder. Activations are [W, H, T, C] graph tensors of one clip;
// frames are copied in front of (and, when not causal, behind) a clip rather than zero padded.
// The convolutions take a 3x3x3 kernel with replicated frames in time; in space the encoder's pad
// with zeros and the decoder's (by default) reflect the border. The encoder runs them causally
// (two copies of the first frame in front), the decoder symmetrically (one copy of the first frame
// in front, one of the last behind). Norms are parameter-free RMS norms over the channels (eps
// 1e-8); residual blocks are pre-activation blocks that the
// decoder may modulate by a timestep embedding (LTXV::TimestepEmbedder, model/common). The
// down- and upsampling stages move space-time neighbourhoods into channels and back.
// Construction refuses channel counts the rearrangements cannot split (std::runtime_error);
// forwards only add graph nodes.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "model/common/block.h"
#include "model/common/conv.h"
#include "model/common/timestep_embedding.h"

namespace LTXVAE {

// The state of one tile of a streaming decode: every decoder convolution, in the order the forward
// visits them, takes the next slot; a slot holds the input frames that the next tile needs in
// front of its first frame (read from, and given back to, the runner's cache). Slots from
// kTemporalFeatSlots on are neither read nor kept.
constexpr int kTemporalFeatSlots = 128;

struct TemporalFeats {
    std::vector<ggml_tensor*> slots = std::vector<ggml_tensor*>(kTemporalFeatSlots, nullptr);
    int feat_index                  = 0;
    int64_t begin                   = 0;  // the tile's first latent frame
};

// How a convolution pads width and height. Reflect mirrors the cells next to the border (the
// border itself not repeated); a side of a single cell, which cannot be mirrored, repeats it.
enum class SpatialPadding { Zeros, Reflect };

// Reflect padding by p cells on both sides of axis (0 or 1) of x, as described above.
ggml_tensor* reflect_pad(ggml_context* ctx, ggml_tensor* x, int axis, int p);

// A kernel-k convolution in all three axes with frame copies for temporal padding; child "conv".
class CausalConv3d : public GGMLBlock {
public:
    CausalConv3d(int64_t in_channels, int64_t out_channels, int kernel_size = 3, std::array<int, 3> stride = {1, 1, 1},
                 int temporal_dilation = 1, bool bias = true, bool f32_im2col = false,
                 SpatialPadding padding = SpatialPadding::Zeros);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);
    // With feats, the front frames come from the convolution's slot (when it holds any) and the
    // slot takes the last frames before the trailing temporal_pad overlap frames of x.
    ggml_tensor* forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, TemporalFeats* feats,
                                   int temporal_pad);

    int kernel_size;
    SpatialPadding padding;
};

// x / sqrt(mean over the channels of x² + eps) at every position.
class PixelNorm3D : public UnaryBlock {
public:
    explicit PixelNorm3D(float eps);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    float eps;
};

// norm, [modulation], SiLU, conv, twice, plus the input. Conditioned blocks own "scale_shift_table"
// [C, 4] (rows shift 1, scale 1, shift 2, scale 2) and take a time embedding of 4·C values.
class ResnetBlock3D : public GGMLBlock {
public:
    ResnetBlock3D(int64_t channels, bool timestep_conditioning, SpatialPadding padding = SpatialPadding::Zeros,
                  float eps = 1e-8f);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal);
    ggml_tensor* forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* temb, bool causal,
                                   TemporalFeats* feats, int temporal_pad);

    int64_t channels;
    bool timestep_conditioning;
};

// The time embedding of width embedding_dim ("timestep_embedder" over 256 sinusoids).
class PixArtAlphaCombinedTimestepSizeEmbeddings : public GGMLBlock {
public:
    explicit PixArtAlphaCombinedTimestepSizeEmbeddings(int64_t embedding_dim);
    // timestep [N] -> [embedding_dim, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* timestep);

    int64_t embedding_dim;
};

// num_layers residual blocks ("res_blocks.<i>"), sharing one time embedding ("time_embedder",
// 4·C wide) when conditioned.
class UNetMidBlock3D : public GGMLBlock {
public:
    UNetMidBlock3D(int64_t channels, int num_layers, bool timestep_conditioning,
                   SpatialPadding padding = SpatialPadding::Zeros);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal);
    ggml_tensor* forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timestep, bool causal,
                                   TemporalFeats* feats, int temporal_pad);

    int64_t channels;
    int num_layers;
    bool timestep_conditioning;
};

// [W, H, T, in] -> [W/ss, H/ss, T'/st, out]: a convolution to out/(st·ss²) channels folded into
// channels, plus the input averaged the same way; st − 1 copies of the first frame in front make
// a clip of 1 + 2k frames even.
class SpaceToDepthDownsample : public GGMLBlock {
public:
    SpaceToDepthDownsample(int64_t in_channels, int64_t out_channels, int stride_t, int stride_s,
                           bool f32_im2col = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal);

    int64_t in_channels;
    int64_t out_channels;
    int stride_t;
    int stride_s;
};

// [W, H, T, C] -> [W·ss, H·ss, T·st (− 1 with drop_first), C / reduction]: a convolution to
// C·st·ss²/reduction channels unfolded into space and time.
class DepthToSpaceUpsample : public GGMLBlock {
public:
    DepthToSpaceUpsample(int64_t in_channels, int stride_t, int stride_s, int reduction = 1, bool residual = false,
                         SpatialPadding padding = SpatialPadding::Zeros);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, bool drop_first);
    ggml_tensor* forward_streaming(GGMLRunnerContext* ctx, ggml_tensor* x, bool causal, bool drop_first,
                                   TemporalFeats* feats, int temporal_pad);

    int64_t in_channels;
    int stride_t;
    int stride_s;
    int reduction;
    bool residual;
};

// x [W, H, T, a·st·ss²] -> [W·ss, H·ss, T·st, a]: channel ((ai·st + it)·ss + ih)·ss + iw at (w, h, t)
// goes to (w·ss + iw, h·ss + ih, t·st + it) of channel ai; drop_first (with st ≥ 2) removes frame 0.
ggml_tensor* depth_to_space(ggml_context* ctx, ggml_tensor* x, int64_t out_channels, int stride_t, int stride_s,
                            bool drop_first);

// A modulation table [C, rows] plus a time embedding of rows·C values (value (c, k) at k·C + c),
// cut into its rows, each [1, 1, 1, C] to broadcast over a clip.
std::vector<ggml_tensor*> modulation_rows(ggml_context* ctx, ggml_tensor* table, ggml_tensor* emb, int64_t channels,
                                          int rows);
// h + h·scale + shift.
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* h, ggml_tensor* shift, ggml_tensor* scale);

}  // namespace LTXVAE
