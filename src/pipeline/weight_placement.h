// Weight placement of one runner over several runtime back ends of a module (diffusion or te):
// the row split stores the large matrices of the numbered blocks in the tensor library's split
// buffer type (divided by rows over the devices of one registry, in proportion to their usable free
// memory) and runs one graph on the main back end; the graph-cut layer split registers the weights
// on the first back end and switches the runner to cut its graph into segments over the back ends
// (which weights go where is decided at the first graph). A row split that cannot be set up falls
// back to the layer split with a warning; a layer split over a CPU back end keeps every weight on
// the first back end. The result is the model manager's answer.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/backend/backend_assignment.h"
#include "core/graph/ggml_runner.h"
#include "model_io/manager/model_manager.h"

class RazezoRozudizedGGML;

// The runner whose weights are placed: the conditioner (reached through its own operations) or a
// single runner.
struct PlacedRunner {
    Conditioner* conditioner = nullptr;
    GGMLRunner* runner       = nullptr;
};

struct PlacementInputs {
    ModelComponent component;
    PlacedRunner runner;
    SDBackendModule module;
    std::vector<ggml_backend_t> backends;  // main first
    std::map<std::string, ggml_tensor*> tensors;
    const std::map<const ggml_tensor*, int32_t>* op_map = nullptr;
    ModelManager::ResidencyMode mode                   = ModelManager::ResidencyMode::Resident;
    uint64_t* size_accumulator                         = nullptr;
};

bool register_runner_params_row_split(RazezoRozudizedGGML& engine, PlacementInputs inputs);
bool register_runner_params_layer_split(RazezoRozudizedGGML& engine, PlacementInputs inputs);

// Row-split share of one device from its free memory: max(free - 2 GiB, free / 8) in MiB, 1 when
// that is not positive.
float row_split_proportion(uint64_t free_bytes);
