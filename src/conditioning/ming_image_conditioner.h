// MingImageEmbedder: the conditioner of Ming-Image. The prompt, wrapped in the model's fixed chat
// template and tokenized by the user's Ling tokenizer.json, runs through the Ming-Image text
// encoder; the first 256 columns of its output (caption width rows) are the query condition in the
// context slot, the remaining columns (the templated prompt's tokens) the direct condition, the one
// tensor of the last tensor list. Text-to-image only. Construction throws std::runtime_error
// without a tokenizer file or on a text encoder of other sizes; encoding failures give the empty
// SDCondition (with an error line for reference pictures and over-long prompts).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/te/ming_image_te.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

class MingImageEmbedder : public Conditioner {
public:
    static constexpr int32_t kPadId        = 156895;
    static constexpr size_t kMaxPromptIds  = 32510;  // the prompt, two query delimiters and 256 queries fit 32768

    MingImageEmbedder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                      const std::shared_ptr<DeviceResidencyManager>& manager, const TokenizerConfig& tokenizer_config);
    // Over a runner made by the caller (reduced sizes in tests).
    MingImageEmbedder(std::shared_ptr<MingImageTE::MingImageTextRunner> text, std::shared_ptr<Tokenizer> tokenizer);

    // The chat template around the prompt, unchanged.
    static std::string prompt_text(const std::string& prompt);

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

    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<MingImageTE::MingImageTextRunner> text;
    std::string prefix = "text_encoders.llm";
};
