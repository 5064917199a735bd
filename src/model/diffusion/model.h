// The runner interface of every diffusion network. Once per model evaluation the sampling code
// fills one DiffusionParams record (the inputs every family shares plus at most one family
// record) and calls compute; an empty result tensor means failure. All pointers in the record
// are caller-owned and must live until compute returns; null means "not given".
#pragma once

#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor.h"
#include "model/common/rope.h"
#include "model_io/model_kind.h"

using TensorF     = sd::Tensor<float>;
using TensorFList = std::vector<sd::Tensor<float>>;

namespace MiniMaxH3 {
struct ReferenceBlock;
}

// How a request's reference pictures are used (option keys of the "reference image args").
struct RefImageParams {
    bool pass_to_vlm                = false;
    bool pass_to_dit                = true;
    Rope::RefIndexMode ref_index_mode = Rope::RefIndexMode::FIXED;
    bool force_ref_timestep_zero    = false;
    bool resize_before_vae          = true;
    int32_t vae_input_max_pixels    = -1;  // no limit
    int32_t vlm_resize_mode         = 2;   // 0 "none", 1 "longest_side", 2 "area"
    int32_t vlm_min_size            = -1;
    int32_t vlm_max_size            = -1;
    bool preset_flag                = false;  // carried with presets; read by the generation engine
};

// 1: the UNet families.
struct UNetExtraParams {
    int32_t num_video_frames       = -1;
    const TensorFList* controls    = nullptr;
    float control_strength         = 0.0f;
    const TensorF* ip_tokens       = nullptr;
    float ip_scale                 = 1.0f;
};
// 2: SD3.x.
struct MMDiTExtra {
    const std::vector<int32_t>* skip_layers = nullptr;
};
// 3: Flux and its relatives.
struct FluxExtraParams {
    const TensorF* guidance                 = nullptr;
    const std::vector<int32_t>* skip_layers = nullptr;
    const TensorF* pulid_id_embedding       = nullptr;
    float pulid_weight                      = 1.0f;
};
// 4: Anima (the condition's fourth and fifth tensors).
struct AnimaExtra {
    const TensorF* target_input_ids = nullptr;
    const TensorF* target_weights   = nullptr;
};
// 5: Qwen Image 2.1 (the condition's eighth tensor: one slot per context token, 0 for text, k for
// a placeholder of reference picture k). prefix_id names the conditioning for the network's prefix
// cache within one sampling run; 0 means no caching.
struct QwenImage21Params {
    const TensorF* vision_slots = nullptr;
    uint64_t prefix_id          = 0;
};
// 6: Wan 2.x.
struct WanExtra {
    const TensorFList* vace_context = nullptr;
    float vace_strength             = 1.0f;
    const TensorF* audio_embed      = nullptr;
};
// 7: HiDream O1 (the condition's sixth to ninth tensors and its token embeddings).
struct HiDreamO1Extra {
    const TensorF* input_ids                                         = nullptr;
    const TensorF* input_pos                                         = nullptr;
    const TensorF* token_types                                       = nullptr;
    const TensorF* image_token_mask                                  = nullptr;
    const std::vector<std::pair<int32_t, TensorF>>* image_embeds     = nullptr;
};
// 8: LTX audio-video.
struct LTXAVExtra {
    const TensorF* audio_latent          = nullptr;
    const TensorFList* audio_timesteps   = nullptr;
    int32_t audio_frames                 = 0;
    float frame_rate                     = 0.0f;
    const TensorFList* video_positions   = nullptr;
    // The step's noise level of the video [1] (null: derived from its timesteps).
    const TensorF* video_sigma           = nullptr;
};
// 9: MiniMax-H3.
struct MiniMaxH3Extra {
    const TensorF* context_streams                                   = nullptr;
    const TensorF* condition_at_end                                  = nullptr;
    const TensorFList* condition_audios                              = nullptr;
    const std::vector<MiniMaxH3::ReferenceBlock>* reference_blocks   = nullptr;
    int32_t audio_frames                                             = 0;
    float video_shift                                                = 12.0f;
    float audio_shift                                                = 3.0f;
};
// 10: MiniT2I.
struct MiniT2IExtra {
    const TensorF* mask = nullptr;
};
// 11: SenseNova U1.5.
struct SenseNovaU1Extra {
    const TensorF* input_ids = nullptr;
};
// 12: Hunyuan Video.
struct HunyuanVideoExtra {
    const TensorF* guidance       = nullptr;
    const TensorF* byt5_context   = nullptr;
    const TensorF* vision_context = nullptr;
    const TensorFList* timestep_r = nullptr;
};
// 13: LLaDA-Image.
struct LLaDAImageExtra {
    const TensorF* sigvq_features = nullptr;
};
// 14: Ming-Image.
struct MingImageExtra {
    const TensorF* direct_condition = nullptr;
};

