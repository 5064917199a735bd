/*
 * Builds and runs the network that replaces the class-word rows of a prompt embedding with rows
 * fused from ID pictures. PhotoMakerIDEncoder::compute checks the shapes and counts, then hands
 * the runner a callback to build_graph, which creates the inputs and calls the block of the chosen
 * version. Both blocks run the picture tower, derive ID rows from it and end in the same
 * FuseModule, which mixes those rows with the gathered class-word rows and puts the result back in
 * place. The constructors register children by name and the forwards look them up by the same
 * strings, so the two must change together. Mask, positions and zero padding live in vectors of
 * the encoder that build_graph refills and that must outlast the run.
 */
#include "extensions/photomaker_id_encoder.h"

#include <cmath>
#include <memory>

#include "core/base/log.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/te/clip.h"

namespace {

// Fetches a child to be run through the one-tensor UnaryBlock interface. An unregistered name
// throws from at(), but the cast is unchecked, so the name must belong to a block that derives
// from UnaryBlock.
std::shared_ptr<UnaryBlock> unary(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<UnaryBlock>(parent.blocks.at(name));
}

// Same lookup for children called through their concrete class, such as FuseBlock or
// PerceiverAttention, which are not UnaryBlocks. T must be the type the constructor stored under
// that name, because static_pointer_cast does not verify it.
template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

// [h·n, tokens, B] -> [h, tokens, n, B], contiguous.
ggml_tensor* split_heads(ggml_context* c, ggml_tensor* x, int64_t dim_head, int64_t heads) {
    // The copy to contiguous memory comes first because ggml_reshape needs it and the k and v
    // passed in are strided views. With 16 heads of 128, [2048, L, B] becomes [128, 16, L, B] here
    // and [128, L, 16, B] after the permute.
    x = ggml_reshape_4d(c, ggml_ext_cont(c, x), dim_head, heads, x->ne[1], x->ne[2]);
    return ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
}

}  // namespace

// With use_residual the input is added to the output, so in_dim and out_dim must then be equal.
FuseBlock::FuseBlock(int64_t in_dim, int64_t out_dim, int64_t hidden_dim, bool use_residual)
    : use_residual(use_residual) {
    blocks["layernorm"] = std::make_shared<LayerNorm>(in_dim, 1e-5f);
    blocks["fc1"]       = std::make_shared<Linear>(in_dim, hidden_dim, true);
    blocks["fc2"]       = std::make_shared<Linear>(hidden_dim, out_dim, true);
}

ggml_tensor* FuseBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = unary(*this, "layernorm")->forward(ctx, x);
    y              = unary(*this, "fc1")->forward(ctx, y);
    y              = ggml_ext_gelu(ctx->ctx, y, true);
    y              = unary(*this, "fc2")->forward(ctx, y);
    // The residual is the input as it was before the layer norm, not the normalised copy.
    if (use_residual) y = ggml_add(ctx->ctx, y, x);
    return y;
}

// mlp1 takes twice the width because the prompt row and the ID row are joined feature-wise. It
// narrows 2D to D and so cannot carry its own residual; forward adds one by hand. mlp2 keeps the
// width and uses the built-in one.
FuseModule::FuseModule(int64_t embed_dim) : embed_dim(embed_dim) {
    blocks["mlp1"]       = std::make_shared<FuseBlock>(embed_dim * 2, embed_dim, embed_dim, false);
    blocks["mlp2"]       = std::make_shared<FuseBlock>(embed_dim, embed_dim, embed_dim, true);
    blocks["layer_norm"] = std::make_shared<LayerNorm>(embed_dim, 1e-5f);
}

