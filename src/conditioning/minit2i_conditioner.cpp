/*
 * Encodes a prompt into a fixed-length T5 context plus a mask of the real tokens. The constructor
 * decides once whether an encoder exists, and each request then either returns a blank condition
 * of fixed size or goes through tokenize and the T5 runner. The token mask is used in two forms,
 * additive for the encoder and 1/0 for the result.
 */
#include "conditioning/minit2i_conditioner.h"

#include <limits>

#include "core/base/log.h"
#include "tokenizers/t5_unigram_tokenizer.h"

namespace {

// The width of the zero context given when the model set has no T5 encoder.
constexpr int64_t kMiniT2INoEncoderWidth = 1024;

}  // namespace

MiniT2IConditioner::MiniT2IConditioner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                       const std::shared_ptr<DeviceResidencyManager>& manager)
    : tokenizer(std::make_shared<T5UniGramTokenizer>(false)) {
    if (has_t5_encoder(tensor_storage_map)) {
        t5 = std::make_shared<T5Runner>(backend, manager, tensor_storage_map, kT5EncoderPrefix, false);
        return;
    }
    LOG_WARN("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!");
}

bool MiniT2IConditioner::tokenize(const std::string& text, std::vector<int32_t>& ids, std::vector<float>& mask) const {
    ids.clear();
    if (!tokenizer->encode(text, ids)) return false;
    const size_t n = static_cast<size_t>(max_tokens);
    if (ids.size() > n) ids.resize(n);
    // The mask takes its ones while ids still holds only real tokens; padding first would mark the
    // padding as real. Five ids give 5 ones and 251 zeros.
    mask.assign(ids.size(), 1.0f);
    ids.resize(n, tokenizer->pad_token_id);
    mask.resize(n, 0.0f);
    return true;
}

SDCondition MiniT2IConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    SDCondition result;
    if (!t5) {
        result.context = sd::Tensor<float>({kMiniT2INoEncoderWidth, max_tokens});
        result.vector  = sd::Tensor<float>({max_tokens});
        return result;
    }
    std::vector<int32_t> ids;
    std::vector<float> mask;
    if (!tokenize(params.text, ids, mask)) return {};
    std::vector<float> additive(mask.size());
    for (size_t i = 0; i < mask.size(); ++i) {
        // The encoder's mask is added to attention scores before the softmax: 0 leaves a position
        // alone and minus infinity brings its share to zero.
        additive[i] = mask[i] > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
    }
    sd::Tensor<float> hidden = t5->compute(n_threads, sd::Tensor<int>(std::vector<int>(ids.begin(), ids.end())),
                                           sd::Tensor<float>(additive), false);
    if (hidden.empty()) {
        LOG_ERROR("MiniT2I: the T5 text encoder gave no hidden states");
        return {};
    }
    result.context = std::move(hidden);
    result.vector  = sd::Tensor<float>(mask);
    return result;
}
