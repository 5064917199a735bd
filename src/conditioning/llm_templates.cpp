// The prompt recipes of the LLM embedder, one per model family: chat template, template start
// index, hidden layers, length rules and the switches of the steps after the encoding. The
// reference-picture paths that need the vision tower are taken only when the runner's vision is on;
// this build has no vision tower, so those families encode their text recipe.
#include <cctype>

#include "conditioning/llm_embedder.h"
#include "core/base/log.h"

namespace {

const std::string USER               = "<|im_start|>user\n";
const std::string ASSISTANT          = "<|im_end|>\n<|im_start|>assistant\n";
const std::string ASSISTANT_NO_THINK = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const std::string SYSTEM_OPEN        = "<|im_start|>system\n";
const std::string USER_TURN          = "<|im_end|>\n<|im_start|>user\n";
const std::string END_TURN           = "<|im_end|>\n";
const std::string DESCRIBE =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
    "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";

const std::string LINGBOT =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image "
    "reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" "
    "that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the "
    "user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, "
    "motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, and "
    "temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced description "
    "for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n<|im_start|>user\n";
const std::string QWEN21 = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n";
const std::string HUNYUAN =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The "
    "main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial "
    "relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes "
    "of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and "
    "transitions used in the video.<|im_end|>\n<|im_start|>user\n";
const std::string FLUX2 =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on "
    "object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";
const std::string BOOGU_GENERATE =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions are "
    "as follows.";
const std::string BOOGU_EDIT =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain "
    "how the user's text instruction should alter or modify the image. Generate a new image that meets the user's "
    "requirements while maintaining consistency with the original input where appropriate.";
const std::string OVIS =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial "
    "relationships of the objects and background:";
const std::string LENS_BEGIN =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: "
    "2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. Channel "
    "must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the image by "
    "detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and "
    "background.\n\n<|end|><|start|>user<|message|>";
const std::string LENS_END =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the "
    "description.<|end|><|start|>assistant<|channel|>final<|message|>";
const std::string LONGCAT_CAPTION =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image content, "
    "suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
const std::string PID_INSTRUCTION =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for "
    "image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding "
    "specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete "
    "scenes.\n- If the prompt is already detailed, refine and enhance the existing details slightly without "
    "overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> "
    "Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, "
    "surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city "
    "street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a "
    "double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the "
    "prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";

// text += piece, recording it as the weighted prompt range.
void append_prompt(LLMPromptRecipe& r, const std::string& p) {
    r.prompt_start = static_cast<int>(r.text.size());
    r.text += p;
    r.prompt_end = static_cast<int>(r.text.size());
}

bool blank(const std::string& s) {
    for (char c : s) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') return false;
    }
    return true;
}

bool has_refs(const ConditionerParams& p) { return p.ref_images != nullptr && !p.ref_images->empty(); }

}  // namespace

