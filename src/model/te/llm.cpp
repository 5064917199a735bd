#include "model/te/llm.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <stdexcept>

#include "core/base/log.h"
#include "core/graph/ggml_graph_cut.h"
#include "model/common/block_private.h"
#include "model/common/embedding.h"
#include "model/common/expert_mix.h"
#include "model/common/ggml_extend.h"
#include "model/common/linear.h"
#include "model/common/block_numbers.h"

namespace LLM {

namespace {

template <typename T>
std::shared_ptr<T> child(const GGMLBlock& parent, const std::string& name) {
    return std::static_pointer_cast<T>(parent.blocks.at(name));
}

bool contains(const std::string& s, const char* what) { return s.find(what) != std::string::npos; }

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

bool is_gemma_sliding_arch(LLMArch a) {
    return a == LLMArch::GEMMA3_12B || a == LLMArch::GEMMA4_12B || a == LLMArch::GPT_OSS_20B;
}

bool multi_row_positions(LLMArch a) {
    return a == LLMArch::QWEN2_5_VL || a == LLMArch::QWEN3_VL || a == LLMArch::BAILING_MOE;
}

// The type a stored tensor gives a parameter: its conversion/stored type, F32 when absent or when
// the type's blocks do not divide the row width.
ggml_type file_type(const String2TensorStorage& map, const std::string& name, int64_t ne0) {
    const ggml_type t = catalogue_tensor_type(map, name, GGML_TYPE_F32);
    return block_detail::fitting_type(t, ne0, GGML_TYPE_F32);
}

const float kNegInf = -std::numeric_limits<float>::infinity();

}  // namespace

const char* arch_name(LLMArch arch) {
    switch (arch) {
        case LLMArch::QWEN2_5_VL: return "qwen2.5vl";
        case LLMArch::QWEN3: return "qwen3";
        case LLMArch::QWEN3_VL: return "qwen3vl";
        case LLMArch::MISTRAL_SMALL_3_2: return "mistral_small3.2";
        case LLMArch::MINISTRAL_3_3B: return "ministral3.3b";
        case LLMArch::GEMMA3_12B: return "gemma3_12b";
        case LLMArch::GEMMA2_2B: return "gemma2_2b";
        case LLMArch::GEMMA4_12B: return "gemma4_12b";
        case LLMArch::GPT_OSS_20B: return "gpt_oss_20b";
        case LLMArch::LLADA2_MOE: return "llada2_moe";
        case LLMArch::BAILING_MOE: return "bailing_moe";
        case LLMArch::QWEN2: return "qwen2";
    }
    return "unknown";
}

LLMConfig preset_config(LLMArch arch) {
    LLMConfig c;
    c.arch = arch;
    auto gemma3 = [&c] {
        c.head_dim = 256, c.num_heads = 16, c.num_kv_heads = 8, c.rms_norm_eps = 1e-6f;
        c.qkv_bias = false, c.qk_norm = true, c.scale_embeddings = true, c.gelu_mlp = 1;
        c.max_position_embeddings = 131072;
        c.rope_thetas = {1000000.0f, 10000.0f};
        c.rope_scales = {8.0f, 1.0f};
        c.sliding_window_pattern = {1024, 1024, 1024, 1024, 1024, 0};
    };
    auto llada2 = [&c] {
        c.head_dim = 128, c.num_heads = 16, c.num_kv_heads = 4, c.rms_norm_eps = 1e-6f;
        c.qkv_bias = false, c.qk_norm = true, c.fused_qkv = true, c.bidirectional = true;
        c.partial_rotary_factor = 0.5f, c.hidden_size = 2048, c.intermediate_size = 5120;
        c.vocab_size = 173568, c.max_position_embeddings = 16384, c.rope_thetas = {600000.0f};
        c.num_experts = 256, c.num_experts_per_tok = 8, c.moe_intermediate_size = 512;
        c.num_shared_experts = 1, c.first_k_dense_replace = 1, c.n_group = 8, c.topk_group = 4;
        c.routed_scaling_factor = 2.5f;
    };
    switch (arch) {
        case LLMArch::QWEN2_5_VL: break;
        case LLMArch::QWEN3:
        case LLMArch::QWEN3_VL:
            c.head_dim = 128, c.num_heads = 32, c.num_kv_heads = 8, c.qkv_bias = false, c.qk_norm = true;
            if (arch == LLMArch::QWEN3_VL) {
                c.max_position_embeddings = 262144;
                c.rope_thetas = {5000000.0f};
                c.vision.kind = 1;
            }
            break;
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            c.head_dim = 128, c.num_heads = 32, c.num_kv_heads = 8, c.rms_norm_eps = 1e-5f, c.qkv_bias = false;
            break;
        case LLMArch::GEMMA3_12B: gemma3(); break;
        case LLMArch::GEMMA2_2B:
            c.head_dim = 256, c.num_heads = 8, c.num_kv_heads = 4, c.qkv_bias = false, c.norm_plus_one = true;
            c.scale_embeddings = true, c.gelu_mlp = 1, c.hidden_size = 2304, c.intermediate_size = 9216;
            c.vocab_size = 256000, c.max_position_embeddings = 8192;
            break;
        case LLMArch::GEMMA4_12B:
            gemma3();
            c.max_position_embeddings = 262144;
            c.rope_scales = {1.0f, 1.0f};
            c.global_head_dim = 512, c.global_num_kv_heads = 1, c.global_partial_rotary_factor = 0.25f;
            c.k_eq_v = c.v_norm = c.layer_scalar = c.query_scale = true;
            break;
        case LLMArch::GPT_OSS_20B:
            c.head_dim = 64, c.num_heads = 64, c.num_kv_heads = 8, c.rms_norm_eps = 1e-5f;
            c.qkv_bias = true, c.o_proj_bias = true, c.hidden_size = 2880, c.intermediate_size = 2880;
            c.vocab_size = 201088, c.max_position_embeddings = 131072;
            c.rope_thetas = {150000.0f}, c.rope_scales = {32.0f};
            c.sliding_window_pattern = {128, 0};
            c.num_experts = 32, c.num_experts_per_tok = 4;
            break;
        case LLMArch::LLADA2_MOE: llada2(); break;
        case LLMArch::BAILING_MOE:
            llada2();
            c.bidirectional = false, c.vocab_size = 157184, c.max_position_embeddings = 32768;
            break;
        case LLMArch::QWEN2:
            c.head_dim = 128, c.num_heads = 12, c.num_kv_heads = 2, c.hidden_size = 1536;
            c.intermediate_size = 8960, c.vocab_size = 151936, c.max_position_embeddings = 32768;
            c.bidirectional = true;
            break;
    }
    return c;
}

LLMConfig detect_llm_config(const String2TensorStorage& tensor_storage_map, const std::string& prefix, LLMArch arch,
                            bool& want_vision) {
    LLMConfig c   = preset_config(arch);
    c.num_layers  = 0;
    bool projector = false;
    // Mixture-of-experts layers of the LLaDA2 / Bailing families: expert count and width, the first
    // expert layer (the ones before are dense) and the shared experts' width, as stored.
    const bool moe_family  = arch == LLMArch::LLADA2_MOE || arch == LLMArch::BAILING_MOE;
    int64_t expert_width = 0, shared_width = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t v = name.find("visual.");
        if (v != std::string::npos) {
            c.has_vision_weights = true;
            if (contains(name, "attn.q_proj")) c.split_vision_qkv = true;
            if (contains(name, "visual.patch_embed.proj.1.weight")) c.vision.split_patch_embed = true;
            if (contains(name, "visual.patch_embed.proj.0.weight")) {
                c.vision.patch_size  = static_cast<int32_t>(ts.ne[0]);
                c.vision.in_channels = ts.ne[2];
                c.vision.hidden_size = ts.ne[3];
            }
            if (contains(name, "visual.patch_embed.proj.weight")) c.vision.patch_size = static_cast<int32_t>(ts.ne[0]);
            if (contains(name, "visual.patch_embed.bias") || contains(name, "visual.patch_embed.proj.bias")) {
                c.vision.hidden_size = ts.ne[0];
            }
            if (contains(name, "visual.pos_embed.weight")) {
                c.vision.hidden_size             = ts.ne[0];
                c.vision.num_position_embeddings = static_cast<int32_t>(ts.ne[1]);
            }
            if (ends_with(name, "visual.blocks.0.mlp.linear_fc1.weight") ||
                ends_with(name, "visual.blocks.0.mlp.gate_proj.weight")) {
                c.vision.intermediate_size = ts.ne[1];
            }
            if (ends_with(name, "visual.merger.linear_fc2.weight") || ends_with(name, "visual.merger.mlp.2.weight")) {
                c.vision.out_hidden_size = ts.ne[1];
                projector                = true;
            }
            continue;
        }
        const size_t l = name.find("layers.");
        if (l != std::string::npos) {
            if (moe_family) {
                const bool gate     = ends_with(name, ".mlp.gate.weight");
                const bool down     = ends_with(name, ".mlp.experts.down_proj.weight");
                const bool gate_p   = ends_with(name, ".mlp.experts.gate_proj.weight");
                if (gate) c.num_experts = ts.ne[1];  // router [H, E]
                if (down) expert_width = ts.ne[0];   // [I, H, E] or [I, H x E]
                if (gate_p) expert_width = ts.ne[1];  // [H, I, E] or [H, I x E]
                if ((down || gate_p) && ts.n_dims >= 3) c.num_experts = ts.ne[2];
                if (ends_with(name, ".mlp.shared_experts.gate_proj.weight")) shared_width = ts.ne[1];
            }
        }
        if (contains(name, "embed_tokens.weight")) {
            c.hidden_size = ts.ne[0];
            c.vocab_size  = ts.ne[1];
        }
        if (ends_with(name, "layers.0.mlp.gate_proj.weight")) c.intermediate_size = ts.ne[1];
        if (ends_with(name, "layers.0.mlp.experts.gate_up_proj.weight")) c.intermediate_size = ts.ne[1] / 2;
        if (ends_with(name, "layers.0.mlp.experts.gate_proj.weight")) c.intermediate_size = ts.ne[1];
    }
    const BlockStack text_stack{prefix, "layers.", "LLM decoder layer", BlockLimit::kLLM, "the encoder", "visual."};
    c.num_layers = count_named_blocks(tensor_storage_map, text_stack, true);
    int64_t first_moe_layer = -1;
    if (moe_family) {
        // The first layer with an expert router or expert weights; the layers before it are dense.
        for (const char* part : {".mlp.gate.weight", ".mlp.experts.down_proj.weight", ".mlp.experts.gate_proj.weight"}) {
            const std::vector<int64_t> layers = named_block_numbers(tensor_storage_map, text_stack, part);
            if (layers.empty()) continue;
            if (first_moe_layer < 0 || layers.front() < first_moe_layer) first_moe_layer = layers.front();
        }
    }
    const BlockStack vision_stack{prefix, "visual.blocks.", "LLM vision block", BlockLimit::kLLMVision, "the encoder"};
    const int64_t vision_blocks = count_named_blocks(tensor_storage_map, vision_stack, true);
    if (moe_family && first_moe_layer >= 0) {
        c.first_k_dense_replace = first_moe_layer;
        if (expert_width > 0) c.moe_intermediate_size = expert_width;
        if (shared_width > 0 && c.moe_intermediate_size > 0 && shared_width % c.moe_intermediate_size == 0) {
            c.num_shared_experts = shared_width / c.moe_intermediate_size;
        }
        if (c.num_experts < c.num_experts_per_tok) c.num_experts_per_tok = c.num_experts;
        if (c.n_group > 0 && c.num_experts % c.n_group != 0) {
            throw std::runtime_error("llm: " + std::to_string(c.num_experts) + " experts do not split into " +
                                     std::to_string(c.n_group) + " router groups");
        }
    }
    if ((arch == LLMArch::QWEN3 || arch == LLMArch::QWEN3_VL) && c.num_layers == 28) c.num_heads = 16;
    if (arch == LLMArch::QWEN3_VL && (c.num_layers == 64 || c.num_layers == 50) && c.hidden_size == 5120) {
        c.num_heads = 64;
        if (c.num_layers == 50) c.final_norm = false;
    }
    if (vision_blocks >= 1) c.vision.depth = static_cast<int32_t>(vision_blocks);
    if (arch == LLMArch::QWEN3_VL) {
        if (c.vision.depth == 27) c.vision.deepstack_visual_indexes = {8, 16, 24};
        else if (c.vision.depth == 24) c.vision.deepstack_visual_indexes = {5, 11, 17};
    }
    LOG_DEBUG("llm: num_layers = %lld, vocab_size = %lld, hidden_size = %lld, intermediate_size = %lld",
              static_cast<long long>(c.num_layers), static_cast<long long>(c.vocab_size),
              static_cast<long long>(c.hidden_size), static_cast<long long>(c.intermediate_size));
    if (want_vision) {
        if (!c.has_vision_weights) {
            LOG_WARN("no vision weights detected, vision disabled");
            want_vision = false;
        } else if (projector && c.vision.out_hidden_size != c.hidden_size) {
            LOG_ERROR("vision projector output size (%lld) does not match LLM hidden size (%lld), the vision weights "
                      "(mmproj) likely belong to a different LLM variant, vision disabled",
                      static_cast<long long>(c.vision.out_hidden_size), static_cast<long long>(c.hidden_size));
            want_vision = false;
        }
    }
    return c;
}

