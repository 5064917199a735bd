#include "model/diffusion/pid.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/tensor/tensor_ggml.h"
#include "model/common/block_numbers.h"
#include "model/common/conv.h"
#include "model/common/dit.h"
#include "model/common/feed_forward.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/norm.h"
#include "model/common/rope.h"

namespace Pid {

namespace {

constexpr size_t kPidGraphNodes = 196608;
constexpr float kPidPixelKVScale = 1.0f / 128.0f;
constexpr float kPidGridSpan     = 16.0f;
constexpr float kPidGridTheta    = 10000.0f;

template <typename T>
T& pid_child(const GGMLBlock& parent, const std::string& name) {
    return *std::static_pointer_cast<T>(parent.blocks.at(name));
}

ggml_tensor* pid_apply(GGMLRunnerContext* ctx, const GGMLBlock& parent, const std::string& name, ggml_tensor* x) {
    return pid_child<UnaryBlock>(parent, name).forward(ctx, x);
}

// x + x·scale + shift.
ggml_tensor* pid_modulate(ggml_context* c, ggml_tensor* x, ggml_tensor* shift, ggml_tensor* scale) {
    return ggml_add(c, ggml_add(c, x, ggml_mul(c, x, scale)), shift);
}

// One cell of edge repetition on each side of the width, then of the height.
ggml_tensor* pid_replicate_pad(ggml_context* c, ggml_tensor* x) {
    for (int dim = 0; dim < 2; ++dim) {
        const int64_t n    = x->ne[dim];
        ggml_tensor* first = ggml_ext_slice(c, x, dim, 0, 1, true);
        ggml_tensor* last  = ggml_ext_slice(c, x, dim, n - 1, n, true);
        if (n == 1) first = last = ggml_ext_cont(c, x);
        x = ggml_concat(c, ggml_concat(c, first, ggml_ext_cont(c, x), dim), last, dim);
    }
    return x;
}

// [hd, heads, T, N] heads of one third of a fused projection.
ggml_tensor* pid_heads(ggml_context* c, ggml_tensor* t, int64_t hd, int64_t heads) {
    return ggml_reshape_4d(c, ggml_ext_cont(c, t), hd, heads, t->ne[1], t->ne[2]);
}

// [D, N] -> [D, 1, N].
ggml_tensor* pid_over_tokens(ggml_context* c, ggml_tensor* v) {
    return Ideogram4::ideogram4_broadcast(c, v);
}

}  // namespace

PiDConfig detect_pid_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                            const PiDConfig& base) {
    PiDConfig c             = base;
    const std::string proj  = prefix + ".lq_proj.";
    c.use_pit_head          = tensor_storage_map.find(proj + "pit_head.weight") != tensor_storage_map.end();
    int64_t in_channels     = 16;
    // The stored depths raise the defaults, never lower them.
    auto count = [&](const std::string& head, const char* key) {
        return count_named_blocks(tensor_storage_map, {head, key, "PiD block", BlockLimit::kPiD});
    };
    c.patch_depth       = std::max(c.patch_depth, count(prefix, "patch_blocks."));
    c.pixel_depth       = std::max(c.pixel_depth, count(prefix, "pixel_blocks."));
    const int64_t gates = count(proj + "gate_modules.", "");
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        if (name == proj + "latent_proj.0.weight") {
            in_channels     = ts.ne[2];
            c.lq_hidden_dim = ts.ne[3];
        }
        if (name.find("patch_blocks.0.mlp_x.w1.weight") != std::string::npos) c.patch_mlp_hidden_dim = ts.ne[1];
    }
    if (gates > 0) c.lq_interval = (c.patch_depth + gates - 1) / gates;
    if (c.use_pit_head) {
        if (in_channels == 16) {
            c.lq_latent_channels          = 16;
            c.lq_latent_down_factor       = 8;
            c.lq_latent_unpatchify_factor = 1;
        } else if (in_channels == 32) {
            c.lq_latent_channels          = 128;
            c.lq_latent_down_factor       = 16;
            c.lq_latent_unpatchify_factor = 2;
        } else {
            throw std::runtime_error("latent_proj_in_channels == 32");
        }
        auto gate = tensor_storage_map.find(proj + "gate_modules.0.content_proj.weight");
        if (gate != tensor_storage_map.end()) c.gate_scalar = gate->second.ne[1] == 1;
        c.lq_replicate_pad = true;
        c.rope_base_h = c.rope_base_w = 128;
    } else {
        c.lq_latent_channels    = in_channels;
        c.lq_latent_down_factor = in_channels >= 64 ? 16 : 8;
    }
    LOG_DEBUG("pid: version = %s, patch_depth = %lld, pixel_depth = %lld, patch_mlp_hidden_dim = %lld, "
              "lq_latent_channels = %lld, lq_hidden_dim = %lld, lq_latent_down_factor = %lld, "
              "lq_latent_unpatchify_factor = %lld, lq_interval = %lld",
              c.use_pit_head ? "1.5" : "1", static_cast<long long>(c.patch_depth),
              static_cast<long long>(c.pixel_depth), static_cast<long long>(c.patch_mlp_hidden_dim),
              static_cast<long long>(c.lq_latent_channels), static_cast<long long>(c.lq_hidden_dim),
              static_cast<long long>(c.lq_latent_down_factor), static_cast<long long>(c.lq_latent_unpatchify_factor),
              static_cast<long long>(c.lq_interval));
    return c;
}

