#pragma once

// Helpers of the tests of the library's own additions (int8 products, FP8 types, attention
// nodes): the LCG that tools/gen_sd_int8_goldens.py mirrors, contexts and graph evaluation.

#include "ggml.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "ggml-test-gpu.h"

#include <cctype>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace sd_test {

inline std::vector<uint32_t> lcg_states(uint32_t seed, size_t n) {
    std::vector<uint32_t> v(n);
    uint32_t s = seed;
    for (size_t i = 0; i < n; ++i) {
        s = s * 1664525u + 1013904223u;
        v[i] = s;
    }
    return v;
}

// Values u/2^23 - 1, exact in float.
inline std::vector<float> lcg_f32(uint32_t seed, size_t n) {
    std::vector<float> v(n);
    const auto st = lcg_states(seed, n);
    for (size_t i = 0; i < n; ++i) v[i] = (float) ((double) (st[i] >> 8) / 8388608.0 - 1.0);
    return v;
}

// Bytes -128..127.
inline std::vector<int8_t> lcg_i8(uint32_t seed, size_t n) {
    std::vector<int8_t> v(n);
    const auto st = lcg_states(seed, n);
    for (size_t i = 0; i < n; ++i) v[i] = (int8_t) ((int) ((st[i] >> 8) % 256) - 128);
    return v;
}

struct ContextDeleter {
    void operator()(ggml_context * c) const { ggml_free(c); }
};
using Context = std::unique_ptr<ggml_context, ContextDeleter>;

inline Context make_context(size_t bytes = 32u << 20, bool no_alloc = false) {
    ggml_init_params p = {bytes, nullptr, no_alloc};
    return Context(ggml_init(p));
}

inline void compute(ggml_context * ctx, ggml_tensor * out, int n_threads) {
    ggml_cgraph * g = ggml_new_graph(ctx);
    ggml_build_forward_expand(g, out);
    if (ggml_graph_compute_with_ctx(ctx, g, n_threads) != GGML_STATUS_SUCCESS) throw std::runtime_error("graph compute failed");
}

// The CPU back end's support answer, asked as a user asks it.
inline bool cpu_supports(const ggml_tensor * op) {
    static ggml_backend_t cpu = ggml_backend_cpu_init();
    return ggml_backend_supports_op(cpu, op);
}

// A regular expression matching the text literally.
inline std::string lit(const std::string & text) {
    std::string out;
    for (char ch : text) out += (isalnum((unsigned char) ch) || ch == ' ' || ch == '_') ? std::string(1, ch) : std::string(".");
    return out;
}

// The CPU-backed GPU-type device 0. Its registry is created once per process by the first
// caller, so this registers it exactly as test_backend.cpp does (two devices, 64 MiB and 1 MiB):
// whichever test runs first, the others find the devices they expect.
inline ggml_backend_dev_t test_gpu_device() {
    static const size_t sizes[2] = {size_t(64) << 20, size_t(1) << 20};
    ggml_backend_reg_t reg = ggml_backend_test_gpu_register(2, sizes);
    return reg ? ggml_backend_reg_dev_get(reg, 0) : nullptr;
}

inline std::string data_path(const std::string & name) { return std::string(SD_TEST_DATA_DIR) + "/ggml_sd/" + name; }

} // namespace sd_test
