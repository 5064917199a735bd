#include "model/diffusion/ip_adapter.h"

#include <stdexcept>

#include "core/tensor/tensor_ggml.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace IPAdapter {

namespace {

std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

}  // namespace

ImageProjSizes detect_image_proj(const String2TensorStorage& map, const std::string& prefix) {
    const std::string p = prefix + ".image_proj";
    const TensorStorageLookup lookup{map, p};
    auto ne             = [&](const char* name, int axis, int64_t fallback) {
        const TensorStorage* t = find_prefixed_tensor_storage(lookup, name);
        return t ? t->ne[axis] : fallback;
    };
    ImageProjSizes s;
    const TensorStorage* latents = find_prefixed_tensor_storage(lookup, "latents");
    s.use_resampler              = latents != nullptr;
    if (s.use_resampler) {
        s.dim           = latents->ne[0];
        s.num_queries   = latents->ne[1];
        s.embedding_dim = ne("proj_in.weight", 0, 1280);
        s.output_dim    = ne("proj_out.weight", 1, 2048);
        s.ff_inner_dim  = ne("layers.0.1.1.weight", 1, 5120);
        while (find_prefixed_tensor_storage(lookup, "layers." + std::to_string(s.depth) + ".0.to_q.weight")) ++s.depth;
    } else {
        s.cross_attention_dim      = ne("norm.weight", 0, 768);
        s.clip_embeddings_dim      = ne("proj.weight", 0, 1024);
        const int64_t proj_width   = ne("proj.weight", 1, 3072);
        s.num_tokens               = s.cross_attention_dim > 0 ? proj_width / s.cross_attention_dim : 0;
    }
    return s;
}

ImageProjModel::ImageProjModel(int64_t num_tokens, int64_t cross_attention_dim, int64_t clip_embeddings_dim)
    : num_tokens(num_tokens), cross_attention_dim(cross_attention_dim), clip_embeddings_dim(clip_embeddings_dim) {
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, num_tokens * cross_attention_dim);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim);
}

ggml_tensor* ImageProjModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = unary(*this, "proj")->forward(ctx, x);
    y              = ggml_reshape_3d(ctx->ctx, y, cross_attention_dim, num_tokens, y->ne[1]);
    return unary(*this, "norm")->forward(ctx, y);
}

Resampler::Resampler(int64_t dim, int64_t depth, int64_t num_queries, int64_t embedding_dim, int64_t output_dim,
                     int64_t ff_inner_dim)
    : dim(dim), depth(depth), num_queries(num_queries), embedding_dim(embedding_dim), output_dim(output_dim),
      ff_inner_dim(ff_inner_dim), heads(dim / 64) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l      = "layers." + std::to_string(i);
        blocks[l + ".0.norm1"]   = std::make_shared<LayerNorm>(dim);
        blocks[l + ".0.norm2"]   = std::make_shared<LayerNorm>(dim);
        blocks[l + ".0.to_q"]    = std::make_shared<Linear>(dim, dim, false);
        blocks[l + ".0.to_kv"]   = std::make_shared<Linear>(dim, 2 * dim, false);
        blocks[l + ".0.to_out"]  = std::make_shared<Linear>(dim, dim, false);
        blocks[l + ".1.0"]       = std::make_shared<LayerNorm>(dim);
        blocks[l + ".1.1"]       = std::make_shared<Linear>(dim, ff_inner_dim, false);
        blocks[l + ".1.3"]       = std::make_shared<Linear>(ff_inner_dim, dim, false);
    }
}

void Resampler::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["latents"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, dim, num_queries, 1);
}

ggml_tensor* Resampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c       = ctx->ctx;
    const int64_t N       = x->ne[2];
    x                     = unary(*this, "proj_in")->forward(ctx, x);
    ggml_tensor* latents  = params["latents"];
    if (N > 1) latents = ggml_repeat(c, latents, ggml_new_tensor_3d(c, GGML_TYPE_F32, dim, num_queries, N));
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        ggml_tensor* xn     = unary(*this, l + ".0.norm1")->forward(ctx, x);
        ggml_tensor* ln     = unary(*this, l + ".0.norm2")->forward(ctx, latents);
        ggml_tensor* q      = unary(*this, l + ".0.to_q")->forward(ctx, ln);
        ggml_tensor* kv     = unary(*this, l + ".0.to_kv")->forward(ctx, ggml_concat(c, xn, ln, 1));
        ggml_tensor* k      = ggml_cont(c, ggml_view_3d(c, kv, dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
        ggml_tensor* v      = ggml_cont(c, ggml_view_3d(c, kv, dim, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                                        static_cast<size_t>(dim) * ggml_element_size(kv)));
        ggml_tensor* a      = ggml_ext_attention_ext(ctx, q, k, v, heads, nullptr, false, ctx->use_flash_attention);
        latents             = ggml_add(c, latents, unary(*this, l + ".0.to_out")->forward(ctx, a));
        ggml_tensor* ff     = unary(*this, l + ".1.0")->forward(ctx, latents);
        ff                  = ggml_gelu_erf(c, unary(*this, l + ".1.1")->forward(ctx, ff));
        latents             = ggml_add(c, latents, unary(*this, l + ".1.3")->forward(ctx, ff));
    }
    return unary(*this, "norm_out")->forward(ctx, unary(*this, "proj_out")->forward(ctx, latents));
}

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager)
    : IPAdapterRunner(backend, tensor_storage_map, prefix, manager, detect_image_proj(tensor_storage_map, prefix)) {}

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                 const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                                 const ImageProjSizes& s)
    : GGMLRunner(backend, manager),
      image_proj_model(s.num_tokens, s.cross_attention_dim, s.clip_embeddings_dim),
      resampler(s.dim, s.use_resampler ? s.depth : 4, s.num_queries, s.embedding_dim, s.output_dim, s.ff_inner_dim),
      use_resampler(s.use_resampler),
      prefix(prefix) {
    // Sizes that would split into no heads or no tokens cannot be evaluated.
    if (use_resampler ? (s.dim < 64 || s.dim % 64 != 0 || s.num_queries <= 0)
                      : (s.num_tokens <= 0 || s.cross_attention_dim <= 0)) {
        throw std::invalid_argument("ip_adapter: the image projection's stored sizes do not fit together");
    }
    if (use_resampler) {
        resampler.init(params_ctx, tensor_storage_map, prefix + ".image_proj");
    } else {
        image_proj_model.init(params_ctx, tensor_storage_map, prefix + ".image_proj");
    }
}

void IPAdapterRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (use_resampler) {
        resampler.collect_param_tensors(tensors, prefix + ".image_proj");
    } else {
        image_proj_model.collect_param_tensors(tensors, prefix + ".image_proj");
    }
}

ggml_cgraph* IPAdapterRunner::build_graph(const sd::Tensor<float>& embedding_in) {
    ggml_cgraph* gf        = new_graph_custom(1024);
    ggml_tensor* embedding = make_input_tensor_f32(this, embedding_in);
    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = use_resampler ? resampler.forward(&rctx, embedding) : image_proj_model.forward(&rctx, embedding);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> IPAdapterRunner::compute(int n_threads, const sd::Tensor<float>& embedding) {
    auto builder = [&]() { return build_graph(embedding); };
    auto result  = GGMLRunner::compute(builder, n_threads, true, false);
    return result ? std::move(*result) : sd::Tensor<float>();
}

}  // namespace IPAdapter