// Gathers the prompt rows at the positions, fuses them with the ID rows, pads the fused block with
// zeros to the full sequence length and adds it to the prompt with those rows blanked. The padding
// treats the positions as one unbroken ascending run, and their number must equal the number of ID
// rows.
ggml_tensor* FuseModule::forward(GGMLRunnerContext* ctx, ggml_tensor* prompt_embeds, ggml_tensor* id_embeds,
                                 ggml_tensor* mask, ggml_tensor* positions, ggml_tensor* left, ggml_tensor* right) {
    ggml_context* c = ctx->ctx;
    ggml_set_name(positions, "class_tokens_mask_pos");
    ggml_set_name(prompt_embeds, "prompt_embeds");
    ggml_tensor* prompt2d = ggml_reshape_2d(c, prompt_embeds, prompt_embeds->ne[0], prompt_embeds->ne[1]);

    ggml_tensor* image_token_embeds = ggml_get_rows(c, prompt2d, positions);  // [D, n]
    ggml_set_name(image_token_embeds, "image_token_embeds");
    // Flattens any token and picture axes into one row axis. For version 2 with 3 pictures, [2048,
    // 2, 3] becomes [2048, 6], with the two tokens of a picture staying adjacent.
    ggml_tensor* ids = ggml_reshape_2d(c, ggml_ext_cont(c, id_embeds), id_embeds->ne[0],
                                       ggml_nelements(id_embeds) / id_embeds->ne[0]);

    ggml_tensor* stacked = ggml_concat(c, image_token_embeds, ids, 0);  // [2D, n], prompt part first
    stacked              = child<FuseBlock>(*this, "mlp1")->forward(ctx, stacked);
    // Only the prompt half of the concatenation is added back, since mlp1's output is D wide; the
    // ID half acts through mlp1 alone.
    stacked              = ggml_add(c, stacked, image_token_embeds);
    stacked              = child<FuseBlock>(*this, "mlp2")->forward(ctx, stacked);
    stacked              = unary(*this, "layer_norm")->forward(ctx, stacked);

    // Builds a tensor of the prompt's full length: zeros, the fused rows, zeros. A null side means
    // the run touches that end of the sequence, so nothing is joined there.
    ggml_tensor* placed = ggml_reshape_3d(c, stacked, stacked->ne[0], stacked->ne[1], 1);
    if (left != nullptr) placed = ggml_concat(c, left, placed, 1);
    if (right != nullptr) placed = ggml_concat(c, placed, right, 1);
    placed = ggml_reshape_2d(c, placed, placed->ne[0], placed->ne[1]);

    // Shaped [1, seq] so that the multiplication broadcasts one factor over all D features of a
    // position.
    ggml_tensor* keep    = ggml_reshape_2d(c, mask, 1, mask->ne[0]);
    // At a marked position this gives prompt * 0 + fused row, elsewhere prompt * 1 + 0, so the
    // other tokens keep their embeddings.
    ggml_tensor* updated = ggml_add(c, ggml_mul(c, prompt2d, keep), placed);
    ggml_set_name(updated, "updated_prompt_embeds");
    return updated;
}

// to_kv yields keys and values in one projection, hence the doubled width. norm1 serves the
// picture features and norm2 the latents. to_out maps back to dim, so dim_head * heads need not
// equal dim.
PerceiverAttention::PerceiverAttention(int64_t dim, int64_t dim_head, int64_t heads)
    : dim_head(dim_head), heads(heads) {
    const int64_t inner = dim_head * heads;
    blocks["norm1"]     = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["norm2"]     = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["to_q"]      = std::make_shared<Linear>(dim, inner, false);
    blocks["to_kv"]     = std::make_shared<Linear>(dim, inner * 2, false);
    blocks["to_out"]    = std::make_shared<Linear>(inner, dim, false);
}

