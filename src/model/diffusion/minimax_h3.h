// MiniMaxH3::MiniMaxH3Runner: the MiniMax-H3 joint audio-video diffusion transformer. One token
// sequence holds the refined text, optional keyframe or reference latents (video, picture and
// audio), the noisy stereo audio latent and the noisy video latent; one stack of blocks with a
// per-run modulation (one time value and one modulation stream per token run) denoises both, and a
// final layer reads a video and an audio prediction off the noisy tokens. The sampler steps one
// packed latent: the video latent followed by the audio values in extra channels.
// The configuration is read from the tensor catalogue. Refused at construction
// (std::runtime_error): a time table of a single row and a rotary table wider than a head.
// Requests the network cannot take give an empty result (logged); a missing x, timesteps or
// context stops the process through the tensor library's assertion.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace MiniMaxH3 {

struct MiniMaxH3Config {
    int64_t hidden            = 5376;
    int64_t layers            = 0;
    int64_t refiner_layers    = 0;
    int64_t heads             = 56;
    int64_t head_dim          = 128;
    int64_t ffn               = 14336;
    int64_t video_in_channels = 24;
    int64_t audio_in_channels = 32;
    int64_t text_dim          = 5120;
    int64_t time_freq_dim     = 256;
    int64_t time_hidden       = 5376;
    int64_t time_dim          = 2688;
    int64_t rope_freqs        = 16;
    int64_t adaln_curve       = 0;  // rows of adaln_t_table; 0: the time embedder
    int32_t patch_size[3]     = {1, 2, 2};  // t, h, w
    float norm_eps            = 1e-5f;
    float qk_norm_eps         = 1e-5f;
    float final_norm_eps      = 1e-5f;

    int64_t patch_volume() const { return int64_t{patch_size[0]} * patch_size[1] * patch_size[2]; }
};

// One past the highest block number among the names that start with `start` (0 when none).
int64_t count_blocks(const String2TensorStorage& tensor_storage_map, const std::string& start);
MiniMaxH3Config detect_minimax_h3_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

// ---- Token layout ----

enum class SegmentKind : int32_t { Text = 0, ConditionVideo = 1, ConditionAudio = 2, Audio = 3, Video = 4 };

struct SequenceSegment {
    int64_t begin        = 0;
    int64_t end          = 0;
    SegmentKind kind     = SegmentKind::Text;
    int32_t source_index = -1;
};

// row = 3 * time index + stream in the block spans; the time index alone in the two final spans.
struct ModulationSpan {
    int64_t begin = 0;
    int64_t end   = 0;
    int64_t row   = 0;
};

enum class ReferenceKind : int32_t { Image = 0, Video = 1, Audio = 2, VideoWithAudio = 3 };

struct ReferenceBlock {
    ReferenceKind kind  = ReferenceKind::Image;
    int32_t video_index = -1;  // into the condition videos; negative: none
    int32_t audio_index = -1;  // into the condition audios; negative: none
};

// Modulation streams.
constexpr int32_t kStreamVideo = 0;
constexpr int32_t kStreamText  = 1;
constexpr int32_t kStreamAudio = 2;

struct LayoutRequest {
    int64_t text_tokens = 0;
    float video_level   = 1.0f;  // v
    float audio_level   = 1.0f;  // w
    int64_t width = 0, height = 0, frames = 0;  // the noisy video latent
    std::vector<std::vector<int64_t>> condition_videos;  // {W_i, H_i, T_i}
    std::vector<int64_t> condition_audio_frames;        // F_i
    std::vector<int32_t> context_streams;
    std::vector<int32_t> condition_at_end;
    std::vector<ReferenceBlock> reference_blocks;
    int64_t audio_frames = 0;
    int64_t adaln_curve  = 0;
};

struct TokenLayout {
    std::vector<SequenceSegment> segments;
    std::vector<ModulationSpan> spans;
    std::vector<float> positions;  // (t, h, w) per token
    std::vector<float> time_values;
    std::vector<int32_t> idx0, idx1;  // time-table rows (adaln_curve > 0)
    std::vector<float> weights;
    ModulationSpan final_video;
    ModulationSpan final_audio;

    int64_t tokens() const { return static_cast<int64_t>(positions.size() / 3); }
};

// Row and column coordinates of a latent's 2x2 patch grid.
std::pair<std::vector<float>, std::vector<float>> make_spatial_grids(int64_t width, int64_t height);
// The index of value in the list, appended when absent (exact comparison).
int64_t time_row_index(std::vector<float>& times, float value);
void push_position(std::vector<float>& positions, float t, float h, float w);
// Throws std::out_of_range on short stream or keyframe lists and std::invalid_argument on
// reference blocks that name no video or audio (or one beyond the lists).
TokenLayout build_token_layout(const LayoutRequest& request);

// ---- Blocks ----

class TimeEmbedder : public GGMLBlock {
public:
    TimeEmbedder(int64_t time_freq_dim, int64_t time_hidden, int64_t time_dim);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class Attention : public GGMLBlock {
public:
    Attention(int64_t hidden, int64_t heads, int64_t head_dim, float qk_norm_eps);
    // x [hidden, L, 1], pe [2, 2, R/2, L] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    int64_t heads;
    int64_t head_dim;
};

class MLP : public UnaryBlock {
public:
    MLP(int64_t hidden, int64_t ffn);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x) override;
};

