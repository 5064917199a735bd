// F16 product weights held rounded to bfloat16 while products may round (the `bf16_products`
// switch): what the graphs show of each weight's uses, the in-place rounding once a weight is
// prepared, and the read back as F16 when a graph uses a rounded weight otherwise.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <system_error>
#include <thread>

#include "core/backend/backend_manager.h"
#include "core/base/log.h"
#include "ggml-cpu.h"
#include "model_io/manager/model_manager.h"

namespace {

// One F16 value rounded to bfloat16, nearest even (an F16 value is never an F32 subnormal): normal
// values widened by their bits, the others through the library's conversions.
inline uint16_t f16_to_bf16(uint16_t h) {
    const uint32_t exponent = (h >> 10) & 0x1fu;
    if (exponent == 0 || exponent == 0x1fu) {
        ggml_fp16_t v;
        std::memcpy(&v, &h, sizeof(v));
        return ggml_fp32_to_bf16(ggml_fp16_to_fp32(v)).bits;
    }
    const uint32_t u = (static_cast<uint32_t>(h & 0x8000u) << 16) | ((exponent + 112u) << 23) | (static_cast<uint32_t>(h & 0x3ffu) << 13);
    return static_cast<uint16_t>((u + 0x7fffu + ((u >> 16) & 1u)) >> 16);
}

void round_f16_to_bf16(uint16_t* data, int64_t n) {
    for (int64_t i = 0; i < n; ++i) data[i] = f16_to_bf16(data[i]);
}

// Whether f16_to_bf16 gives the library's conversion of every F16 value (NaNs: some NaN).
bool rounding_matches_the_library() {
    for (uint32_t h = 0; h < 0x10000u; ++h) {
        ggml_fp16_t v;
        const auto bits = static_cast<uint16_t>(h);
        std::memcpy(&v, &bits, sizeof(v));
        const float f      = ggml_fp16_to_fp32(v);
        const uint16_t got = f16_to_bf16(bits);
        if (f != f ? (got & 0x7fffu) <= 0x7f80u : got != ggml_fp32_to_bf16(f).bits) return false;
    }
    return true;
}

// Whether the CPU products that may round give, on F16 weights, the bits they give on the same
// weights rounded once: for few and for many activation columns (the routes differ by count).
bool cpu_products_round_alike() {
    constexpr int64_t K = 64, M = 32;
    const int64_t columns[] = {1, 3, 31, 32, 77, 1100};
    ggml_init_params params{size_t{16} << 20, nullptr, false};
    ggml_context* ctx = ggml_init(params);
    if (ctx == nullptr) return false;
    ggml_tensor* w16 = ggml_new_tensor_2d(ctx, GGML_TYPE_F16, K, M);
    ggml_tensor* wbf = ggml_new_tensor_2d(ctx, GGML_TYPE_BF16, K, M);
    auto* h = static_cast<ggml_fp16_t*>(w16->data);
    static const uint16_t exponents[] = {0, 1, 8, 12, 15, 18, 21};  // subnormal F16 values too
    for (int64_t i = 0; i < K * M; ++i) {
        // every low mantissa pattern, ties included, at several magnitudes and both signs
        const auto exponent = static_cast<uint16_t>(exponents[(i / 7) % 7] << 10);
        const uint16_t bits     = static_cast<uint16_t>(((i & 1) << 15) | exponent | ((i * 37) & 0x3ff));
        std::memcpy(h + i, &bits, sizeof(bits));
    }
    std::memcpy(wbf->data, w16->data, ggml_nbytes(w16));
    round_f16_to_bf16(static_cast<uint16_t*>(wbf->data), K * M);
    bool alike = true;
    for (int64_t n : columns) {
        ggml_tensor* x = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, K, n);
        if (x == nullptr) {
            alike = false;
            break;
        }
        auto* xv = static_cast<float*>(x->data);
        for (int64_t i = 0; i < K * n; ++i) xv[i] = static_cast<float>((i * 2654435761u) % 2001) / 1000.0f - 1.0f;
        ggml_tensor* a = ggml_mul_mat(ctx, w16, x);
        ggml_tensor* b = ggml_mul_mat(ctx, wbf, x);
        ggml_prec_set_acc(a, GGML_PREC_BF16);
        ggml_prec_set_acc(b, GGML_PREC_BF16);
        ggml_cgraph* gf = ggml_new_graph(ctx);
        ggml_build_forward_expand(gf, a);
        ggml_build_forward_expand(gf, b);
        if (ggml_graph_compute_with_ctx(ctx, gf, 1) != GGML_STATUS_SUCCESS ||
            std::memcmp(a->data, b->data, ggml_nbytes(a)) != 0) {
            alike = false;
            break;
        }
    }
    ggml_free(ctx);
    return alike;
}

}  // namespace