// Cross-attention in which the latents ask the questions. Keys and values come from the picture
// features followed by the latents themselves, so a latent can also attend to the other latents. x
// and latents must agree in width and batch size for the concatenation. No residual is added here;
// the resampler does that.
ggml_tensor* PerceiverAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* latents) {
    ggml_context* c     = ctx->ctx;
    const int64_t inner = dim_head * heads;
    const int64_t L     = latents->ne[1];
    const int64_t B     = latents->ne[2];
    ggml_tensor* xn     = unary(*this, "norm1")->forward(ctx, x);
    ggml_tensor* ln     = unary(*this, "norm2")->forward(ctx, latents);
    ggml_tensor* q      = unary(*this, "to_q")->forward(ctx, ln);                          // [inner, L, B]
    ggml_tensor* kv     = unary(*this, "to_kv")->forward(ctx, ggml_concat(c, xn, ln, 1));  // [2 inner, T+L, B]
    // Keys and values are two views into the same buffer and keep kv's row stride. The values
    // start `inner` elements into each row: for inner = 2048 and 4-byte floats that is byte 8192.
    ggml_tensor* k      = ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0);
    ggml_tensor* v      = ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2],
                                       static_cast<size_t>(inner) * ggml_element_size(kv));
    q = split_heads(c, q, dim_head, heads);  // [h, L, n, B]
    k = split_heads(c, k, dim_head, heads);  // [h, T+L, n, B]
    v = split_heads(c, v, dim_head, heads);

    // Scaling q and k each by dim_head^(-1/4) divides their product by sqrt(dim_head), while
    // keeping the values entering the product smaller. For dim_head = 128 each factor is about
    // 0.297 and their product about 0.088, which is 1/sqrt(128).
    const float scale = 1.0f / std::sqrt(std::sqrt(static_cast<float>(dim_head)));
    q                 = ggml_scale(c, q, scale);
    k                 = ggml_scale(c, k, scale);
    // ggml_mul_mat puts the key axis first and ggml_soft_max normalises along the first axis, so
    // the weights of one latent sum to 1 over the T+L keys.
    ggml_tensor* w    = ggml_soft_max(c, ggml_mul_mat(c, k, q));              // [T+L, L, n, B]
    // ggml_mul_mat contracts the first axis of both operands, so the values are transposed to
    // bring T+L to the front, matching w.
    ggml_tensor* vt   = ggml_cont(c, ggml_permute(c, v, 1, 0, 2, 3));        // [T+L, h, n, B]
    ggml_tensor* out  = ggml_mul_mat(c, vt, w);                               // [h, L, n, B]
    // Heads must sit directly behind the head width in memory before the reshape can merge the two
    // into `inner`; without the permute it would mix latents with heads.
    out               = ggml_cont(c, ggml_permute(c, out, 0, 2, 1, 3));       // [h, n, L, B]
    out               = ggml_reshape_3d(c, out, inner, L, B);
    return unary(*this, "to_out")->forward(ctx, out);
}

// Normalises, then widens to dim * mult and back. The residual around it belongs to the caller,
// FacePerceiverResampler::forward.
PMFeedForward::PMFeedForward(int64_t dim, int64_t mult) {
    blocks["0"] = std::make_shared<LayerNorm>(dim, 1e-5f);
    blocks["1"] = std::make_shared<Mlp>(dim, dim * mult, dim, false);
}

ggml_tensor* PMFeedForward::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    x = unary(*this, "0")->forward(ctx, x);
    return child<Mlp>(*this, "1")->forward(ctx, x);
}

