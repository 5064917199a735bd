#include "model/vae/mage_vae.h"

#include <cmath>
#include <utility>

#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "ggml.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"

namespace MageVAE {

namespace {

std::shared_ptr<Conv2d> conv(int64_t in, int64_t out, int kernel, int stride = 1, bool bias = true) {
    const int pad = kernel == 3 ? 1 : 0;
    return std::make_shared<Conv2d>(in, out, std::pair{kernel, kernel}, std::pair{stride, stride}, std::pair{pad, pad},
                                    std::pair{1, 1}, bias);
}

template <typename T = UnaryBlock>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* run(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return child(parent, name)->forward(ctx, x);
}

ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* t, const std::string& name) {
    if (t == nullptr || !ctx->weight_adapter) return t;
    return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, t, name);
}

void add_dico_children(GGMLBlock& block, int64_t c, bool affine_norms) {
    block.blocks["conv1"] = conv(c, c, 1);
    block.blocks["conv2"] = std::make_shared<Conv2d_grouped>(c, c, static_cast<int>(c), std::pair{3, 3},
                                                             std::pair{1, 1}, std::pair{1, 1});
    block.blocks["conv3"] = conv(c, c, 1);
    block.blocks["ca.1"]  = conv(c, c, 1);
    block.blocks["conv4"] = conv(c, 4 * c, 1);
    block.blocks["conv5"] = conv(4 * c, c, 1);
    block.blocks["norm1"] = std::make_shared<LayerNorm2d>(c, affine_norms);
    block.blocks["norm2"] = std::make_shared<LayerNorm2d>(c, affine_norms);
}

// h · sigmoid("ca.1"(mean of every channel over all positions)).
ggml_tensor* channel_attention(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* h) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = ggml_mean(c, ggml_reshape_3d(c, ggml_ext_cont(c, h), h->ne[0] * h->ne[1], h->ne[2], h->ne[3]));
    m               = ggml_reshape_4d(c, m, 1, 1, h->ne[2], h->ne[3]);
    return ggml_mul(c, h, ggml_sigmoid(c, run(ctx, block, "ca.1", m)));
}

// "conv3"(channel attention(GELU("conv2"("conv1"(h))))).
ggml_tensor* dico_mixer(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* h) {
    h = run(ctx, block, "conv1", h);
    h = run(ctx, block, "conv2", h);
    h = ggml_gelu(ctx->ctx, h);
    h = channel_attention(ctx, block, h);
    return run(ctx, block, "conv3", h);
}

ggml_tensor* dico_mlp(GGMLRunnerContext* ctx, const GGMLBlock& block, ggml_tensor* h) {
    return run(ctx, block, "conv5", ggml_gelu(ctx->ctx, run(ctx, block, "conv4", h)));
}

// x · (1 + scale) + shift.
ggml_tensor* modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

ggml_tensor* zeros_timesteps(ggml_context* c, int64_t n) {
    return ggml_reshape_1d(c, ggml_ext_zeros(c, n, 1, 1, 1), n);
}

}  // namespace

LayerNorm2d::LayerNorm2d(int64_t channels, bool affine) : channels(channels), affine(affine) {}

void LayerNorm2d::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix = std::move(prefix_in);
    if (!affine) return;
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
    params["bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, channels);
}

ggml_tensor* LayerNorm2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w  = affine ? patched(ctx, params.at("weight"), prefix + "weight") : nullptr;
    ggml_tensor* b  = affine ? patched(ctx, params.at("bias"), prefix + "bias") : nullptr;
    ggml_tensor* h  = ggml_cont(c, ggml_ext_torch_permute(c, x, 2, 0, 1, 3));  // [C, W, H, N]
    h               = ggml_ext_layer_norm(c, h, w, b, 1e-6f);
    return ggml_cont(c, ggml_ext_torch_permute(c, h, 1, 2, 0, 3));
}

TimestepEmbedder::TimestepEmbedder(int64_t width) {
    blocks["mlp.0"] = std::make_shared<Linear>(kTimestepWidth, width, true);
    blocks["mlp.2"] = std::make_shared<Linear>(width, width, true);
}

ggml_tensor* TimestepEmbedder::forward(GGMLRunnerContext* ctx, ggml_tensor* t) {
    ggml_tensor* e = ggml_ext_timestep_embedding(ctx->ctx, t, static_cast<int>(kTimestepWidth), 10000, 1.0f);
    e              = ggml_silu_inplace(ctx->ctx, run(ctx, *this, "mlp.0", e));
    return run(ctx, *this, "mlp.2", e);
}