Rope::PositionEmbedding build_grid_rope(int64_t nr, int64_t nc, int64_t d, int64_t base_h, int64_t base_w,
                                        float theta, float span) {
    GGML_ASSERT(d % 4 == 0);
    const int64_t half = d / 2, q = d / 4;
    float sy = 1.0f, sx = 1.0f;
    if (d >= 6 && base_h >= 1 && base_w >= 1) {
        const float e = static_cast<float>(half) / static_cast<float>(half - 2);
        sy            = std::pow(static_cast<float>(nr) / static_cast<float>(base_h), e);
        sx            = std::pow(static_cast<float>(nc) / static_cast<float>(base_w), e);
    }
    const float step_y = nr >= 2 ? span / static_cast<float>(nr - 1) : 0.0f;
    const float step_x = nc >= 2 ? span / static_cast<float>(nc - 1) : 0.0f;
    Rope::PositionEmbedding emb;
    emb.batch_size = 1;
    std::vector<float> wx(static_cast<size_t>(q)), wy(static_cast<size_t>(q));
    for (int64_t k = 0; k < q; ++k) {
        const float eps = q > 1 ? static_cast<float>(k) * (static_cast<float>(half - 2) / static_cast<float>(half)) /
                                      static_cast<float>(q - 1)
                                : 0.0f;
        wx[static_cast<size_t>(k)] = std::pow(theta * sx, -eps);
        wy[static_cast<size_t>(k)] = std::pow(theta * sy, -eps);
        emb.frequencies.push_back({2, wx[static_cast<size_t>(k)]});
        emb.frequencies.push_back({1, wy[static_cast<size_t>(k)]});
    }
    emb.values.reserve(static_cast<size_t>(nr * nc * half * 4));
    for (int64_t i = 0; i < nr; ++i) {
        for (int64_t j = 0; j < nc; ++j) {
            const float y = static_cast<float>(i) * step_y, x = static_cast<float>(j) * step_x;
            emb.ids.push_back({0.0f, y, x});
            for (int64_t k = 0; k < q; ++k) {
                for (const float a : {x * wx[static_cast<size_t>(k)], y * wy[static_cast<size_t>(k)]}) {
                    const float cs = std::cos(a), sn = std::sin(a);
                    emb.values.insert(emb.values.end(), {cs, -sn, sn, cs});
                }
            }
        }
    }
    Rope::add_circular_region(&emb.positions, nr, nc, 1, nr >= 2 ? step_y : 1.0f, nc >= 2 ? step_x : 1.0f);
    return emb;
}

std::vector<float> build_text_rope(int64_t tokens, int64_t d, float theta) {
    GGML_ASSERT(d % 2 == 0);
    std::vector<float> positions(static_cast<size_t>(tokens));
    for (int64_t p = 0; p < tokens; ++p) positions[static_cast<size_t>(p)] = static_cast<float>(p);
    std::vector<float> omega(static_cast<size_t>(d / 2));
    for (int64_t k = 0; k < d / 2; ++k) {
        omega[static_cast<size_t>(k)] =
            std::pow(theta, -2.0f * static_cast<float>(k) / static_cast<float>(d));
    }
    std::vector<float> out;
    for (const auto& row : Rope::rotation_table(positions, omega)) out.insert(out.end(), row.begin(), row.end());
    return out;
}

std::vector<float> build_pixel_pos_embed(int64_t nr, int64_t nc, int64_t d) {
    GGML_ASSERT(d % 4 == 0);
    const int64_t q = d / 4;
    std::vector<float> nu(static_cast<size_t>(q));
    for (int64_t k = 0; k < q; ++k) {
        nu[static_cast<size_t>(k)] = std::exp(-std::log(10000.0f) * static_cast<float>(k) / static_cast<float>(q));
    }
    std::vector<float> out;
    out.reserve(static_cast<size_t>(nr * nc * d));
    for (int64_t i = 0; i < nr; ++i) {
        for (int64_t j = 0; j < nc; ++j) {
            for (const float p : {static_cast<float>(j), static_cast<float>(i)}) {
                for (int64_t k = 0; k < q; ++k) out.push_back(std::sin(p * nu[static_cast<size_t>(k)]));
                for (int64_t k = 0; k < q; ++k) out.push_back(std::cos(p * nu[static_cast<size_t>(k)]));
            }
        }
    }
    return out;
}

