// MiniT2IConditioner: the prompt conditioner of MiniT2I. The prompt (its weight syntax not parsed)
// is tokenized with the plain T5 unigram tokenizer, cut or padded to exactly 256 positions, and
// encoded by the T5 runner with the padding hidden; the result holds the hidden states as
// `context` and the 1/0 token mask (256 values) as `vector`. Without T5 weights in the model set it
// warns once at construction and gives a zero context [1024, 256] with an all-zero mask for every
// prompt, so the network sees only its mask token. A prompt the tokenizer cannot encode gives the
// empty SDCondition; a failed encoder run too, with the reason logged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/t5_conditioner.h"

class MiniT2IConditioner : public T5RunnerConditioner {
public:
    MiniT2IConditioner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::shared_ptr<DeviceResidencyManager>& manager);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;

    // The ids of `text` cut or padded to max_tokens and the 1/0 mask of the real ones; false when the
    // tokenizer fails.
    bool tokenize(const std::string& text, std::vector<int32_t>& ids, std::vector<float>& mask) const;

    std::shared_ptr<Tokenizer> tokenizer;
    int64_t max_tokens = 256;
};