EncoderDiCoBlock::EncoderDiCoBlock(int64_t channels) { add_dico_children(*this, channels, true); }

ggml_tensor* EncoderDiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* u  = ggml_add(c, x, dico_mixer(ctx, *this, run(ctx, *this, "norm1", x)));
    return ggml_add(c, u, dico_mlp(ctx, *this, run(ctx, *this, "norm2", u)));
}

DiCoBlock::DiCoBlock(int64_t channels) {
    add_dico_children(*this, channels, false);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(channels, 6 * channels, true);
}

ggml_tensor* DiCoBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* e) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* m  = run(ctx, *this, "adaLN_modulation.1", ggml_silu(c, e));  // [6C, N]
    std::vector<ggml_tensor*> chunks = ggml_ext_chunk(c, m, 6, 0);
    for (ggml_tensor*& t : chunks) t = ggml_reshape_4d(c, t, 1, 1, t->ne[0], t->ne[1]);
    ggml_tensor* shift1 = chunks[0];
    ggml_tensor* scale1 = chunks[1];
    ggml_tensor* gate1  = chunks[2];
    ggml_tensor* shift2 = chunks[3];
    ggml_tensor* scale2 = chunks[4];
    ggml_tensor* gate2  = chunks[5];

    ggml_tensor* h = modulate(c, run(ctx, *this, "norm1", x), shift1, scale1);
    ggml_tensor* o = ggml_add(c, x, ggml_mul(c, dico_mixer(ctx, *this, h), gate1));
    ggml_tensor* p = modulate(c, run(ctx, *this, "norm2", o), shift2, scale2);
    return ggml_add(c, o, ggml_mul(c, dico_mlp(ctx, *this, p), gate2));
}

DConvEncoder::DConvEncoder(const MageConfig& config) : config(config) {
    const int64_t ew = config.encoder_width, w = config.width;
    blocks["patch_cond_embed"] = conv(3, ew, static_cast<int>(kPatch), static_cast<int>(kPatch));
    for (int i = 0; i < 2; ++i) blocks["head_blocks." + std::to_string(i)] = std::make_shared<EncoderDiCoBlock>(ew);
    blocks["proj_down"]   = conv(ew, w, 1);
    blocks["z_proj"]      = conv(kLatentChannels, w, 1);
    blocks["fuse_proj"]   = conv(2 * w, w, 1);
    blocks["t_embedder"]  = std::make_shared<TimestepEmbedder>(w);
    for (int i = 0; i < config.blocks; ++i) blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(w);
    blocks["norm_out"] = std::make_shared<LayerNorm2d>(w, true);
    blocks["proj_out"] = conv(w, kMomentChannels, 1);
}

ggml_tensor* DConvEncoder::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = run(ctx, *this, "patch_cond_embed", x);
    h               = run(ctx, *this, "head_blocks.0", h);
    h               = run(ctx, *this, "head_blocks.1", h);
    ggml_tensor* p  = run(ctx, *this, "proj_down", h);
    // The student sees a latent of zeros at timestep 0.
    ggml_tensor* z = ggml_ext_zeros(c, p->ne[0], p->ne[1], kLatentChannels, p->ne[3]);
    ggml_tensor* q = run(ctx, *this, "z_proj", z);
    h              = run(ctx, *this, "fuse_proj", ggml_concat(c, p, q, 2));
    ggml_tensor* e = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, zeros_timesteps(c, x->ne[3]));
    for (int i = 0; i < config.blocks; ++i) h = child<DiCoBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, h, e);
    return run(ctx, *this, "proj_out", run(ctx, *this, "norm_out", h));
}

MageResnetBlock::MageResnetBlock(int64_t channels) {
    blocks["norm1"] = std::make_shared<GroupNorm32>(channels);
    blocks["conv1"] = conv(channels, channels, 3);
    blocks["norm2"] = std::make_shared<GroupNorm32>(channels);
    blocks["conv2"] = conv(channels, channels, 3);
}

ggml_tensor* MageResnetBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* h  = ggml_silu_inplace(c, child<GroupNorm>(*this, "norm1")->forward(ctx, x));
    h               = run(ctx, *this, "conv1", h);
    h               = ggml_silu_inplace(c, child<GroupNorm>(*this, "norm2")->forward(ctx, h));
    return ggml_add(c, x, run(ctx, *this, "conv2", h));
}