// proj_in adapts only the picture features from embedding_dim to dim; latents have to arrive dim
// wide already. Each layer registers its attention as "layers.i.0" and its feed-forward as
// "layers.i.1".
FacePerceiverResampler::FacePerceiverResampler(int64_t dim, int64_t depth, int64_t dim_head, int64_t heads,
                                               int64_t embedding_dim, int64_t output_dim, int64_t ff_mult)
    : depth(depth) {
    blocks["proj_in"]  = std::make_shared<Linear>(embedding_dim, dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(dim, output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(output_dim, 1e-5f);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        blocks[l + ".0"]    = std::make_shared<PerceiverAttention>(dim, dim_head, heads);
        blocks[l + ".1"]    = std::make_shared<PMFeedForward>(dim, ff_mult);
    }
}

// The picture features are projected once and stay the same for every layer; only the latents are
// refined from layer to layer.
ggml_tensor* FacePerceiverResampler::forward(GGMLRunnerContext* ctx, ggml_tensor* latents, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    x               = unary(*this, "proj_in")->forward(ctx, x);
    for (int64_t i = 0; i < depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        // Both steps are residual, and the feed-forward sees latents already updated by the
        // attention, so the order of these two lines matters.
        latents = ggml_add(c, child<PerceiverAttention>(*this, l + ".0")->forward(ctx, x, latents), latents);
        latents = ggml_add(c, child<PMFeedForward>(*this, l + ".1")->forward(ctx, latents), latents);
    }
    latents = unary(*this, "proj_out")->forward(ctx, latents);
    return unary(*this, "norm_out")->forward(ctx, latents);
}

// The resampler gets 4 layers with heads of 128, so the head count is cross_attention_dim / 128:
// 16 for 2048. The integer division means the width should be a multiple of 128. With 512-wide ID
// embeddings, ratio 4 and 2 tokens, token_proj goes 512 -> 2048 -> 4096.
QFormerPerceiver::QFormerPerceiver(int64_t id_embeddings_dim, int64_t cross_attention_dim, int64_t num_tokens,
                                   int64_t embedding_dim, bool use_residual, int64_t ratio)
    : cross_attention_dim(cross_attention_dim), num_tokens(num_tokens), use_residual(use_residual) {
    blocks["token_proj"] = std::make_shared<Mlp>(id_embeddings_dim, id_embeddings_dim * ratio,
                                                 cross_attention_dim * num_tokens, true);
    blocks["token_norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
    blocks["perceiver_resampler"] =
        std::make_shared<FacePerceiverResampler>(cross_attention_dim, 4, 128, cross_attention_dim / 128,
                                                 embedding_dim, cross_attention_dim, 4);
}

ggml_tensor* QFormerPerceiver::forward(GGMLRunnerContext* ctx, ggml_tensor* id_embeds,
                                       ggml_tensor* last_hidden_state) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* x  = child<Mlp>(*this, "token_proj")->forward(ctx, id_embeds);  // [X·K, B]
    // Cuts the one long vector per picture into its tokens: [4096, B] becomes [2048, 2, B]. These
    // are the starting latents of the resampler.
    x               = ggml_reshape_3d(c, x, cross_attention_dim, num_tokens, x->ne[1]);
    x               = unary(*this, "token_norm")->forward(ctx, x);
    ggml_tensor* out =
        child<FacePerceiverResampler>(*this, "perceiver_resampler")->forward(ctx, x, last_hidden_state);
    // Adds the normalised projected tokens back, so the identity embedding also reaches the output
    // directly. The shapes match because the resampler was built with cross_attention_dim as its
    // output width.
    if (use_residual) out = ggml_add(c, x, out);
    return out;
}

// The second projection is 1280 wide so that, joined to the 768 features of the tower's own
// projection, a picture yields 768 + 1280 = 2048 features, the width FuseModule expects.
PhotoMakerIDEncoderBlock::PhotoMakerIDEncoderBlock(const CLIPVisionConfig& config, bool fused_qkv)
    : CLIPVisionModelProjection(config, false, fused_qkv) {
    blocks["visual_projection_2"] = std::make_shared<Linear>(config.hidden_size, 1280, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(PhotoMakerIDEncoder::kEmbedWidth);
}

ggml_tensor* PhotoMakerIDEncoderBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* id_pixel_values,
                                               const PhotoMakerFuseInputs& in) {
    auto vision     = child<CLIPVisionModel>(*this, "vision_model");
    ggml_tensor* pooled = vision->forward(ctx, id_pixel_values, true, -1);  // [1024, count]
    ggml_tensor* a      = unary(*this, "visual_projection")->forward(ctx, pooled);
    ggml_tensor* b      = unary(*this, "visual_projection_2")->forward(ctx, pooled);
    // The 768 part comes first; fuse_module's weights depend on this feature order. The result is
    // one row per picture, so version 1 needs as many marked positions as pictures.
    ggml_tensor* id     = ggml_concat(ctx->ctx, a, b, 0);  // [2048, count]
    return child<FuseModule>(*this, "fuse_module")
        ->forward(ctx, in.prompt_embeds, id, in.mask, in.positions, in.left, in.right);
}

// cross_attention_dim and num_tokens have their in-class initial values by the time this body
// runs, so they can size the children. The 512 is the identity embedding width that compute also
// checks.
PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock(
    const CLIPVisionConfig& config, bool fused_qkv)
    : CLIPVisionModelProjection(config, false, fused_qkv) {
    blocks["visual_projection_2"] = std::make_shared<Linear>(config.hidden_size, 1280, false);
    blocks["fuse_module"]         = std::make_shared<FuseModule>(cross_attention_dim);
    blocks["qformer_perceiver"] =
        std::make_shared<QFormerPerceiver>(512, cross_attention_dim, num_tokens, config.hidden_size, true, 4);
}

// Uses the tower's per-token hidden states instead of the pooled vector, so the resampler can look
// at individual patches. The picture index is the batch axis of both inputs: embedding i queries
// picture i, so the two must be in the same order.
ggml_tensor* PhotoMakerIDEncoder_CLIPInsightfaceExtendtokenBlock::forward(GGMLRunnerContext* ctx,
                                                                          ggml_tensor* id_pixel_values,
                                                                          ggml_tensor* id_embeds,
                                                                          const PhotoMakerFuseInputs& in) {
    auto vision         = child<CLIPVisionModel>(*this, "vision_model");
    ggml_tensor* hidden = vision->forward(ctx, id_pixel_values, false, -1);  // [1024, T, count]
    ggml_tensor* tokens = child<QFormerPerceiver>(*this, "qformer_perceiver")->forward(ctx, id_embeds, hidden);
    return child<FuseModule>(*this, "fuse_module")
        ->forward(ctx, in.prompt_embeds, tokens, in.mask, in.positions, in.left, in.right);
}

// Starts from the standard sizes and overrides depth and MLP width only where matching tensor
// names are found; with no match the defaults stay. The depth is the highest layer index plus one,
// so a name with "layers.23." gives 24 whatever the iteration order.
CLIPVisionConfig photomaker_vision_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix) {
    CLIPVisionConfig config = clip_vision_config(VIT_L_14);
    const std::string layers = prefix + ".vision_model.encoder.layers.";
    int64_t depth            = 0;
    int64_t mlp              = 0;
    for (const auto& [name, storage] : tensor_storage_map) {
        if (name.rfind(layers, 0) != 0) continue;
        const std::string rest = name.substr(layers.size());
        const size_t dot       = rest.find('.');
        // Skips names with nothing after the layer index or with an empty index.
        if (dot == std::string::npos || dot == 0) continue;
        bool digits = true;
        for (size_t i = 0; i < dot; ++i) digits = digits && rest[i] >= '0' && rest[i] <= '9';
        // At most four digits are accepted, which keeps std::stoll from throwing on an
        // out-of-range number.
        if (!digits || dot > 4) continue;
        depth = std::max<int64_t>(depth, std::stoll(rest.substr(0, dot)) + 1);
        // ggml stores a linear weight as [in, out], so ne[1] of fc1 is the hidden width of the
        // MLP.
        if (rest.substr(dot) == ".mlp.fc1.weight" && storage.n_dims == 2) mlp = storage.ne[1];
    }
    if (depth > 0) config.n_layer = depth;
    if (mlp > 0) config.intermediate_size = mlp;
    return config;
}

