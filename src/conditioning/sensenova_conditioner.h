// SenseNovaU1Conditioner: the conditioner of SenseNova U1.5. It runs no text encoder (the language
// model that reads the prompt is part of the denoising network); it wraps the prompt in the
// model's chat query and hands its token ids, as floats, in the sixth tensor (extra5) of the
// SDCondition, every other member empty. The full query carries the system block and an empty
// reasoning block before "<img>"; the short form (the unconditional pass) has neither. A query the
// tokenizer cannot encode, or of no tokens or more than kMaxQueryTokens, gives the empty
// SDCondition (the count case with an error line). Nothing here throws.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "conditioning/conditioner.h"
#include "tokenizers/qwen2_tokenizer.h"

class SenseNovaU1Conditioner : public Conditioner {
public:
    static constexpr size_t kMaxQueryTokens = 12288;

    SenseNovaU1Conditioner() : tokenizer(std::make_shared<SenseNovaU1Tokenizer>("")) {}

    // The fixed system message (1175 bytes), built on first use.
    static const std::string& system_message();
    // The chat query around the prompt; short: no system block and "<img>" alone at the end.
    static std::string build_query(const std::string& prompt, bool short_form);
    // The query's ids in extra5 ([n]), or the empty SDCondition when it is refused.
    static SDCondition encode_query(SenseNovaU1Conditioner& conditioner, const ConditionerParams& params,
                                    bool short_form);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void set_max_graph_vram_bytes(uint64_t) override {}
    void set_runtime_backends(const std::vector<ggml_backend_t>&) override {}
    void set_graph_cut_layer_split_enabled(bool) override {}
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>&) override {}
    void set_flash_attention_enabled(bool) override {}
    void set_scale_overrides(float, float) override {}
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>&) override {}
    void runner_end() override {}

    std::shared_ptr<Tokenizer> tokenizer;
};
