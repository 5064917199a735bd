#include "conditioning/llm_embedder.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <unordered_set>
#include <utility>

#include "conditioning/prompt_attention.h"
#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"
#include "tokenizers/mistral_tokenizer.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace {

const std::string kLLMPrefix = "text_encoders.llm";
const std::string kT5Prefix  = "text_encoders.t5xxl.transformer";
constexpr float kHide        = -8.5070587e37f;  // a quarter of the largest float, negated

int32_t pad_id_for(LLM::LLMArch arch) {
    switch (arch) {
        case LLM::LLMArch::MISTRAL_SMALL_3_2:
        case LLM::LLMArch::MINISTRAL_3_3B: return 11;
        case LLM::LLMArch::GPT_OSS_20B: return 199999;
        case LLM::LLMArch::GEMMA2_2B: return 0;
        default: return 151643;
    }
}

std::string render_pieces(const WeightedPrompt& pieces) {
    std::ostringstream s;
    s << "[";
    for (const auto& [text, weight] : pieces) s << "['" << text << "', " << weight << "], ";
    s << "]";
    return s.str();
}

}  // namespace

LLM::LLMArch llm_arch_for_version(SDVersion v) {
    switch (v) {
        case VERSION_LINGBOT_VIDEO:
        case VERSION_QWEN_IMAGE_2_1:
        case VERSION_MINIMAX_H3:
        case VERSION_BOOGU_IMAGE:
        case VERSION_IDEOGRAM4:
        case VERSION_SEFI_IMAGE:
        case VERSION_KREA2:
        case VERSION_MAGE_FLOW: return LLM::LLMArch::QWEN3_VL;
        case VERSION_FLUX2: return LLM::LLMArch::MISTRAL_SMALL_3_2;
        case VERSION_FLUX2_KLEIN:
        case VERSION_Z_IMAGE:
        case VERSION_OVIS_IMAGE: return LLM::LLMArch::QWEN3;
        case VERSION_ERNIE_IMAGE: return LLM::LLMArch::MINISTRAL_3_3B;
        case VERSION_LENS: return LLM::LLMArch::GPT_OSS_20B;
        case VERSION_PID: return LLM::LLMArch::GEMMA2_2B;
        default: return LLM::LLMArch::QWEN2_5_VL;
    }
}

std::shared_ptr<Tokenizer> make_qwen2_tokenizer() { return std::make_shared<Qwen2Tokenizer>(); }

LLMEmbedder::LLMEmbedder(ggml_backend_t backend, const String2TensorStorage& map, SDVersion version,
                         const std::string&, bool enable_vision, const std::shared_ptr<DeviceResidencyManager>& manager,
                         const TokenizerConfig& tokenizer_config)
    : version(version) {
    if (!tokenizer_config.has(TokenizerConfig::MAIN)) {
        if (version == VERSION_PID) {
            throw std::runtime_error(
                "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set sd_ctx_params_t::tokenizer");
        }
        if (version == VERSION_LENS) {
            throw std::runtime_error(
                "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set sd_ctx_params_t::tokenizer");
        }
    }
    const LLM::LLMArch arch = llm_arch_for_version(version);
    llm       = std::make_shared<LLM::LLMRunner>(arch, backend, map, kLLMPrefix, enable_vision, manager);
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, llm->config.vocab_size, pad_id_for(arch), false, false);
    if (!tokenizer) {
        if (arch == LLM::LLMArch::MISTRAL_SMALL_3_2 || arch == LLM::LLMArch::MINISTRAL_3_3B) {
            tokenizer = std::make_shared<MistralTokenizer>("", "");
        } else {
            tokenizer = make_qwen2_tokenizer();
        }
    }
    if (version == VERSION_HUNYUAN_VIDEO) {
        for (const auto& [name, ts] : map) {
            if (name.rfind(kT5Prefix + ".", 0) == 0) {
                glyph = std::make_shared<T5Runner>(backend, manager, map, kT5Prefix, false);
                break;
            }
        }
    }
}

void LLMEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, kLLMPrefix);
    if (glyph) glyph->get_param_tensors(tensors, kT5Prefix);
}
void LLMEmbedder::get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) { llm->model->collect_param_ops(ops); }
void LLMEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    llm->max_graph_vram_bytes = bytes;
    if (glyph) glyph->max_graph_vram_bytes = bytes;
}
void LLMEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm->set_runtime_backends(backends);
    if (glyph) glyph->set_runtime_backends(backends);
}
void LLMEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
    if (glyph) glyph->set_graph_cut_layer_split_enabled(enabled);
}
void LLMEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
    if (glyph) glyph->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void LLMEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) { get_param_tensors(tensors); }
