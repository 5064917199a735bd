// LTXV::LTXAVRunner: the LTX joint audio-video diffusion transformer. A video token stream (one
// token per latent voxel) and an audio token stream (one token per audio latent frame) run side by
// side through joint blocks: each stream has timestep-modulated self-attention, cross-attention to
// its own text context and a feed-forward layer, and the streams exchange information through an
// audio-to-video and a video-to-audio attention. Positions are fractional: seconds for time, pixels
// for height and width, mapped to [-1, 1] and rotated per head by tables computed on the host. Each
// text context may first pass through a small connector transformer that appends learned registers.
// Video and audio travel as one packed latent (the audio values in channels behind the video ones).
// The configuration is read from the tensor catalogue; a model whose cross-modal attention width is
// not its audio heads times their width is refused at construction (std::runtime_error). Files
// whose text projection lives in the network ("caption_projection", "audio_caption_projection":
// linear, tanh GELU, linear) project each stream's text context after its connector. Broken
// invariants (bad packed shapes, bad explicit positions) stop the process through the tensor
// library's assertion; a text context of a width the network cannot take gives an empty result.
// Each stream's noise level (its "sigma", one value) drives its prompt modulation and the other
// stream's cross-modal gate; its timesteps (one per token or one for all) drive the rest.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "model/common/block.h"
#include "model/diffusion/model.h"

namespace LTXV {

struct ConnectorSettings {
    bool present          = false;
    int64_t dim           = 3840;
    int64_t num_heads     = 30;
    int64_t head_dim      = 128;
    int64_t num_layers    = 2;
    int64_t num_registers = 128;
    bool gated_attention  = false;
    bool ff_bias          = true;  // "connector_ff_bias"
};

struct LTXAVConfig {
    int64_t in_channels                = 128;
    int64_t out_channels               = 128;
    int64_t hidden_size                = 3840;
    int64_t cross_attention_dim        = 4096;
    int64_t caption_channels           = 3840;
    int64_t num_attention_heads        = 30;
    int64_t attention_head_dim         = 128;
    int64_t num_layers                 = 28;
    float rope_theta                   = 10000.0f;
    std::vector<int32_t> max_pos       = {20, 2048, 2048};
    std::array<int32_t, 3> latent_scale = {8, 32, 32};
    float timestep_scale               = 1000.0f;
    int64_t audio_in_channels          = 128;
    int64_t audio_out_channels         = 128;
    int64_t audio_hidden_size          = 2048;
    int64_t audio_cross_attention_dim  = 2048;
    int64_t audio_num_attention_heads  = 32;
    int64_t audio_attention_head_dim   = 64;
    std::vector<int32_t> audio_max_pos = {20};
    float av_ca_timestep_scale         = 1000.0f;
    int64_t audio_latent_channels      = 8;
    int64_t audio_mel_bins             = 16;
    ConnectorSettings video_connector  = {false, 3840, 30, 128, 2, 128, false};
    ConnectorSettings audio_connector  = {false, 2048, 32, 64, 2, 128, false};
    bool prompt_modulation             = false;
    // The context's shift and scale of a prompt-modulated network follow the noise level through
    // "prompt_adaln_single" ("use_prompt_adaln_single"), else only the blocks' own tables.
    bool prompt_adaln                  = true;
    bool gated_self_attention          = false;
    bool gated_cross_attention         = false;
    bool ff_bias                       = true;
    bool audio_ff_bias                 = true;
    bool keyframe_embedding            = false;
    // Text projections inside the network, from caption_channels to each stream's width.
    bool caption_projection            = false;
    bool audio_caption_projection      = false;
    // The rotary frequency grid computed in double precision (rounded once to float), as the
    // published configurations ask ("frequencies_precision": "float64"); else in float.
    bool double_precision_rope         = true;
};

// (heads, head width) of a width: the hint when it divides it, else the first of 128, 96, 80, 64,
// 48, 40, 32 that gives 8 to 64 heads, else 32 heads.
std::pair<int64_t, int64_t> split_heads(int64_t width, int64_t hint);
// 1 + the largest index after needle in the names under prefix; 0 when none.
int64_t count_blocks(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::string& needle);
LTXAVConfig detect_ltxav_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);
// The values of the file's embedded configuration (metadata "config", a JSON object, its
// "transformer" part) over config: "av_ca_timestep_scale_multiplier", "use_prompt_adaln_single",
// "frequencies_precision" and "connector_ff_bias". A value the file does not give keeps the
// published release's (1000, the tensors' prompt AdaLN, float64, the tensors' connector biases),
// with a log line naming it; an unreadable configuration is logged and ignored.
void apply_ltxav_file_config(LTXAVConfig& config, const std::map<std::string, std::string>& metadata);

