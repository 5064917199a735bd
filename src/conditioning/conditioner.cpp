/*
 * Compares conditioner inputs by value and holds the limits and arithmetic that prompt encoders
 * share. Equality descends from ConditionerParams through its optional lists to tensor shapes and
 * elements, which is how the conditioning cache recognises a repeated prompt. The other functions
 * keep no state: an encoder checks its token count before padding, finds the pooling position in a
 * framed chunk, and scales the hidden states by the prompt weights after encoding.
 */
#include "conditioning/conditioner.h"

#include <algorithm>
#include <cmath>

#include "core/base/log.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"

namespace {

bool same_tensor(const sd::Tensor<float>& a, const sd::Tensor<float>& b) {
    return a.shape() == b.shape() && a.values() == b.values();
}

template <typename T, typename Eq>
bool same_list(const std::vector<T>* a, const std::vector<T>* b, Eq eq) {
    // A null list equals only another null list, never an empty one. Past the next test both
    // pointers are set, and the size test keeps the index valid for b.
    if ((a == nullptr) != (b == nullptr)) return false;
    if (a == nullptr) return true;
    if (a->size() != b->size()) return false;
    for (size_t i = 0; i < a->size(); ++i) {
        if (!eq((*a)[i], (*b)[i])) return false;
    }
    return true;
}

// A field left out of this comparison would let two prompts that differ only in it share one
// cached condition.
bool same_ref_image_params(const RefImageParams& a, const RefImageParams& b) {
    return a.pass_to_vlm == b.pass_to_vlm && a.pass_to_dit == b.pass_to_dit && a.ref_index_mode == b.ref_index_mode &&
           a.force_ref_timestep_zero == b.force_ref_timestep_zero && a.resize_before_vae == b.resize_before_vae &&
           a.vae_input_max_pixels == b.vae_input_max_pixels && a.vlm_resize_mode == b.vlm_resize_mode &&
           a.vlm_min_size == b.vlm_min_size && a.vlm_max_size == b.vlm_max_size && a.preset_flag == b.preset_flag;
}

// Element mean accumulated in double precision in element order.
float element_mean(const std::vector<float>& v) {
    double sum = 0.0;
    for (float x : v) sum += x;
    return static_cast<float>(sum / static_cast<double>(v.size()));
}

}  // namespace

bool operator==(const RefMediaItem& a, const RefMediaItem& b) {
    return a.kind == b.kind && a.samples == b.samples && same_list(&a.frames, &b.frames, same_tensor);
}

bool operator==(const ConditionerParams& a, const ConditionerParams& b) {
    return a.text == b.text && a.clip_skip == b.clip_skip && a.width == b.width && a.height == b.height &&
           a.zero_out_masked == b.zero_out_masked && same_list(a.ref_images, b.ref_images, same_tensor) &&
           same_list(a.ref_media, b.ref_media, [](const RefMediaItem& x, const RefMediaItem& y) { return x == y; }) &&
           same_ref_image_params(a.ref_image_params, b.ref_image_params);
}

sd::Tensor<float> apply_token_weights(sd::Tensor<float> hidden_states, const std::vector<float>& weights) {
    if (hidden_states.empty() || weights.empty()) return hidden_states;
    bool all_one = true;
    for (float w : weights) all_one = all_one && w == 1.0f;
    if (all_one) return hidden_states;
    // A single token may arrive as [hidden]; it becomes [hidden, 1] so that the token axis read
    // below exists.
    if (hidden_states.dim() == 1) hidden_states.unsqueeze_(1);
    GGML_ASSERT(static_cast<size_t>(hidden_states.shape()[1]) == weights.size());

    const float before   = element_mean(hidden_states.values());
    const int64_t width  = hidden_states.shape()[0];
    const int64_t tokens = hidden_states.shape()[1];
    float* data          = hidden_states.data();
    const int64_t n      = static_cast<int64_t>(hidden_states.values().size());
    sd::parallel_for(0, n, sd::kElementGrain, [&](int64_t b, int64_t e) {
        // The hidden axis varies fastest: with width 768, element 1540 belongs to token 1540 / 768
        // = 2. The modulo restarts the weights for each further batch slice.
        for (int64_t i = b; i < e; ++i) data[i] *= weights[static_cast<size_t>((i / width) % tokens)];
    });
    const float after = element_mean(hidden_states.values());
    // States 1 and 3 with weights 1 and 2 become 1 and 6, so the mean goes from 2 to 3.5 and the
    // factor 2 / 3.5 brings it back to 2. A zero or non-finite mean skips this step and leaves the
    // states weighted but not rescaled.
    if (std::isfinite(before) && std::isfinite(after) && after != 0.0f) {
        const float factor = before / after;
        sd::parallel_for(0, n, sd::kElementGrain, [&](int64_t b, int64_t e) {
            for (int64_t i = b; i < e; ++i) data[i] *= factor;
        });
    }
    return hidden_states;
}

bool prompt_tokens_fit(size_t tokens, const char* encoder) {
    if (tokens <= kMaxPromptTokens) return true;
    LOG_ERROR("the prompt is too long: %zu tokens for the %s, at most %zu are encoded", tokens, encoder,
              kMaxPromptTokens);
    return false;
}

size_t pooled_token_index(const std::vector<int32_t>& chunk_ids, int32_t eos_token_id) {
    size_t p = 0;
    while (p < chunk_ids.size() && chunk_ids[p] != eos_token_id) ++p;
    // Without an end token p equals the size, so 77 ids give 76. The empty case is split off
    // because size() - 1 would wrap around.
    return chunk_ids.empty() ? 0 : std::min(p, chunk_ids.size() - 1);
}