int32_t layer_window(const LLMConfig& config, int64_t layer) {
    if (config.sliding_window_pattern.empty()) return 0;
    return config.sliding_window_pattern[static_cast<size_t>(layer) % config.sliding_window_pattern.size()];
}

std::vector<int32_t> position_ids(const LLMConfig& config, int64_t T, const std::vector<ImageGrid>& grids) {
    if (!multi_row_positions(config.arch)) {
        std::vector<int32_t> p(static_cast<size_t>(T));
        for (int64_t i = 0; i < T; ++i) p[static_cast<size_t>(i)] = static_cast<int32_t>(i);
        return p;
    }
    std::vector<int32_t> p(static_cast<size_t>(4 * T), 0);
    for (int64_t r = 0; r < 3; ++r) {
        for (int64_t i = 0; i < T; ++i) p[static_cast<size_t>(r * T + i)] = static_cast<int32_t>(i);
    }
    // Qwen2.5-VL and Qwen3-VL place a picture's merged tokens on a grid.
    if (config.arch != LLMArch::QWEN3_VL && config.arch != LLMArch::QWEN2_5_VL) return p;
    const int32_t m = config.vision.spatial_merge_size;
    int64_t shift   = 0;
    for (const ImageGrid& g : grids) {
        const int64_t gh = g.h / m, gw = g.w / m;
        const int64_t span = std::max(gh, gw);
        const int64_t end  = static_cast<int64_t>(g.index) + g.size;
        GGML_ASSERT(g.index >= 0 && end <= T && "grid.index >= 0 && end <= n_tokens");
        GGML_ASSERT(gh > 0 && gw > 0 && g.size == gh * gw && "grid_h > 0 && grid_w > 0 && grid.size == grid_h * grid_w");
        for (int64_t u = end; u < T; ++u) {
            const int32_t v = static_cast<int32_t>(u + shift + span - g.size);
            for (int64_t r = 0; r < 3; ++r) p[static_cast<size_t>(r * T + u)] = v;
        }
        for (int64_t i = 0; i < g.size; ++i) {
            const int64_t u = g.index + i;
            p[static_cast<size_t>(u)]         = static_cast<int32_t>(shift + g.index);
            p[static_cast<size_t>(T + u)]     = static_cast<int32_t>(shift + g.index + i / gw);
            p[static_cast<size_t>(2 * T + u)] = static_cast<int32_t>(shift + g.index + i % gw);
        }
        shift += span - g.size;
    }
    return p;
}

