// The speech-to-video parts of the Wan network: the causal audio encoder that turns the speech
// encoder's features [in_dim, 4·T, layers] into per-frame audio tokens [dim, num_token + 1, T]
// (num_token tokens and one learned padding token) and a per-frame global vector [dim, T], and the
// audio injector that, after selected blocks, modulates each frame's video tokens with the frame's
// global vector and lets them attend to the frame's audio tokens. Shapes that do not fit stop the
// process through the tensor library's assertion; the runner checks its inputs before building.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "model/common/block.h"
#include "model/diffusion/wan.h"

namespace WAN {

// The number of feature layers the network weights.
constexpr int32_t kWanAudioLayers = 25;

// The first rotary frame position of the reference latent's tokens after a video of `frames`
// latent frames: frame 30 for videos of up to 21 latent frames, 9 past the last frame of longer ones.
inline int32_t s2v_reference_frame_offset(int32_t frames) { return (frames > 21 ? frames : 21) + 9; }

// A 1-D convolution over [F, in] whose first frame is repeated kernel_size - 1 times in front.
class WanCausalConv1d : public UnaryBlock {
public:
    WanCausalConv1d(int64_t in_channels, int64_t out_channels, int kernel_size, int stride);
    // x [F, in] -> [(F - 1) / stride + 1, out].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;

    int kernel_size;
};

class WanMotionEncoder : public GGMLBlock {
public:
    WanMotionEncoder(int64_t in_dim, int64_t hidden_dim, int64_t num_heads, bool need_global);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [F, in_dim] -> (local [hidden_dim, num_heads + 1, F3], global [hidden_dim, F3] or null),
    // F3 = F after two stride-2 steps.
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x);
    // conv, then SiLU(norm) over the channels: [Q, F'], or [F', Q] when back.
    ggml_tensor* conv_norm_silu(GGMLRunnerContext* ctx, ggml_tensor* x, const std::string& conv,
                                const std::string& norm, bool back);

    int64_t hidden_dim;
    int64_t num_heads;
    bool need_global;
};

class WanCausalAudioEncoder : public GGMLBlock {
public:
    WanCausalAudioEncoder(int64_t in_dim, int64_t out_dim, int64_t num_token, int32_t num_layers);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // audio_embed [in_dim, F, num_layers] -> (audio_local [out_dim, num_token + 1, F3],
    // audio_global [out_dim, F3]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* audio_embed);

    int32_t num_layers;
};

class WanAudioInjector : public GGMLBlock {
public:
    WanAudioInjector(int64_t dim, int64_t num_heads, int32_t n_injectors, bool qk_norm, float eps);
    // x [dim, L_total, 1] whose first L tokens are the video's T frames; injector k.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, int64_t L, int64_t T, int32_t k,
                         ggml_tensor* audio_local, ggml_tensor* audio_global);

    int64_t dim;
};

}  // namespace WAN
