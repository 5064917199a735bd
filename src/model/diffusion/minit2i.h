// The MiniT2I pixel-space text-to-image transformer (MMJiT). The RGB picture is cut into patches
// through a two-convolution bottleneck, a fixed 2-D sine-cosine table is added, the T5 text (its
// padding replaced by a learned mask token) is refined by plain text blocks, and picture and text
// then run through double-stream blocks with joint attention, per-head RMS norms and half-split
// rotary positions (1-D over the text, 2-D over the picture grid); an RMS-normed linear head turns
// the picture tokens back into patches. There is no timestep or modulation path: the timestep and
// pooled embedders are carried for the file format only.
// MiniT2I::MiniT2IRunner serves the kind MiniT2I (identity autoencoder): it keeps the three
// position tables in a backend buffer of their own, rebuilt only when the grid, the text length or
// the wrap-around switches change. Pictures that are not square, or whose sides are no multiple
// of the patch, are refused before a graph is built (an empty result with the reason logged), as
// are inputs of other widths than the network's. Missing inputs stop the process through the
// tensor library's assertion. The runner constructor throws std::runtime_error for a configuration
// the blocks cannot be built with.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace MiniT2I {

struct MiniT2IConfig {
    int64_t patch_size      = 16;
    int64_t in_channels     = 3;
    int64_t txt_in_dim      = 1024;
    int64_t hidden_size     = 768;
    int64_t txt_hidden_size = 768;
    int64_t cond_dim        = 768;
    int64_t double_blocks   = 17;
    int64_t txt_blocks      = 2;
    int64_t num_heads       = 12;
    int64_t head_dim        = 64;
    float mlp_ratio         = 2.6667f;
    int64_t bottleneck_dim  = 128;
};

// Sizes read from the catalogue's names and extents under prefix (defaults where nothing
// matches); logged at debug level. Never fails.
MiniT2IConfig detect_minit2i_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// Throws std::runtime_error for a configuration the blocks cannot be built with: a size below 1,
// a width the sine-cosine table or the 2-D rotary table cannot cover, a block count beyond 1024.
void check_minit2i_config(const MiniT2IConfig& config);

// The 2-D sine-cosine table of a g x g grid, dim values per token (row-major, column fastest):
// sin(c·ω), cos(c·ω), sin(r·ω), cos(r·ω) with ω_k = 10000^(-k/(dim/4)). Stops the process with
// "dim % 4 == 0".
std::vector<float> sincos_2d_table(int64_t dim, int64_t g);

// The rotary tables [2, 2, head_dim/2, n] of the text (positions 0..L-1 over head_dim) and of a
// g x g grid (row over the first head_dim/4 pairs, column over the next), the latter wrapped on
// the switched-on axes. Stops the process with "head_dim % 4 == 0".
std::vector<float> text_rotary_table(int64_t length, int64_t head_dim);
std::vector<float> grid_rotary_table(int64_t g, int64_t head_dim, bool circular_x, bool circular_y);

class SwiGLUMlp : public GGMLBlock {
public:
    // width: trunc(dim · ratio), rounded up here to a multiple of 8.
    SwiGLUMlp(int64_t dim, int64_t width);
    // w2(silu(w1(x)) · w3(x)).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t hidden;
};

// The inner width of a SwiGLUMlp of width dim.
int64_t swiglu_width(int64_t dim, float mlp_ratio);

class BottleneckPatchEmbed : public GGMLBlock {
public:
    BottleneckPatchEmbed(int64_t patch, int64_t in_channels, int64_t bottleneck, int64_t hidden);
    // [W, H, Cin, N] -> tokens [hidden, (W/p)·(H/p), N], row-major over the grid.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class PlainTextTransformerBlock : public GGMLBlock {
public:
    PlainTextTransformerBlock(int64_t dim, int64_t num_heads, int64_t head_dim, float mlp_ratio);
    // x [dim, L, N], pe [2, 2, head_dim/2, L] -> [dim, L, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t num_heads;
    int64_t head_dim;
};

class DoubleStreamDiTBlock : public GGMLBlock {
public:
    DoubleStreamDiTBlock(int64_t hidden, int64_t txt_hidden, int64_t num_heads, int64_t head_dim, float mlp_ratio);
    // img [D, Li, N], txt [T, L, N], pe over L + Li tokens (text first) -> (img, txt).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* img, ggml_tensor* txt,
                                                  ggml_tensor* pe);

    int64_t num_heads;
    int64_t head_dim;
};

class FinalLayer : public GGMLBlock {
public:
    FinalLayer(int64_t hidden, int64_t out_width);
    // linear(norm_final(x)).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class MMJiT : public GGMLBlock {
public:
    explicit MMJiT(const MiniT2IConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;

    // x [W, H, Cin, N], context [txt_in_dim, L, N], mask [L, N] (1 real, 0 padding) or null,
    // pos_embed [D, g·g, 1], txt_pe over L and joint_pe over L + g·g tokens -> [W, H, Cin, N].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pos_embed, ggml_tensor* txt_pe, ggml_tensor* joint_pe);

    MiniT2IConfig config;
};

class MiniT2IRunner : public DiffusionModelRunner {
public:
    MiniT2IRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                  const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MiniT2IRunner() override;

    std::string describe() const override { return "MiniT2I"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // The timesteps are checked by the caller only: the network takes none.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& mask);
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& context,
                             const sd::Tensor<float>& mask);
    // Builds (or keeps) the tables of a g x g grid and L text tokens.
    void ensure_position_cache(int64_t g, int64_t length);

    using GGMLRunner::compute;

    MiniT2IConfig config;
    MMJiT model;

    // The position cache and the key it was built for (-1 while there is none).
    ggml_context* position_cache_ctx           = nullptr;
    ggml_backend_buffer_t position_cache_buffer = nullptr;
    ggml_tensor* pos_embed                     = nullptr;
    ggml_tensor* txt_pe                        = nullptr;
    ggml_tensor* joint_pe                      = nullptr;
    int64_t cache_grid                         = -1;
    int64_t cache_length                       = -1;
    int64_t cache_hidden                       = -1;
    int64_t cache_head_dim                     = -1;
    bool cache_circular_x                      = false;
    bool cache_circular_y                      = false;
    int64_t cache_builds                       = 0;  // how often the tables were built

private:
    void free_position_cache();
};

}  // namespace MiniT2I