std::vector<float> default_attention_mask(const LLMConfig& config, int64_t T) {
    std::vector<float> m(static_cast<size_t>(T * T), 0.0f);
    if (config.bidirectional) return m;
    for (int64_t q = 0; q < T; ++q) {
        for (int64_t k = q + 1; k < T; ++k) m[static_cast<size_t>(q * T + k)] = kNegInf;
    }
    return m;
}

std::vector<float> sliding_attention_mask(std::vector<float> base, int64_t T, int32_t window) {
    if (window <= 0) return base;
    for (int64_t q = 0; q < T; ++q) {
        for (int64_t k = 0; k < T; ++k) {
            if (q >= k + window) base[static_cast<size_t>(q * T + k)] = kNegInf;
        }
    }
    return base;
}

// ---- blocks -------------------------------------------------------------------------------------

void LLMRMSNorm::init_params(ggml_context* ctx, const String2TensorStorage&, std::string prefix_in) {
    prefix           = std::move(prefix_in);
    params["weight"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, width);
}

ggml_tensor* LLMRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = block_detail::patched(ctx, params["weight"], prefix + "weight");
    ggml_tensor* n = ggml_rms_norm(ctx->ctx, x, eps);
    ggml_tensor* y = ggml_mul(ctx->ctx, n, w);
    if (plus_one) y = ggml_add(ctx->ctx, y, n);
    return y;
}

MLP::MLP(int64_t in_width, int64_t inner_width, bool bias, int32_t gelu) : gelu(gelu) {
    blocks["gate_proj"] = std::make_shared<Linear>(in_width, inner_width, bias);
    blocks["up_proj"]   = std::make_shared<Linear>(in_width, inner_width, bias);
    blocks["down_proj"] = std::make_shared<Linear>(inner_width, in_width, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* g = child<Linear>(*this, "gate_proj")->forward(ctx, x);
    g              = gelu == 1 ? ggml_ext_gelu(ctx->ctx, g, true) : ggml_silu_inplace(ctx->ctx, g);
    g              = ggml_mul_inplace(ctx->ctx, g, child<Linear>(*this, "up_proj")->forward(ctx, x));
    return child<Linear>(*this, "down_proj")->forward(ctx, g);
}

namespace {

// A 3-D expert tensor, or a flattened 2-D one [in, out x E] when stored so (checked element count).
ggml_tensor* new_expert_tensor(ggml_context* ctx, const String2TensorStorage& map, const std::string& name,
                               int64_t in, int64_t out, int64_t experts, bool allow_flat) {
    const ggml_type type = file_type(map, name, in);
    auto it              = map.find(name);
    if (allow_flat && it != map.end() && it->second.n_dims == 2) {
        if (it->second.nelements() != in * out * experts) {
            throw std::runtime_error("expert tensor '" + name + "' holds " + std::to_string(it->second.nelements()) +
                                     " values, expected " + std::to_string(in * out * experts));
        }
        return ggml_new_tensor_2d(ctx, type, in, out * experts);
    }
    return ggml_new_tensor_3d(ctx, type, in, out, experts);
}

ggml_tensor* as_experts(ggml_context* ctx, ggml_tensor* w, int64_t experts) {
    if (w->ne[2] == experts) return w;
    return ggml_reshape_3d(ctx, w, w->ne[0], w->ne[1] / experts, experts);
}

}  // namespace

GPTOSSMLP::GPTOSSMLP(const LLMConfig& c)
    : hidden(c.hidden_size),
      expert_width(c.intermediate_size),
      num_experts(c.num_experts),
      num_experts_per_tok(c.num_experts_per_tok) {}

void GPTOSSMLP::init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) {
    const int64_t E = num_experts, H = hidden, I = expert_width;
    params["router.weight"] = ggml_new_tensor_2d(ctx, file_type(map, prefix + "router.weight", H), H, E);
    params["router.bias"]   = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    fused_gate_up           = map.find(prefix + "experts.gate_up_proj.weight") != map.end();
    if (fused_gate_up) {
        const std::string n = prefix + "experts.gate_up_proj.weight";
        params["experts.gate_up_proj.weight"] = ggml_new_tensor_3d(ctx, file_type(map, n, H), H, 2 * I, E);
        params["experts.gate_up_proj.bias"]   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, 2 * I, E);
    } else {
        for (const char* p : {"experts.gate_proj", "experts.up_proj"}) {
            const std::string n          = prefix + p + ".weight";
            params[std::string(p) + ".weight"] = ggml_new_tensor_3d(ctx, file_type(map, n, H), H, I, E);
            params[std::string(p) + ".bias"]   = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, I, E);
        }
    }
    params["experts.down_proj.weight"] =
        ggml_new_tensor_3d(ctx, file_type(map, prefix + "experts.down_proj.weight", I), I, H, E);
    params["experts.down_proj.bias"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
}

ggml_tensor* GPTOSSMLP::forward(GGMLRunnerContext* rctx, ggml_tensor* x) {
    GGML_ASSERT(num_experts > 0 && num_experts_per_tok > 0 && "num_experts > 0 && num_experts_per_tok > 0");
    ggml_context* ctx = rctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2], N = T * B, k = num_experts_per_tok, I = expert_width;
    ggml_tensor* x2 = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), hidden, N);
    ggml_tensor* logits = ggml_ext_linear(ctx, x2, params["router.weight"], params["router.bias"]);  // [E, N]
    ggml_tensor* ids    = ggml_argsort_top_k(ctx, logits, static_cast<int>(k));                   // [k, N]
    ggml_tensor* w      = ggml_soft_max(ctx, moe_gather_values(ctx, logits, ids));                            // [k, N]
    w                   = ggml_reshape_3d(ctx, w, 1, k, N);

    ggml_tensor* xe = ggml_reshape_3d(ctx, x2, hidden, 1, N);
    ggml_tensor *gate = nullptr, *up = nullptr;
    if (fused_gate_up) {
        ggml_tensor* gu = ggml_mul_mat_id(ctx, params["experts.gate_up_proj.weight"], xe, ids);  // [2I, k, N]
        gu              = ggml_add_id(ctx, gu, params["experts.gate_up_proj.bias"], ids);
        ggml_tensor* p  = ggml_reshape_4d(ctx, gu, 2, I, k, N);
        gate = ggml_cont(ctx, ggml_view_4d(ctx, p, 1, I, k, N, p->nb[1], p->nb[2], p->nb[3], 0));
        up   = ggml_cont(ctx, ggml_view_4d(ctx, p, 1, I, k, N, p->nb[1], p->nb[2], p->nb[3], p->nb[0]));
        gate = ggml_reshape_3d(ctx, gate, I, k, N);
        up   = ggml_reshape_3d(ctx, up, I, k, N);
    } else {
        gate = ggml_add_id(ctx, ggml_mul_mat_id(ctx, params["experts.gate_proj.weight"], xe, ids),
                           params["experts.gate_proj.bias"], ids);
        up   = ggml_add_id(ctx, ggml_mul_mat_id(ctx, params["experts.up_proj.weight"], xe, ids),
                           params["experts.up_proj.bias"], ids);
    }
    ggml_tensor* a = ggml_swiglu_oai(ctx, gate, up, 1.702f, 7.0f);
    ggml_tensor* d = ggml_mul_mat_id(ctx, params["experts.down_proj.weight"], a, ids);  // [H, k, N]
    d              = ggml_add_id(ctx, d, params["experts.down_proj.bias"], ids);
    return ggml_reshape_3d(ctx, moe_weighted_slot_sum(ctx, d, w), hidden, T, B);
}