void LLMEmbedder::set_flash_attention_enabled(bool enabled) {
    llm->use_flash_attention = enabled;
    if (glyph) glyph->use_flash_attention = enabled;
}
void LLMEmbedder::set_scale_overrides(float linear_scale, float attention_scale) {
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(llm.get()), static_cast<GGMLRunner*>(glyph.get())}) {
        if (r == nullptr) continue;
        r->linear_scale_override    = linear_scale;
        r->attention_scale_override = attention_scale;
    }
}
void LLMEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    llm->weight_adapter = adapter;
    if (glyph) glyph->weight_adapter = adapter;
}
void LLMEmbedder::runner_end() {
    llm->runner_end();
    if (glyph) glyph->runner_end();
}

LLMEmbedder::Tokens LLMEmbedder::tokenize(const std::string& text, int start, int end, size_t pad_to,
                                          size_t max_tokens, bool spell_quotes) {
    WeightedPrompt pieces;
    if (start < 0 || end < 1) {
        pieces.emplace_back(text, 1.0f);
    } else {
        const size_t s = std::min(static_cast<size_t>(start), text.size());
        const size_t e = std::min(static_cast<size_t>(end), text.size());
        if (s > 0) pieces.emplace_back(text.substr(0, s), 1.0f);
        if (e > s) {
            WeightedPrompt parsed = parse_prompt_attention(text.substr(s, e - s));
            if (spell_quotes) parsed = split_quotation_attention(parsed);
            pieces.insert(pieces.end(), parsed.begin(), parsed.end());
        }
        if (e < text.size()) pieces.emplace_back(text.substr(e), 1.0f);
    }
    LOG_DEBUG("parse '%s' to %s", text.c_str(), render_pieces(pieces).c_str());
    Tokens t;
    for (const auto& [piece, weight] : pieces) {
        std::vector<int32_t> ids;
        if (!tokenizer->encode(piece, ids)) return {};
        t.ids.insert(t.ids.end(), ids.begin(), ids.end());
        t.weights.insert(t.weights.end(), ids.size(), weight);
    }
    if (!prompt_tokens_fit(t.ids.size(), "LLM text encoder")) return {};
    tokenizer->pad_tokens(t.ids, &t.weights, &t.mask, pad_to, max_tokens, false);
    return t;
}

sd::Tensor<float> LLMEmbedder::encode_prompt(int n_threads, const std::string& text, int start, int end,
                                             size_t pad_to, int64_t min_context_tokens,
                                             const LLM::ImageEmbeds& image_embeds, const std::set<int>& layers,
                                             int start_index, bool spell_quotes, size_t max_tokens,
                                             const LLM::DeepstackEmbeds& deepstack,
                                             const std::vector<LLM::ImageGrid>& grids) {
    Tokens t = tokenize(text, start, end, pad_to, max_tokens, spell_quotes);
    if (t.ids.empty()) return {};
    const int64_t n = static_cast<int64_t>(t.ids.size());
    sd::Tensor<int> ids(std::vector<int>(t.ids.begin(), t.ids.end()));
    sd::Tensor<float> mask;
    if (!t.mask.empty()) {
        mask = sd::Tensor<float>({n, n});
        for (int64_t q = 0; q < n; ++q) {
            for (int64_t k = 0; k < n; ++k) {
                float v = 0.0f;
                if (t.mask[static_cast<size_t>(k)] == 0.0f) v += kHide;
                if (k > q) v += kHide;
                mask.values()[static_cast<size_t>(q * n + k)] = v;
            }
        }
    }
    sd::Tensor<float> hidden = llm->compute(n_threads, ids, mask, image_embeds, layers, false, false, deepstack, grids);
    if (hidden.empty()) {
        LOG_ERROR("LLM prompt encoding failed");
        return {};
    }
    hidden = apply_token_weights(std::move(hidden), t.weights);
    const int64_t F = hidden.shape()[0], T = hidden.shape()[1];
    GGML_ASSERT(T > start_index && "hidden_states.shape()[1] > prompt_template_encode_start_idx");
    const int64_t kept = T - start_index;
    const int64_t cols = std::max(kept, min_context_tokens);
    sd::Tensor<float> out({F, cols});
    std::copy(hidden.values().begin() + start_index * F, hidden.values().begin() + T * F, out.values().begin());
    return out;
}

bool LLMEmbedder::append_vision_tokens(LLMPromptRecipe& r, const std::vector<sd::Tensor<float>>& outputs, int rows,
                                       int columns) {
    GGML_ASSERT(outputs.size() == 4 && "image_outputs.size() == 4");
    r.text += "<|vision_start|>";
    std::vector<int32_t> ids;
    if (!tokenizer->encode(r.text, ids)) return false;
    const int k = static_cast<int>(ids.size());
    r.image_embeds.emplace_back(k, outputs[0]);
    if (r.deepstack_embeds.empty()) r.deepstack_embeds.resize(3);
    for (size_t i = 1; i < 4; ++i) r.deepstack_embeds[i - 1].emplace_back(k, outputs[i]);
    const int n = static_cast<int>(outputs[0].shape().size() > 1 ? outputs[0].shape()[1] : 1);
    r.grids.push_back({k, n, rows, columns});
    for (int i = 0; i < n; ++i) r.text += "<|image_pad|>";
    r.text += "<|vision_end|>";
    return true;
}

