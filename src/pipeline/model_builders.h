// The model builders: from a detected model kind and the loader's catalogue, the runner objects a
// drawing context owns (conditioner and diffusion network with their companions, autoencoders,
// ControlNet, generation extensions). They hold no state: each fills a fresh record and hands it
// over only when everything succeeded (on false the output keeps its previous contents). A module
// whose runtime or params back end is missing fails with "failed to initialize %s backend" /
// "failed to initialize %s params backend". Families whose networks are not part of this build
// fail with an error line naming the kind. build_core_runners turns every standard exception
// into "failed to build model runners: %s"; the other builders let exceptions through.
#pragma once

#include <memory>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/backend/backend_manager.h"
#include "model/common/block.h"
#include "model/diffusion/control_net.h"
#include "model/diffusion/ip_adapter.h"
#include "model/diffusion/model.h"
#include "model/te/clip.h"
#include "model/te/clip_vision.h"
#include "model/te/siglip_vision.h"
#include "model/vae/vae.h"
#include "model_io/manager/model_manager.h"
#include "pipeline/generation_extension.h"
#include "pipeline/model_config.h"

namespace sd::model_builders {

struct Context {
    const ModelConfig& model_config;
    SDVersion version;
    const String2TensorStorage& tensor_storage;
    SDBackendManager& backends;
    std::shared_ptr<ModelManager> model_manager;
};

// Runners of networks that this build does not carry yet stay empty GGMLRunner handles.
struct CoreRunners {
    std::shared_ptr<Conditioner> cond_stage_model;
    std::shared_ptr<DiffusionModelRunner> diffusion_model;
    std::shared_ptr<DiffusionModelRunner> high_noise_diffusion_model;
    std::shared_ptr<FrozenCLIPVisionEmbedder> clip_vision;
    std::shared_ptr<SiglipVisionRunner> siglip_vision;  // Hunyuan Video image-to-video
    std::shared_ptr<IPAdapter::IPAdapterRunner> ip_adapter;
    std::shared_ptr<GGMLRunner> audio_encoder;
};

struct VAEOptions {
    bool uses_tae         = false;
    bool tae_preview_only = false;
    bool audio_vae_loaded = false;
    bool vae_load_failed  = false;
};

struct VAERunners {
    std::shared_ptr<VAE> first_stage_model;
    std::shared_ptr<VAE> preview_vae;
    std::shared_ptr<GGMLRunner> audio_vae;
};

bool build_core_runners(const Context& context, CoreRunners& out);
bool build_vae_runners(const Context& context, const VAEOptions& options, VAERunners& out);
bool build_control_net_runner(const Context& context, std::shared_ptr<ControlNet>& out);
bool build_extension_runners(const GenerationExtensionInitContext& context,
                             std::vector<std::shared_ptr<GenerationExtension>>& out);

// Both back ends of a module, or false after the module's error line.
bool check_module(SDBackendManager& backends, SDBackendModule module);

// The sizes of the CLIP text tower stored under prefix: width and positions from the embeddings,
// the layer count from the stored layers, one head per 64 channels; the published sizes of
// `fallback` for whatever the catalogue does not hold (the vocabulary always: it is the
// tokenizer's). Throws std::runtime_error naming a tensor when the layer numbers have a gap or
// exceed the family's 48.
CLIPTextConfig detect_clip_text_config(const String2TensorStorage& tensor_storage, const std::string& prefix,
                                       const CLIPTextConfig& fallback);

// The ordered textual-inversion map of the embeddings list (first of equal names wins).
std::map<std::string, std::string> embedding_map(const sd_ctx_params_t& params);

}  // namespace sd::model_builders
