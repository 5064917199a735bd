// Attention weights in prompts: "(words)" x1.1, "[words]" /1.1, "(words:1.3)" explicit, "BREAK" a new chunk.
#pragma once

#include <string>
#include <utility>
#include <vector>

using WeightedPrompt = std::vector<std::pair<std::string, float>>;

// Splits a prompt into (text, weight) pieces; neighbours of equal weight are merged. Never empty.
// A break is the piece ("BREAK", -1), multiplied like any other piece when it lies inside brackets.
WeightedPrompt parse_prompt_attention(const std::string& text);

// Cuts text inside quotation marks (' ', " ", U+2018 U+2019, U+201C U+201D) into one piece per
// UTF-8 character, keeping the weight; other text stays whole. Empty pieces vanish.
WeightedPrompt split_quotation_attention(const WeightedPrompt& pieces);

// Whether a piece is the BREAK keyword (its weight is the negative marker, scaled by brackets).
inline bool is_prompt_break(const std::pair<std::string, float>& piece) {
    return piece.first == "BREAK" && piece.second < 0.0f;
}

// The pieces as the conditioners log them: "[['text', weight], ...]" with the weight in %g form.
std::string render_prompt_attention(const WeightedPrompt& pieces);