PiDResBlock::PiDResBlock(int64_t channels, bool replicate_pad) : replicate_pad(replicate_pad) {
    const int pad = replicate_pad ? 0 : 1;
    for (const char* norm : {"block.0", "block.3"}) blocks[norm] = std::make_shared<GroupNorm>(4, channels, 1e-5f);
    for (const char* conv : {"block.2", "block.5"}) {
        blocks[conv] = std::make_shared<Conv2d>(channels, channels, std::pair{3, 3}, std::pair{1, 1},
                                                std::pair{pad, pad});
    }
}

ggml_tensor* PiDResBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* v  = x;
    for (const auto& [norm, conv] : {std::pair{"block.0", "block.2"}, std::pair{"block.3", "block.5"}}) {
        v = ggml_silu(c, pid_child<GroupNorm>(*this, norm).forward(ctx, v));
        if (replicate_pad) v = pid_replicate_pad(c, v);
        v = pid_apply(ctx, *this, conv, v);
    }
    return ggml_add(c, x, v);
}

SigmaAwareGate::SigmaAwareGate(int64_t hidden, bool scalar) {
    blocks["content_proj"] = std::make_shared<Linear>(2 * hidden, scalar ? 1 : hidden, true);
}

void SigmaAwareGate::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["log_alpha"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* SigmaAwareGate::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* f, ggml_tensor* sigma) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* g  = pid_apply(ctx, *this, "content_proj", ggml_concat(c, x, f, 0));
    ggml_tensor* s  = ggml_reshape_3d(c, ggml_ext_cont(c, sigma), 1, 1, ggml_nelements(sigma));
    s               = ggml_mul(c, s, ggml_exp(c, params.at("log_alpha")));
    ggml_tensor* gate = ggml_sigmoid(c, ggml_sub(c, g, s));
    return ggml_add(c, x, ggml_mul(c, f, gate));
}

LQProjection2D::LQProjection2D(const PiDConfig& config) : config(config) {
    const int64_t u    = config.lq_latent_unpatchify_factor;
    const int64_t hid  = config.lq_hidden_dim;
    const int pad      = config.lq_replicate_pad ? 0 : 1;
    const int64_t area = u * u;
    GGML_ASSERT(config.lq_latent_channels % area == 0);
    blocks["latent_proj.0"] = std::make_shared<Conv2d>(config.lq_latent_channels / area, hid, std::pair{3, 3},
                                                       std::pair{1, 1}, std::pair{pad, pad});
    blocks["latent_proj.2"] = std::make_shared<Conv2d>(hid, hid, std::pair{3, 3}, std::pair{1, 1}, std::pair{pad, pad});
    for (int64_t i = 0; i < config.lq_num_res_blocks; ++i) {
        blocks["latent_proj." + std::to_string(3 + i)] = std::make_shared<PiDResBlock>(hid, config.lq_replicate_pad);
    }
    for (int64_t i = 0; i < config.lq_injections(); ++i) {
        blocks["output_heads." + std::to_string(i)] = std::make_shared<Linear>(hid, config.hidden_size, true);
        blocks["gate_modules." + std::to_string(i)] =
            std::make_shared<SigmaAwareGate>(config.hidden_size, config.gate_scalar);
    }
    if (config.use_pit_head) blocks["pit_head"] = std::make_shared<Linear>(hid, config.hidden_size, true);
}

