// The prompt recipes of the LLM embedder, one per model family: chat template, template start
// index, hidden layers, length rules and the switches of the steps after the encoding. The editing
// families encode their reference pictures with the LLM's vision tower when it is on and splice the
// vision tokens in place of the placeholder pads of the text.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "conditioning/llm_embedder.h"
#include "core/base/log.h"
#include "core/tensor/picture_resample.h"
#include "core/tensor/tensor_ops.h"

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
// Between "aspects:" and the items and after items 1 to 4 stand nine spaces, not a newline.
const std::string HUNYUAN =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:"
    "         1. The main content and theme of the video."
    "         2. The color, shape, size, texture, quantity, text, and spatial relationships of the objects."
    "         3. Actions, events, behaviors temporal relationships, physical movement changes of the objects."
    "         4. background environment, light, style and atmosphere."
    "         5. camera angles, movements, and transitions used in the video.<|im_end|>\n<|im_start|>user\n";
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
const std::string EDIT =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, "
    "background), then explain how the user's text instruction should alter or modify the image. Generate a new "
    "image that meets the user's requirements while maintaining consistency with the original input where "
    "appropriate.<|im_end|>\n<|im_start|>user\n";
const std::string LONGCAT_EDIT =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input "
    "image(s). Then, based on the user's editing instructions, clearly and precisely determine how to modify the "
    "given image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with "
    "the original(s).<|im_end|>\n<|im_start|>user\n";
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

constexpr float kClipMeans[3] = {0.48145466f, 0.4578275f, 0.40821073f};
constexpr float kClipStds[3]  = {0.26862954f, 0.26130258f, 0.27577711f};

// Scale to cover w x h (nearest), centre crop, clamp to 0..1 and normalise with the CLIP statistics.
sd::Tensor<float> clip_preprocess_picture(const sd::Tensor<float>& image, int w, int h) {
    const int64_t W = image.shape()[0], H = image.shape()[1];
    const float scale = std::max(static_cast<float>(w) / static_cast<float>(W), static_cast<float>(h) / static_cast<float>(H));
    const int64_t rw  = std::max<int64_t>(w, static_cast<int64_t>(scale * static_cast<float>(W)));
    const int64_t rh  = std::max<int64_t>(h, static_cast<int64_t>(scale * static_cast<float>(H)));
    sd::Tensor<float> three = image;
    if (image.shape()[2] != 3) {  // first three channels only
        three = sd::Tensor<float>({W, H, 3, 1});
        for (int64_t c = 0; c < 3; ++c) {
            const int64_t src = std::min<int64_t>(c, image.shape()[2] - 1);
            std::copy(image.data() + src * W * H, image.data() + (src + 1) * W * H, three.data() + c * W * H);
        }
    }
    const sd::Tensor<float> resized = sd::ops::interpolate(three, {rw, rh, 3, 1}, sd::ops::InterpolateMode::Nearest, false, false);
    const int64_t xo = std::max<int64_t>(0, (rw - w) / 2), yo = std::max<int64_t>(0, (rh - h) / 2);
    sd::Tensor<float> out({w, h, 3, 1});
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t y = 0; y < h; ++y) {
            for (int64_t x = 0; x < w; ++x) {
                const float v = std::clamp(resized.data()[(x + xo) + rw * ((y + yo) + rh * c)], 0.0f, 1.0f);
                out.data()[x + w * (y + h * c)] = (v - kClipMeans[c]) / kClipStds[c];
            }
        }
    }
    return out;
}

int round_to(double x, int f) { return f * static_cast<int>(std::floor(x / f + 0.5)); }

std::string vision_block(int n) {
    std::string s = "<|vision_start|>";
    for (int i = 0; i < n; ++i) s += "<|image_pad|>";
    return s + "<|vision_end|>";
}

}  // namespace

