/*
 * Builds the whole chat query as one string, tokenizes it in one call and checks the id count
 * before anything is stored. get_learned_condition asks for the long form; the short form is
 * reached through encode_query, which is static and uses the conditioner only for its tokenizer.
 */
#include "conditioning/sensenova_conditioner.h"

#include <vector>

#include "core/base/log.h"

const std::string& SenseNovaU1Conditioner::system_message() {
    // A function-local static is initialised once even with several threads calling, and the
    // returned reference stays valid until the program ends.
    static const std::string text =
        "You are an image generation and editing assistant that accurately understands and executes user "
        "intent.\n"
        "\n"
        "You work in one of two modes:\n"
        "1. Think mode: first reason step by step inside a think block about the content, layout, style and "
        "details of the picture. Write no image tags inside the think block. Then produce the picture.\n"
        "2. Non-think mode: leave the think block empty and produce the picture directly.\n"
        "\n"
        "You handle two types of tasks:\n"
        "1. Text-to-image generation:\n"
        "- Follow the user's description faithfully: subjects, counts, attributes, positions and relations.\n"
        "- Keep the style, lighting, colors and composition the user asks for; choose fitting ones "
        "otherwise.\n"
        "- Render every text the user asks for exactly, spelled right and legible.\n"
        "2. Image editing:\n"
        "- Change only what the instruction asks for and keep the rest of the image unchanged.\n"
        "- Preserve the identity, pose, layout and style of the original content unless told "
        "otherwise.\n"
        "- Blend edited regions naturally with their surroundings in lighting, perspective and "
        "texture.\n"
        "\n"
        "General rule: visible text in the picture follows the language the user asks for; otherwise it follows "
        "the language of the user's input.";
    return text;
}

std::string SenseNovaU1Conditioner::build_query(const std::string& prompt, bool short_form) {
    std::string q;
    if (!short_form) q += "<|im_start|>system\n" + system_message() + "<|im_end|>\n";
    q += "<|im_start|>user\n" + prompt + "<|im_end|>\n<|im_start|>assistant\n";
    // The assistant turn is left open after the image tag, so the model continues from there. The
    // long form first closes an empty think block, which is the non-think mode of the system
    // message.
    q += short_form ? "<img>" : "<think>\n\n</think>\n\n<img>";
    return q;
}

SDCondition SenseNovaU1Conditioner::encode_query(SenseNovaU1Conditioner& conditioner, const ConditionerParams& params,
                                                 bool short_form) {
    std::vector<int32_t> ids;
    if (!conditioner.tokenizer->encode(build_query(params.text, short_form), ids)) return {};
    // The count covers the template's tokens as well as the prompt's: 12288 ids pass, 12289 are
    // refused.
    if (ids.empty() || ids.size() > kMaxQueryTokens) {
        LOG_ERROR("SenseNova U1.5 prompt token count %zu is outside [1, %zu]", ids.size(), kMaxQueryTokens);
        return {};
    }
    const int64_t n = static_cast<int64_t>(ids.size());
    SDCondition c;
    // A float holds every integer up to 16777216 exactly, so ids below that can be cast back
    // without loss.
    c.extra5 = sd::Tensor<float>({n}, std::vector<float>(ids.begin(), ids.end()));
    return c;
}

SDCondition SenseNovaU1Conditioner::get_learned_condition(int, const ConditionerParams& params) {
    return encode_query(*this, params, false);
}
