/*
 * Replaces the text condition with one fused with ID pictures once sampling has passed a computed
 * step. init must have built the encoder before prepare can do its work. For each request prepare
 * repeats the class word, encodes the prompt, fuses in the pictures and stores the result in
 * id_condition together with start_merge_step. condition_for_step then chooses by those two
 * members, and reset clears them. The free functions hold the token, mask and step arithmetic; the
 * mask they build lies one place to the right of class_position.
 */
#include "extensions/photomaker_extension.h"

#include <exception>
#include <filesystem>

#include "conditioning/clip_conditioner.h"
#include "core/base/log.h"
#include "core/tensor/tensor_file.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "runtime/image_convert.h"

namespace {

constexpr const char* kTurnOff     = "Turn off PhotoMaker for this request";
constexpr size_t kContextLength    = 77;  // tokens of one CLIP text-encoder chunk
constexpr int kPictureSize         = 224;

// The id of the trigger word: false when it cannot be encoded; -1 in `id` (after the error line)
// when it encodes to another count than one.
bool trigger_token(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& trigger, int32_t& id) {
    std::vector<int32_t> ids;
    // Preset so that each failure leaves -1; callers must test both the return value and id.
    id = -1;
    if (!conditioner.convert_token_to_id(trigger, ids)) return false;
    if (ids.size() != 1) {
        LOG_ERROR("PhotoMaker trigger word must encode to one token");
        return true;
    }
    id = ids[0];
    return true;
}

}  // namespace

// Drops the trigger and repeats the token before it until it stands copies times. With copies 2,
// {bos, 10, 20, trigger, 30, eos} becomes {10, 20, 20, 30} with class_position 1. One start and
// one end token are stripped, and positions are counted without them.
PhotoMakerTokens merge_class_tokens(const std::vector<int32_t>& ids, const std::vector<float>& weights,
                                    int32_t class_token, int32_t bos_token, int32_t eos_token, int copies) {
    PhotoMakerTokens out;
    size_t begin = 0;
    size_t end   = ids.size();
    if (end > 0 && ids[0] == bos_token) begin = 1;
    if (end > begin && ids[end - 1] == eos_token) --end;
    for (size_t i = begin; i < end; ++i) {
        const float w = i < weights.size() ? weights[i] : 1.0f;
        if (ids[i] != class_token) {
            out.ids.push_back(ids[i]);
            out.weights.push_back(w);
            continue;
        }
        if (out.ids.empty()) continue;  // nothing precedes the trigger
        // A further trigger overwrites this, so the last one decides the position.
        out.class_position = static_cast<int>(out.ids.size()) - 1;
        const int32_t word = out.ids.back();
        const float word_w = out.weights.back();
        for (int k = 1; k < copies; ++k) {
            out.ids.push_back(word);
            out.weights.push_back(word_w);
        }
    }
    return out;
}

// Marks copies places starting one after class_position, which leaves room for a start token at
// index 0: position 1 with 2 copies marks 2 and 3. Places beyond length are cut off, and a
// negative position marks nothing.
std::vector<bool> photomaker_class_mask(size_t length, int class_position, int copies) {
    std::vector<bool> mask(length, false);
    if (class_position < 0) return mask;
    for (size_t i = 0; i < length; ++i) {
        const int64_t p = class_position;
        const int64_t j = static_cast<int64_t>(i);
        mask[i]         = p < j && j <= p + copies;
    }
    return mask;
}

// The percentage is truncated, not rounded: 15 percent of 30 steps is 4.5 and gives 4.
int photomaker_start_merge_step(float style_strength, int sample_steps) {
    return static_cast<int>(style_strength / 100.f * static_cast<float>(sample_steps));
}

bool remove_trigger_word(FrozenCLIPEmbedderWithCustomWords& conditioner, const std::string& prompt,
                         const std::string& trigger_word, std::string& out) {
    int32_t trigger = -1;
    if (!trigger_token(conditioner, trigger_word, trigger) || trigger < 0) return false;
    auto [ids, weights] = conditioner.tokenize(prompt, 0, 0, false);
    for (size_t i = 0; i < ids.size(); ++i) {
        if (ids[i] != trigger) continue;
        // Only the first occurrence goes; the text is rebuilt from the remaining tokens, not
        // edited in place, so its spacing comes from decode.
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
        return conditioner.tokenizer->decode(ids, out);
    }
    LOG_ERROR("PhotoMaker trigger word was not found in tokenized prompt");
    return false;
}