MageAttnBlock::MageAttnBlock(int64_t channels, int window) : channels(channels), window(window) {
    blocks["norm"] = std::make_shared<GroupNorm32>(channels);
    for (const char* name : {"q", "k", "v", "proj_out"}) blocks[name] = conv(channels, channels, 1);
}

ggml_tensor* MageAttnBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c     = ctx->ctx;
    const int64_t s     = window;
    const int64_t w     = x->ne[0], h = x->ne[1], ch = x->ne[2], n = x->ne[3];
    const int64_t pad_w = (s - w % s) % s, pad_h = (s - h % s) % s;
    const int64_t wp = w + pad_w, hp = h + pad_h, nw = wp / s, nh = hp / s;
    ggml_tensor* f   = child<GroupNorm>(*this, "norm")->forward(ctx, x);
    // Replicate the last column, then the last row, up to whole windows; then [C, s², windows].
    auto to_windows = [&](ggml_tensor* t) {
        if (pad_w > 0) {
            ggml_tensor* last = ggml_ext_slice(c, t, 0, w - 1, w);
            t                 = ggml_concat(c, t, ggml_repeat_4d(c, last, pad_w, h, ch, n), 0);
        }
        if (pad_h > 0) {
            ggml_tensor* last = ggml_ext_slice(c, t, 1, h - 1, h);
            t                 = ggml_concat(c, t, ggml_repeat_4d(c, last, wp, pad_h, ch, n), 1);
        }
        t = ggml_reshape_4d(c, ggml_ext_cont(c, t), s, nw, s, nh * ch * n);       // dx, i, dy, (j, c, n)
        t = ggml_cont(c, ggml_ext_torch_permute(c, t, 0, 2, 1, 3));              // dx, dy, i, (j, c, n)
        t = ggml_reshape_4d(c, t, s * s, nw * nh, ch, n);                          // d, window, c, n
        t = ggml_cont(c, ggml_ext_torch_permute(c, t, 2, 0, 1, 3));              // c, d, window, n
        return ggml_reshape_3d(c, t, ch, s * s, nw * nh * n);
    };
    ggml_tensor* q = to_windows(run(ctx, *this, "q", f));
    ggml_tensor* k = to_windows(run(ctx, *this, "k", f));
    ggml_tensor* v = to_windows(run(ctx, *this, "v", f));
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, 1, nullptr, false, ctx->use_flash_attention);
    a              = ggml_reshape_4d(c, a, ch, s * s, nw * nh, n);
    a              = ggml_cont(c, ggml_ext_torch_permute(c, a, 1, 2, 0, 3));     // d, window, c, n
    a              = ggml_reshape_4d(c, a, s, s, nw, nh * ch * n);               // dx, dy, i, rest
    a              = ggml_cont(c, ggml_ext_torch_permute(c, a, 0, 2, 1, 3));     // dx, i, dy, rest
    a              = ggml_reshape_4d(c, a, wp, hp, ch, n);
    if (pad_h > 0) a = ggml_ext_slice(c, a, 1, 0, h);
    if (pad_w > 0) a = ggml_ext_slice(c, a, 0, 0, w);
    return ggml_add(c, x, run(ctx, *this, "proj_out", a));
}

Decoder::Decoder(const MageConfig& config) {
    const int64_t w   = config.width;
    blocks["conv_in"] = conv(kLatentChannels, w, 3);
    for (int i = 0; i < 5; ++i) {
        std::shared_ptr<GGMLBlock> b;
        if (i % 2 == 0) {
            b = std::make_shared<MageResnetBlock>(w);
        } else {
            b = std::make_shared<MageAttnBlock>(w, config.window);
        }
        blocks["block." + std::to_string(i)] = b;
    }
    blocks["norm_out"] = std::make_shared<GroupNorm32>(w);
    blocks["conv_out"] = conv(w, w, 3);
}

ggml_tensor* Decoder::forward(GGMLRunnerContext* ctx, ggml_tensor* z) {
    ggml_tensor* h = run(ctx, *this, "conv_in", z);
    for (int i = 0; i < 5; ++i) h = run(ctx, *this, "block." + std::to_string(i), h);
    h = ggml_silu_inplace(ctx->ctx, child<GroupNorm>(*this, "norm_out")->forward(ctx, h));
    return run(ctx, *this, "conv_out", h);
}

MLPResBlock::MLPResBlock() {
    blocks["in_ln"]              = std::make_shared<LayerNorm>(kHeadWidth, 1e-6f, true, true);
    blocks["mlp.0"]              = std::make_shared<Linear>(kHeadWidth, kHeadWidth, true);
    blocks["mlp.2"]              = std::make_shared<Linear>(kHeadWidth, kHeadWidth, true);
    blocks["adaLN_modulation.1"] = std::make_shared<Linear>(kHeadWidth, 3 * kHeadWidth, true);
}