// ---------------------------------------------------------------- position tables
// Row data of the rotary tables: per token (and head when heads > 1) head_dim/2 angles, each as
// cos, -sin, sin, cos; the graph input is [2, 2, head_dim/2, heads·tokens].

// The video table of a W x H x T latent; positions null or empty for the default coordinates
// (frames at fps, pixels by the latent scale), else explicit [2, 3, N(, 1)] start/end ranges.
std::vector<float> ltxav_video_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                     const sd::Tensor<float>* positions);
// Audio time table of `frames` audio latent frames over width dim and heads, positions over bound seconds.
std::vector<float> ltxav_audio_table(const LTXAVConfig& config, int64_t frames, int64_t dim, int64_t heads,
                                     float bound);
// The video time table of the cross-modal attentions (one time per video token).
std::vector<float> ltxav_video_cross_table(const LTXAVConfig& config, int64_t W, int64_t H, int64_t T, float fps,
                                           const sd::Tensor<float>* positions);
// The number of connector positions for a context [c0, c1], or 0 when it gets no table.
int64_t ltxav_connector_length(const LTXAVConfig& config, const ConnectorSettings& settings, int64_t c0, int64_t c1);
// The connector table of `length` token positions.
std::vector<float> ltxav_connector_table(const ConnectorSettings& settings, int64_t length);

// ---------------------------------------------------------------- blocks

class CrossAttention : public GGMLBlock {
public:
    CrossAttention(int64_t query_dim, int64_t context_dim, int64_t heads, int64_t dim_head, bool gated);
    // x [Q, N, B], context [K, M, B] or null (self-attention); pe / k_pe per-head or shared tables.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* context, ggml_tensor* mask,
                         ggml_tensor* pe, ggml_tensor* k_pe = nullptr);

    int64_t heads;
    int64_t dim_head;
};

class AdaLayerNormSingle : public GGMLBlock {
public:
    AdaLayerNormSingle(int64_t dim, int64_t rows);
    // t [T] -> (mod [rows·dim, T], emb [dim, T]).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* t);

    int64_t dim;
    int64_t rows;
};

// Rows [first_row, first_row + rows) of table [D, n] added to mod [rows·D, T] -> rows pieces [D, 1, T].
std::vector<ggml_tensor*> modulation_chunks(ggml_context* ctx, ggml_tensor* table, int64_t first_row,
                                            ggml_tensor* mod, int64_t rows);
// x + x·scale + shift, and x + y·gate; a piece [D, 1, N] of one value set per token of x [D, N, 1]
// modulates token by token, anything else broadcasts.
ggml_tensor* modulate(ggml_context* ctx, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale);
ggml_tensor* gated_residual(ggml_context* ctx, ggml_tensor* x, ggml_tensor* y, ggml_tensor* gate);

// linear_1, tanh GELU, linear_2: in_features -> width -> width.
class CaptionProjection : public GGMLBlock {
public:
    CaptionProjection(int64_t in_features, int64_t width);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class BasicTransformerBlock1D : public GGMLBlock {
public:
    BasicTransformerBlock1D(int64_t dim, int64_t heads, int64_t dim_head, bool gated, bool ff_bias = true);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);
};

class Embeddings1DConnector : public GGMLBlock {
public:
    explicit Embeddings1DConnector(const ConnectorSettings& settings);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // x [D, L, B] -> [D, L', B], L' = R·ceil(max(L, 1024) / R) with R registers (L when R is 0).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, ggml_tensor* mask = nullptr);
    // The extended length of an L-token context.
    int64_t extended_length(int64_t L) const;

    ConnectorSettings settings;
};

// The timestep-dependent inputs of every joint block.
struct AVModulations {
    ggml_tensor* v_mod    = nullptr;
    ggml_tensor* a_mod    = nullptr;
    ggml_tensor* av_video = nullptr;
    ggml_tensor* av_audio = nullptr;
    ggml_tensor* a2v_gate = nullptr;
    ggml_tensor* v2a_gate = nullptr;
    ggml_tensor* v_prompt = nullptr;
    ggml_tensor* a_prompt = nullptr;
};