std::vector<ggml_tensor*> LQProjection2D::forward(GGMLRunnerContext* ctx, ggml_tensor* z, int64_t hp, int64_t wp) {
    ggml_context* c = ctx->ctx;
    const int64_t u = config.lq_latent_unpatchify_factor;
    if (u >= 2) {
        const int64_t w = z->ne[0], h = z->ne[1];
        ggml_tensor* cells = ggml_reshape_3d(c, ggml_ext_cont(c, z), w * h, z->ne[2], z->ne[3]);
        cells              = ggml_cont(c, ggml_permute(c, cells, 1, 0, 2, 3));  // [C, w·h, N]
        z = dit_unpatchify(c, cells, h, w, static_cast<int>(u), static_cast<int>(u), true);
    }
    const float z_to_patch_ratio = static_cast<float>(config.lq_scale_factor) *
                                   static_cast<float>(config.lq_latent_down_factor / u) /
                                   static_cast<float>(config.patch_size);
    GGML_ASSERT(z_to_patch_ratio >= 1.0f);
    if (z->ne[0] != wp || z->ne[1] != hp) {
        z = ggml_interpolate(c, z, wp, hp, z->ne[2], z->ne[3], GGML_SCALE_MODE_NEAREST);
    }
    if (config.lq_replicate_pad) z = pid_replicate_pad(c, z);
    z = ggml_silu_inplace(c, pid_apply(ctx, *this, "latent_proj.0", z));
    if (config.lq_replicate_pad) z = pid_replicate_pad(c, z);
    z = pid_apply(ctx, *this, "latent_proj.2", z);
    for (int64_t i = 0; i < config.lq_num_res_blocks; ++i) {
        z = pid_child<PiDResBlock>(*this, "latent_proj." + std::to_string(3 + i)).forward(ctx, z);
    }
    ggml_tensor* tokens = ggml_reshape_3d(c, ggml_ext_cont(c, z), wp * hp, z->ne[2], z->ne[3]);
    tokens              = ggml_cont(c, ggml_permute(c, tokens, 1, 0, 2, 3));  // [hid, Wp·Hp, N]
    std::vector<ggml_tensor*> out;
    for (int64_t i = 0; i < config.lq_injections(); ++i) {
        out.push_back(pid_apply(ctx, *this, "output_heads." + std::to_string(i), tokens));
    }
    if (config.use_pit_head) out.push_back(pid_apply(ctx, *this, "pit_head", tokens));
    return out;
}

ggml_tensor* LQProjection2D::gate(GGMLRunnerContext* ctx, int64_t j, ggml_tensor* x, ggml_tensor* f,
                                  ggml_tensor* sigma) {
    return pid_child<SigmaAwareGate>(*this, "gate_modules." + std::to_string(j)).forward(ctx, x, f, sigma);
}

MMDiTJointAttention::MMDiTJointAttention(int64_t hidden, int64_t heads)
    : num_heads(heads), head_dim(hidden / heads) {
    for (const char* s : {"x", "y"}) {
        const std::string t = s;
        blocks["qkv_" + t]    = std::make_shared<Linear>(hidden, 3 * hidden, false);
        blocks["q_norm_" + t] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
        blocks["k_norm_" + t] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
        blocks["proj_" + t]   = std::make_shared<Linear>(hidden, hidden, true);
    }
}

std::pair<ggml_tensor*, ggml_tensor*> MMDiTJointAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* x,
                                                                   ggml_tensor* y, ggml_tensor* x_pe,
                                                                   ggml_tensor* y_pe) {
    ggml_context* c = ctx->ctx;
    auto qkv_of     = [&](const std::string& s, ggml_tensor* t) {
        std::vector<ggml_tensor*> p = split_qkv(c, pid_apply(ctx, *this, "qkv_" + s, t));
        for (ggml_tensor*& e : p) e = pid_heads(c, e, head_dim, num_heads);
        p[0] = pid_apply(ctx, *this, "q_norm_" + s, p[0]);
        p[1] = pid_apply(ctx, *this, "k_norm_" + s, p[1]);
        return p;
    };
    const std::vector<ggml_tensor*> px = qkv_of("x", x), py = qkv_of("y", y);
    const int64_t Ly  = y->ne[1];
    ggml_tensor* pe   = ggml_concat(c, y_pe, x_pe, 3);
    ggml_tensor* q    = Rope::apply(c, ggml_concat(c, py[0], px[0], 2), pe, true);
    ggml_tensor* k    = Rope::apply(c, ggml_concat(c, py[1], px[1], 2), pe, true);
    ggml_tensor* v    = ggml_concat(c, py[2], px[2], 2);
    ggml_tensor* a    = ggml_ext_attention_ext(ctx, q, k, v, num_heads, nullptr, true, ctx->use_flash_attention, 1.0f);
    ggml_tensor* ay   = ggml_ext_slice(c, a, 1, 0, Ly, true);
    ggml_tensor* ax   = ggml_ext_slice(c, a, 1, Ly, a->ne[1], true);
    return {pid_apply(ctx, *this, "proj_x", ax), pid_apply(ctx, *this, "proj_y", ay)};
}