ggml_tensor* MLPResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond) {
    ggml_context* c = ctx->ctx;
    std::vector<ggml_tensor*> m = ggml_ext_chunk(c, run(ctx, *this, "adaLN_modulation.1", ggml_silu(c, cond)), 3, 0);
    ggml_tensor* h = modulate(c, run(ctx, *this, "in_ln", x), m[0], m[1]);
    h              = run(ctx, *this, "mlp.2", ggml_silu_inplace(c, run(ctx, *this, "mlp.0", h)));
    return ggml_add(c, x, ggml_mul(c, h, m[2]));
}

DConvDenoiser::DConvDenoiser(const MageConfig& config) : config(config) {
    const int64_t w          = config.width;
    const int64_t pixel_wide = kHeadWidth * kPatchPixels;  // 8192
    blocks["t_embedder"]            = std::make_shared<TimestepEmbedder>(w);
    blocks["y_embedder_x"]          = conv(w, pixel_wide, 1);
    blocks["x_embedder.embedder.0"] = std::make_shared<Linear>(3 + kHeadWidth + kBasisSize, kHeadWidth, true);
    blocks["s_embedder.proj1"]      = conv(3, kLatentChannels, static_cast<int>(kPatch), static_cast<int>(kPatch), false);
    blocks["s_embedder.proj2"]      = conv(kLatentChannels + w, w, 1);
    for (int i = 0; i < config.blocks; ++i) blocks["blocks." + std::to_string(i)] = std::make_shared<DiCoBlock>(w);
    blocks["dec_net.cond_embed"] = std::make_shared<Linear>(w, pixel_wide, true);
    blocks["dec_net.input_proj"] = std::make_shared<Linear>(kHeadWidth, kHeadWidth, true);
    for (int i = 0; i < 3; ++i) blocks["dec_net.res_blocks." + std::to_string(i)] = std::make_shared<MLPResBlock>();
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(kHeadWidth, 1e-6f, true);
    blocks["final_layer.linear"] = std::make_shared<Linear>(kHeadWidth, 3, true);
    blocks["y_embedder.decoder"] = std::make_shared<Decoder>(config);
}

ggml_tensor* DConvDenoiser::forward(GGMLRunnerContext* ctx, ggml_tensor* z, ggml_tensor* basis) {
    ggml_context* c = ctx->ctx;
    const int64_t w = z->ne[0], h = z->ne[1], n = z->ne[3], tokens = w * h * n;
    ggml_tensor* a  = run(ctx, *this, "y_embedder.decoder", z);  // [w, h, width, N]
    // The noisy picture is all zeros, at timestep 0.
    ggml_tensor* x0 = ggml_ext_zeros(c, kPatch * w, kPatch * h, 3, n);
    ggml_tensor* e  = child<TimestepEmbedder>(*this, "t_embedder")->forward(ctx, zeros_timesteps(c, n));
    ggml_tensor* s  = run(ctx, *this, "s_embedder.proj1", x0);
    ggml_tensor* k  = run(ctx, *this, "s_embedder.proj2", ggml_concat(c, s, a, 2));
    for (int i = 0; i < config.blocks; ++i) k = child<DiCoBlock>(*this, "blocks." + std::to_string(i))->forward(ctx, k, e);
    ggml_tensor* token_vectors = ggml_cont(c, ggml_ext_torch_permute(c, k, 2, 0, 1, 3));  // [width, w, h, N]
    token_vectors              = ggml_reshape_2d(c, token_vectors, config.width, tokens);

    // Pixel features: channel 256·φ + p of a cell is feature φ of pixel p.
    ggml_tensor* y = run(ctx, *this, "y_embedder_x", a);
    y              = ggml_reshape_4d(c, y, w * h, kPatchPixels, kHeadWidth, n);
    y              = ggml_cont(c, ggml_ext_torch_permute(c, y, 2, 1, 0, 3));  // [32, 256, w·h, N]
    y              = ggml_reshape_3d(c, y, kHeadWidth, kPatchPixels, tokens);
    ggml_tensor* noisy = ggml_ext_zeros(c, 3, kPatchPixels, tokens, 1);
    ggml_tensor* pos   = ggml_repeat_4d(c, basis, kBasisSize, kPatchPixels, tokens, 1);
    ggml_tensor* head  = ggml_concat(c, ggml_concat(c, ggml_reshape_3d(c, noisy, 3, kPatchPixels, tokens), y, 0),
                                     ggml_reshape_3d(c, pos, kBasisSize, kPatchPixels, tokens), 0);
    ggml_tensor* u     = run(ctx, *this, "dec_net.input_proj", run(ctx, *this, "x_embedder.embedder.0", head));

    // Per-pixel conditions: output 32·p + φ is feature φ of pixel p.
    ggml_tensor* cond = run(ctx, *this, "dec_net.cond_embed", token_vectors);
    cond              = ggml_reshape_3d(c, cond, kHeadWidth, kPatchPixels, tokens);
    for (int i = 0; i < 3; ++i) {
        u = child<MLPResBlock>(*this, "dec_net.res_blocks." + std::to_string(i))->forward(ctx, u, cond);
    }
    ggml_tensor* o = run(ctx, *this, "final_layer.linear", run(ctx, *this, "final_layer.norm", u));  // [3, 256, T]
    o              = ggml_reshape_4d(c, o, 3, kPatchPixels, w * h, n);
    o              = ggml_cont(c, ggml_ext_torch_permute(c, o, 1, 0, 2, 3));  // [256, 3, w·h, N]
    o              = ggml_reshape_3d(c, o, 3 * kPatchPixels, w * h, n);
    return dit_unpatchify(c, o, h, w, static_cast<int>(kPatch), static_cast<int>(kPatch), true);
}