// The four rotary tables of the two streams (null when absent).
struct AVTables {
    ggml_tensor* video       = nullptr;
    ggml_tensor* audio       = nullptr;
    ggml_tensor* video_cross = nullptr;
    ggml_tensor* audio_cross = nullptr;
};

class BasicAVTransformerBlock : public GGMLBlock {
public:
    BasicAVTransformerBlock(int64_t dim, int64_t audio_dim, int64_t heads, int64_t audio_heads, int64_t dim_head,
                            int64_t audio_dim_head, int64_t context_dim, int64_t audio_context_dim, bool gated,
                            bool prompt_modulation, bool ff_bias, bool audio_ff_bias);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // vx [D, N, B], ax [Da, F, B'] or null -> (vx, ax).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* vx, ggml_tensor* ax,
                                                  ggml_tensor* video_context, ggml_tensor* audio_context,
                                                  const AVModulations& m, const AVTables& pe);

    int64_t dim;
    int64_t audio_dim;
    bool prompt_modulation;
    int64_t rows;
};

class LTXAVModelBlock : public GGMLBlock {
public:
    explicit LTXAVModelBlock(const LTXAVConfig& config);
    void init_params(ggml_context* ctx, const String2TensorStorage& tensor_storage_map, std::string prefix) override;
    // Video latent [W, H, T, in_channels·B], audio latent [mel bins, F, channels, B'] or null,
    // timesteps [1 or N], audio timesteps or null (then the audio sigma), context [c0, c1, B] or
    // null, the six tables (null when absent), the streams' sigmas [1] (null: the video's is its one
    // timestep, the audio's its one timestep or the video's) -> (video [W, H, T, out_channels·B],
    // audio [mel bins, F, channels, B'] or null).
    std::pair<ggml_tensor*, ggml_tensor*> forward(GGMLRunnerContext* ctx, ggml_tensor* video, ggml_tensor* audio,
                                                  ggml_tensor* timesteps, ggml_tensor* audio_timesteps,
                                                  ggml_tensor* context, const AVTables& pe,
                                                  ggml_tensor* video_connector_pe, ggml_tensor* audio_connector_pe,
                                                  ggml_tensor* video_sigma = nullptr,
                                                  ggml_tensor* audio_sigma = nullptr);

    LTXAVConfig config;
};

class LTXAVRunner : public DiffusionModelRunner {
public:
    LTXAVRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                const std::shared_ptr<DeviceResidencyManager>& manager,
                const std::map<std::string, std::string>& metadata = {});
    ~LTXAVRunner() override = default;

    std::string describe() const override { return "ltxav"; }
    sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override;

    // Empty tensors stand for absent inputs. video_sigma: the step's noise level of the video
    // (empty: its one timestep, or the largest of its per-token timesteps). The audio's noise
    // level is its one timestep, the largest of its per-token ones, or without audio timesteps the
    // video's (which are then also its timesteps).
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                              const sd::Tensor<float>& context, const sd::Tensor<float>& audio_latent,
                              const sd::Tensor<float>& audio_timesteps, int audio_frames, float frame_rate,
                              const sd::Tensor<float>& video_positions,
                              const sd::Tensor<float>& video_sigma = sd::Tensor<float>());
    ggml_cgraph* build_graph(const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<float>& context, const sd::Tensor<float>& audio_latent,
                             const sd::Tensor<float>& audio_timesteps, int audio_frames, float frame_rate,
                             const sd::Tensor<float>& video_positions, const sd::Tensor<float>& video_sigma);
    // (video latent [W, H, T, in_channels], audio latent [mel bins, frames, channels, 1] or empty).
    std::pair<sd::Tensor<float>, sd::Tensor<float>> unpack_input(const sd::Tensor<float>& x, int audio_frames) const;

    using GGMLRunner::compute;

    LTXAVConfig config;
    LTXAVModelBlock net;
    std::vector<float> video_pe, audio_pe, video_cross_pe, audio_cross_pe, video_connector_pe, audio_connector_pe;
    sd::Tensor<float> video_latent, audio_latent, video_sigma_value, audio_sigma_value;
};

}  // namespace LTXV
