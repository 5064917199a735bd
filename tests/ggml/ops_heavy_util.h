// Helpers of the heavy-operation tests: deterministic inputs shared with tools/gen_ggml_ops_goldens.py,
// the golden-value reader, graph evaluation with a chosen thread count and kernel path.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"

#include "../../ggml/src/ggml-cpu/kernels.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ops_test {

// Values u/2^23 - 1 of a 32-bit LCG (exact in float), the same sequence the golden script uses.
inline std::vector<float> lcg(uint32_t seed, size_t n) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = (float)((double)(s >> 8) / 8388608.0 - 1.0);
    }
    return v;
}

struct ContextDeleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using Context = std::unique_ptr<ggml_context, ContextDeleter>;

inline Context make_context(size_t bytes = 64u << 20) {
    ggml_init_params p = {bytes, nullptr, false};
    return Context(ggml_init(p));
}

// Tensor of `type` holding `values` (F32 logical order), converted as the library converts.
inline ggml_tensor * tensor_from(ggml_context * ctx, ggml_type type, const int64_t ne[4], const std::vector<float> & values) {
    ggml_tensor * t = ggml_new_tensor(ctx, type, 4, ne);
    const int64_t n = ggml_nelements(t);
    if (type == GGML_TYPE_F32) {
        std::copy(values.begin(), values.begin() + n, (float *)t->data);
    } else if (type == GGML_TYPE_F16) {
        ggml_fp32_to_fp16_row(values.data(), (ggml_fp16_t *)t->data, n);
    } else if (type == GGML_TYPE_BF16) {
        ggml_fp32_to_bf16_row_ref(values.data(), (ggml_bf16_t *)t->data, n);
    } else if (type == GGML_TYPE_I32) {
        for (int64_t i = 0; i < n; ++i) ((int32_t *)t->data)[i] = (int32_t)values[i];
    } else {
        ggml_quantize_chunk(type, values.data(), t->data, 0, n / ne[0], ne[0], nullptr);
    }
    return t;
}

inline ggml_tensor * filled(ggml_context * ctx, ggml_type type, std::vector<int64_t> ne, uint32_t seed, float scale = 1.0f) {
    while (ne.size() < 4) ne.push_back(1);
    const int64_t n = ne[0] * ne[1] * ne[2] * ne[3];
    std::vector<float> v = lcg(seed, (size_t)n);
    for (float & x : v) x *= scale;
    return tensor_from(ctx, type, ne.data(), v);
}

// Elements of t in logical order (dimension 0 fastest) as float; any strides, F32/F16/BF16/quantised rows.
inline std::vector<float> values_of(const ggml_tensor * t) {
    std::vector<float> out;
    out.reserve((size_t)ggml_nelements(t));
    const auto * tr = ggml_get_type_traits(t->type);
    std::vector<float> row((size_t)t->ne[0]);
    for (int64_t i3 = 0; i3 < t->ne[3]; ++i3)
        for (int64_t i2 = 0; i2 < t->ne[2]; ++i2)
            for (int64_t i1 = 0; i1 < t->ne[1]; ++i1) {
                const char * r = (const char *)t->data + i1 * t->nb[1] + i2 * t->nb[2] + i3 * t->nb[3];
                if (t->type == GGML_TYPE_F32) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) out.push_back(*(const float *)(r + i0 * t->nb[0]));
                } else if (t->type == GGML_TYPE_F16) {
                    for (int64_t i0 = 0; i0 < t->ne[0]; ++i0) out.push_back(ggml_fp16_to_fp32(*(const ggml_fp16_t *)(r + i0 * t->nb[0])));
                } else {
                    tr->to_float(r, row.data(), t->ne[0]);
                    out.insert(out.end(), row.begin(), row.end());
                }
            }
    return out;
}

// The bit patterns of v, for comparisons that tell -0 from +0 and any two NaNs apart.
inline std::vector<uint32_t> bits_of(const std::vector<float> & v) {
    std::vector<uint32_t> b(v.size());
    if (!v.empty()) std::memcpy(b.data(), v.data(), v.size() * sizeof(float));
    return b;
}