MageVAEModel::MageVAEModel(const MageConfig& config) {
    blocks["student.dconv_encoder"] = std::make_shared<DConvEncoder>(config);
    blocks["pipeline"]              = std::make_shared<DConvDenoiser>(config);
}

std::vector<float> make_position_basis() {
    std::vector<float> basis(static_cast<size_t>(kBasisSize * kPatchPixels));
    const double pi = 3.14159265358979323846;
    auto freq       = [](int i) { return 8.0 * i / 7.0; };
    for (int py = 0; py < kPatch; ++py)
        for (int px = 0; px < kPatch; ++px)
            for (int u = 0; u < 8; ++u)
                for (int v = 0; v < 8; ++v) {
                    const double fu = freq(u), fv = freq(v);
                    const double value = std::cos(pi * fv * py / 15.0) * std::cos(pi * fu * px / 15.0) / (1.0 + fu * fv);
                    basis[static_cast<size_t>(kBasisSize * (kPatch * py + px) + 8 * u + v)] = static_cast<float>(value);
                }
    return basis;
}

MageVAERunner::MageVAERunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                             const std::string& prefix, const std::shared_ptr<DeviceResidencyManager>& manager,
                             const MageConfig& config)
    : VAE(VERSION_MAGE_FLOW, backend, prefix, manager), model(config), position_basis(make_position_basis()) {
    model.init(params_ctx, tensor_storage_map, prefix);
}

ggml_cgraph* MageVAERunner::build_graph(const sd::Tensor<float>& input, bool decode_graph) {
    ggml_cgraph* gf       = new_graph_custom(327680);
    ggml_tensor* x        = make_input_tensor_f32(this, input);
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out      = nullptr;
    if (decode_graph) {
        ggml_tensor* basis = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, kBasisSize, kPatchPixels, 1);
        set_backend_tensor_data(basis, position_basis.data());
        out = std::static_pointer_cast<DConvDenoiser>(model.blocks.at("pipeline"))->forward(&ctx, x, basis);
    } else {
        out = std::static_pointer_cast<DConvEncoder>(model.blocks.at("student.dconv_encoder"))->forward(&ctx, x);
    }
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> MageVAERunner::_compute(int n_threads, const sd::Tensor<float>& input, bool decode_graph) {
    if (input.empty()) return {};
    auto builder = [&]() { return build_graph(input, decode_graph); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false),
                                   static_cast<size_t>(input.dim()));
}

sd::Tensor<float> MageVAERunner::moments_to_latents(const sd::Tensor<float>& moments, const std::shared_ptr<RNG>& rng) {
    std::vector<sd::Tensor<float>> halves = sd::ops::chunk(moments, 2, 2);
    const sd::Tensor<float> std_dev        = sd::ops::exp(sd::ops::clamp(halves[1], -20.0f, 10.0f) * 0.5f);
    return halves[0] + std_dev * sd::randn_like(halves[0], rng);
}

void MageVAERunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.collect_param_tensors(tensors, prefix);
}

}  // namespace MageVAE
