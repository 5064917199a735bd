#include "model/diffusion/hidream_o1.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"

namespace HiDreamO1 {

namespace {

constexpr size_t kHiDreamGraphNodes = 32768;
constexpr int kFrequencyWidth       = 256;

template <typename T>
std::shared_ptr<T> hidream_child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* hidream_i32_input(GGMLRunner* runner, const std::vector<int32_t>& values) {
    ggml_tensor* t = ggml_new_tensor_1d(runner->compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(values.size()));
    runner->set_backend_tensor_data(t, values.data());
    return t;
}

int64_t patch_count(int64_t w, int64_t h) { return ((w + kPatch - 1) / kPatch) * ((h + kPatch - 1) / kPatch); }

}  // namespace

LLM::LLMConfig hidream_o1_config() {
    LLM::LLMConfig c       = LLM::preset_config(LLM::LLMArch::QWEN3_VL);
    c.num_layers           = 36;
    c.hidden_size          = 4096;
    c.intermediate_size    = 12288;
    c.num_heads            = 32;
    c.num_kv_heads         = 8;
    c.head_dim             = 128;
    c.qkv_bias             = false;
    c.qk_norm              = true;
    c.vocab_size           = 151936;
    c.rms_norm_eps         = 1e-6f;
    LLM::LLMVisionConfig& v = c.vision;
    v.kind                    = 1;
    v.depth                   = 27;
    v.hidden_size             = 1152;
    v.intermediate_size       = 4304;
    v.num_heads               = 16;
    v.out_hidden_size         = 4096;
    v.patch_size              = 16;
    v.temporal_patch_size     = 2;
    v.spatial_merge_size      = 2;
    v.num_position_embeddings = 2304;
    v.deepstack_visual_indexes.clear();
    return c;
}

std::vector<int32_t> build_mrope_positions(const std::vector<int32_t>& ids, const std::vector<PictureGrid>& grids) {
    const size_t n = ids.size();
    std::vector<int32_t> pt, ph, pw;
    pt.reserve(n), ph.reserve(n), pw.reserve(n);
    // A block starts one past the largest position so far on any of the three axes.
    auto next = [&] {
        if (pt.empty()) return 0;
        return std::max({*std::max_element(pt.begin(), pt.end()), *std::max_element(ph.begin(), ph.end()),
                         *std::max_element(pw.begin(), pw.end())}) + 1;
    };
    auto push = [&](int32_t t, int32_t h, int32_t w) { pt.push_back(t), ph.push_back(h), pw.push_back(w); };
    size_t scan = 0, picture = 0;
    int32_t offset = kBlockOffset;
    while (scan < n) {
        size_t pad = scan;
        while (pad < n && ids[pad] != kImagePadId) ++pad;
        const int32_t start_text = next();
        if (pad == n || picture >= grids.size()) {
            for (size_t i = scan; i < n; ++i) {
                const int32_t v = start_text + static_cast<int32_t>(i - scan);
                push(v, v, v);
            }
            break;
        }
        const int64_t c    = static_cast<int64_t>(pad - scan);
        const PictureGrid& g = grids[picture++];
        const int64_t t    = c - g.kind;
        for (int64_t j = 0; j < t; ++j) {
            const int32_t v = start_text + static_cast<int32_t>(j);
            push(v, v, v);
        }
        int32_t start = 0;
        if (g.kind == 0) {
            start = start_text + static_cast<int32_t>(std::max<int64_t>(t, 0));
        } else {
            start  = offset > 0 ? offset : next();
            offset = 0;
        }
        for (int32_t f = 0; f < g.t; ++f) {
            for (int32_t r = 0; r < g.h; ++r) {
                for (int32_t k = 0; k < g.w; ++k) push(start + f, start + r, start + k);
            }
        }
        scan += static_cast<size_t>(static_cast<int64_t>(g.t) * g.h * g.w + c);
    }
    GGML_ASSERT(pt.size() == ids.size() && "out_t.size() == input_ids.size()");
    std::vector<int32_t> out(4 * n, 0);
    std::copy(pt.begin(), pt.end(), out.begin());
    std::copy(ph.begin(), ph.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    std::copy(pw.begin(), pw.end(), out.begin() + static_cast<std::ptrdiff_t>(2 * n));
    return out;
}

std::vector<float> build_attention_mask(const std::vector<int32_t>& types) {
    const size_t n = types.size();
    std::vector<float> mask(n * n, 0.0f);
    for (size_t i = 0; i < n; ++i) {
        if (types[i] > 0) continue;
        std::fill(mask.begin() + static_cast<std::ptrdiff_t>(i * n + i + 1),
                  mask.begin() + static_cast<std::ptrdiff_t>((i + 1) * n), -std::numeric_limits<float>::infinity());
    }
    return mask;
}

TimestepEmbedder::TimestepEmbedder(int64_t hidden) {
    blocks["mlp.0"] = std::make_shared<Linear>(kFrequencyWidth, hidden, true);
    blocks["mlp.2"] = std::make_shared<Linear>(hidden, hidden, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* f = ggml_ext_timestep_embedding(ctx->ctx, t, kFrequencyWidth, 10000, 1000.0f);
    f              = ggml_silu(ctx->ctx, hidream_child<Linear>(*this, "mlp.0")->forward(ctx, f));
    return hidream_child<Linear>(*this, "mlp.2")->forward(ctx, f);
}

BottleneckPatchEmbed::BottleneckPatchEmbed(int64_t patch_width, int64_t hidden) {
    blocks["proj1"] = std::make_shared<Linear>(patch_width, hidden / 4, false);
    blocks["proj2"] = std::make_shared<Linear>(hidden / 4, hidden, true);
}

ggml_tensor* BottleneckPatchEmbed::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return hidream_child<Linear>(*this, "proj2")->forward(ctx, hidream_child<Linear>(*this, "proj1")->forward(ctx, x));
}

FinalLayer::FinalLayer(int64_t hidden, int64_t patch_width) {
    blocks["linear"] = std::make_shared<Linear>(hidden, patch_width, true);
}

ggml_tensor* FinalLayer::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return hidream_child<Linear>(*this, "linear")->forward(ctx, x);
}

HiDreamO1Model::HiDreamO1Model(const LLM::LLMConfig& c) : config(c) {
    const int64_t D = c.hidden_size, pw = 3 * kPatch * kPatch;
    blocks["language_model"] = std::make_shared<LLM::TextModel>(c, "llm.text");
    blocks["t_embedder1"]    = std::make_shared<TimestepEmbedder>(D);
    blocks["x_embedder"]     = std::make_shared<BottleneckPatchEmbed>(pw, D);
    blocks["final_layer2"]   = std::make_shared<FinalLayer>(D, pw);
}

ggml_tensor* HiDreamO1Model::assemble(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* timesteps,
                                      ggml_tensor* input_ids, const LLM::GraphEmbeds& image_embeds,
                                      const std::vector<ggml_tensor*>& refs) {
    ggml_context* ctx = rctx->ctx;
    const int64_t D   = config.hidden_size;
    auto text         = hidream_child<LLM::TextModel>(*this, "language_model");
    ggml_tensor* e    = text->embed(rctx, input_ids);  // [D, n_ids]
    e                 = ggml_reshape_3d(ctx, e, D, e->ne[1], 1);
    if (!image_embeds.empty()) e = LLM::splice_tokens(ctx, e, image_embeds, false);
    const int64_t n_ids = input_ids->ne[0];
    ggml_tensor* et     = hidream_child<TimestepEmbedder>(*this, "t_embedder1")->forward(rctx, timesteps);
    et                  = ggml_reshape_3d(ctx, et, D, 1, 1);
    ggml_tensor* head   = n_ids < 2 ? et : ggml_concat(ctx, ggml_ext_slice(ctx, e, 1, 0, n_ids - 1, true), et, 1);

    ggml_tensor* patches = dit_patchify(ctx, dit_pad_to_patch(rctx, x, patch), patch, patch);
    for (ggml_tensor* ref : refs) {
        patches = ggml_concat(ctx, patches, dit_patchify(ctx, dit_pad_to_patch(rctx, ref, patch), patch, patch), 1);
    }
    patches = hidream_child<BottleneckPatchEmbed>(*this, "x_embedder")->forward(rctx, patches);
    return ggml_concat(ctx, head, ggml_reshape_3d(ctx, patches, D, patches->ne[1], 1), 1);
}

ggml_tensor* HiDreamO1Model::predict_clean(GGMLRunnerContext* rctx, ggml_tensor* sequence, ggml_tensor* x,
                                           ggml_tensor* positions, ggml_tensor* mask, int64_t start) {
    ggml_context* ctx = rctx->ctx;
    auto text         = hidream_child<LLM::TextModel>(*this, "language_model");
    ggml_tensor* h    = text->forward(rctx, sequence, positions, mask, {}, {}, nullptr, false);
    h                 = hidream_child<FinalLayer>(*this, "final_layer2")->forward(rctx, h);  // [3p^2, n, 1]
    const int64_t W = x->ne[0], H = x->ne[1];
    const int64_t gw = (W + patch - 1) / patch, gh = (H + patch - 1) / patch;
    h                = ggml_ext_slice(ctx, h, 1, start, start + gw * gh, true);
    ggml_tensor* x0  = dit_unpatchify(ctx, h, gh, gw, patch, patch);  // [gw p, gh p, 3, 1]
    if (gw * patch != W) x0 = ggml_ext_slice(ctx, x0, 0, 0, W, true);
    if (gh * patch != H) x0 = ggml_ext_slice(ctx, x0, 1, 0, H, true);
    return x0;
}

HiDreamO1Runner::HiDreamO1Runner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                                 const LLM::LLMConfig& c)
    : DiffusionModelRunner(backend, prefix, manager), config(c), model(c) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void HiDreamO1Runner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