LLaDA2MoEMLP::LLaDA2MoEMLP(const LLMConfig& c, bool image_router)
    : hidden(c.hidden_size),
      expert_width(c.moe_intermediate_size),
      num_experts(c.num_experts),
      num_experts_per_tok(c.num_experts_per_tok),
      n_group(c.n_group),
      topk_group(c.topk_group),
      routed_scaling_factor(c.routed_scaling_factor),
      image_router(image_router) {
    if (c.num_shared_experts > 0) {
        blocks["shared_experts"] =
            std::make_shared<MLP>(c.hidden_size, c.moe_intermediate_size * c.num_shared_experts, false, c.gelu_mlp);
    }
}

void LLaDA2MoEMLP::init_params(ggml_context* ctx, const String2TensorStorage& map, std::string prefix) {
    const int64_t E = num_experts, H = hidden, I = expert_width;
    params["gate.weight"]      = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
    params["gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    if (image_router) {
        params["image_gate.weight"]      = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, H, E);
        params["image_gate.expert_bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, E);
    }
    fused_gate_up = map.find(prefix + "experts.gate_up_proj.weight") != map.end();
    if (fused_gate_up) {
        params["experts.gate_up_proj.weight"] =
            new_expert_tensor(ctx, map, prefix + "experts.gate_up_proj.weight", H, 2 * I, E, true);
    } else {
        params["experts.gate_proj.weight"] =
            new_expert_tensor(ctx, map, prefix + "experts.gate_proj.weight", H, I, E, true);
        params["experts.up_proj.weight"] = new_expert_tensor(ctx, map, prefix + "experts.up_proj.weight", H, I, E, true);
    }
    params["experts.down_proj.weight"] =
        new_expert_tensor(ctx, map, prefix + "experts.down_proj.weight", I, H, E, true);
}

ggml_tensor* LLaDA2MoEMLP::group_limit_mask(GGMLRunnerContext* rctx, ggml_tensor* q, int64_t N) {
    ggml_context* ctx = rctx->ctx;
    const int64_t G = n_group, P = num_experts / n_group;
    ggml_tensor* qg   = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, q), P, G * N);
    ggml_tensor* top2 = ggml_argsort_top_k(ctx, qg, 2);                          // [2, G*N]
    ggml_tensor* vals = moe_gather_values(ctx, qg, top2);                                   // [2, G*N]
    ggml_tensor* gs   = ggml_reshape_2d(ctx, ggml_sum_rows(ctx, vals), G, N);    // [G, N]
    ggml_tensor* best = ggml_argsort_top_k(ctx, gs, static_cast<int>(topk_group));
    ggml_tensor* bv   = moe_gather_values(ctx, gs, best);                                   // [topk_group, N] descending
    ggml_tensor* thr  = ggml_view_2d(ctx, bv, 1, N, bv->nb[1], static_cast<size_t>(topk_group - 1) * bv->nb[0]);
    ggml_tensor* below = ggml_step(ctx, ggml_sub(ctx, ggml_repeat(ctx, thr, gs), gs));  // 1 below the threshold
    ggml_tensor* keep  = ggml_scale_bias(ctx, below, -1.0f, 1.0f);
    ggml_tensor* m     = ggml_scale_bias(ctx, keep, 1e30f, -1e30f);              // [G, N]
    m                  = ggml_repeat_4d(ctx, ggml_reshape_3d(ctx, m, 1, G, N), P, G, N, 1);
    return ggml_reshape_2d(ctx, m, num_experts, N);
}

ggml_tensor* LLaDA2MoEMLP::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* image_mask) {
    GGML_ASSERT(num_experts > 0 && num_experts_per_tok > 0 && "num_experts > 0 && num_experts_per_tok > 0");
    GGML_ASSERT(n_group > 0 && topk_group > 0 && num_experts % n_group == 0 &&
                "n_group > 0 && topk_group > 0 && num_experts % n_group == 0");
    ggml_context* ctx = rctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2], N = T * B, E = num_experts, k = num_experts_per_tok;
    ggml_tensor* x2     = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, x), hidden, N);
    ggml_tensor* logits = ggml_mul_mat(ctx, params["gate.weight"], x2);  // [E, N]
    ggml_tensor* b      = params["gate.expert_bias"];
    if (image_router) {
        GGML_ASSERT(image_mask != nullptr && "image_mask != nullptr");
        ggml_tensor* g = ggml_reshape_2d(ctx, ggml_ext_cont(ctx, image_mask), 1, N);
        if (g->type != GGML_TYPE_F32) g = ggml_cast(ctx, g, GGML_TYPE_F32);
        ggml_tensor* t  = ggml_scale_bias(ctx, g, -1.0f, 1.0f);
        ggml_tensor* il = ggml_mul_mat(ctx, params["image_gate.weight"], x2);
        logits          = ggml_add(ctx, ggml_mul(ctx, logits, t), ggml_mul(ctx, il, g));
        ggml_tensor* bt = ggml_repeat_4d(ctx, params["gate.expert_bias"], E, N, 1, 1);
        ggml_tensor* bi = ggml_repeat_4d(ctx, params["image_gate.expert_bias"], E, N, 1, 1);
        b               = ggml_add(ctx, ggml_mul(ctx, bt, t), ggml_mul(ctx, bi, g));
    }
    ggml_tensor* s = ggml_sigmoid(ctx, logits);
    ggml_tensor* q = ggml_add(ctx, s, b);
    q              = ggml_add(ctx, q, group_limit_mask(rctx, q, N));
    ggml_tensor* ids = ggml_argsort_top_k(ctx, q, static_cast<int>(k));  // [k, N]
    ggml_tensor* w   = moe_gather_values(ctx, s, ids);                              // [k, N]
    if (k > 1) {
        ggml_tensor* sum = ggml_scale_bias(ctx, ggml_sum_rows(ctx, w), 1.0f, 1e-20f);
        w                = ggml_div(ctx, w, sum);
    }
    w = ggml_scale(ctx, w, routed_scaling_factor);
    w = ggml_reshape_3d(ctx, w, 1, k, N);

    ggml_tensor* xe = ggml_reshape_3d(ctx, x2, hidden, 1, N);
    ggml_tensor* a  = nullptr;
    if (fused_gate_up) {
        ggml_tensor* gu = ggml_mul_mat_id(ctx, as_experts(ctx, params["experts.gate_up_proj.weight"], E), xe, ids);
        a               = ggml_swiglu(ctx, gu);
    } else {
        ggml_tensor* g = ggml_mul_mat_id(ctx, as_experts(ctx, params["experts.gate_proj.weight"], E), xe, ids);
        ggml_tensor* u = ggml_mul_mat_id(ctx, as_experts(ctx, params["experts.up_proj.weight"], E), xe, ids);
        a              = ggml_swiglu_split(ctx, g, u);
    }
    ggml_tensor* d   = ggml_mul_mat_id(ctx, as_experts(ctx, params["experts.down_proj.weight"], E), a, ids);
    ggml_tensor* out = ggml_reshape_3d(ctx, moe_weighted_slot_sum(ctx, d, w), hidden, T, B);
    auto shared      = blocks.find("shared_experts");
    if (shared != blocks.end()) out = ggml_add(ctx, out, std::static_pointer_cast<MLP>(shared->second)->forward(rctx, x));
    return out;
}

