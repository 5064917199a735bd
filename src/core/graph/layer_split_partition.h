// Spreads the segments of a cut graph over several runtime back ends: consecutive segments go
// to one device until its free memory (or limit) is used up, then to the next, so every device
// holds the weights of a contiguous run of segments.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml-backend.h"

namespace sd {

struct GraphCutLayerSplitAssignment {
    std::vector<std::vector<ggml_tensor*>> tensors;
    std::vector<uint64_t> bytes;
    std::vector<size_t> first_segment;
    std::vector<size_t> end_segment;
    std::unordered_map<const ggml_tensor*, ggml_backend_t> node_backends;
    uint64_t segment_count = 0;
    bool changed           = false;
};

using ParamBackendMap = std::unordered_map<const ggml_tensor*, ggml_backend_t>;

bool partition_graph_cut_layer_split(const std::string& label, ggml_cgraph* gf, const ggml_graph_cut::Plan& plan,
                                     const std::vector<ggml_backend_t>& split_backends,
                                     const std::vector<uint64_t>& backend_limits, uint64_t primary_limit,
                                     ParamBackendMap& param_backends,
                                     const std::function<ggml_tensor*(ggml_tensor*)>& canonical_param_tensor,
                                     GraphCutLayerSplitAssignment* assignment_out);

void log_graph_cut_layer_split_assignment(const std::string& label, const std::vector<ggml_backend_t>& split_backends,
                                          const GraphCutLayerSplitAssignment& assignment);

std::string layer_split_backend_device_display_name(ggml_backend_t backend);

// The block number in a weight name ("...transformer_blocks.12.attn..." -> 12), or -1.
int layer_split_tensor_block_index(const std::string& name);

}  // namespace sd
