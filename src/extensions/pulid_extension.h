// PuLID identity for the Flux family. The Flux network carries the PuLID cross-attention layers
// (their weights come with the diffusion model's sources); each request names a GGUF file whose
// "pulid_id" tensor [D, E] is the precomputed identity embedding. The extension reads it once per
// request and hands it, with the request's weight, to every Flux network call. No runner, no
// weights of its own; every problem with the file is a warning and leaves PuLID out of the request.
#pragma once

#include <memory>
#include <string>

#include "core/tensor/tensor.h"
#include "pipeline/generation_extension.h"

class PuLIDExtension : public GenerationExtension {
public:
    ModelComponent component() const override { return ModelComponent::Pulid; }
    bool is_enabled() const override { return enabled; }
    // Enabled when a PuLID weights file is configured; never fails.
    bool init(const GenerationExtensionInitContext& context) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    void add_lora_specs(std::vector<ModelManager::LoraSpec>&) override {}
    void add_ignored_tensor_prefixes(std::set<std::string>&) override {}
    void runner_end() override {}
    void reset() override;
    // Loads the request's embedding; always false (the context does not look at it).
    bool prepare(GenerationExtensionRequest& request) override;
    const SDCondition* condition_for_step(int, const SDCondition* condition) override { return condition; }
    // Points a Flux call's record at the embedding and the weight; other families are left alone.
    void apply_to_diffusion_params(DiffusionParams& params, int step) override;

    bool enabled = false;
    sd::Tensor<float> id_embedding;  // [D, E, 1], empty without one
    float weight = 1.0f;
};

// The identity embedding of a GGUF file: the "pulid_id" tensor [D, E] (1 <= D <= 65536,
// 1 <= E <= 1024, further dimensions 1; BF16, F16 or F32) as 32-bit floats [D, E, 1] in file
// order. Empty, after one warning naming the file, when it cannot be used. Only that tensor's
// bytes are read.
sd::Tensor<float> load_pulid_id_embedding(const std::string& path);

std::shared_ptr<GenerationExtension> create_pulid_extension();
// Installs create_pulid_extension as the second entry (the PuLID slot, after PhotoMaker's) of
// generation_extension_factories(); calling it again changes nothing.
void register_pulid_extension();