MMDiTBlockT2I::MMDiTBlockT2I(int64_t hidden, int64_t heads, int64_t mlp_hidden) {
    for (const char* n : {"norm_x1", "norm_y1", "norm_x2", "norm_y2"}) blocks[n] = std::make_shared<RMSNorm>(hidden, 1e-6f);
    blocks["attn"]  = std::make_shared<MMDiTJointAttention>(hidden, heads);
    blocks["mlp_x"] = std::make_shared<FeedForward>(hidden, mlp_hidden);
    blocks["mlp_y"] = std::make_shared<FeedForward>(hidden, mlp_hidden);
    blocks["adaLN_modulation_img.0"] = std::make_shared<Linear>(hidden, 6 * hidden, true);
    blocks["adaLN_modulation_txt.0"] = std::make_shared<Linear>(hidden, 6 * hidden, true);
}

std::pair<ggml_tensor*, ggml_tensor*> MMDiTBlockT2I::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* y,
                                                             ggml_tensor* tc, ggml_tensor* x_pe, ggml_tensor* y_pe) {
    ggml_context* c = ctx->ctx;
    auto mod_of     = [&](const char* name) {
        std::vector<ggml_tensor*> m = ggml_ext_chunk(c, pid_apply(ctx, *this, name, tc), 6, 0);
        for (ggml_tensor*& e : m) e = pid_over_tokens(c, e);
        return m;
    };
    const std::vector<ggml_tensor*> m = mod_of("adaLN_modulation_img.0"), n = mod_of("adaLN_modulation_txt.0");
    ggml_tensor* xa = pid_modulate(c, pid_apply(ctx, *this, "norm_x1", x), m[0], m[1]);
    ggml_tensor* ya = pid_modulate(c, pid_apply(ctx, *this, "norm_y1", y), n[0], n[1]);
    auto [ax, ay]   = pid_child<MMDiTJointAttention>(*this, "attn").forward(ctx, xa, ya, x_pe, y_pe);
    x = ggml_add(c, x, ggml_mul(c, ax, m[2]));
    y = ggml_add(c, y, ggml_mul(c, ay, n[2]));
    ggml_tensor* fx = pid_modulate(c, pid_apply(ctx, *this, "norm_x2", x), m[3], m[4]);
    ggml_tensor* fy = pid_modulate(c, pid_apply(ctx, *this, "norm_y2", y), n[3], n[4]);
    x = ggml_add(c, x, ggml_mul(c, pid_child<FeedForward>(*this, "mlp_x").forward(ctx, fx), m[5]));
    y = ggml_add(c, y, ggml_mul(c, pid_child<FeedForward>(*this, "mlp_y").forward(ctx, fy), n[5]));
    return {x, y};
}

RotaryAttention::RotaryAttention(int64_t dim, int64_t heads) : num_heads(heads), head_dim(dim / heads) {
    blocks["qkv"]    = std::make_shared<Linear>(dim, 3 * dim, false);
    blocks["q_norm"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["k_norm"] = std::make_shared<RMSNorm>(head_dim, 1e-6f);
    blocks["proj"]   = std::make_shared<Linear>(dim, dim, true);
}

ggml_tensor* RotaryAttention::forward(GGMLRunnerContext* ctx, ggml_tensor* u, ggml_tensor* pe) {
    ggml_context* c             = ctx->ctx;
    std::vector<ggml_tensor*> p = split_qkv(c, pid_apply(ctx, *this, "qkv", u));
    for (ggml_tensor*& e : p) e = pid_heads(c, e, head_dim, num_heads);
    ggml_tensor* q = Rope::apply(c, pid_apply(ctx, *this, "q_norm", p[0]), pe, true);
    ggml_tensor* k = Rope::apply(c, pid_apply(ctx, *this, "k_norm", p[1]), pe, true);
    ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, p[2], num_heads, nullptr, true, ctx->use_flash_attention,
                                            kPidPixelKVScale);
    return pid_apply(ctx, *this, "proj", a);
}

PiTBlock::PiTBlock(int64_t pixel_dim, int64_t cond_dim, int64_t patch, int64_t attn_dim, int64_t heads)
    : pixel_dim(pixel_dim), patch(patch) {
    const int64_t pp           = patch * patch;
    blocks["compress_to_attn"] = std::make_shared<Linear>(pp * pixel_dim, attn_dim, true);
    blocks["expand_from_attn"] = std::make_shared<Linear>(attn_dim, pp * pixel_dim, true);
    blocks["norm1"]            = std::make_shared<RMSNorm>(pixel_dim, 1e-6f);
    blocks["attn"]             = std::make_shared<RotaryAttention>(attn_dim, heads);
    blocks["norm2"]            = std::make_shared<RMSNorm>(pixel_dim, 1e-6f);
    blocks["mlp"]              = std::make_shared<Mlp>(pixel_dim, 4 * pixel_dim, pixel_dim, true);
    blocks["adaLN_modulation.0"] = std::make_shared<Linear>(cond_dim, 6 * pp * pixel_dim, true);
}