namespace {

// Token data arrive in the conditioning's float tensors; they hold whole numbers below 2^24.
sd::Tensor<int> hidream_int_tensor(const TensorF* t) {
    if (t == nullptr || t->empty()) return {};
    std::vector<int> values(static_cast<size_t>(t->numel()));
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(std::lround(t->data()[i]));
    return sd::Tensor<int>(t->shape(), std::move(values));
}

}  // namespace

sd::Tensor<float> HiDreamO1Runner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const HiDreamO1Extra* extra = &diffusion_extra<HiDreamO1Extra>(diffusion_params);
    GGML_ASSERT(extra->input_ids != nullptr);
    GGML_ASSERT(extra->input_pos != nullptr);
    GGML_ASSERT(extra->token_types != nullptr);
    static const LLM::ImageEmbeds empty_image_embeds;
    static const TensorFList empty_images;
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, hidream_int_tensor(extra->input_ids),
                   hidream_int_tensor(extra->input_pos), hidream_int_tensor(extra->token_types),
                   hidream_int_tensor(extra->image_token_mask),
                   extra->image_embeds != nullptr ? *extra->image_embeds : empty_image_embeds,
                   diffusion_params.ref_latents != nullptr ? *diffusion_params.ref_latents : empty_images);
}

namespace {

bool hidream_picture(const sd::Tensor<float>& t) {
    return t.dim() >= 3 && t.dim() <= 4 && t.shape()[0] > 0 && t.shape()[1] > 0 && t.shape()[2] == 3 &&
           (t.dim() == 3 || t.shape()[3] == 1);
}

// Why the token data cannot drive one call, or empty when they fit.
std::string hidream_token_mismatch(const LLM::LLMConfig& config, const sd::Tensor<float>& x,
                                   const sd::Tensor<float>& timesteps, const sd::Tensor<int>& ids,
                                   const sd::Tensor<int>& pos, const sd::Tensor<int>& types,
                                   const sd::Tensor<int>& image_mask, const LLM::ImageEmbeds& embeds,
                                   const TensorFList& refs) {
    if (!hidream_picture(x)) return "the noisy picture is not one RGB picture";
    if (timesteps.numel() != 1) return "one timestep is needed";
    if (ids.dim() != 1 || ids.numel() < 1) return "no prompt tokens";
    for (int id : ids.values()) {
        if (id < 0 || id >= config.vocab_size) return "token id " + std::to_string(id) + " is outside the vocabulary";
    }
    int64_t n = ids.numel() + patch_count(x.shape()[0], x.shape()[1]);
    for (const auto& r : refs) {
        if (!hidream_picture(r)) return "a reference is not one RGB picture";
        n += patch_count(r.shape()[0], r.shape()[1]);
    }
    if (types.numel() != n) {
        return std::to_string(types.numel()) + " token types for a sequence of " + std::to_string(n) + " tokens";
    }
    if (pos.numel() != 4 * n) {
        return std::to_string(pos.numel()) + " positions for a sequence of " + std::to_string(n) + " tokens";
    }
    if (!image_mask.empty() && image_mask.numel() != n) {
        return std::to_string(image_mask.numel()) + " mask values for a sequence of " + std::to_string(n) + " tokens";
    }
    int64_t end = 0;
    for (const auto& [index, e] : embeds) {
        if (e.dim() < 1 || e.dim() > 2 || e.shape()[0] != config.hidden_size || index < end ||
            index + (e.dim() == 2 ? e.shape()[1] : 1) > ids.numel()) {
            return "vision embeddings at token " + std::to_string(index) + " do not fit the prompt";
        }
        end = index + (e.dim() == 2 ? e.shape()[1] : 1);
    }
    return {};
}

int64_t hidream_picture_start(const sd::Tensor<int>& image_mask, int64_t n_ids) {
    if (image_mask.empty()) return n_ids;
    const auto& v = image_mask.values();
    auto it       = std::find_if(v.begin(), v.end(), [](int m) { return m != 0; });
    return static_cast<int64_t>(it - v.begin());
}

}  // namespace