namespace {

int round_half_away(double x) { return static_cast<int>(x < 0 ? -std::floor(-x + 0.5) : std::floor(x + 0.5)); }

}  // namespace

void vlm_target_size(int H, int W, int f, int min_size, int max_size, int mode, int& h, int& w) {
    const double L = std::max(H, W), A = static_cast<double>(H) * W;
    auto clamp     = [f](double x) { return std::max(f, static_cast<int>(f * x)); };
    if (min_size == max_size && min_size > 0) {
        if (mode == 1) {
            h = clamp(round_half_away(min_size / L * H / f));
            w = clamp(round_half_away(min_size / L * W / f));
        } else if (mode == 2) {
            const double s = std::sqrt(min_size / A);
            h = clamp(round_half_away(s * H / f));
            w = clamp(round_half_away(s * W / f));
        }
        return;
    }
    if (mode == 1) {
        if (max_size > 0 && max_size < L) {
            const double v = max_size / L;
            h = clamp(std::floor(v * H / f));
            w = clamp(std::floor(v * W / f));
        } else if (min_size > 0 && L < min_size) {
            h = f * static_cast<int>(std::ceil(min_size / L * H / f));
            w = f * static_cast<int>(std::ceil(min_size / L * W / f));
        }
    } else if (mode == 2) {
        const double a = static_cast<double>(h) * w;
        if (max_size > 0 && a > max_size) {
            const double s = std::sqrt(A / max_size);
            h = clamp(std::floor(H / s / f));
            w = clamp(std::floor(W / s / f));
        } else if (min_size > 0 && a < min_size) {
            const double s = std::sqrt(min_size / A);
            h = f * static_cast<int>(std::ceil(s * H / f));
            w = f * static_cast<int>(std::ceil(s * W / f));
        }
    }
}

sd::Tensor<float> smart_resize_picture(int f, const sd::Tensor<float>& picture) {
    const auto& shape = picture.shape();
    const int W = static_cast<int>(shape[0]), H = static_cast<int>(shape[1]);
    int h = std::max(f, f * round_half_away(static_cast<double>(H) / f));
    int w = std::max(f, f * round_half_away(static_cast<double>(W) / f));
    if (static_cast<int64_t>(h) * w > 12845056) {
        const double s = std::sqrt(static_cast<double>(W) * H / 12845056.0);
        h = std::max(f, f * static_cast<int>(std::floor(H / s / f)));
        w = std::max(f, f * static_cast<int>(std::floor(W / s / f)));
    } else if (static_cast<int64_t>(h) * w < 3136) {
        const double s = std::sqrt(3136.0 / (static_cast<double>(W) * H));
        h = f * static_cast<int>(std::ceil(H * s / f));
        w = f * static_cast<int>(std::ceil(W * s / f));
    }
    std::vector<int64_t> out_shape = shape;
    out_shape[0] = w, out_shape[1] = h;
    sd::Tensor<float> out = sd::ops::interpolate(picture, out_shape, sd::ops::InterpolateMode::Nearest, false);
    for (float& v : out.values()) v = 2.0f * std::clamp(v, 0.0f, 1.0f) - 1.0f;
    return out;
}

namespace {

// The first occurrence of a string at or after a position that never decreases between calls,
// searched again only when the last answer lies behind it: the scan stays linear in the text.
class ForwardFind {
public:
    ForwardFind(const std::string& text, std::string what) : text_(text), what_(std::move(what)) {}
    size_t operator()(size_t from) {
        if (!searched_ || (at_ != std::string::npos && at_ < from)) {
            at_       = text_.find(what_, from);
            searched_ = true;
        }
        return at_;
    }

private:
    const std::string& text_;
    std::string what_;
    size_t at_     = std::string::npos;
    bool searched_ = false;
};

}  // namespace

