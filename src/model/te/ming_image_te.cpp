#include "model/te/ming_image_te.h"

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace MingImageTE {

namespace {

constexpr size_t kMingTextGraphNodes = 65536;
constexpr int64_t kMingRopePairs     = 32;
constexpr double kMingRopeBase       = 600000.0;
constexpr int64_t kMingQueryAxisEnd  = 24;  // query pairs below this alternate row / column positions
const char* const kQueryName         = "query_tokens_dict.16x16";

template <typename T>
std::shared_ptr<T> ming_te_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

bool ming_te_starts(const std::string& s, const std::string& head) { return s.compare(0, head.size(), head) == 0; }

}  // namespace

MingImageTextConfig detect_ming_image_text_config(const String2TensorStorage& map, const std::string& prefix) {
    MingImageTextConfig c;
    const std::string backbone = prefix + ".backbone.";
    for (const auto& [name, ts] : map) {
        if (ming_te_starts(name, backbone) && name.find(".mlp.experts.") != std::string::npos &&
            ts.type == GGML_TYPE_I8) {
            throw std::runtime_error(
                "Ming-Image INT8/W4A8 text encoder experts are not supported; use the BF16 text encoder");
        }
    }
    bool no_vision = false;
    c.backbone     = LLM::detect_llm_config(map, backbone, LLM::LLMArch::BAILING_MOE, no_vision);
    c.connector    = LLM::detect_llm_config(map, prefix + ".connector.", LLM::LLMArch::QWEN2, no_vision);
    const TensorStorage* queries   = find_prefixed_tensor_storage({map, prefix}, kQueryName);
    const TensorStorage* proj_out  = find_prefixed_tensor_storage({map, prefix}, "proj_out.weight");
    const TensorStorage* proj_dvlm = find_prefixed_tensor_storage({map, prefix}, "proj_directvlm.1.weight");
    if (queries == nullptr || proj_out == nullptr || proj_dvlm == nullptr) {
        throw std::runtime_error("Ming-Image requires the learned queries, connector and both condition projections");
    }
    c.queries       = queries->ne[1];
    c.caption_dim   = proj_out->ne[1];
    c.diffusion_dim = proj_dvlm->ne[1];
    return c;
}

void check_ming_image_text_config(const MingImageTextConfig& c) {
    if (c.queries != 256 || c.backbone.num_layers != 20 || c.backbone.hidden_size != 2048 ||
        c.connector.num_layers != 28 || c.connector.hidden_size != 1536 || c.caption_dim != 2560 ||
        c.diffusion_dim != 3840) {
        throw std::runtime_error("unsupported Ming-Image text encoder configuration");
    }
    LOG_DEBUG("ming_image_te: queries = %lld, caption_dim = %lld, diffusion_dim = %lld", (long long)c.queries,
              (long long)c.caption_dim, (long long)c.diffusion_dim);
}

MingImageTextInputs ming_image_text_inputs(const std::vector<int32_t>& prompt_ids, int64_t queries) {
    MingImageTextInputs in;
    const int64_t n = static_cast<int64_t>(prompt_ids.size());
    const int64_t L = n + 2 + queries;
    in.ids          = prompt_ids;
    in.ids.push_back(kQueryStartId);
    in.ids.insert(in.ids.end(), static_cast<size_t>(queries), kQueryTokenId);
    in.ids.push_back(kQueryEndId);

    const size_t l = static_cast<size_t>(L);
    in.attention_mask.assign(l * l, 0.0f);
    for (size_t row = 0; row < l; ++row) {
        for (size_t col = row + 1; col < l; ++col) in.attention_mask[row * l + col] = -INFINITY;
    }
    in.image_mask.assign(l, 0.0f);
    for (int64_t h = n + 1; h <= n + queries; ++h) in.image_mask[static_cast<size_t>(h)] = 1.0f;

    in.rope_cos.resize(l * kMingRopePairs);
    in.rope_sin.resize(l * kMingRopePairs);
    for (int64_t h = 0; h < L; ++h) {
        const bool query = h > n && h <= n + queries;
        for (int64_t j = 0; j < kMingRopePairs; ++j) {
            double pos = static_cast<double>(h);
            if (h == n + queries + 1) {
                pos = static_cast<double>(n + 2);
            } else if (query) {
                pos = (j % 2 == 1 && j < kMingQueryAxisEnd) ? static_cast<double>(h - 127) : static_cast<double>(n + 1);
            }
            const double angle = pos / std::pow(kMingRopeBase, 2.0 * static_cast<double>(j) / 64.0);
            const size_t at    = static_cast<size_t>(h * kMingRopePairs + j);
            in.rope_cos[at]    = static_cast<float>(std::cos(angle));
            in.rope_sin[at]    = static_cast<float>(std::sin(angle));
        }
    }
    in.query_positions.resize(static_cast<size_t>(queries));
    for (int64_t i = 0; i < queries; ++i) in.query_positions[static_cast<size_t>(i)] = static_cast<int32_t>(i);
    return in;
}

MingImageTextModel::MingImageTextModel(const MingImageTextConfig& c) : config(c) {
    const int64_t bh = c.backbone.hidden_size, ch = c.connector.hidden_size;
    blocks["backbone"]  = std::make_shared<LLM::TextModel>(c.backbone, "ming_image.backbone");
    auto connector      = std::make_shared<LLM::TextModel>(c.connector, "ming_image.connector");
    connector->blocks.erase("embed_tokens");
    blocks["connector"]        = connector;
    blocks["proj_in"]          = std::make_shared<Linear>(bh, ch, true);
    blocks["proj_out"]         = std::make_shared<Linear>(ch, c.caption_dim, true);
    blocks["proj_directvlm.0"] = std::make_shared<RMSNorm>(3 * bh, 1e-5f, true);
    blocks["proj_directvlm.1"] = std::make_shared<Linear>(3 * bh, c.diffusion_dim, true);
}

void MingImageTextModel::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params[kQueryName] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, config.backbone.hidden_size, config.queries);
}

