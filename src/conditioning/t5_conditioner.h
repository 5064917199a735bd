// T5CLIPEmbedder: the conditioner of the families whose only text encoder is T5 or UMT5 (Chroma-
// style Flux checkpoints, PixArt, Wan 2.x). Parses the prompt's weights, tokenizes with the unigram
// tokenizer, encodes 512-token chunks with a T5Runner (the padding hidden from the encoder when
// use_mask is set, apart from the first mask_pad padding positions when encoder_mask_pad is also
// set), applies the prompt weights and returns the hidden states as `context` and the additive
// mask over all tokens as `vector`, with the first mask_pad padding positions made visible again;
// the BREAK keyword adds no tokens. Owns its tokenizer and runner; without T5 weights it warns once
// and returns the empty SDCondition for every prompt, as it does for a prompt it cannot tokenize or
// a failed encoder run (logged). The constructor throws when the tokenizer cannot be built (a UMT5
// vocabulary this build does not carry and no tokenizer given).
//
// Chroma (make_chroma): the encoder sees the prompt's tokens and the end token, every padding token
// hidden, and the diffusion network additionally sees the first padding token, as the published
// Chroma pipeline runs it. Its model arguments: "chroma_use_t5_mask" (default true; false runs the
// encoder unmasked, the engine's earlier default), "chroma_t5_mask_pad" (padding positions made
// visible in the returned mask, default 1) and "chroma_t5_encoder_mask_pad" (default false; true
// shows those padding positions to the encoder too, the rule of the first published Chroma
// pipelines).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/residency_manager.h"
#include "model/common/block.h"
#include "model/te/t5.h"
#include "tokenizers/tokenizer.h"

// The runner settings of a conditioner whose only encoder is one T5 runner (absent when the model
// set has none): forwarded to it, its parameters collected under text_encoders.t5xxl.transformer.
class T5RunnerConditioner : public Conditioner {
public:
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    std::shared_ptr<T5Runner> t5;
};

// Whether some catalogue name holds the T5 encoder's names.
bool has_t5_encoder(const String2TensorStorage& tensor_storage_map);
extern const std::string kT5EncoderPrefix;

class T5CLIPEmbedder : public T5RunnerConditioner {
public:
    // model_args: the "key=value" list of the engine option, or null. tokenizer: a unigram
    // tokenizer to use instead of the built-in one (for example from a tokenizer.json file).
    T5CLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, bool use_mask,
                   int32_t mask_pad, bool is_umt5, const std::shared_ptr<DeviceResidencyManager>& manager,
                   const char* model_args = nullptr, std::shared_ptr<Tokenizer> tokenizer = nullptr);

    struct Tokens {
        std::vector<int32_t> ids;
        std::vector<float> weights;
        std::vector<float> mask;  // additive: 0 visible, -inf hidden
    };

    // The Chroma set-up: the encoder masked, one padding position visible in the returned mask,
    // then the model arguments.
    static std::shared_ptr<T5CLIPEmbedder> make_chroma(ggml_backend_t backend,
                                                       const String2TensorStorage& tensor_storage_map,
                                                       const std::shared_ptr<DeviceResidencyManager>& manager,
                                                       const char* model_args);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // Empty ids when there is no T5 runner or a piece cannot be encoded.
    Tokens tokenize(const std::string& text, size_t min_length, size_t max_length);
    SDCondition compute_condition(int n_threads, const Tokens& tokens, int clip_skip, bool zero_out_masked);

    std::shared_ptr<Tokenizer> tokenizer;
    size_t chunk_len = 512;
    bool use_mask         = false;
    int32_t mask_pad      = 1;
    bool encoder_mask_pad = false;  // the encoder's mask also shows the mask_pad padding positions
};
