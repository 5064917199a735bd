// MultiLoraAdapter: the run-time weight adapter over an ordered list of LoRA adapters, applied in
// list order while a graph is built. Full-difference and LoHa adapters are folded into the weight
// as deltas; lora, LoCon and LoKr adapters add thin products on the layer's input to its output.
// The adapter shares ownership of its LoraModel objects; it adds nodes to the caller's context
// and never fails a graph build (shape mismatches are dropped by the LoraModel with a warning).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/graph/weight_adapter.h"
#include "model/adapter/lora.h"

class MultiLoraAdapter final : public WeightAdapter {
public:
    explicit MultiLoraAdapter(std::vector<std::shared_ptr<LoraModel>> loras);

    ggml_tensor* patch_weight(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight,
                              const std::string& name) override;
    ggml_tensor* forward_with_lora(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                   ggml_tensor* b, const std::string& prefix,
                                   const ForwardParams& forward_params) override;
    // For blocks that compute their own output (scaled or int8 weights); linear layers only.
    ggml_tensor* add_lora_outputs(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* w,
                                  ggml_tensor* out, const std::string& prefix,
                                  const ForwardParams& forward_params) override;
    size_t extra_graph_nodes() override;

private:
    ggml_tensor* patch(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* weight, const std::string& name,
                       bool with_low_rank);

    std::vector<std::shared_ptr<LoraModel>> loras_;
};
