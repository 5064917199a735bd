// Graph cutting: cut marks that network code puts on tensors, per-device graph memory budgets,
// and plans that divide a graph into segments at its marks (which nodes each segment computes,
// what it reads from outside and how much compute memory it takes), cached per runner by the
// graph's layout.
#pragma once

#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"

namespace sd {
namespace ggml_graph_cut {

constexpr const char* kCutPrefix      = "ggml_runner_cut:";
constexpr size_t kCutPrefixLength     = 16;
constexpr const char* kFinalSegment   = "ggml_runner.final";
constexpr const char* kFinalResultName = "ggml_runner_final_result_tensor";

// "ggml_runner_cut:" + prefix + "|" + output + "|".
std::string make_graph_cut_name(const std::string& prefix, const std::string& output);
// Renames the tensor to its cut mark; nothing for null.
void mark_graph_cut(ggml_tensor* tensor, const std::string& prefix, const std::string& output);
bool is_graph_cut_tensor(const ggml_tensor* tensor);

// The usable budget for a setting in GiB: unchanged when >= 0; free memory minus the reserve
// when negative (0 with a warning when that cannot be worked out).
float resolve_max_vram_gib(float gib, ggml_backend_t backend);
uint64_t max_vram_gib_to_bytes(float gib);

// The parsed max-VRAM setting: a default and per-back-end budgets in GiB (0 = no budget,
// negative = automatic with that reserve), with resolved byte counts cached per device.
struct MaxVramAssignment {
    float default_gib = 0.0f;
    std::unordered_map<std::string, float> backend_gib;
    std::unordered_map<std::string, uint64_t> resolved_bytes;

    void reset(float default_budget_gib);
    bool parse(const std::string& text, std::string* error = nullptr);
    bool canonicalize_backend_keys(std::string* error = nullptr);
    uint64_t bytes_for_backend(ggml_backend_t backend);
};

struct Segment {
    struct InputRef {
        int32_t kind       = 0;  // 0 graph leaf, 1 earlier segment's output, 2 parameter
        std::string name;
        int32_t leaf_index = -1;
        int32_t node_index = -1;
    };

    uint64_t compute_bytes = 0;
    std::string name;
    std::vector<int32_t> nodes;
    std::vector<int32_t> outputs;
    std::vector<InputRef> inputs;
    std::unordered_set<std::string> live_after;
    std::unordered_set<std::string> live_before;
};

struct Plan {
    bool built    = false;
    bool has_cuts = false;
    bool valid    = true;
    uint64_t compute_bytes = 0;
    std::vector<uint64_t> layout;
    std::vector<std::string> leaf_names;
    std::vector<std::pair<int32_t, std::string>> cuts;
    std::vector<Segment> segments;
};

// Most recently used first, at most kCapacity plans.
struct PlanCache {
    static constexpr size_t kCapacity = 4;
    std::list<Plan> plans;
    void clear() { plans.clear(); }
    size_t size() const { return plans.size(); }
};

using TensorSet = std::unordered_set<const ggml_tensor*>;

std::vector<uint64_t> graph_layout(ggml_cgraph* graph, bool with_buffers);
bool plan_matches_graph(ggml_cgraph* graph, const Plan& plan);
Plan& resolve_plan(ggml_backend_t backend, ggml_cgraph* graph, PlanCache* cache, const TensorSet& params,
                   const char* label);
Plan build_plan(ggml_backend_t backend, ggml_cgraph* graph, const TensorSet& params, const char* label);
// A graph of the segment alone, in a new context handed to the caller through *graph_ctx_out.
ggml_cgraph* build_segment_graph(ggml_cgraph* graph, const Segment& segment, ggml_context** graph_ctx_out);
uint64_t measure_segment_compute_buffer(ggml_backend_t backend, ggml_cgraph* graph, const Segment& segment);
std::vector<ggml_tensor*> param_tensors(ggml_cgraph* graph, const Segment& segment);
ggml_tensor* input_tensor(ggml_cgraph* graph, const Segment::InputRef& input);
ggml_tensor* output_tensor(ggml_cgraph* graph, const Segment& segment, size_t position);
int leaf_count(ggml_cgraph* graph);
ggml_tensor* leaf_tensor(ggml_cgraph* graph, int index);

// Saturating byte sum.
inline uint64_t add_saturating(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace ggml_graph_cut
}  // namespace sd
