// FrozenCLIPEmbedderWithCustomWords: the conditioner of the UNet kinds (SD 1.x, SD 2.x, SDXS, SDXL,
// SVD). Parses the prompt's weights and BREAK keyword, tokenizes with the CLIP tokenizer (or the
// user's tokenizer.json), substitutes textual-inversion embeddings named in the prompt, encodes
// 77-token chunks with one or two CLIP text encoders, applies the prompt weights and, for SDXL,
// builds the pooled-plus-size vector. Owns its tokenizer and encoder runners (shared); the custom
// embedding rows it loads stay for its lifetime. A prompt it cannot tokenize, or an encoder run
// that fails, gives the empty SDCondition; embedding-file problems are logged and the name is
// then encoded as text. The constructor throws what the tokenizer configuration throws.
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
#include "model_io/model_kind.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class FrozenCLIPEmbedderWithCustomWords : public Conditioner {
public:
    // sizes: the encoders' sizes in table order (tests use small towers); empty for the published ones.
    FrozenCLIPEmbedderWithCustomWords(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                      const std::map<std::string, std::string>& embedding_map, SDVersion version,
                                      const std::shared_ptr<DeviceResidencyManager>& manager,
                                      const TokenizerConfig& tokenizer_config,
                                      const std::vector<CLIPTextConfig>& sizes = {});

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>& backends) override;
    void set_graph_cut_layer_split_enabled(bool enabled) override;
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) override;
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    // (ids, weights); empty when a piece of the prompt cannot be encoded.
    std::pair<std::vector<int32_t>, std::vector<float>> tokenize(const std::string& text, size_t min_length,
                                                                 size_t max_length, bool split_into_chunks);
    bool convert_token_to_id(const std::string& text, std::vector<int32_t>& ids);
    bool load_embedding(const std::string& name, const std::string& path, std::vector<int32_t>& ids);
    SDCondition compute_condition(int n_threads, const std::vector<int32_t>& ids, const std::vector<float>& weights,
                                  int clip_skip, int width, int height, bool zero_out_masked);

    SDVersion version;
    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<CLIPTextModelRunner> text_model;
    std::shared_ptr<CLIPTextModelRunner> text_model2;
    std::map<std::string, std::string> embedding_map;
    int32_t custom_embedding_count = 0;
    std::vector<uint8_t> custom_rows;
    std::vector<uint8_t> custom_rows2;
    std::map<std::string, std::pair<int32_t, int32_t>> loaded_embeddings;

private:
    bool embedding_callback(std::string& word, std::vector<int32_t>& ids);
    std::vector<CLIPTextModelRunner*> runners();
};