class TokenRefinerBlock : public GGMLBlock {
public:
    explicit TokenRefinerBlock(const MiniMaxH3Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class TokenRefiner : public GGMLBlock {
public:
    explicit TokenRefiner(const MiniMaxH3Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    int64_t layers;
};

class AdaLayerNormModulation : public GGMLBlock {
public:
    AdaLayerNormModulation(int64_t time_dim, int64_t width, int64_t chunks, int64_t streams, bool silu_first,
                           bool f32_weight);
    // u [time_dim, n_t] -> [chunks·streams·width, n_t].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* u);

    int64_t width;
    int64_t chunks;
    int64_t streams;
    bool silu_first;
};

// x [d, heads, L, 1], pe [2, 2, R/2, L] -> [d, L, heads]: the first R dimensions rotated (half
// split), the rest passed.
ggml_tensor* apply_partial_rope(ggml_context* ctx, ggml_tensor* x, ggml_tensor* pe);
// Per span: x[begin, end) + x[begin, end)·scale + shift with the span row's vectors of m
// [chunks·width, rows] (vector k of row r at (r·chunks + k)·width); the pieces in order.
ggml_tensor* modulate_spans(ggml_context* ctx, ggml_tensor* x, ggml_tensor* m, const std::vector<ModulationSpan>& spans,
                            int64_t chunks, int64_t shift, int64_t scale);
// Per span: x[begin, end) + y[begin, end)·gate.
ggml_tensor* gated_residual_spans(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* m,
                                  const std::vector<ModulationSpan>& spans, int64_t chunks, int64_t gate);

class TransformerBlock : public GGMLBlock {
public:
    explicit TransformerBlock(const MiniMaxH3Config& config);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* u,
                         const std::vector<ModulationSpan>& spans, ggml_tensor* pe);

    MiniMaxH3Config config;
};

class FinalLayer : public GGMLBlock {
public:
    explicit FinalLayer(const MiniMaxH3Config& config);
    // -> (video tokens [Cv·pt·ph·pw, n], audio tokens [Ca, 2·F]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* u,
                                                  const ModulationSpan& video, const ModulationSpan& audio);

    MiniMaxH3Config config;
};

// ---- Network ----

struct NetworkInputs {
    ggml_tensor* video   = nullptr;  // [W, H, T, Cv]
    ggml_tensor* audio   = nullptr;  // [F, 2, Ca, 1], scaled by the runner
    ggml_tensor* context = nullptr;  // [C, L_txt, 1]
    std::vector<ggml_tensor*> condition_videos;
    std::vector<ggml_tensor*> condition_audios;
    ggml_tensor* positions  = nullptr;  // [3, N]
    ggml_tensor* sinusoidal = nullptr;  // [time_freq_dim, n_t] without a time table
    ggml_tensor* idx0 = nullptr, *idx1 = nullptr, *weights = nullptr;  // with a time table
};

class MiniMaxH3Transformer3DModel : public GGMLBlock {
public:
    explicit MiniMaxH3Transformer3DModel(const MiniMaxH3Config& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // -> (video prediction [W, H, T, Cv], audio prediction [F, 2, Ca, 1]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, const NetworkInputs& in,
                                                  const TokenLayout& layout);
    ggml_tensor* encode_context(GGMLRunnerContext* ctx, ggml_tensor* context);
    ggml_tensor* time_embedding(GGMLRunnerContext* ctx, const NetworkInputs& in);
    ggml_tensor* rope_table(GGMLRunnerContext* ctx, ggml_tensor* positions);

    MiniMaxH3Config config;
};

// ---- Runner ----

class MiniMaxH3Runner : public DiffusionModelRunner {
public:
    MiniMaxH3Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                    const std::shared_ptr<DeviceResidencyManager>& manager);
    ~MiniMaxH3Runner() override = default;

    std::string describe() const override { return "minimax_h3"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // (video [W, H, T, Cv, 1], audio [F, 2, Ca, 1] or empty for F < 1); the packed latent must be
    // rank 4 or 5 and hold both (stops otherwise).
    std::pair<sd::Tensor<float>, sd::Tensor<float>> split_packed_latent(const sd::Tensor<float>& packed,
                                                                        int64_t audio_frames) const;
    static ggml_tensor* pack_outputs(ggml_context* ctx, ggml_tensor* video, ggml_tensor* audio);
    // (v, w): the video level of the timestep and the audio level under the two shifts.
    static std::pair<float, float> noise_levels(float timestep, float video_shift, float audio_shift);

    using GGMLRunner::compute;

    MiniMaxH3Config config;
    MiniMaxH3Transformer3DModel net;
    sd::Tensor<float> video_input_cache;
    sd::Tensor<float> audio_input_cache;
    std::vector<float> positions_cache;
    sd::Tensor<float> time_input_cache;
    std::vector<int32_t> idx0_cache, idx1_cache;
    std::vector<float> weights_cache;

private:
    ggml_cgraph* build_graph(const DiffusionParams& p, const TensorFList& condition_videos,
                             const TensorFList& condition_audios, const TokenLayout& layout,
                             float video_shift, float audio_shift, float v, float w);
};

}  // namespace MiniMaxH3
