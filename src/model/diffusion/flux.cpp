/*
 * Turns one denoising request into a ggml graph and runs it. The compute overload that takes
 * DiffusionParams replaces absent optional inputs with empty tensors and calls the explicit
 * overload, which refuses a call it cannot serve and passes a builder lambda to
 * GGMLRunner::compute. That builder, build_graph, creates the input tensors, fills the host-side
 * tables (rotary, modulation index, pixel position) and calls the network's forward. The tables
 * and the last guidance are members of the runner, and the graph's tensors are filled through
 * pointers into those members.
 */
#include "model/diffusion/flux.h"

#include <cmath>

#include "core/base/log.h"
#include "core/base/options.h"
#include "core/base/text.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/rope.h"
#include "model/diffusion/flux_position_ids.h"

namespace Flux {

namespace {

// Node capacity requested for each graph. A ggml graph has a fixed capacity, so a deeper network
// or blocks that add more nodes may need a larger value.
constexpr size_t kGraphNodes = 10240;

// A function-local static, so the returned reference stays valid after the call; it stands in when
// the extra record has no skip list.
const std::vector<int32_t>& empty_skip_layers() {
    static const std::vector<int32_t> list;
    return list;
}

// Lets a null optional input travel on as an empty tensor by reference, which the later code tests
// with empty().
const sd::Tensor<float>& empty_tensor() {
    static const sd::Tensor<float> empty;
    return empty;
}

}  // namespace

std::vector<float> pixel_position_table(int patch_size, int max_freqs) {
    const int P = patch_size, F = max_freqs;
    std::vector<float> pos(static_cast<size_t>(P));
    // Positions run from 0 to 1 with both ends included, so P = 3 gives 0, 0.5 and 1. With P = 1
    // the division would be by zero, hence the fixed 0.
    for (int k = 0; k < P; ++k) pos[static_cast<size_t>(k)] = P > 1 ? static_cast<float>(k) / static_cast<float>(P - 1) : 0.0f;
    constexpr float pi = 3.1415927f;
    std::vector<float> table(static_cast<size_t>(P) * P * F * F);
    for (int row = 0; row < P; ++row) {
        for (int col = 0; col < P; ++col) {
            const int j   = row * P + col;
            const float x = pos[static_cast<size_t>(col)], y = pos[static_cast<size_t>(row)];
            for (int a = 0; a < F; ++a) {
                for (int b = 0; b < F; ++b) {
                    // The weight is 1 when either frequency is 0 and falls as their product grows:
                    // a = 2, b = 3 gives 1/7.
                    const float coeff = 1.0f / (1.0f + static_cast<float>(a) * static_cast<float>(b));
                    // With P = 2 and F = 2, the pixel at row 0, column 1 has j = 1, x = 1, y = 0.
                    // Its entry a = 1, b = 1 is at 1·4 + 1·2 + 1 = 7 and holds 0.5 · cos(π) ·
                    // cos(0) = -0.5.
                    table[static_cast<size_t>(j) * F * F + static_cast<size_t>(a) * F + b] =
                        coeff * std::cos(pi * static_cast<float>(a) * x) * std::cos(pi * static_cast<float>(b) * y);
                }
            }
        }
    }
    return table;
}

std::set<int> text_axes_of(SDVersion version) {
    switch (version) {
        case VERSION_FLUX2:
        case VERSION_FLUX2_KLEIN:
        case VERSION_SEFI_IMAGE: return {3};
        case VERSION_OVIS_IMAGE: return {1, 2};
        default: return {};
    }
}

// Members are initialised in the order of their declaration, and config is declared before model,
// so detection has finished when the network is built from it. Moving model above config in the
// class would break this.
FluxRunner::FluxRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                       const std::string& prefix, SDVersion version,
                       const std::shared_ptr<DeviceResidencyManager>& manager, const char* model_args)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_flux_config(tensor_storage_map, prefix, version)),
      model(config),
      version(version) {
    // Other keys are skipped without a message. A value that does not parse is logged and leaves
    // use_dit_mask as it was, because the result goes through the local `on` first.
    for (const auto& [key, value] : parse_key_value_args(model_args, "model arg")) {
        if (key != "chroma_use_dit_mask") continue;
        bool on = use_dit_mask;
        if (parse_strict_bool(value, on)) {
            use_dit_mask = on;
        } else {
            LOG_WARN("ignoring invalid Chroma DiT model arg '%s=%s'", key.c_str(), value.c_str());
        }
    }
    if (config.is_chroma) LOG_INFO("Using pruned modulation (Chroma)");
    model.init(params_ctx, tensor_storage_map, prefix);
}

void FluxRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model.collect_param_tensors(tensors, p);
}

sd::Tensor<float> FluxRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    GGML_ASSERT(diffusion_params.x != nullptr);
    GGML_ASSERT(diffusion_params.timesteps != nullptr);
    const FluxExtraParams& extra = diffusion_extra<FluxExtraParams>(diffusion_params);
    // The explicit return type keeps this a reference; with a deduced one the lambda would return
    // a copy of the whole tensor.
    auto or_empty = [](const sd::Tensor<float>* t) -> const sd::Tensor<float>& { return t ? *t : empty_tensor(); };
    const TensorFList& refs = diffusion_ref_latents(diffusion_params);
    const std::vector<int32_t>& skip = extra.skip_layers ? *extra.skip_layers : empty_skip_layers();
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, or_empty(diffusion_params.context),
                   or_empty(diffusion_params.c_concat), or_empty(diffusion_params.pooled), or_empty(extra.guidance),
                   refs, diffusion_params.ref_image_params.ref_index_mode, std::vector<int>(skip.begin(), skip.end()),
                   or_empty(extra.pulid_id_embedding), extra.pulid_weight);
}

sd::Tensor<float> FluxRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                      const sd::Tensor<float>& context, const sd::Tensor<float>& c_concat,
                                      const sd::Tensor<float>& y, const sd::Tensor<float>& guidance,
                                      const TensorFList& ref_latents, Rope::RefIndexMode ref_index_mode,
                                      std::vector<int> skip_layers, const sd::Tensor<float>& pulid_id_embedding,
                                      float pulid_weight) {
    // The network reads guidance values whenever it embeds them; a call without any (and no
    // earlier values to reuse) is refused here instead of stopping the process.
    if ((config.guidance_embed || config.is_chroma) && guidance.empty() && guidance_copy.empty()) {
        LOG_ERROR("%s: this model needs guidance values and none were given", describe().c_str());
        return {};
    }
    // The context's second dimension is the text length of the rotary table, so there is no
    // neutral value to put in its place.
    if (context.empty()) {
        LOG_ERROR("%s: the text context is required", describe().c_str());
        return {};
    }
    // Captures by reference, so it may be called only while this function's arguments are alive.
    auto builder = [&]() {
        return build_graph(x, timesteps, context, c_concat, y, guidance, ref_latents, ref_index_mode, skip_layers,
                           pulid_id_embedding, pulid_weight);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

int64_t FluxRunner::build_rotary_table(int64_t width, int64_t height, int batch, int64_t text_length,
                                       const Rope::RefSizes& references, Rope::RefIndexMode ref_index_mode) {
    // These kinds use increasing reference indices whatever mode the caller asked for.
    if (version == VERSION_FLUX2 || version == VERSION_FLUX2_KLEIN || version == VERSION_SEFI_IMAGE) {
        ref_index_mode = Rope::RefIndexMode::INCREASE;
    }
    // The picture's grid is counted on its padded size: the network pads to whole patches, and
    // rounding to the nearest patch would give fewer positions than tokens when a side is less
    // than half a patch past a multiple (a picture of 20 rows with patches of 16).
    const int p = config.patch_size;
    Rope::PositionEmbedding embedding;
    embedding.batch_size = batch;
    // The integer division comes first and does the rounding: 20 rows with p = 16 give 35 / 16 ·
    // 16 = 32, two patch rows, while 32 rows give 47 / 16 · 16 = 32 and stay unchanged.
    embedding.ids        = build_position_ids(static_cast<int>((height + p - 1) / p * p),
                                              static_cast<int>((width + p - 1) / p * p), p, batch,
                                              static_cast<int>(config.axes_dim.size()), static_cast<int>(text_length),
                                              text_axes_of(version), config.ref_index_scale, references,
                                              ref_index_mode, version == VERSION_LONGCAT_IMAGE, &embedding.positions);
    const std::vector<float> thetas(config.axes_dim.size(), static_cast<float>(config.theta));
    embedding.values = Rope::build_embedding(embedding.ids, batch, thetas, config.axes_dim, Rope::TableLayout::MATRIX,
                                             &embedding.frequencies);
    pe_values = Rope::apply_circular_regions(this, embedding);
    // Each position holds a 2×2 matrix for every pair of rotary dimensions, so 4 · (axes_dim_sum /
    // 2) = 2 · axes_dim_sum floats. build_graph shapes its tensor from the same figures, and the
    // two must agree.
    return static_cast<int64_t>(pe_values.size()) / (2 * config.axes_dim_sum);
}

ggml_cgraph* FluxRunner::build_graph(const sd::Tensor<float>& x_in, const sd::Tensor<float>& timesteps_in,
                                     const sd::Tensor<float>& context_in, const sd::Tensor<float>& c_concat_in,
                                     const sd::Tensor<float>& y_in, const sd::Tensor<float>& guidance_in,
                                     const TensorFList& ref_latents_in, Rope::RefIndexMode ref_index_mode,
                                     const std::vector<int>& skip_layers,
                                     const sd::Tensor<float>& pulid_id_embedding, float pulid_weight) {
    ggml_tensor* x         = make_input_tensor_f32(this, x_in);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_in);
    ggml_tensor* c_concat  = make_input_tensor_f32(this, c_concat_in);
    ggml_tensor* y         = make_input_tensor_f32(this, y_in);

    // The copy outlives the call, so a later call without guidance reuses the last values given.
    // For Chroma the values are zeroed and only the shape is kept.
    if ((config.guidance_embed || config.is_chroma) && !guidance_in.empty()) {
        guidance_copy = guidance_in;
        if (config.is_chroma) guidance_copy.fill_(0.0f);
    }
    ggml_tensor* guidance = guidance_copy.empty() ? nullptr : make_input_tensor_f32(this, guidance_copy);

    std::vector<ggml_tensor*> ref_latents;
    ref_latents.reserve(ref_latents_in.size());
    for (const auto& ref : ref_latents_in) ref_latents.push_back(make_input_tensor_f32(this, ref));

    GGML_ASSERT(x->ne[3] == 1);
    ggml_cgraph* gf = new_graph_custom(kGraphNodes);

    ggml_tensor* mod_index = nullptr;
    if (config.is_chroma) {
        // For Chroma, y reaches the network only while use_dit_mask is on.
        if (!use_dit_mask) y = nullptr;
        // Single blocks read rows 0 to 113 in threes, double blocks read 114 to 227 for the image
        // and rows from 228 for the text in sixes, and the last layer reads the final two. With 19
        // double blocks that makes 114 + 114 + 114 + 2 = 344.
        mod_index_values = arange(0, 344, 1);
        mod_index        = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, static_cast<int64_t>(mod_index_values.size()));
        set_backend_tensor_data(mod_index, mod_index_values.data());
    }

    Rope::RefSizes ref_sizes;
    // Sizes are listed in the order of ref_latents, width before height, as for the picture itself
    // in the next call.
    for (const ggml_tensor* ref : ref_latents) ref_sizes.emplace_back(ref->ne[0], ref->ne[1]);
    const int64_t n_pos = build_rotary_table(x->ne[0], x->ne[1], static_cast<int>(x->ne[3]), context->ne[1],
                                             ref_sizes, ref_index_mode);
    ggml_tensor* pe     = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, config.axes_dim_sum / 2, n_pos);
    set_backend_tensor_data(pe, pe_values.data());

    ggml_tensor* dct = nullptr;
    if (version == VERSION_CHROMA_RADIANCE) {
        dct_values = pixel_position_table(config.patch_size, config.nerf_max_freqs);
        // ggml's first dimension varies fastest, so the F² features of a pixel come first and the
        // P² pixels second, matching the order in which the table was filled.
        dct        = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32,
                                        static_cast<int64_t>(config.nerf_max_freqs) * config.nerf_max_freqs,
                                        static_cast<int64_t>(config.patch_size) * config.patch_size);
        set_backend_tensor_data(dct, dct_values.data());
    }

    ggml_tensor* identity = pulid_id_embedding.empty() ? nullptr : make_input_tensor_f32(this, pulid_id_embedding);

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = model.forward(&rctx, x, timesteps, context, c_concat, y, guidance, pulid_weight, pe, mod_index,
                                     dct, ref_latents, skip_layers, identity);
    // forward only adds nodes; expanding from the output puts everything it depends on into the
    // graph.
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Flux
