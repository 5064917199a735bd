// HiDreamO1::HiDreamO1Conditioner: the token data of one HiDream O1 request. The prompt is written
// in the model's chat template (reference pictures seen by the vision tower as image-pad runs
// inside it, the timestep token "<|tms_token|>" last) and tokenized with the Qwen2 tokenizer; the
// sequence continues with the generated picture's block and one block per picture-side reference
// (a 151652 token, then 151655 tokens, one per 32x32 patch). The conditioning carries, as float
// tensors, the prompt ids (slot 5), the positions of the whole sequence (slot 6), the token types
// (slot 7), the picture-token mask (slot 8), the vision embeddings by token index and the
// picture-side references (ref_latents). Requested sizes must be multiples of 32; any failure
// (size, tokenization, vision tower) gives the empty SDCondition, the size and vision failures with
// an error line.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "model/diffusion/hidream_o1.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace HiDreamO1 {

constexpr int32_t kVocabSize = 151936;
constexpr int32_t kEndOfText = 151643;

// Sizes of one reference picture on both sides.
struct ReferencePlan {
    int32_t width = 0, height = 0;                // picture side, multiples of 32
    int32_t vision_width = 0, vision_height = 0;  // vision side, multiples of 32, at least 32
};

// The picture-side side for k references of a request whose larger side is m, and the vision side.
int32_t reference_side(int32_t m, size_t k);
int32_t vision_side(size_t k);
// The sizes of a w0 x h0 reference under the sides q and s.
ReferencePlan plan_reference(int64_t w0, int64_t h0, int32_t q, int32_t s);

class HiDreamO1Conditioner : public Conditioner {
public:
    static constexpr const char* kOpening = "<|im_start|>user\n";
    static constexpr const char* kClosing = "<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>";

    HiDreamO1Conditioner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                         const std::shared_ptr<DeviceResidencyManager>& manager,
                         const TokenizerConfig& tokenizer_config);
    // Over a vision runner made by the caller (reduced sizes in tests).
    HiDreamO1Conditioner(std::shared_ptr<HiDreamO1VisionRunner> vision, std::shared_ptr<Tokenizer> tokenizer);

    SDCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void set_max_graph_vram_bytes(uint64_t bytes) override;
    void set_runtime_backends(const std::vector<ggml_backend_t>&) override {}
    void set_graph_cut_layer_split_enabled(bool) override {}
    void set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>&) override {}
    void set_flash_attention_enabled(bool enabled) override;
    void set_scale_overrides(float linear_scale, float attention_scale) override;
    void set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) override;
    void runner_end() override;

    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<HiDreamO1VisionRunner> vision;
};

}  // namespace HiDreamO1
