// SD3CLIPEmbedder: the conditioner of the SD3.x kinds. Encodes each 77-token chunk with up to three
// encoders, each optional: CLIP-L and CLIP-G hidden states joined along the features, followed
// along the tokens by T5-XXL's hidden states, both padded with zeros to the wider of the two (4096
// with the published encoders); the pooled vector is CLIP-L's and CLIP-G's pooled outputs side by
// side. A missing encoder, or a chunk index past the chunks an encoder's tokens fill, contributes
// zeros of that encoder's width (768, 1280, 4096 for the published encoders). The BREAK keyword
// adds no tokens. A prompt it cannot tokenize or a failed encoder run (logged at error level) gives
// the empty SDCondition. The constructor throws what the tokenizer configuration throws.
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

class SD3CLIPEmbedder : public Conditioner {
public:
    using TokenPair = std::pair<std::vector<int32_t>, std::vector<float>>;

    // clip_sizes: CLIP-L then CLIP-G tower sizes (tests use small towers); empty for the published ones.
    SD3CLIPEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                    const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config,
                    const std::vector<CLIPTextConfig>& clip_sizes = {});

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

    // [CLIP-L, CLIP-G, T5] pairs (empty for a missing encoder); an empty list when a piece cannot be encoded.
    std::vector<TokenPair> tokenize(const std::string& text, size_t min_length, size_t max_length,
                                    bool split_into_chunks);
    SDCondition compute_condition(int n_threads, const std::vector<TokenPair>& pairs, int clip_skip,
                                  bool zero_out_masked);

    std::shared_ptr<Tokenizer> clip_l_tokenizer;
    std::shared_ptr<Tokenizer> clip_g_tokenizer;
    std::shared_ptr<Tokenizer> t5_tokenizer;
    std::shared_ptr<CLIPTextModelRunner> clip_l;
    std::shared_ptr<CLIPTextModelRunner> clip_g;
    std::shared_ptr<T5Runner> t5;

private:
    std::vector<GGMLRunner*> runners();
};
