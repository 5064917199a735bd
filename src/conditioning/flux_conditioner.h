// FluxCLIPEmbedder: the conditioner of the Flux family (checkpoints without Chroma's distilled
// guidance layer). The context is T5-XXL hidden states in 256-token chunks with the prompt weights
// applied; the pooled vector is CLIP-L's pooled output over its first 77 tokens. An encoder missing
// from the model set is warned about at construction and replaced by zeros (768 pooled values, 4096
// x 256 context values per chunk). The BREAK keyword adds no tokens. A prompt it cannot tokenize or
// a failed encoder run (logged at error level) gives the empty SDCondition. The constructor throws
// what the tokenizer configuration throws.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/residency_manager.h"
#include "model/common/block.h"
#include "model/te/clip.h"
#include "model/te/t5.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class FluxCLIPEmbedder : public Conditioner {
public:
    using TokenPair = std::pair<std::vector<int32_t>, std::vector<float>>;

    // clip_size: the CLIP-L tower's sizes (tests use a small tower); null for the published one.
    FluxCLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                     const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config,
                     const CLIPTextConfig* clip_size = nullptr);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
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

    // [CLIP-L pair, T5 pair]; a pair is empty for a missing encoder; an empty list when a piece
    // cannot be encoded.
    std::vector<TokenPair> tokenize(const std::string& text, size_t min_length, size_t max_length);
    SDCondition compute_condition(int n_threads, const std::vector<TokenPair>& pairs, int clip_skip,
                                  bool zero_out_masked);

    std::shared_ptr<Tokenizer> clip_tokenizer;
    std::shared_ptr<Tokenizer> t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<T5Runner> t5;
    size_t chunk_len = 256;

private:
    std::vector<GGMLRunner*> runners();
};
