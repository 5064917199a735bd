// PhotoMakerExtension: puts a person's identity, taken from the request's ID pictures, into a
// text-to-image request of the CLIP-conditioned (UNet) families. The prompt names the class word
// (man, woman, ...) directly followed by the trigger word "img". prepare computes an ID condition
// from the prompt with the class word repeated once per ID row and the trigger dropped, whose
// class-word embeddings the PhotoMaker ID encoder replaces by ID-fused ones, and rewrites the
// request's prompt without the trigger word; sampling steps past start_merge_step (from the
// style strength) then use the ID condition. The weights file also carries a LoRA that the
// extension asks to have applied. Every failure of prepare is logged and leaves the extension
// inactive for the request, with the prompt unchanged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "extensions/photomaker_id_encoder.h"
#include "pipeline/generation_extension.h"

class FrozenCLIPEmbedderWithCustomWords;

// The ID condition's token sequence before padding: the prompt's ids without the begin token, the
// end token and the trigger, with the word before each trigger repeated `copies` times in all.
struct PhotoMakerTokens {
    std::vector<int32_t> ids;
    std::vector<float> weights;
    int class_position = -1;  // index in `ids` of the first class-word copy of the last trigger; -1 = none
};
PhotoMakerTokens merge_class_tokens(const std::vector<int32_t>& ids, const std::vector<float>& weights,
                                    int32_t class_token, int32_t bos_token, int32_t eos_token, int copies);
// One entry per padded position: true for the `copies` positions after class_position (the
// padding puts the begin token in front).
std::vector<bool> photomaker_class_mask(size_t length, int class_position, int copies);
// Steps with a larger step number use the ID condition: style_strength percent of the steps, in
// single precision, truncated.
int photomaker_start_merge_step(float style_strength, int sample_steps);
// The prompt with its first trigger token removed, decoded back into text; false (after an error
// line) when the trigger does not encode to one token or is not in the prompt.
bool remove_trigger_word(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt,
                         const std::string& trigger_word, std::string& out);

class PhotoMakerExtension : public GenerationExtension {
public:
    ModelComponent component() const override { return ModelComponent::PhotoMaker; }
    bool is_enabled() const override { return enabled; }
    bool init(const GenerationExtensionInitContext& context) override;
    void collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void add_lora_specs(std::vector<ModelManager::LoraSpec>& specs) override;
    void add_ignored_tensor_prefixes(std::set<std::string>& prefixes) override;
    void runner_end() override;
    void reset() override;
    bool prepare(GenerationExtensionRequest& request) override;
    const SDCondition* condition_for_step(int step, const SDCondition* condition) override;
    void apply_to_diffusion_params(DiffusionParams&, int) override {}

    std::shared_ptr<PhotoMakerIDEncoder> id_encoder;
    bool enabled = false;
    std::string model_path;
    std::string trigger_word = "img";
    SDCondition id_condition;
    int start_merge_step = -1;
};

// A new, not yet initialised PhotoMaker extension.
std::shared_ptr<GenerationExtension> create_photomaker_extension();
// Installs create_photomaker_extension as the first entry (the PhotoMaker slot) of
// generation_extension_factories() when that slot is empty; calling it again changes nothing.
void register_photomaker_extension();