// Both block trees are constructed, but init runs for just one, so the other never gets tensors in
// params_ctx. Version must be 0 or 1: anything but 0 selects id_encoder2, while build_graph
// supplies the ID embedding input only for 1.
PhotoMakerIDEncoder::PhotoMakerIDEncoder(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                                         const std::string& prefix, int version,
                                         const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager),
      pm_version(version),
      prefix(prefix),
      id_encoder(photomaker_vision_config(tensor_storage_map, prefix),
                 clip_catalogue_has_fused_attention(tensor_storage_map, prefix + ".vision_model.")),
      id_encoder2(photomaker_vision_config(tensor_storage_map, prefix),
                  clip_catalogue_has_fused_attention(tensor_storage_map, prefix + ".vision_model.")) {
    if (pm_version == 0) {
        id_encoder.init(params_ctx, tensor_storage_map, prefix);
    } else {
        id_encoder2.init(params_ctx, tensor_storage_map, prefix);
    }
}

// Must choose the same block as the constructor, since the other one has no parameters to report.
void PhotoMakerIDEncoder::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors,
                                            const std::string& name_prefix) {
    if (pm_version == 0) {
        id_encoder.collect_param_tensors(tensors, name_prefix);
    } else {
        id_encoder2.collect_param_tensors(tensors, name_prefix);
    }
}