sd::Tensor<float> HiDreamO1Runner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                           const sd::Tensor<int>& input_ids, const sd::Tensor<int>& input_pos,
                                           const sd::Tensor<int>& token_types, const sd::Tensor<int>& image_token_mask,
                                           const LLM::ImageEmbeds& image_embeds, const TensorFList& ref_images) {
    const std::string why = hidream_token_mismatch(config, x, timesteps, input_ids, input_pos, token_types,
                                                   image_token_mask, image_embeds, ref_images);
    if (!why.empty()) {
        LOG_ERROR("hidream_o1: %s", why.c_str());
        return {};
    }
    const int64_t n_ids = input_ids.numel();
    const int64_t start = hidream_picture_start(image_token_mask, n_ids);
    const int64_t U     = patch_count(x.shape()[0], x.shape()[1]);
    if (start + U > token_types.numel()) {
        LOG_ERROR("hidream_o1: the picture tokens start at %lld, past the sequence of %lld tokens",
                  static_cast<long long>(start), static_cast<long long>(token_types.numel()));
        return {};
    }
    auto builder = [&]() {
        return build_graph(x, timesteps, input_ids, input_pos, token_types, image_token_mask, image_embeds, ref_images);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

namespace {

struct HiDreamInputs {
    ggml_tensor* x = nullptr;
    ggml_tensor* timesteps = nullptr;
    ggml_tensor* ids = nullptr;
    LLM::GraphEmbeds embeds;
    std::vector<ggml_tensor*> refs;
};

HiDreamInputs hidream_inputs(GGMLRunner* runner, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                             const sd::Tensor<int>& input_ids, const LLM::ImageEmbeds& image_embeds,
                             const TensorFList& ref_images) {
    HiDreamInputs in;
    in.x         = make_input_tensor_f32(runner, x);
    in.timesteps = make_input_tensor_f32(runner, timesteps);
    in.ids       = hidream_i32_input(runner, input_ids.values());
    for (const auto& [index, e] : image_embeds) {
        ggml_tensor* t = make_input_tensor_f32(runner, e);
        in.embeds.emplace_back(index, ggml_reshape_2d(runner->compute_ctx, t, t->ne[0], ggml_nelements(t) / t->ne[0]));
    }
    for (const auto& r : ref_images) in.refs.push_back(make_input_tensor_f32(runner, r));
    return in;
}

}  // namespace

ggml_cgraph* HiDreamO1Runner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_tensor,
                                          const sd::Tensor<int>& input_ids, const sd::Tensor<int>& input_pos,
                                          const sd::Tensor<int>& token_types, const sd::Tensor<int>& image_token_mask,
                                          const LLM::ImageEmbeds& image_embeds, const TensorFList& ref_images) {
    ggml_cgraph* gf = new_graph_custom(kHiDreamGraphNodes);
    HiDreamInputs in = hidream_inputs(this, x_tensor, timesteps_tensor, input_ids, image_embeds, ref_images);
    ggml_tensor* positions = hidream_i32_input(this, input_pos.values());
    const int64_t n        = token_types.numel();
    mask_buffer            = build_attention_mask(token_types.values());
    ggml_tensor* mask      = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, n, n);
    set_backend_tensor_data(mask, mask_buffer.data());

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* sequence  = model.assemble(&rctx, in.x, in.timesteps, in.ids, in.embeds, in.refs);
    const int64_t start    = hidream_picture_start(image_token_mask, input_ids.numel());
    ggml_tensor* x0        = model.predict_clean(&rctx, sequence, in.x, positions, mask, start);
    const float t          = timesteps_tensor.data()[0];
    const float factor     = 1.0f / std::max(1.0f - t, 1e-6f);
    ggml_tensor* out       = ggml_scale(compute_ctx, ggml_sub(compute_ctx, in.x, x0), factor);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> HiDreamO1Runner::compute_sequence(int n_threads, const sd::Tensor<float>& x,
                                                    const sd::Tensor<float>& timesteps,
                                                    const sd::Tensor<int>& input_ids,
                                                    const LLM::ImageEmbeds& image_embeds,
                                                    const TensorFList& ref_images) {
    auto builder = [&]() {
        ggml_cgraph* gf        = new_graph_custom(kHiDreamGraphNodes);
        HiDreamInputs in       = hidream_inputs(this, x, timesteps, input_ids, image_embeds, ref_images);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, model.assemble(&rctx, in.x, in.timesteps, in.ids, in.embeds, in.refs));
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), 2);
}

