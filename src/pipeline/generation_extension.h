// GenerationExtension: an identity feature (PhotoMaker, PuLID) that the drawing context drives
// without knowing its details. The context calls every listed extension, in list order, when
// weights are registered and validated, when LoRAs are applied, before each request, at each
// sampling step and before each call of the diffusion network. An operation with nothing to do
// does nothing; condition_for_step then returns the condition it was given. All calls come from
// the thread holding the context.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/backend/backend_assignment.h"
#include "ggml-backend.h"
#include "model/diffusion/model.h"
#include "model/common/block.h"
#include "model_io/manager/model_manager.h"
#include "pipeline/ctx_params.h"
#include "pipeline/lora_spec.h"
#include "pipeline/model_config.h"

struct GenerationExtensionInitContext {
    const ModelConfig& model_config;
    SDVersion version;
    const String2TensorStorage& tensor_storage;
    bool photomaker_loaded = false;
    std::shared_ptr<ModelManager> model_manager;
    int n_threads = -1;
    std::function<bool(SDBackendModule)> ensure_backend_pair;
    std::function<ggml_backend_t(SDBackendModule)> backend_for;
    std::function<ggml_backend_t(SDBackendModule)> params_backend_for;
};

struct GenerationExtensionRequest {
    Conditioner* conditioner = nullptr;
    ConditionerParams& conditioner_params;
    const sd_pm_params_t& pm_params;
    const sd_pulid_params_t& pulid_params;
    int n_threads    = -1;
    int sample_steps = 0;
};

class GenerationExtension {
public:
    virtual ~GenerationExtension() = default;
    virtual ModelComponent component() const = 0;
    virtual bool is_enabled() const = 0;
    // False is a hard failure of the extension build.
    virtual bool init(const GenerationExtensionInitContext& context) = 0;
    virtual void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors) = 0;
    virtual void add_lora_specs(std::vector<LoraSpec>& specs) = 0;
    virtual void add_ignored_tensor_prefixes(std::set<std::string>& prefixes) = 0;
    virtual void runner_end() = 0;
    virtual void reset() = 0;
    virtual bool prepare(GenerationExtensionRequest& request) = 0;
    virtual const SDCondition* condition_for_step(int step, const SDCondition* condition) = 0;
    virtual void apply_to_diffusion_params(DiffusionParams& params, int step) = 0;
};

// The extensions that the build knows how to create, in call order (PhotoMaker, then PuLID).
// Each factory returns a new extension that is not initialised yet; a factory slot that is empty
// means that extension is not part of this build.
using GenerationExtensionFactory = std::function<std::shared_ptr<GenerationExtension>()>;
std::vector<GenerationExtensionFactory>& generation_extension_factories();
