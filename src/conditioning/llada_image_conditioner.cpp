#include "conditioning/llada_image_conditioner.h"

#include <limits>
#include <set>
#include <stdexcept>

#include "core/base/log.h"
#include "core/tensor/tensor_ops.h"

namespace {

// A quarter of the largest float, negated: large enough to block, small enough to add safely.
const float kBlocked = -std::numeric_limits<float>::max() / 4.0f;

bool is_space(char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return u == ' ' || u == '\t' || u == '\n' || u == '\v' || u == '\f' || u == '\r';
}

}  // namespace

LLaDAImageEmbedder::LLaDAImageEmbedder(ggml_backend_t backend, const String2TensorStorage& map,
                                       const std::string& llm_prefix, const std::string& query_former_prefix,
                                       const std::string& text_projection_prefix, const std::string& sigvq_prefix,
                                       const std::shared_ptr<DeviceResidencyManager>& manager,
                                       const TokenizerConfig& tokenizer_config)
    : llm_prefix(llm_prefix),
      query_former_prefix(query_former_prefix),
      text_projection_prefix(text_projection_prefix),
      sigvq_prefix(sigvq_prefix) {
    if (!tokenizer_config.has(TokenizerConfig::MAIN)) {
        throw std::runtime_error(
            "LLaDA-Image requires an external LLaDA2 tokenizer.json; pass --tokenizer FILE or set "
            "sd_ctx_params_t::tokenizer");
    }
    llm = std::make_shared<LLM::LLMRunner>(LLM::LLMArch::LLADA2_MOE, backend, map, llm_prefix, false, manager);
    tokenizer = tokenizer_config.create(TokenizerConfig::MAIN, llm->config.vocab_size, kPadId, false, false);
    query_former    = std::make_shared<LLaDAImageTE::QueryFormerRunner>(backend, map, query_former_prefix, manager);
    text_projection = std::make_shared<LLaDAImageTE::TextProjectionRunner>(backend, map, text_projection_prefix, manager);
    const int64_t width = llm->config.hidden_size;
    if (query_former->config.hidden_size != width || text_projection->config.hidden_size != width) {
        throw std::runtime_error("LLaDA-Image: the query former (" + std::to_string(query_former->config.hidden_size) +
                                 ") and the text projection (" +
                                 std::to_string(text_projection->config.hidden_size) +
                                 ") must be as wide as the text encoder (" + std::to_string(width) + ")");
    }
    const std::string head = sigvq_prefix + ".";
    for (const auto& [name, ts] : map) {
        if (name.compare(0, head.size(), head) == 0) {
            sigvq = std::make_shared<LLaDAImageTE::SigVQRunner>(backend, map, sigvq_prefix, manager);
            break;
        }
    }
}

std::string LLaDAImageEmbedder::prompt_text(const std::string& prompt) {
    size_t begin = 0, end = prompt.size();
    while (begin < end && is_space(prompt[begin])) ++begin;
    while (end > begin && is_space(prompt[end - 1])) --end;
    const std::string tail = "\n<role>ASSISTANT</role>\n<IMAGE1>";
    if (begin == end) return "<role>HUMAN</role> Generate an image." + tail;
    return "<role>HUMAN</role> Generate an image: " + prompt.substr(begin, end - begin) + tail;
}

sd::Tensor<float> LLaDAImageEmbedder::attention_mask(int64_t n, int64_t q) {
    const int64_t L = n + q;
    sd::Tensor<float> mask({L, L});
    float* m = mask.data();
    for (int64_t i = 0; i < n; ++i) {
        for (int64_t j = n; j < L; ++j) m[i * L + j] = kBlocked;  // prompt rows do not see the queries
    }
    return mask;
}