// Computes the graph ending at `out` with n_threads and returns its values. The graph and its work
// buffer live only for the call, so the tensors' context need not grow with the number of kernel
// paths or thread counts a test runs.
inline std::vector<float> compute(ggml_context *, ggml_tensor * out, int n_threads) {
    const Context graph_ctx = make_context(ggml_graph_overhead());
    ggml_cgraph * g = ggml_new_graph(graph_ctx.get());
    ggml_build_forward_expand(g, out);
    ggml_cplan plan = ggml_graph_plan(g, n_threads, nullptr);
    std::vector<uint8_t> work(plan.work_size + 64);
    plan.work_data = work.data() + (64 - (uintptr_t)work.data() % 64) % 64;
    const ggml_status st = ggml_graph_compute(g, &plan);
    if (st != GGML_STATUS_SUCCESS) throw std::runtime_error("graph compute failed");
    return values_of(out);
}

// Kernel paths this processor runs.
inline std::vector<ggml_cpu_kernel_path> available_paths() {
    std::vector<ggml_cpu_kernel_path> v;
    for (int p = 0; p < GGML_CPU_KERNEL_COUNT; ++p) {
        if (ggml_cpu_kernels_for((ggml_cpu_kernel_path)p)) v.push_back((ggml_cpu_kernel_path)p);
    }
    return v;
}

// Restores the detected kernel path and the BLAS route when a test ends.
struct PathGuard {
    ~PathGuard() {
        ggml_cpu_kernel_path_set(ggml_cpu_kernel_path_detect());
        ggml_cpu_mul_mat_set_blas(true);
    }
};

// Largest |a - b| / (atol + rtol * |b|) over the vectors (> 1 means out of tolerance).
inline double excess(const std::vector<float> & a, const std::vector<float> & b, double atol, double rtol, size_t * where = nullptr) {
    if (a.size() != b.size()) return INFINITY;
    double worst = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = std::fabs((double)a[i] - (double)b[i]);
        const double e = std::isnan(d) ? INFINITY : d / (atol + rtol * std::fabs((double)b[i]));
        if (e > worst) {
            worst = e;
            if (where) *where = i;
        }
    }
    return worst;
}

// Largest |got - sum| of a product of weights x (M rows of K) and activations w (N rows of K), got N x M
// with m fastest, against double sums, in units of tol of the sum of |products| (+1e-6); NaN counts
// as infinite (> 1 means out of tolerance).
inline double product_error(const std::vector<float> & got, const std::vector<float> & x, const std::vector<float> & w,
                            int64_t K, int64_t M, int64_t N, double tol) {
    double worst = 0.0;
    for (int64_t n = 0; n < N; ++n)
        for (int64_t m = 0; m < M; ++m) {
            double s = 0, q = 0;
            for (int64_t k = 0; k < K; ++k) {
                const double p = (double)x[(size_t)(m * K + k)] * w[(size_t)(n * K + k)];
                s += p;
                q += std::fabs(p);
            }
            const double d = std::fabs(got[(size_t)(n * M + m)] - s) / (tol * q + 1e-6);
            worst = std::max(worst, std::isnan(d) ? INFINITY : d);
        }
    return worst;
}

// One record of tests/data/ggml_ops/goldens.txt.
struct Golden {
    std::string op;
    std::map<std::string, std::string> params;
    std::vector<float> values;

    int i(const std::string & k) const { return std::stoi(params.at(k)); }
    double f(const std::string & k) const { return std::stod(params.at(k)); }
    const std::string & s(const std::string & k) const { return params.at(k); }
    std::string name() const { return params.count("name") ? params.at("name") : op; }
};

inline const std::vector<Golden> & goldens() {
    static const std::vector<Golden> all = [] {
        std::vector<Golden> v;
        std::ifstream in(std::string(SD_TEST_DATA_DIR) + "/ggml_ops/goldens.txt");
        if (!in) throw std::runtime_error("missing goldens.txt");
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("case ", 0) != 0) continue;
            Golden g;
            std::istringstream hs(line.substr(5));
            hs >> g.op;
            std::string kv;
            while (hs >> kv) {
                const size_t eq = kv.find('=');
                g.params[kv.substr(0, eq)] = kv.substr(eq + 1);
            }
            std::string body;
            std::getline(in, body);
            std::istringstream bs(body);
            size_t n = 0;
            bs >> n;
            g.values.resize(n);
            for (size_t i = 0; i < n; ++i) bs >> g.values[i];
            v.push_back(std::move(g));
        }
        return v;
    }();
    return all;
}

inline std::vector<const Golden *> goldens_of(const std::string & op) {
    std::vector<const Golden *> v;
    for (const Golden & g : goldens()) if (g.op == op) v.push_back(&g);
    return v;
}

}  // namespace ops_test