bool PhotoMakerExtension::init(const GenerationExtensionInitContext& context) {
    const sd_ctx_params_t& p = context.model_config.params;
    model_path               = p.photo_maker_path != nullptr ? p.photo_maker_path : "";
    // Having no model is not an error: init succeeds without setting enabled, and the methods that
    // test it do nothing.
    if (model_path.empty() || !context.photomaker_loaded) return true;
    if (!context.ensure_backend_pair || !context.ensure_backend_pair(SD_BACKEND_MODULE_PHOTOMAKER)) return false;
    // The second form is told by "v2" in the file's own name; a folder named so says nothing of it.
    const std::string file_name = std::filesystem::path(model_path).filename().string();
    const int version           = file_name.find("v2") != std::string::npos ? 1 : 0;
    ggml_backend_t backend = context.backend_for ? context.backend_for(SD_BACKEND_MODULE_PHOTOMAKER) : nullptr;
    if (backend == nullptr) return false;
    id_encoder = std::make_shared<PhotoMakerIDEncoder>(backend, context.tensor_storage, "pmid", version,
                                                       context.model_manager);
    id_encoder->linear_scale_override    = p.linear_scale;
    id_encoder->attention_scale_override = p.attn_scale;
    if (version == 1) LOG_INFO("using PhotoMaker Version 2");
    // Set last, after the encoder exists, so a failed init does not switch the extension on.
    enabled = true;
    return true;
}

void PhotoMakerExtension::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (enabled && id_encoder) id_encoder->get_param_tensors(tensors, "pmid");
}

void PhotoMakerExtension::add_lora_specs(std::vector<ModelManager::LoraSpec>& specs) {
    if (!enabled || model_path.empty()) return;
    ModelManager::LoraSpec spec;
    // The model file doubles as a LoRA source, read under its own tensor prefix with multiplier 1.
    spec.path            = model_path;
    spec.multiplier      = 1.0f;
    spec.is_high_noise   = false;
    spec.tensor_prefix   = "lora.model";
    spec.required        = true;
    spec.source_id       = 0;
    spec.source_revision = 0;
    specs.push_back(spec);
}

void PhotoMakerExtension::add_ignored_tensor_prefixes(std::set<std::string>& prefixes) {
    if (enabled) prefixes.insert("pmid.unet.");
}

void PhotoMakerExtension::runner_end() {
    if (id_encoder) id_encoder->runner_end();
}

void PhotoMakerExtension::reset() {
    id_condition     = SDCondition();
    start_merge_step = -1;
}

const SDCondition* PhotoMakerExtension::condition_for_step(int step, const SDCondition* condition) {
    // The comparison is strict: with start_merge_step 4, steps 0 to 4 keep the given condition and
    // step 5 is the first to use the ID one. The returned pointer is to a member, whose content
    // lasts only until the next reset or prepare.
    if (!id_condition.empty() && start_merge_step != -1 && step > start_merge_step) return &id_condition;
    return condition;
}