Attention::Attention(const LLMConfig& c, bool full)
    : arch(c.arch),
      num_heads(c.num_heads),
      num_kv_heads(full && c.global_num_kv_heads > 0 ? c.global_num_kv_heads : c.num_kv_heads),
      head_dim(full && c.global_head_dim > 0 ? c.global_head_dim : c.head_dim),
      k_eq_v(full && c.k_eq_v),
      qk_norm(c.qk_norm),
      v_norm(c.v_norm),
      query_scale(c.query_scale),
      fused_qkv(c.fused_qkv),
      rms_norm_eps(c.rms_norm_eps),
      max_position_embeddings(c.max_position_embeddings),
      rope_thetas(c.rope_thetas),
      rope_scales(c.rope_scales) {
    const float f = full && c.global_partial_rotary_factor != 1.0f ? c.global_partial_rotary_factor
                                                                   : c.partial_rotary_factor;
    rotary_half = static_cast<int32_t>(f * static_cast<float>(head_dim) * 0.5f);
    const int64_t H = num_heads, K = num_kv_heads, d = head_dim;
    if (fused_qkv) {
        GGML_ASSERT(!k_eq_v && "!k_eq_v");
        blocks["query_key_value"] = std::make_shared<Linear>(c.hidden_size, (H + 2 * K) * d, c.qkv_bias);
    } else {
        blocks["q_proj"] = std::make_shared<Linear>(c.hidden_size, H * d, c.qkv_bias);
        blocks["k_proj"] = std::make_shared<Linear>(c.hidden_size, K * d, c.qkv_bias);
        if (!k_eq_v) blocks["v_proj"] = std::make_shared<Linear>(c.hidden_size, K * d, c.qkv_bias);
    }
    blocks["o_proj"] = std::make_shared<Linear>(H * d, c.hidden_size, c.o_proj_bias);
    if (qk_norm) {
        blocks["q_norm"] = std::make_shared<LLMRMSNorm>(d, c.rms_norm_eps, c.norm_plus_one);
        blocks["k_norm"] = std::make_shared<LLMRMSNorm>(d, c.rms_norm_eps, c.norm_plus_one);
    }
}

void Attention::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (arch == LLMArch::GPT_OSS_20B) params["sinks"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, num_heads);
}

namespace {

ggml_tensor* freq_factor_tensor(GGMLRunnerContext* ctx, const std::vector<float>& values) {
    // Built from constants: ones for the turned pairs, 1e30 for the others.
    ggml_tensor* t = nullptr;
    size_t i       = 0;
    while (i < values.size()) {
        size_t j = i;
        while (j < values.size() && values[j] == values[i]) ++j;
        ggml_tensor* run = ggml_ext_full(ctx->ctx, values[i], static_cast<int64_t>(j - i), 1, 1, 1);
        run              = ggml_reshape_1d(ctx->ctx, run, static_cast<int64_t>(j - i));
        t                = t == nullptr ? run : ggml_concat(ctx->ctx, t, run, 0);
        i                = j;
    }
    return t;
}

}  // namespace