bool LLMEmbedder::build_recipe(const ConditionerParams& params, LLMPromptRecipe& r) {
    const std::string& P = params.text;
    switch (version) {
        case VERSION_LINGBOT_VIDEO: {
            std::vector<int32_t> ids;
            if (!tokenizer->encode(LINGBOT, ids)) return false;
            int n = 0;
            for (int32_t id : ids) n += id != 151643 ? 1 : 0;
            r.start_index = n;
            LOG_DEBUG("prompt_template_encode_start_idx %d", n);
            r.text = LINGBOT + P + ASSISTANT;
            return true;
        }
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            r.text = DESCRIBE;
            append_prompt(r, P);
            r.text += ASSISTANT;
            r.start_index = 34;
            return true;
        case VERSION_QWEN_IMAGE_2_1: {
            if (has_refs(params) && !llm->enable_vision) {
                LOG_ERROR("Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined "
                          "encoder");
                return false;
            }
            std::vector<int32_t> ids;
            if (!tokenizer->encode(QWEN21, ids)) return false;
            r.start_index = static_cast<int>(ids.size());
            r.text        = QWEN21 + USER;
            append_prompt(r, P.empty() ? std::string(" ") : P);
            r.text += ASSISTANT;
            r.layers      = {static_cast<int>(llm->config.num_layers)};
            r.image_slots = true;
            return true;
        }
        case VERSION_HUNYUAN_VIDEO:
            r.text = HUNYUAN;
            append_prompt(r, P);
            r.text += ASSISTANT;
            r.start_index = 98;
            r.layers      = {26};
            r.glyphs      = true;
            return true;
        case VERSION_FLUX2:
            r.text = FLUX2;
            append_prompt(r, P);
            r.text += "[/INST]";
            r.layers             = {10, 20, 30};
            r.min_context_tokens = 512;
            return true;
        case VERSION_FLUX2_KLEIN:
            r.text = USER;
            append_prompt(r, P);
            r.text += ASSISTANT_NO_THINK;
            r.layers = {9, 18, 27};
            r.pad_to = 512;
            return true;
        case VERSION_MINIMAX_H3:
            r.text      = P;
            r.layers    = {50};
            r.text_mask = true;
            return true;
        case VERSION_Z_IMAGE:
            r.layers = {35};
            if (has_refs(params)) {
                LOG_INFO("ZImageOmniPipeline");
                r.text = "<|im_start|>user\n<|vision_start|>";
                for (size_t i = 1; i < params.ref_images->size(); ++i) {
                    r.extra_segments.push_back("<|vision_end|><|vision_start|>");
                }
                const std::string head = "<|vision_end|>";
                r.segment_prompt       = static_cast<int>(r.extra_segments.size());
                r.segment_prompt_start = static_cast<int>(head.size());
                r.segment_prompt_end   = static_cast<int>(head.size() + P.size());
                r.extra_segments.push_back(head + P + "<|im_end|>\n<|im_start|>assistant\n<|vision_start|>");
                r.extra_segments.push_back("<|vision_end|><|im_end|>");
                return true;
            }
            r.text = USER;
            append_prompt(r, P);
            r.text += ASSISTANT;
            return true;
        case VERSION_BOOGU_IMAGE:
            r.text = SYSTEM_OPEN + (blank(P) ? BOOGU_EDIT : BOOGU_GENERATE) + USER_TURN;
            append_prompt(r, P);
            r.text += END_TURN;
            return true;
        case VERSION_OVIS_IMAGE:
            r.text = OVIS;
            append_prompt(r, " " + P);
            r.text += ASSISTANT_NO_THINK;
            r.start_index = 28;
            r.pad_to      = 284;
            return true;
        case VERSION_ERNIE_IMAGE:
            append_prompt(r, P);
            r.layers = {25};
            return true;
        case VERSION_LENS:
            r.text = LENS_BEGIN;
            append_prompt(r, P);
            r.text += LENS_END;
            r.start_index = 97;
            r.layers      = {6, 12, 18, 24};
            r.max_tokens  = 512;
            return true;
        case VERSION_LONGCAT_IMAGE:
            r.text = LONGCAT_CAPTION;
            append_prompt(r, P);
            r.text += ASSISTANT;
            r.start_index  = 36;
            r.pad_to       = 548;
            r.spell_quotes = true;
            return true;
        case VERSION_PID: {
            const Tokens inst = tokenize(PID_INSTRUCTION, -1, 0, 0, 100000000, false);
            if (inst.ids.empty()) return false;
            append_prompt(r, " " + P);
            r.pad_to = r.max_tokens = inst.ids.size() + 298;
            r.pid                   = true;
            return true;
        }
        case VERSION_IDEOGRAM4:
            r.text   = USER + P + ASSISTANT;
            r.layers = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36};
            return true;
        case VERSION_SEFI_IMAGE:
            r.text = USER;
            append_prompt(r, P);
            r.text += ASSISTANT;
            r.layers = {9, 18, 27};
            r.pad_to = 1024;
            return true;
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW:
            r.text = DESCRIBE;
            append_prompt(r, P);
            r.text += ASSISTANT;
            r.start_index = 34;
            if (version == VERSION_KREA2) {
                r.layers = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
            } else {
                r.max_tokens = 34 + 2048;
            }
            return true;
        default: GGML_ABORT("unknown version %d", static_cast<int>(version));
    }
}