EditVisionSize qwen_edit_vision_size(int W, int H, int f) {
    constexpr double kConditionArea = 384.0 * 384.0;
    constexpr double kMinPixels = 3136.0, kMaxPixels = 12845056.0;
    EditVisionSize s;
    // std::nearbyint rounds half to even in the default rounding mode, as the published rounding.
    const double ratio  = static_cast<double>(W) / static_cast<double>(H);
    const double width  = std::sqrt(kConditionArea * ratio);
    const double height = width / ratio;
    s.condition_w       = std::max(32, 32 * static_cast<int>(std::nearbyint(width / 32.0)));
    s.condition_h       = std::max(32, 32 * static_cast<int>(std::nearbyint(height / 32.0)));
    const double cw = s.condition_w, ch = s.condition_h;
    s.w = f * static_cast<int>(std::nearbyint(cw / f));
    s.h = f * static_cast<int>(std::nearbyint(ch / f));
    const double pixels = static_cast<double>(s.w) * s.h;
    if (pixels > kMaxPixels) {
        const double beta = std::sqrt(cw * ch / kMaxPixels);
        s.w = std::max(f, f * static_cast<int>(std::floor(cw / beta / f)));
        s.h = std::max(f, f * static_cast<int>(std::floor(ch / beta / f)));
    } else if (pixels < kMinPixels) {
        const double beta = std::sqrt(kMinPixels / (cw * ch));
        s.w = f * static_cast<int>(std::ceil(cw * beta / f));
        s.h = f * static_cast<int>(std::ceil(ch * beta / f));
    }
    return s;
}

sd::Tensor<float> qwen_edit_vision_picture(const sd::Tensor<float>& picture, int f) {
    const int64_t W = picture.shape()[0], H = picture.shape()[1], C = picture.shape()[2];
    const EditVisionSize s = qwen_edit_vision_size(static_cast<int>(W), static_cast<int>(H), f);
    sd::picture8::Picture8 levels{W, H, 3, std::vector<uint8_t>(static_cast<size_t>(W * H * 3))};
    for (int64_t c = 0; c < 3; ++c) {
        const float* src = picture.data() + std::min<int64_t>(c, C - 1) * W * H;
        for (int64_t i = 0; i < W * H; ++i) {
            levels.values[static_cast<size_t>(c * W * H + i)] =
                static_cast<uint8_t>(std::lround(std::clamp(src[i], 0.0f, 1.0f) * 255.0f));
        }
    }
    using sd::picture8::Filter;
    levels = sd::picture8::resize(levels, s.condition_w, s.condition_h, Filter::Lanczos);
    levels = sd::picture8::resize(levels, s.w, s.h, Filter::Bicubic);
    sd::Tensor<float> out({s.w, s.h, 3, 1});
    const int64_t n = static_cast<int64_t>(s.w) * s.h;
    for (int64_t c = 0; c < 3; ++c) {
        for (int64_t i = 0; i < n; ++i) {
            const float v = static_cast<float>(levels.values[static_cast<size_t>(c * n + i)]) * (1.0f / 255.0f);
            out.data()[c * n + i] = (v - kClipMeans[c]) / kClipStds[c];
        }
    }
    return out;
}

namespace {

struct SizingDefaults {
    int min_area, min_other, max_area, max_other;
    bool at_least_f;
    bool edit_pipeline = false;  // the published Qwen Image edit sizing and filters unless overridden
};

}  // namespace

// Sizes, preprocesses and encodes reference picture i; an empty result is a broken invariant.
// `grid`, when given, receives the picture's rows and columns of vision patches (before merging).
static sd::Tensor<float> encode_reference(LLMEmbedder& e, const ConditionerParams& params, size_t i,
                                          const SizingDefaults& d, const char* log_format,
                                          LLM::ImageGrid* grid = nullptr) {
    const sd::Tensor<float>& pic = (*params.ref_images)[i];
    const auto& v = e.llm->config.vision;
    const int f   = v.patch_size * v.spatial_merge_size;
    const int W = static_cast<int>(pic.shape()[0]), H = static_cast<int>(pic.shape()[1]);
    const RefImageParams& rp = params.ref_image_params;
    const bool area = rp.vlm_resize_mode == 2;
    const int mn    = rp.vlm_min_size >= 1 ? rp.vlm_min_size : (area ? d.min_area : d.min_other);
    const int mx    = rp.vlm_max_size >= 1 ? rp.vlm_max_size : (area ? d.max_area : d.max_other);
    int h = round_to(H, f), w = round_to(W, f);
    sd::Tensor<float> input;
    if (d.edit_pipeline && area && rp.vlm_min_size < 1 && rp.vlm_max_size < 1) {
        const EditVisionSize s = qwen_edit_vision_size(W, H, f);
        if (std::max(s.w, s.h) > 200 * std::min(s.w, s.h)) {
            LOG_WARN("ref image %d of %dx%d has an aspect ratio above 200 at %dx%d", static_cast<int>(i), W, H, s.w, s.h);
        }
        h = s.h, w = s.w;
        input = qwen_edit_vision_picture(pic, f);
    } else {
        if (d.at_least_f) h = std::max(h, f), w = std::max(w, f);
        vlm_target_size(H, W, f, mn, mx, rp.vlm_resize_mode, h, w);
        input = clip_preprocess_picture(pic, w, h);
    }
    LOG_DEBUG(log_format, static_cast<int>(i), H, W, h, w);
    sd::Tensor<float> embed = e.llm->encode_image(e.vision_threads, input);
    GGML_ASSERT(!embed.empty() && "!image_embed.empty()");
    if (grid != nullptr) {
        grid->size = static_cast<int>(embed.shape().size() > 1 ? embed.shape()[1] : 1);
        grid->h    = h / v.patch_size;
        grid->w    = w / v.patch_size;
    }
    return embed;
}