ggml_tensor* Attention::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                                bool sliding, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* ctx = rctx->ctx;
    const int64_t T = x->ne[1], B = x->ne[2], H = num_heads, K = num_kv_heads, d = head_dim;
    ggml_tensor *q = nullptr, *k = nullptr, *v = nullptr;
    if (fused_qkv) {
        ggml_tensor* qkv = child<Linear>(*this, "query_key_value")->forward(rctx, x);
        q = ggml_ext_slice(ctx, qkv, 0, 0, H * d, true);
        k = ggml_ext_slice(ctx, qkv, 0, H * d, H * d + K * d, true);
        v = ggml_ext_slice(ctx, qkv, 0, H * d + K * d, H * d + 2 * K * d, true);
    } else {
        q = child<Linear>(*this, "q_proj")->forward(rctx, x);
        k = child<Linear>(*this, "k_proj")->forward(rctx, x);
        v = k_eq_v ? k : child<Linear>(*this, "v_proj")->forward(rctx, x);
    }
    q = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, q), d, H, T, B);
    k = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, k), d, K, T, B);
    v = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, v), d, K, T, B);
    if (qk_norm) {
        q = child<LLMRMSNorm>(*this, "q_norm")->forward(rctx, q);
        k = child<LLMRMSNorm>(*this, "k_norm")->forward(rctx, k);
    }
    if (v_norm) v = ggml_rms_norm(ctx, v, rms_norm_eps);

    if (rope_cos != nullptr) {
        GGML_ASSERT(rope_sin != nullptr && "rope_sin != nullptr");
        const int64_t a = rope_cos->ne[0];
        auto turn = [&](ggml_tensor* t) {
            ggml_tensor* x1 = ggml_ext_slice(ctx, t, 0, 0, a, true);
            ggml_tensor* x2 = ggml_ext_slice(ctx, t, 0, a, 2 * a, true);
            ggml_tensor* r1 = ggml_sub(ctx, ggml_mul(ctx, x1, rope_cos), ggml_mul(ctx, x2, rope_sin));
            ggml_tensor* r2 = ggml_add(ctx, ggml_mul(ctx, x2, rope_cos), ggml_mul(ctx, x1, rope_sin));
            ggml_tensor* r  = ggml_concat(ctx, r1, r2, 0);
            if (2 * a < t->ne[0]) r = ggml_concat(ctx, r, ggml_ext_slice(ctx, t, 0, 2 * a, t->ne[0], true), 0);
            return r;
        };
        q = turn(q);
        k = turn(k);
    } else {
        auto standard = [&](ggml_tensor* t, int n_dims, int mode, int n_ctx, float base, float fscale = 1.0f,
                            float ext = 0.0f, ggml_tensor* ff = nullptr) {
            return ggml_rope_ext(ctx, t, positions, ff, n_dims, mode, n_ctx, base, fscale, ext, 1.0f, 32.0f, 1.0f);
        };
        auto multi = [&](ggml_tensor* t, int mode, std::array<int, 4> sect, int n_ctx, float base) {
            int s[4] = {sect[0], sect[1], sect[2], sect[3]};
            return ggml_rope_multi(ctx, t, positions, nullptr, static_cast<int>(d), s, mode, n_ctx, base, 1.0f, 0.0f,
                                   1.0f, 32.0f, 1.0f);
        };
        const int dd = static_cast<int>(d);
        switch (arch) {
            case LLMArch::QWEN3:
            case LLMArch::QWEN2:
                q = standard(q, 128, GGML_ROPE_TYPE_NEOX, 40960, 1000000.0f);
                k = standard(k, 128, GGML_ROPE_TYPE_NEOX, 40960, 1000000.0f);
                break;
            case LLMArch::QWEN3_VL:
                q = multi(q, GGML_ROPE_TYPE_IMROPE, {24, 20, 20, 0}, 262144, 5000000.0f);
                k = multi(k, GGML_ROPE_TYPE_IMROPE, {24, 20, 20, 0}, 262144, 5000000.0f);
                break;
            case LLMArch::MISTRAL_SMALL_3_2:
                q = standard(q, 128, GGML_ROPE_TYPE_NORMAL, 8192, 1000000000.0f);
                k = standard(k, 128, GGML_ROPE_TYPE_NORMAL, 8192, 1000000000.0f);
                break;
            case LLMArch::MINISTRAL_3_3B:
                q = standard(q, 128, GGML_ROPE_TYPE_NEOX, 262144, 1000000.0f);
                k = standard(k, 128, GGML_ROPE_TYPE_NEOX, 262144, 1000000.0f);
                break;
            case LLMArch::GEMMA3_12B: {
                const float base = sliding ? 10000.0f : 1000000.0f, fs = sliding ? 1.0f : 0.125f;
                q = standard(q, dd, GGML_ROPE_TYPE_NEOX, 131072, base, fs);
                k = standard(k, dd, GGML_ROPE_TYPE_NEOX, 131072, base, fs);
                break;
            }
            case LLMArch::GEMMA2_2B:
                q = standard(q, dd, GGML_ROPE_TYPE_NEOX, 8192, 10000.0f);
                k = standard(k, dd, GGML_ROPE_TYPE_NEOX, 8192, 10000.0f);
                break;
            case LLMArch::GEMMA4_12B: {
                const float base = sliding ? 10000.0f : 1000000.0f;
                ggml_tensor* ff  = nullptr;
                if (rotary_half < d / 2) {
                    std::vector<float> f(static_cast<size_t>(d / 2), 1e30f);
                    std::fill(f.begin(), f.begin() + rotary_half, 1.0f);
                    ff = freq_factor_tensor(rctx, f);
                }
                const int n_ctx = static_cast<int>(max_position_embeddings);
                q = standard(q, dd, GGML_ROPE_TYPE_NEOX, n_ctx, base, 1.0f, 0.0f, ff);
                k = standard(k, dd, GGML_ROPE_TYPE_NEOX, n_ctx, base, 1.0f, 0.0f, ff);
                break;
            }
            case LLMArch::GPT_OSS_20B: {
                const float base  = rope_thetas.empty() ? 150000.0f : rope_thetas[0];
                const float scale = rope_scales.empty() ? 32.0f : rope_scales[0];
                q = standard(q, dd, GGML_ROPE_TYPE_NEOX, 4096, base, 1.0f / scale, 1.0f);
                k = standard(k, dd, GGML_ROPE_TYPE_NEOX, 4096, base, 1.0f / scale, 1.0f);
                break;
            }
            case LLMArch::LLADA2_MOE: {
                const int n_ctx  = static_cast<int>(max_position_embeddings);
                const float base = rope_thetas.empty() ? 600000.0f : rope_thetas[0];
                q = standard(q, 2 * rotary_half, GGML_ROPE_TYPE_NEOX, n_ctx, base);
                k = standard(k, 2 * rotary_half, GGML_ROPE_TYPE_NEOX, n_ctx, base);
                break;
            }
            default:  // qwen2.5vl, bailing_moe
                q = multi(q, GGML_ROPE_TYPE_MROPE, {16, 24, 24, 0}, 128000, 1000000.0f);
                k = multi(k, GGML_ROPE_TYPE_MROPE, {16, 24, 24, 0}, 128000, 1000000.0f);
                break;
        }
    }
    if (query_scale) q = ggml_scale(ctx, q, std::sqrt(static_cast<float>(d)));

    q = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, q, 0, 2, 1, 3)), d, T, H * B);
    k = ggml_reshape_3d(ctx, ggml_cont(ctx, ggml_permute(ctx, k, 0, 2, 1, 3)), d, T, K * B);
    ggml_tensor* out = nullptr;
    if (arch == LLMArch::GPT_OSS_20B) {
        GGML_ASSERT(B == 1 && "N == 1");
        ggml_tensor* pv     = ggml_cont(ctx, ggml_permute(ctx, v, 1, 2, 0, 3));  // [T, d, K]
        pv                  = ggml_reshape_3d(ctx, pv, T, d, K);
        ggml_tensor* scores = ggml_mul_mat(ctx, k, q);                           // [T_k, T_q, H]
        ggml_mul_mat_set_prec(scores, GGML_PREC_F32);
        scores = ggml_scale_inplace(ctx, scores, 1.0f / std::sqrt(static_cast<float>(d)));
        if (mask != nullptr) scores = ggml_add(ctx, scores, mask);
        scores = ggml_soft_max_inplace(ctx, scores);
        ggml_soft_max_add_sinks(scores, params["sinks"]);
        out = ggml_mul_mat(ctx, pv, scores);  // [d, T, H]
        out = ggml_reshape_4d(ctx, out, d, T, H, 1);
        out = ggml_cont(ctx, ggml_permute(ctx, out, 0, 2, 1, 3));
        out = ggml_reshape_3d(ctx, out, d * H, T, 1);
    } else {
        out = ggml_ext_attention_ext(rctx, q, k, v, H, mask, true, rctx->use_flash_attention, 1.0f);
    }
    return child<Linear>(*this, "o_proj")->forward(rctx, out);
}

TransformerBlock::TransformerBlock(const LLMConfig& c, int64_t layer)
    : arch(c.arch), window(layer_window(c, layer)), layer_scalar(c.layer_scalar) {
    blocks["self_attn"] = std::make_shared<Attention>(c, window == 0);
    if (c.arch == LLMArch::GPT_OSS_20B) {
        blocks["mlp"] = std::make_shared<GPTOSSMLP>(c);
        mlp_kind      = MlpKind::GptOss;
    } else if ((c.arch == LLMArch::LLADA2_MOE || c.arch == LLMArch::BAILING_MOE) && layer >= c.first_k_dense_replace) {
        blocks["mlp"] = std::make_shared<LLaDA2MoEMLP>(c, c.arch == LLMArch::BAILING_MOE);
        mlp_kind      = MlpKind::LLaDA2;
    } else {
        blocks["mlp"] = std::make_shared<MLP>(c.hidden_size, c.intermediate_size, false, c.gelu_mlp);
    }
    auto norm = [&c] { return std::make_shared<LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, c.norm_plus_one); };
    blocks["input_layernorm"] = norm();
    switch (c.arch) {
        case LLMArch::GEMMA3_12B:
            pre_ff_norm = "post_attention_layernorm", post_attn_norm = "post_attention_norm", post_ff_norm = "post_ffw_norm";
            break;
        case LLMArch::GEMMA2_2B:
        case LLMArch::GEMMA4_12B:
            pre_ff_norm = "pre_feedforward_layernorm", post_attn_norm = "post_attention_layernorm";
            post_ff_norm = "post_feedforward_layernorm";
            break;
        case LLMArch::GPT_OSS_20B: pre_ff_norm = "post_attention_norm"; break;
        default: pre_ff_norm = "post_attention_layernorm"; break;
    }
    for (const std::string* n : {&pre_ff_norm, &post_attn_norm, &post_ff_norm}) {
        if (!n->empty()) blocks[*n] = norm();
    }
}