ggml_tensor* PiTBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* cond, int64_t patches,
                               ggml_tensor* pe) {
    ggml_context* c  = ctx->ctx;
    const int64_t pp = patch * patch, a = pixel_dim, L = x->ne[2];
    ggml_tensor* mod = pid_apply(ctx, *this, "adaLN_modulation.0", cond);  // [6·p²·a, L]
    const std::vector<ggml_tensor*> m = ggml_ext_chunk(c, ggml_reshape_3d(c, mod, 6 * a, pp, L), 6, 0);
    ggml_tensor* u = pid_modulate(c, pid_apply(ctx, *this, "norm1", x), m[0], m[1]);
    u              = pid_apply(ctx, *this, "compress_to_attn", ggml_reshape_2d(c, ggml_ext_cont(c, u), pp * a, L));
    u              = ggml_reshape_3d(c, u, u->ne[0], patches, L / patches);
    u              = pid_child<RotaryAttention>(*this, "attn").forward(ctx, u, pe);
    u              = pid_apply(ctx, *this, "expand_from_attn", ggml_reshape_2d(c, u, u->ne[0], L));
    x              = ggml_add(c, x, ggml_mul(c, ggml_reshape_3d(c, u, a, pp, L), m[2]));
    ggml_tensor* v = pid_modulate(c, pid_apply(ctx, *this, "norm2", x), m[3], m[4]);
    return ggml_add(c, x, ggml_mul(c, pid_child<Mlp>(*this, "mlp").forward(ctx, v), m[5]));
}

PixelDiT::PixelDiT(const PiDConfig& config) : config(config) {
    const int64_t h = config.hidden_size, a = config.pixel_hidden_dim, p = config.patch_size;
    blocks["pixel_embedder.proj"] = std::make_shared<Linear>(config.in_channels, a, true);
    blocks["s_embedder.proj"]     = std::make_shared<Linear>(config.in_channels * p * p, h, true);
    blocks["t_embedder.mlp.0"]    = std::make_shared<Linear>(256, h, true, true);
    blocks["t_embedder.mlp.2"]    = std::make_shared<Linear>(h, h, true, true);
    blocks["y_embedder.proj"]     = std::make_shared<Linear>(config.context_dim, h, true);
    blocks["y_embedder.norm"]     = std::make_shared<RMSNorm>(h, 1e-6f);
    for (int64_t i = 0; i < config.patch_depth; ++i) {
        blocks["patch_blocks." + std::to_string(i)] =
            std::make_shared<MMDiTBlockT2I>(h, config.num_heads, config.patch_mlp_hidden_dim);
    }
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        blocks["pixel_blocks." + std::to_string(i)] =
            std::make_shared<PiTBlock>(a, h, p, config.pixel_attn_dim, config.pixel_num_heads);
    }
    blocks["final_layer.norm"]   = std::make_shared<RMSNorm>(a, 1e-6f);
    blocks["final_layer.linear"] = std::make_shared<Linear>(a, config.in_channels, true);
    blocks["lq_proj"]            = std::make_shared<LQProjection2D>(config);
    if (config.use_pit_head) blocks["pit_lq_gate"] = std::make_shared<SigmaAwareGate>(h, config.gate_scalar);
}

void PixelDiT::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    params["y_pos_embedding"] = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, config.hidden_size, config.max_text_len, 1);
}

