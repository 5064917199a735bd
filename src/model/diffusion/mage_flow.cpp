#include "model/diffusion/mage_flow.h"

#include <cmath>

#include "core/tensor/tensor_ggml.h"
#include "model/common/rope.h"

namespace MageFlow {

namespace {

constexpr size_t kMageFlowGraphNodes = 20480;

float mage_bf16(float v) { return ggml_bf16_to_fp32(ggml_fp32_to_bf16(v)); }

}  // namespace

Qwen::QwenImageParams mage_flow_params() {
    Qwen::QwenImageParams p;
    p.patch_size          = 1;
    p.in_channels         = 128;
    p.out_channels        = 128;
    p.num_layers          = 12;
    p.attention_head_dim  = 128;
    p.num_attention_heads = 24;
    p.joint_attention_dim = 2560;
    p.theta               = 10000;
    p.axes_dim            = {16, 56, 56};
    p.axes_dim_sum        = 128;
    p.zero_cond_t         = false;
    p.use_additional_t_cond = false;
    return p;
}

Rope::Ids centered_image_ids(int height, int width, int batch, int index, Rope::CircularPositions* positions) {
    return Rope::image_ids(height, width, 1, batch, 3, index, Rope::centred_grid_start(height),
                           Rope::centred_grid_start(width), positions);
}

Rope::Ids mage_flow_position_ids(int64_t width, int64_t height, int batch, int64_t text_length,
                                 const Rope::RefSizes& references, Rope::CircularPositions* regions) {
    if (regions != nullptr) regions->token_count += static_cast<uint64_t>(text_length);
    Rope::Ids ids = Rope::text_ids(batch, static_cast<int>(text_length), 3, {});
    ids = Rope::concat_ids(ids, centered_image_ids(static_cast<int>(height), static_cast<int>(width), batch, 0, regions),
                           batch);
    int index = 1;
    for (const auto& [w, h] : references) {
        ids = Rope::concat_ids(ids, centered_image_ids(static_cast<int>(h), static_cast<int>(w), batch, index++, regions),
                               batch);
    }
    return ids;
}

MageFlowTimestepProjEmbeddings::MageFlowTimestepProjEmbeddings(int64_t embedding_dim)
    : Qwen::QwenTimestepProjEmbeddings(embedding_dim, false), freqs(TIMESTEP_DIM / 2) {
    for (int i = 0; i < TIMESTEP_DIM / 2; ++i) {
        freqs[static_cast<size_t>(i)] = mage_bf16(std::exp((static_cast<float>(i) * -9.2103405f) * 0.0078125f));
    }
}

void MageFlowTimestepProjEmbeddings::compute_timesteps_proj(const sd::Tensor<float>& timesteps) {
    const size_t n    = static_cast<size_t>(timesteps.numel());
    const float* data = timesteps.data();
    const size_t half = static_cast<size_t>(TIMESTEP_DIM / 2);
    timesteps_proj.assign(n * TIMESTEP_DIM, 0.0f);
    for (size_t k = 0; k < n; ++k) {
        const float t = mage_bf16(data[k] / 1000.0f);
        for (size_t j = 0; j < half; ++j) {
            const float a                            = (t * freqs[j]) * 1000.0f;
            timesteps_proj[TIMESTEP_DIM * k + j]        = mage_bf16(std::cos(a));
            timesteps_proj[TIMESTEP_DIM * k + half + j] = mage_bf16(std::sin(a));
        }
    }
}

ggml_tensor* MageFlowTimestepProjEmbeddings::forward(GGMLRunnerContext* ctx, ggml_tensor* timesteps,
                                                     ggml_tensor* addition_t_cond) {
    GGML_ASSERT(addition_t_cond == nullptr);
    GGML_ASSERT(timesteps_proj.size() == static_cast<size_t>(TIMESTEP_DIM * ggml_nelements(timesteps)));
    ggml_tensor* proj = ggml_new_tensor_2d(ctx->ctx, GGML_TYPE_F32, TIMESTEP_DIM, ggml_nelements(timesteps));
    ctx->set_input_data(proj, timesteps_proj.data());
    return std::static_pointer_cast<Qwen::TimestepEmbedding>(blocks.at("timestep_embedder"))->forward(ctx, proj);
}

MageFlowRunner::MageFlowRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                               const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : DiffusionModelRunner(backend, prefix, manager),
      params(mage_flow_params()),
      time_text_embed(std::make_shared<MageFlowTimestepProjEmbeddings>(params.inner_dim())),
      model(params, time_text_embed) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

void MageFlowRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> MageFlowRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps,
                   Qwen::qwen_image_context(diffusion_params), diffusion_ref_latents(diffusion_params));
}

sd::Tensor<float> MageFlowRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                          const sd::Tensor<float>& context, const TensorFList& ref_latents) {
    auto builder = [&]() { return build_graph(x, timesteps, context, ref_latents); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* MageFlowRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                         const sd::Tensor<float>& context_tensor, const TensorFList& ref_latents_in) {
    ggml_cgraph* gf        = new_graph_custom(kMageFlowGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_tensor);
    std::vector<ggml_tensor*> ref_latents;
    ref_latents.reserve(ref_latents_in.size());
    for (const auto& ref : ref_latents_in) ref_latents.push_back(make_input_tensor_f32(this, ref));

    GGML_ASSERT(x != nullptr);
    GGML_ASSERT(x->ne[3] == 1);
    GGML_ASSERT(!context_tensor.empty());
    const int batch   = static_cast<int>(x->ne[3]);
    const int64_t n_txt = context->ne[1];

    Rope::RefSizes ref_sizes;
    for (const ggml_tensor* ref : ref_latents) ref_sizes.emplace_back(ref->ne[0], ref->ne[1]);
    Rope::PositionEmbedding embedding;
    embedding.batch_size = batch;
    embedding.ids = mage_flow_position_ids(x->ne[0], x->ne[1], batch, n_txt, ref_sizes, &embedding.positions);
    ggml_tensor* pe = Qwen::qwen_image_rotary_input(this, params, embedding, pe_vec);

    time_text_embed->compute_timesteps_proj(timesteps_in);

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = model.forward(&rctx, x, timesteps, nullptr, context, pe, ref_latents, nullptr);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace MageFlow
