// What the drawing context needs of the model manager's view of model sources: installing a new
// loader (tensor states whose sources changed lose their data and are matched to the new
// catalogue) and the source versions that feed a set of components.
#pragma once

#include <cstdint>
#include <map>
#include <set>

#include "model_io/manager/model_manager.h"

// Refused (false, error line) while a registered weight is in use.
bool install_model_loader(ModelManager& manager, ModelLoader loader);

// Source id -> that loader's revision, for every source feeding the components' registered tensors.
std::map<uint64_t, uint64_t> component_source_versions(const ModelManager& manager,
                                                       const std::set<ModelComponent>& components,
                                                       const ModelLoader& loader);