ggml_tensor* MingImageTextModel::forward(GGMLRunnerContext* rctx, ggml_tensor* ids, ggml_tensor* mask,
                                         ggml_tensor* image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin,
                                         ggml_tensor* query_positions) {
    ggml_context* c  = rctx->ctx;
    const int64_t Q  = config.queries, L = ids->ne[0], n = L - 2 - Q, bh = config.backbone.hidden_size;
    auto backbone    = ming_te_child<LLM::TextModel>(*this, "backbone");
    ggml_tensor* e   = backbone->embed(rctx, ids);
    e                = ggml_reshape_2d(c, ggml_ext_cont(c, e), bh, L);
    ggml_tensor* x   = ggml_concat(c, ggml_ext_slice(c, e, 1, 0, n + 1), params[kQueryName], 1);
    x                = ggml_concat(c, x, ggml_ext_slice(c, e, 1, n + 1 + Q, L), 1);
    x                = ggml_reshape_3d(c, x, bh, L, 1);
    const std::set<int> layers = {5, 12, static_cast<int>(config.backbone.num_layers + 1)};
    ggml_tensor* h = backbone->forward(rctx, x, nullptr, mask, layers, {}, nullptr, false, image_mask, rope_cos,
                                       rope_sin);  // [3·bh, L, 1]

    ggml_tensor* direct = ggml_ext_slice(c, h, 1, 0, n);
    direct = ming_te_child<UnaryBlock>(*this, "proj_directvlm.0")->forward(rctx, direct);
    direct = ming_te_child<UnaryBlock>(*this, "proj_directvlm.1")->forward(rctx, direct);  // [D, n, 1]

    ggml_tensor* q = ggml_ext_slice(c, ggml_ext_slice(c, h, 0, 2 * bh, 3 * bh), 1, n + 1, n + 1 + Q);
    q              = ming_te_child<UnaryBlock>(*this, "proj_in")->forward(rctx, q);
    q = ming_te_child<LLM::TextModel>(*this, "connector")
            ->forward(rctx, q, query_positions, nullptr, {}, {}, nullptr, false);
    q = ming_te_child<UnaryBlock>(*this, "proj_out")->forward(rctx, q);  // [caption_dim, Q, 1]
    if (config.diffusion_dim > config.caption_dim) {
        q = ggml_ext_pad(c, q, static_cast<int>(config.diffusion_dim - config.caption_dim), 0);
    }
    return ggml_concat(c, q, direct, 1);
}

MingImageTextRunner::MingImageTextRunner(ggml_backend_t backend, const String2TensorStorage& map,
                                         const std::string& prefix,
                                         const std::shared_ptr<DeviceResidencyManager>& manager)
    : MingImageTextRunner(backend, map, prefix, manager, [&] {
          MingImageTextConfig c = detect_ming_image_text_config(map, prefix);
          check_ming_image_text_config(c);
          return c;
      }()) {}

MingImageTextRunner::MingImageTextRunner(ggml_backend_t backend, const String2TensorStorage& map,
                                         const std::string& prefix,
                                         const std::shared_ptr<DeviceResidencyManager>& manager,
                                         const MingImageTextConfig& config)
    : GGMLRunner(backend, manager), config(config), prefix(prefix), model(config) {
    model.init(params_ctx, map, prefix);
}

void MingImageTextRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> MingImageTextRunner::compute(int n_threads, const std::vector<int32_t>& prompt_ids) {
    auto builder = [&]() -> ggml_cgraph* {
        inputs          = ming_image_text_inputs(prompt_ids, config.queries);
        const int64_t L = static_cast<int64_t>(inputs.ids.size());
        ggml_cgraph* gf = new_graph_custom(kMingTextGraphNodes);
        ggml_tensor* ids = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, L);
        set_backend_tensor_data(ids, inputs.ids.data());
        ggml_tensor* mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, L, L);
        set_backend_tensor_data(mask, inputs.attention_mask.data());
        ggml_tensor* image_mask = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, 1, L);
        set_backend_tensor_data(image_mask, inputs.image_mask.data());
        ggml_tensor* cos = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kMingRopePairs, 1, L);
        set_backend_tensor_data(cos, inputs.rope_cos.data());
        ggml_tensor* sin = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kMingRopePairs, 1, L);
        set_backend_tensor_data(sin, inputs.rope_sin.data());
        ggml_tensor* positions = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, config.queries);
        set_backend_tensor_data(positions, inputs.query_positions.data());
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&rctx, ids, mask, image_mask, cos, sin, positions));
        return gf;
    };
    auto result = GGMLRunner::compute(builder, n_threads, true);
    if (!result.has_value()) return {};
    return std::move(*result);
}

}  // namespace MingImageTE