// Expects inputs that compute has already checked; in particular at least one mask entry must be
// true, because front() and back() of an empty ctmpos are undefined. The member vectors are
// cleared first so that a repeated call does not append to old data.
ggml_cgraph* PhotoMakerIDEncoder::build_graph(const sd::Tensor<float>& id_pixel_values,
                                              const sd::Tensor<float>& prompt_embeds,
                                              const sd::Tensor<float>& id_embeds,
                                              const std::vector<bool>& class_tokens_mask) {
    ctm.clear();
    ctmpos.clear();
    zeros_left.clear();
    zeros_right.clear();
    ggml_cgraph* gf = new_graph_custom(4096);

    ggml_tensor* pixels = make_input_tensor_f32(this, id_pixel_values);
    ggml_tensor* prompt = make_input_tensor_f32(this, prompt_embeds);
    ggml_tensor* id     = pm_version == 1 ? make_input_tensor_f32(this, id_embeds) : nullptr;

    // Turns the mask into two forms: a factor per position and a list of indices. Marks at 3 and 4
    // in a sequence of 8 give ctm = 1,1,1,0,0,1,1,1 and ctmpos = 3,4. Both vectors are complete
    // before their data pointers are handed out below, as a later push_back could move the
    // storage.
    for (size_t i = 0; i < class_tokens_mask.size(); ++i) {
        ctm.push_back(class_tokens_mask[i] ? 0.0f : 1.0f);
        if (class_tokens_mask[i]) ctmpos.push_back(static_cast<int32_t>(i));
    }
    ggml_tensor* mask = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_F32, static_cast<int64_t>(ctm.size()));
    set_backend_tensor_data(mask, ctm.data());
    ggml_tensor* positions = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(ctmpos.size()));
    set_backend_tensor_data(positions, ctmpos.data());

    const int64_t hidden = prompt->ne[0];
    const int64_t seq    = prompt->ne[1];
    // First and last marked position, which fix the padding. For seq = 77 and marks 5 to 8, left
    // gets 5 zero rows and right gets 77 - 1 - 8 = 68; with the 4 fused rows that makes 77 again.
    const int64_t p0     = ctmpos.front();
    const int64_t pl     = ctmpos.back();
    ggml_tensor* left    = nullptr;
    ggml_tensor* right   = nullptr;
    // When the run starts at position 0 there is nothing to pad, and left stays null instead of
    // becoming a zero-length tensor; the same holds for right at the end of the sequence.
    if (p0 >= 1) {
        zeros_left.assign(static_cast<size_t>(hidden * p0), 0.0f);
        left = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, hidden, p0, 1);
        set_backend_tensor_data(left, zeros_left.data());
    }
    if (pl < seq - 1) {
        zeros_right.assign(static_cast<size_t>(hidden * (seq - 1 - pl)), 0.0f);
        right = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, hidden, seq - 1 - pl, 1);
        set_backend_tensor_data(right, zeros_right.data());
    }

    GGMLRunnerContext rctx = get_context(gf);
    const PhotoMakerFuseInputs in{prompt, mask, positions, left, right};
    ggml_tensor* out = pm_version == 0 ? id_encoder.forward(&rctx, pixels, in) : id_encoder2.forward(&rctx, pixels, id, in);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> PhotoMakerIDEncoder::compute(int n_threads, const sd::Tensor<float>& id_pixel_values,
                                               const sd::Tensor<float>& prompt_embeds,
                                               const sd::Tensor<float>& id_embeds,
                                               const std::vector<bool>& class_tokens_mask) {
    // Inputs the network cannot take are refused before a graph is built.
    const auto& ps = prompt_embeds.shape();
    const auto& xs = id_pixel_values.shape();
    if (ps.size() < 2 || ps.size() > 3 || (ps.size() == 3 && ps[2] != 1) || ps[0] != kEmbedWidth) {
        LOG_ERROR("pmid: the prompt embedding must be %lld wide", static_cast<long long>(kEmbedWidth));
        return {};
    }
    const int64_t seq = ps[1];
    if (xs.size() < 3 || xs.size() > 4 || xs[0] != 224 || xs[1] != 224 || xs[2] != 3) {
        LOG_ERROR("pmid: the ID pictures must be 224 x 224 with 3 channels");
        return {};
    }
    // A three-dimensional pixel tensor counts as a single picture.
    const int64_t count = xs.size() == 4 ? xs[3] : 1;
    if (static_cast<int64_t>(class_tokens_mask.size()) != seq) {
        LOG_ERROR("pmid: the class-token mask has %zu entries for %lld tokens", class_tokens_mask.size(),
                  static_cast<long long>(seq));
        return {};
    }
    int64_t first = -1, last = -1, marked = 0;
    for (int64_t i = 0; i < seq; ++i) {
        if (!class_tokens_mask[static_cast<size_t>(i)]) continue;
        if (first < 0) first = i;
        last = i;
        ++marked;
    }
    // A run is unbroken exactly when its span equals the number of marks. Marks 5, 6, 8 span 4
    // positions but number 3, so they are refused: FuseModule inserts the fused rows as one block
    // and would put the third at 7.
    if (marked == 0 || last - first + 1 != marked) {
        LOG_ERROR("pmid: the class-token mask must mark one unbroken run of positions");
        return {};
    }
    int64_t rows = count;
    // Version 2 needs one identity embedding per picture and produces num_tokens rows from each.
    // With 3 pictures, 1536 values / 512 = 3 embeddings, which give 6 rows.
    if (pm_version == 1) {
        const auto& es = id_embeds.shape();
        if (es.empty() || es[0] != 512 || id_embeds.numel() / 512 != count) {
            LOG_ERROR("pmid: the ID embeddings must be 512 wide, one per ID picture");
            return {};
        }
        rows = count * id_encoder2.num_tokens;
    }
    // FuseModule joins gathered prompt rows and ID rows pairwise, so the counts must agree. Four
    // pictures need 4 marked positions in version 1 and 8 in version 2.
    if (rows != marked) {
        LOG_ERROR("pmid: %lld ID rows for %lld marked positions", static_cast<long long>(rows),
                  static_cast<long long>(marked));
        return {};
    }
    auto builder = [&]() { return build_graph(id_pixel_values, prompt_embeds, id_embeds, class_tokens_mask); };
    auto result  = GGMLRunner::compute(builder, n_threads, true);
    if (!result || result->numel() != prompt_embeds.numel()) return {};
    // The graph's output is two-dimensional; reusing the prompt's shape restores a trailing 1 if
    // the caller passed one. The element count was compared just before, so the values fit that
    // shape.
    return sd::Tensor<float>(ps, std::move(result->values()));
}
