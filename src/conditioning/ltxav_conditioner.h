// LTXAVEmbedder: the conditioner of the joint audio-video model LTXAV. A Gemma 3 or Gemma 4 decoder
// (LLM::LLMRunner) reads the prompt, padded on the left to at least 1024 positions; every hidden
// state of the valid positions is normalised per state and the stacked states of each token are
// projected by LTXAVTextProjectionRunner to one context (3840 wide) or to a video context (4096)
// joined with an audio context (2048). The stacked width is the LLM's hidden size times its layer
// count plus one (49 x 3840 for the published models) and must equal the projection's input width.
// Failures give the empty SDCondition with an error line; nothing here stops the process.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/ggml_runner.h"
#include "model/common/block.h"
#include "model/te/llm.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class LTXAVTextProjection : public GGMLBlock {
public:
    // Input width and output widths from the stored tensors (defaults 188160 -> 4096 + 2048, or -> 3840).
    LTXAVTextProjection(bool split_audio_video, int64_t in, int64_t video_out, int64_t audio_out, int64_t out);
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x);

    bool split_audio_video;
    float video_scale = 1.0f, audio_scale = 1.0f;  // input scales of the two aggregate projections
};

class LTXAVTextProjectionRunner : public GGMLRunner {
public:
    LTXAVTextProjectionRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                              const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager);
    std::string describe() const override { return "ltxav_text_projection"; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors);
    sd::Tensor<float> compute(int n_threads, const sd::Tensor<float>& input, bool release = false);

    std::string prefix;
    int64_t in_width = 188160;
    std::unique_ptr<LTXAVTextProjection> block;
};

// "gemma4_12b" when layer 0 has a layer scalar or layer 5's query projection is twice as wide as
// layer 0's, else "gemma3_12b".
LLM::LLMArch detect_ltxav_gemma_arch(const String2TensorStorage& map, const std::string& llm_prefix);

class LTXAVEmbedder : public Conditioner {
public:
    LTXAVEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& llm_prefix,
                  const std::string& projection_prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                  const TokenizerConfig& tokenizer_config);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    struct Tokens {
        std::vector<int32_t> ids;
        std::vector<float> weights;
        std::vector<float> mask;
    };
    Tokens tokenize(const std::string& prompt);
    // The projected context [width, valid tokens], or empty.
    sd::Tensor<float> compute_condition(int n_threads, const std::string& prompt);

    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<LLM::LLMRunner> llm;
    std::shared_ptr<LTXAVTextProjectionRunner> projection;
    std::string llm_prefix;
    std::string projection_prefix;
    bool split_audio_video = false;
};