ggml_tensor* PixelDiT::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* timesteps, ggml_tensor* context,
                               ggml_tensor* lq, ggml_tensor* sigma, ggml_tensor* patch_pe, ggml_tensor* text_pe,
                               ggml_tensor* pixel_pos, ggml_tensor* pixel_pe) {
    ggml_context* c = ctx->ctx;
    const int p     = static_cast<int>(config.patch_size);
    const int64_t W = x->ne[0], H = x->ne[1], C = config.in_channels, N = x->ne[3];
    const int64_t h = config.hidden_size, a = config.pixel_hidden_dim;
    GGML_ASSERT(context != nullptr);
    ggml_tensor* xp     = dit_pad_to_patch(ctx, x, p);
    const int64_t Wpad = xp->ne[0], Hpad = xp->ne[1], wp = Wpad / p, hp = Hpad / p, T = wp * hp;

    ggml_tensor* patches = dit_patchify(c, xp, p, p, true);  // [C·p², T, N]
    ggml_tensor* t       = ggml_ext_timestep_embedding(c, timesteps, 256, 10, 1.0f);
    t                    = pid_apply(ctx, *this, "t_embedder.mlp.2", ggml_silu(c, pid_apply(ctx, *this, "t_embedder.mlp.0", t)));
    ggml_tensor* tc      = ggml_silu(c, t);

    const int64_t K = std::min(config.max_text_len, context->ne[1]);
    ggml_tensor* y  = K < context->ne[1] ? ggml_ext_slice(c, context, 1, 0, K, true) : context;
    y               = pid_apply(ctx, *this, "y_embedder.norm", pid_apply(ctx, *this, "y_embedder.proj", y));
    ggml_tensor* pos = params.at("y_pos_embedding");
    y = ggml_add(c, y, ggml_view_3d(c, pos, h, K, 1, pos->nb[1], pos->nb[2], 0));

    LQProjection2D& proj              = pid_child<LQProjection2D>(*this, "lq_proj");
    std::vector<ggml_tensor*> features = proj.forward(ctx, lq, hp, wp);
    ggml_tensor* pit                  = nullptr;
    if (config.use_pit_head) {
        pit = features.back();
        features.pop_back();
    }
    ggml_tensor* s = pid_apply(ctx, *this, "s_embedder.proj", patches);
    for (int64_t i = 0; i < config.patch_depth; ++i) {
        const int64_t j = i / config.lq_interval;
        if (i % config.lq_interval == 0 && j < static_cast<int64_t>(features.size())) {
            s = proj.gate(ctx, j, s, features[static_cast<size_t>(j)], sigma);
        }
        const std::string name = "patch_blocks." + std::to_string(i);
        std::tie(s, y)         = pid_child<MMDiTBlockT2I>(*this, name).forward(ctx, s, y, tc, patch_pe, text_pe);
        sd::ggml_graph_cut::mark_graph_cut(s, "pid." + name, "s");
        sd::ggml_graph_cut::mark_graph_cut(y, "pid." + name, "y");
    }
    ggml_tensor* cond = ggml_silu(c, ggml_add(c, s, pid_over_tokens(c, t)));
    if (pit != nullptr) cond = pid_child<SigmaAwareGate>(*this, "pit_lq_gate").forward(ctx, cond, pit, sigma);
    cond = ggml_reshape_2d(c, ggml_ext_cont(c, cond), h, T * N);

    // Pixel tokens: per pixel (row by row) proj + position, then grouped by patch, pixel-major.
    ggml_tensor* px = ggml_reshape_3d(c, ggml_ext_cont(c, xp), Wpad * Hpad, C, N);
    px              = ggml_cont(c, ggml_permute(c, px, 1, 0, 2, 3));  // [C, Wpad·Hpad, N]
    px              = ggml_add(c, pid_apply(ctx, *this, "pixel_embedder.proj", px), pixel_pos);
    px              = ggml_cont(c, ggml_permute(c, px, 1, 0, 2, 3));  // [Wpad·Hpad, a, N]
    px              = dit_patchify(c, ggml_reshape_4d(c, px, Wpad, Hpad, a, N), p, p, false);
    px              = ggml_reshape_3d(c, px, a, p * p, T * N);
    for (int64_t i = 0; i < config.pixel_depth; ++i) {
        const std::string name = "pixel_blocks." + std::to_string(i);
        px                     = pid_child<PiTBlock>(*this, name).forward(ctx, px, cond, T, pixel_pe);
        sd::ggml_graph_cut::mark_graph_cut(px, "pid." + name, "pixels");
    }
    ggml_tensor* out = pid_apply(ctx, *this, "final_layer.linear", pid_apply(ctx, *this, "final_layer.norm", px));
    out              = ggml_reshape_3d(c, ggml_ext_cont(c, out), C * p * p, T, N);
    out              = dit_unpatchify(c, out, hp, wp, p, p, false);  // [Wpad, Hpad, C, N]
    if (H < Hpad) out = ggml_ext_slice(c, out, 1, 0, H, true);
    if (W < Wpad) out = ggml_ext_slice(c, out, 0, 0, W, true);
    return out;
}

PiDRunner::PiDRunner(ggml_backend_t backend, const String2TensorStorage& tensor_storage_map, const std::string& prefix,
                     const std::shared_ptr<DeviceResidencyManager>& manager, const PiDConfig& base)
    : DiffusionModelRunner(backend, prefix, manager),
      config(detect_pid_config(tensor_storage_map, prefix, base)),
      net(config) {
    net.init(params_ctx, tensor_storage_map, prefix);
}

void PiDRunner::collect_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    net.collect_param_tensors(tensors, p);
}

