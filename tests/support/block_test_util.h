// Test helpers for the network blocks: the fill formula shared with tools/model_blocks_goldens.py,
// the golden table, a graph harness that builds blocks in a data-holding context, fills their
// parameters by name and runs the graph on the CPU, and a bare context for shape-only checks.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/graph/ggml_runner.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml.h"
#include "model/common/block.h"
#include "model/common/ggml_extend.h"
#include "support/golden_file.h"

namespace bt {

inline float fill_value(int64_t i, double seed) {
    const double x = static_cast<double>(i);
    return static_cast<float>(0.5 * std::sin(0.7 * x + seed) + 0.25 * std::cos(1.3 * x + 2.0 * seed));
}

inline double name_seed(const std::string& name) {
    int sum = 0;
    for (unsigned char c : name) sum += c;
    return (sum % 101) * 0.05;
}

inline std::vector<float> fill(int64_t n, double seed) {
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) v[static_cast<size_t>(i)] = fill_value(i, seed);
    return v;
}

inline const std::map<std::string, std::vector<float>>& goldens() {
    static const auto table = load_golden_records<float>("model_blocks_golden.txt");
    return table;
}

inline const std::vector<float>& golden(const std::string& name) {
    auto it = goldens().find(name);
    if (it == goldens().end()) {
        ADD_FAILURE() << "no golden " << name;
        static const std::vector<float> empty;
        return empty;
    }
    return it->second;
}

// Largest absolute difference relative to max(1, largest absolute golden value).
inline void expect_near_all(const std::vector<float>& got, const std::vector<float>& want, float tol,
                            const std::string& what) {
    ASSERT_EQ(got.size(), want.size()) << what;
    float scale = 1.0f;
    for (float w : want) scale = std::max(scale, std::fabs(w));
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_NEAR(got[i], want[i], tol * scale) << what << " at " << i;
    }
}

// A bare context, by default holding tensor headers only.
struct CtxHolder {
    explicit CtxHolder(bool no_alloc = true, size_t mem = size_t{4} << 20) {
        ctx = ggml_init({mem, nullptr, no_alloc});
    }
    ~CtxHolder() { ggml_free(ctx); }
    ggml_context* ctx;
};

// The extents of t up to its last dimension above one.
inline std::vector<int64_t> extents(const ggml_tensor* t) {
    std::vector<int64_t> ne;
    for (int i = 0; i < ggml_n_dims(t); ++i) ne.push_back(t->ne[i]);
    return ne;
}

struct BackendDeleter {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};

// A compute context that holds data, with the build-in tensors a runner would add.
class Graph {
public:
    explicit Graph(size_t mem_bytes = size_t{64} << 20, bool with_backend = true) {
        ggml_init_params params{mem_bytes, nullptr, false};
        ctx_ = ggml_init(params);
        if (with_backend) backend_.reset(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
        ggml_tensor* one = ggml_new_tensor_1d(ctx_, GGML_TYPE_F32, 1);
        ggml_set_name(one, SD_BUILD_IN_ONE_NAME);
        static_cast<float*>(one->data)[0] = 1.0f;
        ggml_tensor* zero = ggml_new_tensor_1d(ctx_, GGML_TYPE_I32, 1);
        ggml_set_name(zero, SD_BUILD_IN_ZERO_INT_NAME);
        static_cast<int32_t*>(zero->data)[0] = 0;
        rctx.ctx     = ctx_;
        rctx.backend = backend_.get();
    }
    ~Graph() { ggml_free(ctx_); }
    Graph(const Graph&)            = delete;
    Graph& operator=(const Graph&) = delete;

    ggml_context* ctx() { return ctx_; }
    ggml_backend_t backend() { return backend_.get(); }

    static void set(ggml_tensor* t, const std::vector<float>& values) {
        EXPECT_EQ(static_cast<size_t>(ggml_nelements(t)), values.size());
        const int64_t n = ggml_nelements(t);
        switch (t->type) {
            case GGML_TYPE_F32:
                for (int64_t i = 0; i < n; ++i) static_cast<float*>(t->data)[i] = values[static_cast<size_t>(i)];
                break;
            case GGML_TYPE_F16:
                for (int64_t i = 0; i < n; ++i)
                    static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(values[static_cast<size_t>(i)]);
                break;
            case GGML_TYPE_I32:
                for (int64_t i = 0; i < n; ++i)
                    static_cast<int32_t*>(t->data)[i] = static_cast<int32_t>(values[static_cast<size_t>(i)]);
                break;
            default:
                ggml_quantize_chunk(t->type, values.data(), t->data, 0, n / t->ne[0], t->ne[0], nullptr);
                break;
        }
    }

    ggml_tensor* input(const std::vector<int64_t>& ne, double seed, ggml_type type = GGML_TYPE_F32) {
        ggml_tensor* t = new_tensor(type, ne);
        set(t, fill(ggml_nelements(t), seed));
        return t;
    }

    ggml_tensor* new_tensor(ggml_type type, const std::vector<int64_t>& ne) {
        return ggml_new_tensor(ctx_, type, static_cast<int>(ne.size()), ne.data());
    }

    // Initialises a block tree here and fills every parameter from its full name.
    void init_block(GGMLBlock& block, const std::string& prefix, const String2TensorStorage& storage = {}) {
        block.init(ctx_, storage, prefix);
        std::map<std::string, ggml_tensor*> tensors;
        block.collect_param_tensors(tensors, prefix);
        for (auto& [name, t] : tensors) set(t, fill(ggml_nelements(t), name_seed(name)));
    }

    std::vector<float> compute(ggml_tensor* out, int n_threads = 2) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx_, 8192, false);
        ggml_build_forward_expand(gf, out);
        EXPECT_EQ(ggml_graph_compute_with_ctx(ctx_, gf, n_threads), GGML_STATUS_SUCCESS);
        return read(out);
    }

    static std::vector<float> read(ggml_tensor* t) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)));
        for (int64_t i3 = 0, k = 0; i3 < t->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < t->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0, ++k) {
                        const char* p = static_cast<const char*>(t->data) + i0 * t->nb[0] + i1 * t->nb[1] +
                                        i2 * t->nb[2] + i3 * t->nb[3];
                        v[static_cast<size_t>(k)] = t->type == GGML_TYPE_F16
                                                        ? ggml_fp16_to_fp32(*reinterpret_cast<const ggml_fp16_t*>(p))
                                                        : *reinterpret_cast<const float*>(p);
                    }
        return v;
    }

    GGMLRunnerContext rctx;