void TransformerBlock::init_params(ggml_context* ctx, const String2TensorStorage&, std::string) {
    if (layer_scalar) params["layer_scalar"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
}

ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* positions,
                                       ggml_tensor* mask, ggml_tensor* sliding_mask, ggml_tensor* image_mask,
                                       ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* ctx  = rctx->ctx;
    const bool sliding = is_gemma_sliding_arch(arch) && window > 0;
    ggml_tensor* h     = child<LLMRMSNorm>(*this, "input_layernorm")->forward(rctx, x);
    ggml_tensor* a     = child<Attention>(*this, "self_attn")
                         ->forward(rctx, h, positions, sliding ? sliding_mask : mask, sliding, rope_cos, rope_sin);
    if (!post_attn_norm.empty()) a = child<LLMRMSNorm>(*this, post_attn_norm)->forward(rctx, a);
    h              = ggml_add(ctx, a, x);
    ggml_tensor* m = child<LLMRMSNorm>(*this, pre_ff_norm)->forward(rctx, h);
    switch (mlp_kind) {
        case MlpKind::GptOss: m = child<GPTOSSMLP>(*this, "mlp")->forward(rctx, m); break;
        case MlpKind::LLaDA2: m = child<LLaDA2MoEMLP>(*this, "mlp")->forward(rctx, m, image_mask); break;
        case MlpKind::Dense: m = child<MLP>(*this, "mlp")->forward(rctx, m); break;
    }
    if (!post_ff_norm.empty()) m = child<LLMRMSNorm>(*this, post_ff_norm)->forward(rctx, m);
    ggml_tensor* out = ggml_add(ctx, m, h);
    if (layer_scalar) out = ggml_mul(ctx, out, params["layer_scalar"]);
    return out;
}

TextModel::TextModel(const LLMConfig& c, std::string cut_prefix) : config(c), cut_prefix(std::move(cut_prefix)) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(c.hidden_size, c.vocab_size);
    for (int64_t i = 0; i < c.num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(c, i);
    }
    if (c.final_norm) blocks["norm"] = std::make_shared<LLMRMSNorm>(c.hidden_size, c.rms_norm_eps, c.norm_plus_one);
}

ggml_tensor* TextModel::embed(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    return child<Embedding>(*this, "embed_tokens")->forward(ctx, ids);
}

ggml_tensor* splice_tokens(ggml_context* ctx, ggml_tensor* x, const GraphEmbeds& embeds, bool add) {
    std::vector<ggml_tensor*> parts;
    int64_t start = 0;
    const int64_t T = x->ne[1];
    for (const auto& [index, e] : embeds) {
        GGML_ASSERT(index >= start && "index >= token_start");
        GGML_ASSERT(index + e->ne[1] <= T && "index + image_embed->ne[1] <= raw_x->ne[1]");
        if (index > start) parts.push_back(ggml_ext_slice(ctx, x, 1, start, index, true));
        ggml_tensor* e2 = ggml_reshape_3d(ctx, e, e->ne[0], e->ne[1], 1);
        if (add) e2 = ggml_add(ctx, ggml_ext_slice(ctx, x, 1, index, index + e->ne[1], true), e2);
        parts.push_back(e2);
        start = index + e->ne[1];
    }
    if (start < T) parts.push_back(ggml_ext_slice(ctx, x, 1, start, T, true));
    ggml_tensor* out = ggml_ext_vec_concat(ctx, parts, 1);
    return out;
}


ggml_tensor* TextModel::forward(GGMLRunnerContext* rctx, ggml_tensor* x, ggml_tensor* positions, ggml_tensor* mask,
                                const std::set<int>& out_layers, const GraphDeepstackEmbeds& deepstack,
                                ggml_tensor* sliding_mask, bool all_hidden, ggml_tensor* image_mask,
                                ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* ctx = rctx->ctx;
    if (config.scale_embeddings) x = ggml_scale_inplace(ctx, x, std::sqrt(static_cast<float>(config.hidden_size)));
    std::vector<ggml_tensor*> outputs;
    if (all_hidden) outputs.push_back(x);
    sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".prelude", "x");
    const int64_t L = config.num_layers;
    for (int64_t i = 0; i < L; ++i) {
        x = child<TransformerBlock>(*this, "layers." + std::to_string(i))
                ->forward(rctx, x, positions, mask, sliding_mask, image_mask, rope_cos, rope_sin);
        if (static_cast<size_t>(i) < deepstack.size() && !deepstack[static_cast<size_t>(i)].empty()) {
            GGML_ASSERT(x->ne[2] == 1 && "x->ne[2] == 1");
            const int64_t T = x->ne[1];
            x = splice_tokens(ctx, x, deepstack[static_cast<size_t>(i)], true);
            GGML_ASSERT(x != nullptr && x->ne[1] == T && "output != nullptr && output->ne[1] == raw_x->ne[1]");
        }
        if (all_hidden || out_layers.size() > 1) x = ggml_ext_cont(ctx, x);
        sd::ggml_graph_cut::mark_graph_cut(x, cut_prefix + ".layers." + std::to_string(i), "x");
        if (all_hidden) {
            if (i != L - 1) outputs.push_back(x);
        } else if (out_layers.count(static_cast<int>(i + 1)) != 0) {
            outputs.push_back(x);
        }
    }
    if (config.final_norm) x = child<LLMRMSNorm>(*this, "norm")->forward(rctx, x);
    if (all_hidden) {
        outputs.push_back(x);
        return ggml_ext_vec_concat(ctx, outputs, 0);
    }
    if (!outputs.empty()) {
        if (out_layers.count(static_cast<int>(L + 1)) != 0) outputs.push_back(x);
        return ggml_ext_vec_concat(ctx, outputs, 0);
    }
    return x;
}

LLM::LLM(const LLMConfig& c, bool vision, bool split_vision_qkv) : vision(vision) {
    blocks["model"] = std::make_shared<TextModel>(c, "llm.text");
    if (vision) blocks["visual"] = std::make_shared<VisionModel>(split_vision_qkv, c.vision, 1e-6f);
}

ggml_tensor* LLM::forward(GGMLRunnerContext* rctx, ggml_tensor* ids, ggml_tensor* positions, ggml_tensor* mask,
                          ggml_tensor* sliding_mask, const GraphEmbeds& image_embeds,
                          const GraphDeepstackEmbeds& deepstack, const std::set<int>& out_layers, bool all_hidden) {
    auto text      = child<TextModel>(*this, "model");
    ggml_tensor* x = text->embed(rctx, ids);
    if (!image_embeds.empty()) {
        GGML_ASSERT(x->ne[2] == 1 && "x->ne[2] == 1");
        const int64_t T = x->ne[1];
        x               = splice_tokens(rctx->ctx, x, image_embeds, false);
        GGML_ASSERT(x->ne[1] == T && "raw_x->ne[1] == input_embed->ne[1]");
    }
    return text->forward(rctx, x, positions, mask, out_layers, deepstack, sliding_mask, all_hidden);
}

// ---- runner -------------------------------------------------------------------------------------