using UNetExtra        = UNetExtraParams;
using FluxExtra        = FluxExtraParams;
using QwenImage21Extra = QwenImage21Params;
using SenseNovaExtra   = SenseNovaU1Extra;

// Alternative index = the family record number; 0 holds no record.
using DiffusionExtra =
    std::variant<std::monostate, UNetExtraParams, MMDiTExtra, FluxExtraParams, AnimaExtra, QwenImage21Params, WanExtra,
                 HiDreamO1Extra, LTXAVExtra, MiniMaxH3Extra, MiniT2IExtra, SenseNovaU1Extra, HunyuanVideoExtra,
                 LLaDAImageExtra, MingImageExtra>;

struct DiffusionParams {
    const TensorF* x                 = nullptr;
    const TensorF* timesteps         = nullptr;
    const TensorF* context           = nullptr;
    const TensorF* c_concat          = nullptr;
    const TensorF* pooled            = nullptr;
    const TensorFList* ref_latents   = nullptr;
    RefImageParams ref_image_params;
    DiffusionExtra extra;
};

// The family record index the sampling step gives a model kind.
int32_t diffusion_extra_index(SDVersion version);
// A record of that index with the sampling step's defaults.
DiffusionExtra make_diffusion_extra(SDVersion version);
DiffusionExtra make_diffusion_extra_by_index(int32_t index);

// The family's own record; stops the process with "extra != nullptr" when another is held.
template <typename T>
const T& diffusion_extra(const DiffusionParams& diffusion_params) {
    const T* extra = std::get_if<T>(&diffusion_params.extra);
    GGML_ASSERT(extra != nullptr);
    return *extra;
}
// The family's record, or null (for families whose record is optional).
template <typename T>
const T* diffusion_extra_or_null(const DiffusionParams& diffusion_params) {
    return std::get_if<T>(&diffusion_params.extra);
}

// The reference latents a network should see: none unless pass_to_dit and a list is given.
const TensorFList& diffusion_ref_latents(const DiffusionParams& diffusion_params);

class DiffusionModelRunner : public GGMLRunner {
public:
    DiffusionModelRunner(ggml_backend_t backend, const std::string& prefix,
                         const std::shared_ptr<DeviceResidencyManager>& manager)
        : GGMLRunner(backend, manager), prefix(prefix) {}
    ~DiffusionModelRunner() override = default;

    // One evaluation of the network; an empty tensor means failure (last_status says why).
    virtual sd::Tensor<float> compute(int n_threads, const DiffusionParams& diffusion_params) = 0;
    // Every parameter tensor under its full name (prefix, a dot, the block path).
    virtual void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) = 0;
    // True when compute takes a batch of independent samples along x's dimension 3 (context,
    // pooled vector and concat latent batched alike) and gives each sample the output it would
    // get alone, so that guidance may run its passes as one call.
    virtual bool takes_sample_batch() const { return false; }

    using GGMLRunner::compute;

    std::string prefix;
};