static int token_count(Tokenizer& t, const std::string& text, bool& ok) {
    std::vector<int32_t> ids;
    ok = t.encode(text, ids);
    return static_cast<int>(ids.size());
}

bool LLMEmbedder::build_recipe(const ConditionerParams& params, LLMPromptRecipe& r) {
    const std::string& P = params.text;
    const bool pictures  = llm->enable_vision && has_refs(params);
    const char* kResize  = "resize conditioner ref image %d from %dx%d to %dx%d";
    // Blocks "<label k><|vision_start|>", pads, "<|vision_end|>" after head; each index found by encoding.
    // Qwen2.5-VL numbers a picture's tokens on its merged grid (LLM::position_ids); a grid that
    // does not hold the tower's token count is left out (the tokens then count on as text).
    const bool grid_positions = llm->config.arch == LLM::LLMArch::QWEN2_5_VL;
    auto record_grid          = [&](const LLM::ImageGrid& g) {
        const int m = std::max(llm->config.vision.spatial_merge_size, 1);
        if (!grid_positions) return;
        if (g.h / m > 0 && g.w / m > 0 && g.size == (g.h / m) * (g.w / m)) {
            r.grids.push_back(g);
        } else {
            LOG_WARN("picture of %d tokens does not fill its %dx%d patch grid, numbered as text", g.size, g.h, g.w);
        }
    };
    auto encoded_blocks = [&](const std::string& head, const SizingDefaults& d, const char* label, std::string& blocks) {
        for (size_t i = 0; i < params.ref_images->size(); ++i) {
            LLM::ImageGrid grid{};
            sd::Tensor<float> embed = encode_reference(*this, params, i, d, kResize, &grid);
            const std::string lab   = label ? std::string(label) + std::to_string(i + 1) + ": " : std::string();
            bool ok                 = false;
            const int index         = token_count(*tokenizer, head + blocks + lab + "<|vision_start|>", ok);
            if (!ok) return false;
            const int n = static_cast<int>(embed.shape().size() > 1 ? embed.shape()[1] : 1);
            grid.index  = index;
            record_grid(grid);
            r.image_embeds.emplace_back(index, std::move(embed));
            blocks += lab + vision_block(n);
        }
        return true;
    };
    switch (version) {
        case VERSION_LINGBOT_VIDEO: {
            std::vector<int32_t> ids;
            if (!tokenizer->encode(LINGBOT, ids)) return false;
            int n = 0;
            for (int32_t id : ids) n += id != 151643 ? 1 : 0;
            r.start_index = n;
            LOG_DEBUG("prompt_template_encode_start_idx %d", n);
            std::string blocks;
            if (pictures) {
                LOG_INFO("LingBotVideoI2VPipeline");
                const auto& v = llm->config.vision;
                const int f   = v.patch_size * v.spatial_merge_size;
                for (size_t i = 0; i < params.ref_images->size(); ++i) {
                    const auto& pic = (*params.ref_images)[i];
                    const int W = static_cast<int>(pic.shape()[0]), H = static_cast<int>(pic.shape()[1]);
                    if (std::min(W, H) * 200 < std::max(W, H)) LOG_WARN("LingBotVideo image aspect ratio is very large: %dx%d", W, H);
                    sd::Tensor<float> embed = encode_reference(*this, params, i, {4 * f * f, 2 * f, 16384 * f * f, 128 * f, true},
                                                               "resize LingBotVideo ref image %d from %dx%d to %dx%d");
                    bool ok         = false;
                    const int index = token_count(*tokenizer, LINGBOT + blocks + "<|vision_start|>", ok);
                    if (!ok) return false;
                    const int count = static_cast<int>(embed.shape().size() > 1 ? embed.shape()[1] : 1);
                    r.image_embeds.emplace_back(index, std::move(embed));
                    blocks += vision_block(count);
                }
            }
            r.text = LINGBOT + blocks + P + ASSISTANT;
            return true;
        }
        case VERSION_QWEN_IMAGE:
        case VERSION_QWEN_IMAGE_LAYERED:
            if (pictures) {
                LOG_INFO("QwenImageEditPlusPipeline");
                std::string blocks;
                int index = 70;
                for (size_t i = 0; i < params.ref_images->size(); ++i) {
                    LLM::ImageGrid grid{};
                    // Qwen Image edits size and filter as the published edit pipeline; the layered
                    // model's published pipeline gives its vision tower no picture, so it keeps these bounds.
                    const SizingDefaults sizing{147456, 384, 313600, 560, false, version == VERSION_QWEN_IMAGE};
                    sd::Tensor<float> embed = encode_reference(*this, params, i, sizing, kResize, &grid);
                    const int n = static_cast<int>(embed.shape().size() > 1 ? embed.shape()[1] : 1);
                    grid.index  = index;
                    record_grid(grid);
                    r.image_embeds.emplace_back(index, std::move(embed));
                    index += n + 7;
                    blocks += "Picture " + std::to_string(i + 1) + ": " + vision_block(n);
                }
                r.text = EDIT + blocks;
                append_prompt(r, P);
                r.text += ASSISTANT;
                r.start_index = 64;
                return true;
            }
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
            if (pictures) {
                const int patch = llm->config.vision.patch_size;
                for (size_t k = 0; k < params.ref_images->size(); ++k) {
                    const sd::Tensor<float>& pic = (*params.ref_images)[k];
                    const int64_t W = pic.shape()[0], H = pic.shape()[1], C = pic.shape()[2];
                    if (W % 32 != 0 || H % 32 != 0) {
                        LOG_ERROR("Qwen Image 2.1 reference dimensions must be multiples of 32");
                        return false;
                    }
                    sd::Tensor<float> rgb({W, H, 3, 1});
                    for (int64_t c = 0; c < 3; ++c) {
                        for (int64_t i = 0; i < W * H; ++i) {
                            const float a = C == 4 ? pic.data()[3 * W * H + i] : 1.0f;
                            const float v = pic.data()[std::min<int64_t>(c, C - 1) * W * H + i];
                            rgb.data()[c * W * H + i] = 2.0f * (v * a + 1.0f - a) - 1.0f;
                        }
                    }
                    auto outs = llm->encode_image_outputs(vision_threads, rgb);
                    if (outs.empty()) return false;
                    if (k > 0) r.text += " ";
                    r.text += "<image" + std::to_string(k + 1) + "><|vision_start|>";
                    bool ok         = false;
                    const int index = token_count(*tokenizer, r.text, ok);
                    if (!ok) return false;
                    const int n = static_cast<int>(outs[0].shape().size() > 1 ? outs[0].shape()[1] : 1);
                    if (r.deepstack_embeds.empty()) r.deepstack_embeds.resize(outs.size() - 1);
                    for (size_t j = 1; j < outs.size(); ++j) r.deepstack_embeds[j - 1].emplace_back(index, outs[j]);
                    r.image_embeds.emplace_back(index, std::move(outs[0]));
                    r.grids.push_back({index, n, static_cast<int>(H / patch), static_cast<int>(W / patch)});
                    for (int i = 0; i < n; ++i) r.text += "<|image_pad|>";
                    r.text += "<|vision_end|>";
                }
            }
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
            r.start_index = 108;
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
            if (llm->enable_vision) {
                const auto& v = llm->config.vision;
                const int f = v.patch_size * v.spatial_merge_size, patch = v.patch_size;
                int pictures_seen = 0, videos = 0, audios = 0;
                auto add_picture = [&](const sd::Tensor<float>& frame) {
                    const sd::Tensor<float> pic = smart_resize_picture(f, frame);
                    r.text += "<Picture " + std::to_string(++pictures_seen) + ">: ";
                    auto outs = llm->encode_image_outputs(vision_threads, pic);
                    if (outs.size() != 4) return false;
                    return append_vision_tokens(r, outs, static_cast<int>(pic.shape()[1] / patch),
                                                static_cast<int>(pic.shape()[0] / patch));
                };
                if (params.ref_media != nullptr && !params.ref_media->empty()) {
                    for (const RefMediaItem& item : *params.ref_media) {
                        if (item.kind == 0) {
                            GGML_ASSERT(item.frames.size() == 1 && "item.frames.size() == 1");
                            if (!add_picture(item.frames[0])) return false;
                        } else if (item.kind == 2) {
                            r.text += "<Audio " + std::to_string(++audios) + ">: ";
                        } else {
                            GGML_ASSERT(!item.frames.empty() && "!item.frames.empty()");
                            r.text += "<Video " + std::to_string(++videos) + ">: ";
                            const size_t count = item.frames.size();
                            for (size_t j = 0; j < count; j += 2) {
                                const size_t j2 = std::min(j + 1, count - 1);
                                const float t1  = j < item.samples.size() ? item.samples[j] : 0.5f * j;
                                const float t2  = j2 < item.samples.size() ? item.samples[j2] : 0.5f * j2;
                                char label[64];
                                std::snprintf(label, sizeof(label), "<%.1f seconds>", (t1 + t2) / 2.0f);
                                r.text += label;
                                const sd::Tensor<float> a = smart_resize_picture(f, item.frames[j]);
                                sd::Tensor<float> b       = smart_resize_picture(f, item.frames[j2]);
                                if (b.shape() != a.shape()) {
                                    b = sd::ops::interpolate(b, a.shape(), sd::ops::InterpolateMode::Nearest, false);
                                }
                                const int64_t w = a.shape()[0], h = a.shape()[1], ch = a.shape()[2];
                                sd::Tensor<float> block({w, h, 2, ch, 1});
                                for (int64_t c = 0; c < ch; ++c) {
                                    std::copy(a.data() + c * w * h, a.data() + (c + 1) * w * h, block.data() + (c * 2) * w * h);
                                    std::copy(b.data() + c * w * h, b.data() + (c + 1) * w * h, block.data() + (c * 2 + 1) * w * h);
                                }
                                auto outs = llm->encode_video_block_outputs(vision_threads, block);
                                if (outs.size() != 4 ||
                                    !append_vision_tokens(r, outs, static_cast<int>(h / patch), static_cast<int>(w / patch))) {
                                    return false;
                                }
                            }
                        }
                    }
                } else if (has_refs(params)) {
                    for (const auto& pic : *params.ref_images) {
                        if (!add_picture(pic)) return false;
                    }
                }
            }
            r.text      += P;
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
            if (pictures) {
                LOG_INFO("BooguImageEditPipeline");
                const std::string prefix = SYSTEM_OPEN + BOOGU_EDIT + USER_TURN;
                std::string blocks;
                if (!encoded_blocks(prefix, {147456, 384, 147456, 384, true}, nullptr, blocks)) return false;
                r.text = prefix + blocks;
                append_prompt(r, P);
                r.text += END_TURN;
                return true;
            }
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
            if (pictures) {
                LOG_INFO("LongCatEditPipeline");
                std::string blocks;
                if (!encoded_blocks(LONGCAT_EDIT, {147456, 384, 313600, 560, false}, nullptr, blocks)) return false;
                r.text = LONGCAT_EDIT + blocks;
                append_prompt(r, P);
                r.text += ASSISTANT;
                r.start_index  = 67;
                r.pad_to       = 579;
                r.spell_quotes = true;
                return true;
            }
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
            if (pictures && version == VERSION_MAGE_FLOW) {
                LOG_INFO("MageFlowEditPipeline");
                std::string blocks;
                int index = 70;
                for (size_t i = 0; i < params.ref_images->size(); ++i) {
                    sd::Tensor<float> embed = encode_reference(*this, params, i, {-1, -1, 147456, 384, false}, kResize);
                    const int n = static_cast<int>(embed.shape().size() > 1 ? embed.shape()[1] : 1);
                    r.image_embeds.emplace_back(index, std::move(embed));
                    index += n + 7;
                    blocks += "Image " + std::to_string(i + 1) + ": " + vision_block(n);
                }
                r.text = EDIT + blocks;
                append_prompt(r, P);
                r.text += ASSISTANT;
                r.start_index = 64;
                r.max_tokens  = 64 + 2048;
                return true;
            }
            if (pictures) {  // Krea2
                std::string blocks;
                if (!encoded_blocks(DESCRIBE, {147456, 384, 1048576, 1024, true}, "Picture ", blocks)) return false;
                r.text = DESCRIBE + blocks;
                append_prompt(r, P);
                r.text += ASSISTANT;
                r.start_index = 34;
                r.layers      = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};
                return true;
            }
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