private:
    ggml_context* ctx_ = nullptr;
    std::unique_ptr<ggml_backend, BackendDeleter> backend_;
};

// Whether a graph of out holds a node of the given operation.
inline bool graph_has_op(ggml_context* ctx, ggml_tensor* out, ggml_op op) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(gf, out);
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) {
        if (ggml_graph_node(gf, i)->op == op) return true;
    }
    return false;
}

inline int graph_count_op(ggml_context* ctx, ggml_tensor* out, ggml_op op) {
    ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
    ggml_build_forward_expand(gf, out);
    int n = 0;
    for (int i = 0; i < ggml_graph_n_nodes(gf); ++i) n += ggml_graph_node(gf, i)->op == op;
    return n;
}

inline TensorStorage storage_entry(const std::string& name, ggml_type type, std::vector<int64_t> ne) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    for (size_t i = 0; i < ne.size() && i < SD_MAX_DIMS; ++i) ts.ne[i] = ne[i];
    ts.n_dims = static_cast<int32_t>(ne.size());
    return ts;
}

// Parameter tensors as a model file lists them (F32 entries).
inline String2TensorStorage tensor_catalogue(const std::map<std::string, ggml_tensor*>& tensors) {
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) map[name] = storage_entry(name, GGML_TYPE_F32, extents(t));
    return map;
}

// The catalogue a model file of `block` under `prefix` would have (F32 entries in the real names).
inline String2TensorStorage block_catalogue(GGMLBlock& block, const std::string& prefix) {
    CtxHolder h(true, size_t{64} << 20);
    block.init(h.ctx, {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    return tensor_catalogue(tensors);
}

// The exact (erf) GELU in double: x·Φ(x).
inline double gelu_erf(double x) { return 0.5 * x * (1.0 + std::erf(x / std::sqrt(2.0))); }

// A block of identity layers for checking its activation: initialised in g with every matrix the
// identity where its rows and columns meet (ones at i0 == i1, zeros elsewhere) and every vector zero,
// except the vectors whose names end in one of `vectors`' keys, which take the given values (zeros
// beyond them). Checks of the activation form can then be computed by hand.
inline void init_identity_block(Graph& g, GGMLBlock& block, const std::string& prefix,
                                const std::map<std::string, std::vector<float>>& vectors = {}) {
    block.init(g.ctx(), {}, prefix);
    std::map<std::string, ggml_tensor*> tensors;
    block.collect_param_tensors(tensors, prefix);
    for (auto& [name, t] : tensors) {
        std::vector<float> v(static_cast<size_t>(ggml_nelements(t)), 0.0f);
        if (ggml_n_dims(t) >= 2) {
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                if (i1 < t->ne[0]) v[static_cast<size_t>(i1 * t->ne[0] + i1)] = 1.0f;
            }
        } else {
            for (const auto& [suffix, values] : vectors) {
                const bool ends = name.size() >= suffix.size() &&
                                  name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
                if (!ends) continue;
                std::copy_n(values.begin(), std::min(values.size(), v.size()), v.begin());
            }
        }
        Graph::set(t, v);
    }
}

}  // namespace bt