LLMRunner::LLMRunner(LLMArch arch, ggml_backend_t backend, const String2TensorStorage& tensor_storage_map,
                     const std::string& prefix_in, bool want_vision,
                     const std::shared_ptr<DeviceResidencyManager>& manager)
    : GGMLRunner(backend, manager), enable_vision(want_vision), prefix(prefix_in) {
    config = detect_llm_config(tensor_storage_map, prefix, arch, enable_vision);
    if (enable_vision && (config.vision.num_heads <= 0 || config.vision.hidden_size % config.vision.num_heads != 0 ||
                          config.vision.patch_size <= 0 || config.vision.in_channels <= 0)) {
        throw std::runtime_error("llm: vision width " + std::to_string(config.vision.hidden_size) + " and patch size " +
                                 std::to_string(config.vision.patch_size) + " do not fit a vision tower of " +
                                 std::to_string(config.vision.num_heads) + " heads");
    }
    if (config.num_layers > 0 && (config.hidden_size <= 0 || config.vocab_size <= 0)) {
        throw std::runtime_error("llm: tensor 'embed_tokens.weight' under '" + prefix + "' gives a width of " +
                                 std::to_string(config.hidden_size) + " and " + std::to_string(config.vocab_size) +
                                 " token rows");
    }
    if (enable_vision) {
        LOG_DEBUG("enable llm vision");
        if (config.split_vision_qkv) LOG_DEBUG("llm vision: converted projector layout (separate q/k/v projections)");
    }
    model = std::make_unique<LLM>(config, enable_vision, config.split_vision_qkv);
    model->init(params_ctx, tensor_storage_map, prefix);
}

void LLMRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& p) {
    model->collect_param_tensors(tensors, p.empty() ? prefix : p);
}

namespace {

ggml_tensor* graph_input(ggml_context* ctx, ggml_type type, const std::vector<int64_t>& shape) {
    GGML_ASSERT(!shape.empty() && shape.size() <= 5 && "tensor.dim() > 0 && tensor.dim() <= 5");
    int64_t ne[4] = {1, 1, 1, 1};
    for (size_t i = 0; i < shape.size(); ++i) ne[i < 4 ? i : 3] *= shape[i];
    return ggml_new_tensor(ctx, type, 4, ne);
}

}  // namespace

ggml_cgraph* LLMRunner::build_graph(const sd::Tensor<int>& input_ids, const sd::Tensor<float>& attention_mask,
                                    const ImageEmbeds& image_embeds, const std::set<int>& out_layers,
                                    bool all_hidden, const DeepstackEmbeds& deepstack,
                                    const std::vector<ImageGrid>& grids) {
    ggml_cgraph* gf  = new_graph_custom(65536);
    ggml_tensor* ids = graph_input(compute_ctx, GGML_TYPE_I32, input_ids.shape());
    set_backend_tensor_data(ids, input_ids.data());
    auto embed_inputs = [&](const ImageEmbeds& list) {
        GraphEmbeds out;
        for (const auto& [index, e] : list) {
            ggml_tensor* t = graph_input(compute_ctx, GGML_TYPE_F32, e.shape());
            set_backend_tensor_data(t, e.data());
            out.emplace_back(index, t);
        }
        return out;
    };
    const GraphEmbeds images = embed_inputs(image_embeds);
    GraphDeepstackEmbeds deep;
    for (const auto& layer : deepstack) deep.push_back(embed_inputs(layer));

    const int64_t T = ids->ne[0];
    position_buffer = position_ids(config, T, grids);
    ggml_tensor* positions = ggml_new_tensor_1d(compute_ctx, GGML_TYPE_I32, static_cast<int64_t>(position_buffer.size()));
    set_backend_tensor_data(positions, position_buffer.data());

    ggml_tensor* mask = nullptr;
    if (attention_mask.empty()) {
        mask_buffer = default_attention_mask(config, T);
        mask        = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, T, T);
        set_backend_tensor_data(mask, mask_buffer.data());
    } else {
        mask = graph_input(compute_ctx, GGML_TYPE_F32, attention_mask.shape());
        set_backend_tensor_data(mask, attention_mask.data());
    }
    ggml_tensor* sliding = nullptr;
    if (is_gemma_sliding_arch(config.arch)) {
        int32_t W = 0;
        for (int32_t w : config.sliding_window_pattern) W = std::max(W, w);
        if (attention_mask.empty()) {
            sliding_mask_buffer = mask_buffer;
        } else {
            GGML_ASSERT(attention_mask.numel() == T * T && "attention_mask_tensor.numel() == n_tokens * n_tokens");
            sliding_mask_buffer = attention_mask.values();
        }
        sliding_mask_buffer = sliding_attention_mask(std::move(sliding_mask_buffer), T, W);
        sliding             = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, T, T);
        set_backend_tensor_data(sliding, sliding_mask_buffer.data());
    }
    GGMLRunnerContext rctx = get_context(gf);
    ggml_tensor* out = model->forward(&rctx, ids, positions, mask, sliding, images, deep, out_layers, all_hidden);
    ggml_build_forward_expand(gf, out);
    return gf;
}

sd::Tensor<float> LLMRunner::compute(int n_threads, const sd::Tensor<int>& input_ids,
                                     const sd::Tensor<float>& attention_mask, const ImageEmbeds& image_embeds,
                                     std::set<int> out_layers, bool all_hidden, bool free_after_compute,
                                     const DeepstackEmbeds& deepstack, const std::vector<ImageGrid>& grids) {
    if (input_ids.empty()) return {};
    for (int id : input_ids.values()) {
        if (id < 0 || id >= config.vocab_size) {
            LOG_ERROR("%s: token id %d is outside the vocabulary of %lld rows", arch_name(config.arch), id,
                      static_cast<long long>(config.vocab_size));
            return {};
        }
    }
    const int64_t T = input_ids.shape()[0];
    if (!attention_mask.empty() && attention_mask.numel() != T * T) {
        LOG_ERROR("%s: attention mask of %lld values for %lld tokens", arch_name(config.arch),
                  static_cast<long long>(attention_mask.numel()), static_cast<long long>(T));
        return {};
    }
    auto builder = [&]() {
        return build_graph(input_ids, attention_mask, image_embeds, out_layers, all_hidden, deepstack, grids);
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, free_after_compute),
                                   static_cast<size_t>(input_ids.dim() + 1));
}

sd::Tensor<float> LLMRunner::compute_input_embeds(int n_threads, const sd::Tensor<int>& input_ids) {
    if (input_ids.empty()) return {};
    for (int id : input_ids.values()) {
        if (id < 0 || id >= config.vocab_size) {
            LOG_ERROR("%s: token id %d is outside the vocabulary of %lld rows", arch_name(config.arch), id,
                      static_cast<long long>(config.vocab_size));
            return {};
        }
    }
    auto builder = [&]() {
        ggml_cgraph* gf  = new_graph_custom(65536);
        ggml_tensor* ids = graph_input(compute_ctx, GGML_TYPE_I32, input_ids.shape());
        set_backend_tensor_data(ids, input_ids.data());
        GGMLRunnerContext rctx = get_context(gf);
        ggml_tensor* ids2      = ggml_reshape_2d(compute_ctx, ids, ids->ne[0], ggml_nelements(ids) / ids->ne[0]);
        ggml_tensor* rows      = child<TextModel>(*model, "model")->embed(&rctx, ids2);
        ggml_build_forward_expand(gf, rows);
        return gf;
    };
    return sd::restore_output_rank(GGMLRunner::compute(builder, n_threads, true),
                                   static_cast<size_t>(input_ids.dim() + 1));
}

}  // namespace LLM