// Clears the previous request's state first and commits new state only at the end, so every false
// return leaves no ID condition behind and the prompt text untouched.
bool PhotoMakerExtension::prepare(GenerationExtensionRequest& request) {
    reset();
    if (!enabled || !id_encoder) return false;
    const sd_pm_params_t& pm = request.pm_params;
    if (pm.id_images_count < 1 || pm.id_images == nullptr) {
        LOG_WARN("Provided PhotoMaker model file, but NO input ID images");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    auto* conditioner = dynamic_cast<FrozenCLIPEmbedderWithCustomWords*>(request.conditioner);
    if (conditioner == nullptr) {
        LOG_WARN("PhotoMaker requires FrozenCLIPEmbedderWithCustomWords conditioner");
        LOG_WARN("%s", kTurnOff);
        return false;
    }

    // The ID pictures, CLIP-normalised, one after another along dimension 3.
    sd::Tensor<float> pixels;
    for (int i = 0; i < pm.id_images_count; ++i) {
        const sd_image_t& image = pm.id_images[i];
        if (image.data == nullptr || image.width == 0 || image.height == 0 || image.channel != 3) {
            LOG_WARN("PhotoMaker ID image %d is empty or not an RGB picture", i);
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        const sd::Tensor<float> one = clip_preprocess(sd_image_to_tensor(image), kPictureSize, kPictureSize);
        // The first round returns the picture itself, because concat passes rhs through when lhs
        // is default-constructed; later rounds extend dimension 3.
        pixels                      = sd::ops::concat(pixels, one, 3);
    }

    const int64_t t0   = ggml_time_ms();
    const int version  = id_encoder->pm_version;
    // The second form takes two tokens per picture, so 3 pictures need 6 copies of the class word.
    const int copies   = pm.id_images_count * (version == 1 ? 2 : 1);
    SDCondition cond;
    std::vector<bool> mask;
    int32_t class_token = -1;
    if (trigger_token(*conditioner, trigger_word, class_token) && class_token >= 0) {
        auto [ids, weights] = conditioner->tokenize(request.conditioner_params.text, 0, 0, false);
        if (!ids.empty()) {
            const Tokenizer& tok = *conditioner->tokenizer;
            PhotoMakerTokens merged =
                merge_class_tokens(ids, weights, class_token, tok.bos_token_id, tok.eos_token_id, copies);
            // Padding comes before the mask, so the mask has one entry for each token that
            // compute_condition receives.
            tok.pad_tokens(merged.ids, &merged.weights, nullptr, kContextLength, kContextLength, true);
            mask = photomaker_class_mask(merged.ids.size(), merged.class_position, copies);
            const ConditionerParams& cp = request.conditioner_params;
            cond = conditioner->compute_condition(request.n_threads, merged.ids, merged.weights, cp.clip_skip,
                                                  cp.width, cp.height, cp.zero_out_masked);
        }
    }
    // An unencodable trigger or an empty token list skips the encoding above and is reported here.
    if (cond.empty()) {
        LOG_ERROR("failed to encode PhotoMaker prompt");
        return false;
    }
    bool marked = false;
    for (bool m : mask) marked = marked || m;
    if (!marked) {
        LOG_WARN("PhotoMaker trigger word '%s' was not found in prompt", trigger_word.c_str());
        LOG_WARN("%s", kTurnOff);
        return false;
    }

    sd::Tensor<float> id_embeds;
    if (version == 1) {
        if (pm.id_embed_path != nullptr) {
            try {
                id_embeds = load_sd_tensor_from_file(pm.id_embed_path);
            } catch (const std::exception& e) {
                LOG_DEBUG("PhotoMaker ID embeds: %s", e.what());
                // An exception becomes an empty tensor, so the check below covers a missing path
                // and an unreadable file alike.
                id_embeds = sd::Tensor<float>();
            }
        }
        if (id_embeds.empty()) {
            LOG_WARN("Provided PhotoMaker images, but NO valid ID embeds file for PM v2");
            LOG_WARN("%s", kTurnOff);
            return false;
        }
        // Dimension 1 counts the pictures; a tensor of lower rank counts as one.
        const int64_t rows = id_embeds.dim() >= 2 ? id_embeds.shape()[1] : 1;
        if (rows != pm.id_images_count) {
            LOG_WARN("PhotoMaker image count (%d) does NOT match ID embeds (%d). You should run face_detect.py again.",
                     pm.id_images_count, static_cast<int>(rows));
            LOG_WARN("%s", kTurnOff);
            return false;
        }
    }

    sd::Tensor<float> fused = id_encoder->compute(request.n_threads, pixels, cond.context, id_embeds, mask);
    if (fused.empty()) {
        LOG_ERROR("Photomaker ID Stacking failed");
        LOG_WARN("%s", kTurnOff);
        return false;
    }
    cond.context     = std::move(fused);
    const int64_t t1 = ggml_time_ms();

    std::string rewritten;
    // The last step that can fail, hence ahead of the writes to the members and the request.
    if (!remove_trigger_word(*conditioner, request.conditioner_params.text, trigger_word, rewritten)) return false;

    id_condition     = std::move(cond);
    start_merge_step = photomaker_start_merge_step(pm.style_strength, request.sample_steps);
    request.conditioner_params.text = rewritten;
    LOG_INFO("Photomaker ID Stacking, taking %lld ms", static_cast<long long>(t1 - t0));
    LOG_INFO("PHOTOMAKER: start_merge_step: %d", start_merge_step);
    return true;
}

std::shared_ptr<GenerationExtension> create_photomaker_extension() {
    return std::make_shared<PhotoMakerExtension>();
}

void register_photomaker_extension() {
    // Written only while the slot is empty, so later calls (one per context) only read the list.
    auto& factories = generation_extension_factories();
    // Growing the list first makes index 0 valid; an occupied slot is left as it is.
    if (factories.empty()) factories.resize(1);
    if (!factories[0]) factories[0] = create_photomaker_extension;
}