sd::Tensor<float> PiDRunner::compute(int n_threads, const DiffusionParams& diffusion_params) {
    if (diffusion_params.x == nullptr || diffusion_params.timesteps == nullptr || diffusion_params.context == nullptr ||
        diffusion_params.ref_latents == nullptr || diffusion_params.ref_latents->empty()) {
        LOG_ERROR("pid: a call needs the picture, the timestep, the text context and a reference latent");
        return {};
    }
    const sd::Tensor<float> lq_sigma({1}, std::vector<float>{0.0f});
    return compute(n_threads, *diffusion_params.x, *diffusion_params.timesteps, *diffusion_params.context,
                   diffusion_params.ref_latents->front(), lq_sigma);
}

sd::Tensor<float> PiDRunner::compute(int n_threads, const sd::Tensor<float>& x, const sd::Tensor<float>& timesteps,
                                     const sd::Tensor<float>& context, const sd::Tensor<float>& lq_latent,
                                     const sd::Tensor<float>& lq_sigma) {
    // Widths from the other model files (text encoder, autoencoder) are checked here; the graph
    // would stop the process on them.
    auto extent = [](const sd::Tensor<float>& t, size_t i) { return t.dim() > static_cast<int64_t>(i) ? t.shape()[i] : 1; };
    if (x.empty() || extent(x, 2) != config.in_channels) {
        LOG_ERROR("pid: the picture has %lld channels, the network takes %lld", static_cast<long long>(extent(x, 2)),
                  static_cast<long long>(config.in_channels));
        return {};
    }
    if (context.empty() || extent(context, 0) != config.context_dim) {
        LOG_ERROR("pid: the text context is %lld wide, the network takes %lld",
                  static_cast<long long>(context.empty() ? 0 : extent(context, 0)),
                  static_cast<long long>(config.context_dim));
        return {};
    }
    if (lq_latent.empty() || extent(lq_latent, 2) != config.lq_latent_channels) {
        LOG_ERROR("pid: the reference latent has %lld channels, the network takes %lld",
                  static_cast<long long>(lq_latent.empty() ? 0 : extent(lq_latent, 2)),
                  static_cast<long long>(config.lq_latent_channels));
        return {};
    }
    auto builder = [&]() { return build_graph(x, timesteps, context, lq_latent, lq_sigma); };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, false, false), x.dim());
}

ggml_cgraph* PiDRunner::build_graph(const sd::Tensor<float>& x_tensor, const sd::Tensor<float>& timesteps_in,
                                    const sd::Tensor<float>& context_tensor, const sd::Tensor<float>& lq_tensor,
                                    const sd::Tensor<float>& sigma_tensor) {
    ggml_cgraph* gf        = new_graph_custom(kPidGraphNodes);
    ggml_tensor* x         = make_input_tensor_f32(this, x_tensor);
    ggml_tensor* timesteps = make_input_tensor_f32(this, timesteps_in);
    ggml_tensor* context   = make_input_tensor_f32(this, context_tensor);
    ggml_tensor* lq        = make_input_tensor_f32(this, lq_tensor);
    ggml_tensor* sigma     = make_input_tensor_f32(this, sigma_tensor);

    const int64_t p = config.patch_size;
    const int64_t Wpad = (x->ne[0] + p - 1) / p * p, Hpad = (x->ne[1] + p - 1) / p * p;
    const int64_t wp = Wpad / p, hp = Hpad / p;

    auto grid_table = [&](int64_t d, std::vector<float>& store) {
        Rope::PositionEmbedding emb =
            build_grid_rope(hp, wp, d, config.rope_base_h, config.rope_base_w, kPidGridTheta, kPidGridSpan);
        store           = Rope::apply_circular_regions(this, emb);
        ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, d / 2, hp * wp);
        set_backend_tensor_data(pe, store.data());
        return pe;
    };
    const int64_t hd     = config.hidden_size / config.num_heads;
    ggml_tensor* patch_pe = grid_table(hd, patch_pe_vec);

    const int64_t K = std::min(config.max_text_len, context->ne[1]);
    text_pe_vec     = build_text_rope(K, hd, config.rope_theta);
    ggml_tensor* text_pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, hd / 2, K);
    set_backend_tensor_data(text_pe, text_pe_vec.data());

    pixel_pos_vec = build_pixel_pos_embed(Hpad, Wpad, config.pixel_hidden_dim);
    ggml_tensor* pixel_pos = ggml_new_tensor_3d(compute_ctx, GGML_TYPE_F32, config.pixel_hidden_dim, Hpad * Wpad, 1);
    set_backend_tensor_data(pixel_pos, pixel_pos_vec.data());

    ggml_tensor* pixel_pe = grid_table(config.pixel_attn_dim / config.pixel_num_heads, pixel_pe_vec);

    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = net.forward(&rctx, x, timesteps, context, lq, sigma, patch_pe, text_pe, pixel_pos, pixel_pe);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace Pid
