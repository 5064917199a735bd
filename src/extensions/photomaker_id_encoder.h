// PhotoMakerIDEncoder ("pmid"): turns the ID pictures of a request (and, for version 2, the
// face-identity embeddings the request supplies) into ID-fused token embeddings and writes them
// over the class-word positions of one 2048-wide prompt embedding. Two networks below the prefix
// "pmid", both on the CLIP ViT-L/14 picture tower (1024 wide, 768 projection, 224 pictures):
// version 1 fuses the pooled picture vector projected to 768 + 1280 features; version 2 fuses two
// tokens per picture made by a perceiver resampler over the tower's hidden states, queried by the
// projected identity embedding. Only the selected network gets parameters. The tower's depth and
// MLP width come from the catalogue (the published files have 24 layers of 4096).
//
// compute returns an empty tensor, after one error line, when the graph run fails or when its
// inputs do not fit the network (a prompt embedding other than 2048 wide, a mask that marks no
// position, a broken run of positions, or ID rows that do not match the marked positions).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/block.h"
#include "model/te/clip_vision.h"

// layernorm, fc1, GELU (tanh form), fc2, optionally plus the input.
class FuseBlock : public GGMLBlock {
public:
    FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool use_residual;
};

class FuseModule : public GGMLBlock {
public:
    explicit FuseModule(int64_t embed_dim);
    // prompt_embeds [D, seq]; id_embeds [D, ...] with one row per position; mask [seq] (0 at the
    // positions, else 1); positions int32 [n]; left/right zeros [D, p0, 1] and [D, rest, 1] or null.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                         ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* left, ggml_tensor* right);

    int64_t embed_dim;
};

class PerceiverAttention : public GGMLBlock {
public:
    PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads);
    // x [dim, T, B], latents [dim, L, B] -> [dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents);

    int64_t dim_head;
    int64_t heads;
};

class PMFeedForward : public GGMLBlock {
public:
    PMFeedForward(int64_t dim, int64_t mult);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);
};

class FacePerceiverResampler : public GGMLBlock {
public:
    FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads, int64_t embedding_dim,
                           int64_t output_dim, int64_t ff_mult);
    // latents [dim, L, B], x [embedding_dim, T, B] -> [output_dim, L, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x);

    int64_t depth;
};

class QFormerPerceiver : public GGMLBlock {
public:
    QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                     int64_t embedding_dim, bool use_residual, int64_t ratio);
    // id_embeds [id_embeddings_dim, B], last_hidden_state [embedding_dim, T, B]
    // -> [cross_attention_dim, num_tokens, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_embeds, ggml_tensor* last_hidden_state);

    int64_t cross_attention_dim;
    int64_t num_tokens;
    bool use_residual;
};

// The inputs of the fuse module that both versions share.
struct PhotoMakerFuseInputs {
    ggml_tensor* prompt_embeds = nullptr;
    ggml_tensor* mask          = nullptr;
    ggml_tensor* positions     = nullptr;
    ggml_tensor* left          = nullptr;
    ggml_tensor* right         = nullptr;
};

class PhotoMakerIDEncoderBlock : public CLIPVisionModelProjection {
public:
    explicit PhotoMakerIDEncoderBlock(const CLIPVisionConfig& config, bool fused_qkv = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values, const PhotoMakerFuseInputs& in);
};

class PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock : public CLIPVisionModelProjection {
public:
    explicit PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(const CLIPVisionConfig& config,
                                                                 bool fused_qkv = false);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values, ggml_tensor* id_embeds,
                         const PhotoMakerFuseInputs& in);

    int64_t cross_attention_dim = 2048;
    int64_t num_tokens          = 2;
};

// The picture tower of the encoders: the published ViT-L/14 sizes, with the depth and MLP width
// the catalogue holds below "<prefix>.vision_model.encoder.layers.".
CLIPVisionConfig photomaker_vision_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix);

class PhotoMakerIDEncoder : public GGMLRunner {
public:
    static constexpr int64_t kEmbedWidth = 2048;

    // version 0 = version 1, 1 = version 2.
    PhotoMakerIDEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                        const std::string& prefix, int version,
                        const std::shared_ptr<DeviceResidencyManager>& manager);

    std::string describe() const override { return "pmid"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix);
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) { get_param_tensors(tensors, prefix); }

    ggml_cgraph* build_graph(const sd::Tensor<float>& id_pixel_values, const sd::Tensor<float>& prompt_embeds,
                             const sd::Tensor<float>& id_embeds, const std::vector<bool>& class_tokens_mask);
    // id_pixel_values [224, 224, 3, count] (CLIP-normalised); prompt_embeds [2048, seq] or
    // [2048, seq, 1]; id_embeds [512, count] for version 2, empty for version 1; one mask entry per
    // token, true where the fused rows go. Returns the updated prompt embedding in the prompt's
    // shape, or an empty tensor.
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& id_pixel_values,
                              const sd::Tensor<float>& prompt_embeds, const sd::Tensor<float>& id_embeds,
                              const std::vector<bool>& class_tokens_mask);

    int pm_version = 0;
    std::string prefix;
    PhotoMakerIDEncoderBlock id_encoder;
    PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock id_encoder2;

private:
    // Graph input data, kept until the graph has run.
    std::vector<float> ctm;
    std::vector<int32_t> ctmpos;
    std::vector<float> zeros_left;
    std::vector<float> zeros_right;
};