HiDreamO1VisionRunner::HiDreamO1VisionRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                             const std::string& prefix_in,
                                             const std::shared_ptr<DeviceResidencyManager>& manager,
                                             const LLM::LLMConfig& c)
    : GGMLRunner(backend, manager), config(c), prefix(prefix_in) {
    tower = std::make_shared<LLM::VisionModel>(false, config.vision, 1e-6f);
    tower->init(params_ctx, tensor_storage_map, prefix);
}

void HiDreamO1VisionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    tower->collect_param_tensors(tensors, prefix);
}

sd::Tensor<float> HiDreamO1VisionRunner::compute(int n_threads, const sd::Tensor<float>& picture, bool end_after) {
    const LLM::LLMVisionConfig& v = config.vision;
    const int64_t unit            = static_cast<int64_t>(v.patch_size) * v.spatial_merge_size;
    if (!hidream_picture(picture) || picture.shape()[0] % unit != 0 || picture.shape()[1] % unit != 0) {
        LOG_ERROR("hidream_o1 vision: the picture must be one RGB picture with sides that are multiples of %lld",
                  static_cast<long long>(unit));
        return {};
    }
    columns      = LLM::patchify_picture(picture, v);
    const int gh = static_cast<int>(picture.shape()[1] / v.patch_size);
    const int gw = static_cast<int>(picture.shape()[0] / v.patch_size);
    auto builder = [&]() {
        ggml_cgraph* gf        = new_graph_custom(kHiDreamGraphNodes);
        GGMLRunnerContext rctx = get_context(gf);
        ggml_build_forward_expand(gf, LLM::build_vision_graph(this, &rctx, *tower, columns, gh, gw, buffers));
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, end_after, false), 2);
}

}  // namespace HiDreamO1