std::vector<std::string> hunyuan_glyph_spans(const std::string& prompt) {
    static const std::string kOpen = "\u201C";
    ForwardFind ascii(prompt, "\""), curly(prompt, "\u201D"), newline(prompt, "\n");
    std::vector<std::string> spans;
    std::unordered_set<std::string> seen;
    size_t i = 0;
    while (i < prompt.size()) {
        size_t open        = 0;
        ForwardFind* close = nullptr;
        size_t close_size  = 0;
        if (prompt[i] == '"') {
            open = 1, close = &ascii, close_size = 1;
        } else if (prompt.compare(i, kOpen.size(), kOpen) == 0) {
            open = kOpen.size(), close = &curly, close_size = kOpen.size();
        }
        if (close == nullptr) {
            ++i;
            continue;
        }
        // The nearest closing quote on the same line; without one this quote opens nothing.
        const size_t first = i + open;
        const size_t end   = (*close)(first);
        const size_t line  = newline(first);
        if (end == std::string::npos || (line != std::string::npos && line < end)) {
            ++i;
            continue;
        }
        std::string span = prompt.substr(first, end - first);
        if (seen.insert(span).second) spans.push_back(std::move(span));
        i = end + close_size;
    }
    return spans;
}

std::string hunyuan_glyph_text(const std::string& prompt) {
    std::string out;
    for (const auto& s : hunyuan_glyph_spans(prompt)) out += "Text \"" + s + "\". ";
    return out;
}

std::vector<int> hunyuan_glyph_ids(const std::string& text) {
    const size_t kept = std::min(text.size(), kHunyuanGlyphTokens - 1);
    std::vector<int> ids;
    ids.reserve(kept + 1);
    for (size_t i = 0; i < kept; ++i) ids.push_back(static_cast<int>(static_cast<unsigned char>(text[i])) + 3);
    ids.push_back(1);
    return ids;
}

SDCondition LLMEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const int64_t t0 = ggml_time_ms();
    LLMPromptRecipe r;
    vision_threads = n_threads;
    if (!build_recipe(params, r)) return {};
    SDCondition cond;
    cond.context = encode_prompt(n_threads, r.text, r.prompt_start, r.prompt_end, r.pad_to, r.min_context_tokens,
                                 r.image_embeds, r.layers, r.start_index, r.spell_quotes, r.max_tokens,
                                 r.deepstack_embeds, r.grids);
    if (cond.context.empty()) return {};
    if (r.pid) {
        const int64_t F = cond.context.shape()[0], T = cond.context.shape()[1];
        if (T > 300) {
            sd::Tensor<float> cut({F, 300});
            std::copy(cond.context.values().begin(), cond.context.values().begin() + F, cut.values().begin());
            std::copy(cond.context.values().begin() + (T - 299) * F, cond.context.values().end(),
                      cut.values().begin() + F);
            cond.context = std::move(cut);
        }
        LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
        return cond;
    }
    if (r.glyphs && glyph) {
        const std::string g = hunyuan_glyph_text(params.text);
        if (!g.empty()) {
            sd::Tensor<float> out = glyph->compute(n_threads, sd::Tensor<int>(hunyuan_glyph_ids(g)), {}, false);
            if (out.empty()) {
                LOG_ERROR("glyph text encoding failed");
                return {};
            }
            cond.extra_tensors2.push_back(std::move(out));
        }
    }
    for (size_t i = 0; i < r.extra_segments.size(); ++i) {
        const bool has_prompt = static_cast<int>(i) == r.segment_prompt;
        sd::Tensor<float> seg =
            encode_prompt(n_threads, r.extra_segments[i], has_prompt ? r.segment_prompt_start : 0,
                          has_prompt ? r.segment_prompt_end : 0, r.pad_to, r.min_context_tokens, {}, r.layers,
                          r.start_index, r.spell_quotes, r.max_tokens, {}, {});
        if (seg.empty()) return {};
        cond.extra_tensors2.push_back(std::move(seg));
    }
    LOG_DEBUG("computing condition graph completed, taking %lld ms", static_cast<long long>(ggml_time_ms() - t0));
    const int64_t length = cond.context.shape()[1];
    if (r.image_slots) {
        sd::Tensor<float> slots({length});
        int i = 0;
        for (const auto& [index, e] : r.image_embeds) {
            ++i;
            const int64_t p = index - r.start_index, n = e.shape().size() > 1 ? e.shape()[1] : 1;
            if (p < 0 || p + n > length) {
                LOG_ERROR("Qwen Image 2.1 image slots exceed the encoded prompt");
                return {};
            }
            for (int64_t k = p; k < p + n; ++k) slots.values()[static_cast<size_t>(k)] = static_cast<float>(i);
        }
        cond.extra7 = std::move(slots);
    } else if (r.text_mask) {
        sd::Tensor<float> mask = sd::Tensor<float>::full({length}, 1.0f);
        for (const auto& [index, e] : r.image_embeds) {
            const int64_t n  = e.shape().size() > 1 ? e.shape()[1] : 1;
            const int64_t lo = std::max<int64_t>(index - 1, 0), hi = std::min<int64_t>(index + n + 1, length);
            for (int64_t k = lo; k < hi; ++k) mask.values()[static_cast<size_t>(k)] = 0.0f;
        }
        cond.extra7 = std::move(mask);
    }
    return cond;
}