SDCondition LLaDAImageEmbedder::get_learned_condition(int n_threads, const ConditionerParams& params) {
    const bool editing = params.ref_images != nullptr && !params.ref_images->empty();
    if (editing && !sigvq) {
        LOG_ERROR("LLaDA-Image editing requires connectors with SigVQ weights");
        return {};
    }
    // The reference picture is checked before any run: SigVQ reads half the drawing's size.
    const int32_t half_w = params.width / 2, half_h = params.height / 2;
    if (editing) {
        const sd::Tensor<float>& ref = params.ref_images->front();
        const auto& cfg              = sigvq->config;
        if (ref.dim() < 3 || ref.dim() > 5 || ref.numel() == 0 || ref.shape()[2] != cfg.in_channels ||
            half_w < cfg.patch_size || half_h < cfg.patch_size) {
            LOG_ERROR("LLaDA-Image: the reference picture needs %lld channels and the drawing at least %d x %d "
                      "pixels; got a picture of %lld extents (%lld channels) for %d x %d",
                      static_cast<long long>(cfg.in_channels), 2 * cfg.patch_size, 2 * cfg.patch_size,
                      static_cast<long long>(ref.dim()), static_cast<long long>(ref.dim() >= 3 ? ref.shape()[2] : 0),
                      params.width, params.height);
            return {};
        }
    }
    const int64_t t0 = ggml_time_ms();
    std::vector<int32_t> ids;
    if (!tokenizer->encode(prompt_text(params.text), ids)) return {};
    if (!prompt_tokens_fit(ids.size(), "LLaDA text encoder")) return {};
    const int64_t n = static_cast<int64_t>(ids.size());
    if (n == 0) {
        LOG_ERROR("LLaDA-Image: the prompt template encodes to no tokens");
        return {};
    }

    const sd::Tensor<float> embeds = llm->compute_input_embeds(n_threads, sd::Tensor<int>(std::vector<int>(ids.begin(), ids.end())));
    if (embeds.empty()) {
        LOG_ERROR("LLaDA-Image: the token embedding lookup failed");
        return {};
    }
    sd::Tensor<float> queries = query_former->compute(n_threads, embeds);
    if (queries.empty()) {
        LOG_ERROR("LLaDA-Image: the query former failed");
        return {};
    }
    const int64_t q = query_former->config.num_queries;
    ids.insert(ids.end(), static_cast<size_t>(q), kPadId);
    LLM::ImageEmbeds splice;
    splice.emplace_back(static_cast<int>(n), std::move(queries));
    const sd::Tensor<float> hidden =
        llm->compute(n_threads, sd::Tensor<int>(std::vector<int>(ids.begin(), ids.end())), attention_mask(n, q), splice,
                     std::set<int>{static_cast<int>(llm->config.num_layers + 1)}, false, true);
    if (hidden.empty()) {
        LOG_ERROR("LLaDA-Image: the text encoder run failed");
        return {};
    }
    sd::Tensor<float> context = text_projection->compute(n_threads, hidden);
    if (context.empty()) {
        LOG_ERROR("LLaDA-Image: the text projection failed");
        return {};
    }
    SDCondition c;
    c.context = std::move(context);

    if (editing) {
        const sd::Tensor<float>& ref = params.ref_images->front();
        std::vector<int64_t> size    = ref.shape();
        size[0]                      = half_w;
        size[1]                      = half_h;
        sd::Tensor<float> picture = sd::ops::interpolate(ref, size, sd::ops::InterpolateMode::Bilinear, false, false);
        picture *= 2.0f;
        picture -= 1.0f;
        sd::Tensor<float> features = sigvq->compute(n_threads, picture);
        if (features.empty()) return {};
        c.extra_tensors2.push_back(std::move(features));
    }
    LOG_DEBUG("computing LLaDA-Image condition graph completed, taking %lld ms",
              static_cast<long long>(ggml_time_ms() - t0));
    return c;
}

std::vector<GGMLRunner*> LLaDAImageEmbedder::runners() const {
    std::vector<GGMLRunner*> out = {llm.get(), query_former.get(), text_projection.get()};
    if (sigvq) out.push_back(sigvq.get());
    return out;
}

void LLaDAImageEmbedder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
    query_former->get_param_tensors(tensors);
    text_projection->get_param_tensors(tensors);
    if (sigvq) sigvq->get_param_tensors(tensors);
}
void LLaDAImageEmbedder::get_param_ops(std::map<ggml_tensor*, ggml_op>& ops) { llm->model->collect_param_ops(ops); }
void LLaDAImageEmbedder::get_row_split_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    llm->get_param_tensors(tensors, llm_prefix);
}
void LLaDAImageEmbedder::set_max_graph_vram_bytes(uint64_t bytes) {
    for (GGMLRunner* r : runners()) r->max_graph_vram_bytes = bytes;
}
void LLaDAImageEmbedder::set_runtime_backends(const std::vector<ggml_backend_t>& backends) {
    llm->set_runtime_backends(backends);
}
void LLaDAImageEmbedder::set_graph_cut_layer_split_enabled(bool enabled) {
    llm->set_graph_cut_layer_split_enabled(enabled);
}
void LLaDAImageEmbedder::set_graph_cut_layer_split_backend_vram_limits(const std::vector<uint64_t>& limits) {
    llm->set_graph_cut_layer_split_backend_vram_limits(limits);
}
void LLaDAImageEmbedder::set_flash_attention_enabled(bool enabled) {
    for (GGMLRunner* r : runners()) r->use_flash_attention = enabled;
}
// This family's runners keep the models' own scales.
void LLaDAImageEmbedder::set_scale_overrides(float, float) {}
void LLaDAImageEmbedder::set_weight_adapter(const std::shared_ptr<WeightAdapter>& adapter) {
    for (GGMLRunner* r : runners()) r->weight_adapter = adapter;
}
void LLaDAImageEmbedder::runner_end() {
    for (GGMLRunner* r : runners()) r->runner_end();
}