bool ModelManager::product_weight_candidate(const TensorState& state) const {
    const ggml_tensor* t = state.tensor;
    if (!bf16_products || t == nullptr || t->type != GGML_TYPE_F16 || t->view_src != nullptr) return false;
    if (state.component == ModelComponent::Lora || state.op != 0 || state.split_buffer_type != nullptr) return false;
    // below 32 rows or 32 values a row, products with many activation columns stay exact on F16
    if (t->ne[0] < 32 || t->ne[1] < 32 || t->ne[2] != 1 || t->ne[3] != 1 || !ggml_is_contiguous(t)) return false;
    return state.compute_backend != nullptr && state.compute_backend == state.params_backend &&
           sd_backend_is_cpu(state.compute_backend);
}

bool ModelManager::note_product_weights(ggml_cgraph* graph) {
    if (!bf16_products || graph == nullptr) return false;
    // per weight: every use seen is the weight operand of a product that may round
    std::map<TensorState*, bool> seen;
    auto note = [&](const ggml_tensor* t, bool product) {
        if (t == nullptr || t->op != GGML_OP_NONE) return;
        TensorState* s = state_of(t);
        if (s == nullptr) return;
        auto [it, fresh] = seen.emplace(s, product);
        if (!fresh) it->second = it->second && product;
    };
    for (int i = 0; i < graph->n_nodes; ++i) {
        const ggml_tensor* node = graph->nodes[i];
        const bool rounds       = node->op == GGML_OP_MUL_MAT && node->op_params[0] == GGML_PREC_BF16;
        for (int j = 0; j < GGML_MAX_SRC; ++j) note(node->src[j], rounds && j == 0);
        note(node->view_src, false);
    }
    for (int i = 0; i < graph->n_leafs; ++i) note(graph->leafs[i]->view_src, false);
    bool rebuild = false;
    for (auto& [s, product] : seen) {
        if (!product_weight_candidate(*s) && !s->bf16_rounded) continue;
        if (product) {
            if (s->product_use == 0) s->product_use = 1;
            continue;
        }
        s->product_use = -1;
        if (s->bf16_rounded) {
            LOG_DEBUG("model manager reads '%s' back as F16 for a use other than products", s->name.c_str());
            if (!restore_product_weight(*s)) invalidate_sources({s});
            rebuild = true;
        }
    }
    return rebuild;
}

bool ModelManager::restore_product_weight(TensorState& state) {
    state.tensor->type = GGML_TYPE_F16;
    state.bf16_rounded = false;
    state.lora_version = -1;  // adapters merge into the weight again
    if (state.tensor->data == nullptr) return true;
    return load_tensors({&state});
}

void ModelManager::round_product_weights(const StateList& states) {
    if (!bf16_products || bf16_rounding_alike < 0) return;
    std::set<ggml_backend_buffer_t> owned;
    for (const auto& block : params_blocks) {
        if (block->buffer != nullptr) owned.insert(block->buffer);
    }
    StateList work;
    for (TensorState* s : states) {
        if (s->product_use != 1 || s->bf16_rounded || !s->loaded || !product_weight_candidate(*s)) continue;
        ggml_tensor* t = s->tensor;
        if (t->data == nullptr || owned.count(t->buffer) == 0 || !ggml_backend_buffer_is_host(t->buffer)) continue;
        work.push_back(s);
    }
    if (work.empty()) return;
    if (bf16_rounding_alike == 0) {
        bf16_rounding_alike = rounding_matches_the_library() && cpu_products_round_alike() ? 1 : -1;
        if (bf16_rounding_alike < 0) {
            LOG_DEBUG("model manager keeps F16 product weights: the CPU products do not round them to bfloat16");
            return;
        }
    }
    // pieces of about 4 MiB over all the weights, shared by up to n_threads workers
    constexpr int64_t kPiece = int64_t{1} << 21;
    std::vector<std::pair<uint16_t*, int64_t>> pieces;
    int64_t total = 0;
    for (TensorState* s : work) {
        auto* data      = static_cast<uint16_t*>(s->tensor->data);
        const int64_t n = ggml_nelements(s->tensor);
        for (int64_t i = 0; i < n; i += kPiece) pieces.emplace_back(data + i, std::min(kPiece, n - i));
        total += n;
    }
    std::atomic<size_t> next{0};
    auto worker = [&]() {
        for (size_t i = next++; i < pieces.size(); i = next++) round_f16_to_bf16(pieces[i].first, pieces[i].second);
    };
    const uint32_t wanted = n_threads > 0 ? n_threads : std::min(std::thread::hardware_concurrency(), 8u);
    const size_t workers  = std::min<size_t>(pieces.size(), std::max<uint32_t>(wanted, 1));
    std::vector<std::thread> threads;
    for (size_t i = 1; i < workers; ++i) {
        try {
            threads.emplace_back(worker);
        } catch (const std::system_error&) {
            break;  // no room for another thread: this one and those started share the pieces
        }
    }
    worker();
    for (std::thread& t : threads) t.join();
    for (TensorState* s : work) {
        s->tensor->type = GGML_TYPE_BF16;
        s->bf16_rounded = true;
    }
    LOG_INFO("model manager rounded %zu F16 product weights (%.2f MB) to bfloat16", work.size(),
              model_manager_mib(static_cast<uint64_t>(total) * 2));
}
