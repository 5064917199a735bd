// What the drawing context needs of the model manager's view of model sources: installing a new
// loader (tensor states whose sources changed lose their data and are matched to the new
// catalogue) and the source versions that feed a set of components.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "model_io/manager/model_manager.h"

// Refused (false, error line) while a registered weight is in use.
bool install_model_loader(ModelManager& manager, ModelLoader loader);

// Source id -> that loader's revision, for every source feeding the components' registered tensors.
std::map<uint64_t, uint64_t> component_source_versions(const ModelManager& manager,
                                                       const std::set<ModelComponent>& components,
                                                       const ModelLoader& loader);

struct LoraSpec;

// Registers each spec's file as a LoRA source of the manager's loader (name prefix "lora.", or
// "lora.model.high_noise_" for the high-noise expert), fills in source ids and revisions, drops LoRA
// sources no spec names any more and installs the loader. A file that cannot be registered is
// left out with a warning, or makes the call false when its spec is required.
bool prepare_lora_sources(ModelManager& manager, std::vector<LoraSpec>& specs);
