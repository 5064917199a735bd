// Test helper: the parameter fill of the golden scripts (tools/sdref/fill.py) and a runner whose
// parameters live in a CPU buffer filled with it. The fill is an integer hash of the element
// index and of the seed of the full tensor name, uniform in [-1, 1); weights of two or more
// dimensions are scaled by gain/sqrt(fan-in), 1-D ".bias" tensors by bias_scale, F16 weights
// rounded on upload.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "support/graph_test_util.h"

namespace pf {

inline std::vector<float> hash_fill(int64_t n, const std::string& name) {
    uint32_t seed = 0;
    for (unsigned char c : name) seed += c;
    seed %= 101;
    std::vector<float> v(static_cast<size_t>(n));
    for (int64_t i = 0; i < n; ++i) {
        uint32_t h = static_cast<uint32_t>(static_cast<uint64_t>(i) * 2654435761u + seed * 40503u);
        h ^= h >> 15;
        h = static_cast<uint32_t>(static_cast<uint64_t>(h) * 2246822519u);
        h ^= h >> 13;
        v[static_cast<size_t>(i)] = static_cast<float>(static_cast<double>(h) / 2147483648.0 - 1.0);
    }
    return v;
}

struct FillScale {
    double gain       = 1.0;
    double bias_scale = 1.0;
};

inline bool ends_with_bias(const std::string& name) {
    return name.size() >= 5 && name.compare(name.size() - 5, 5, ".bias") == 0;
}

// The values of one tensor by its name; fan_in 0 takes the tensor's own (elements per last
// extent), which 3-D convolution kernels stored as [kw, kh, kt, in·out] need to be told.
inline std::vector<float> param_values(const ggml_tensor* t, const std::string& name, FillScale scale = {},
                                       int64_t fan_in = 0) {
    std::vector<float> v = hash_fill(ggml_nelements(t), name);
    const int dims       = ggml_n_dims(t);
    if (dims >= 2) {
        if (fan_in == 0) fan_in = ggml_nelements(t) / t->ne[dims - 1];
        const float gain = static_cast<float>(scale.gain / std::sqrt(static_cast<double>(fan_in)));
        for (float& x : v) x *= gain;
    } else if (ends_with_bias(name)) {
        const float bias_scale = static_cast<float>(scale.bias_scale);
        for (float& x : v) x *= bias_scale;
    }
    return v;
}

// Uploads values into an allocated F32, F16 or quantised tensor (rounded or quantised).
inline void upload_values(ggml_tensor* t, const std::vector<float>& v, const std::string& name = "") {
    ASSERT_EQ(static_cast<size_t>(ggml_nelements(t)), v.size()) << name;
    if (t->type == GGML_TYPE_F16) {
        std::vector<ggml_fp16_t> h(v.size());
        ggml_fp32_to_fp16_row(v.data(), h.data(), static_cast<int64_t>(v.size()));
        ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
    } else if (ggml_is_quantized(t->type)) {
        std::vector<char> q(ggml_nbytes(t));
        ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nelements(t) / t->ne[0], t->ne[0], nullptr);
        ggml_backend_tensor_set(t, q.data(), 0, q.size());
    } else {
        EXPECT_EQ(t->type, GGML_TYPE_F32) << name;
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
}

// Fills one allocated tensor by its name.
inline void fill_tensor(ggml_tensor* t, const std::string& name, FillScale scale = {}, int64_t fan_in = 0) {
    upload_values(t, param_values(t, name, scale, fan_in), name);
}

// Allocates the tensors of `params_ctx` on `backend`, fills every tensor of `tensors` by its name
// and registers it with `manager`. The caller frees the returned buffer.
inline ggml_backend_buffer_t fill_params(ggml_context* params_ctx, ggml_backend_t backend,
                                         const std::map<std::string, ggml_tensor*>& tensors,
                                         graph_test::RecordingManager& manager, FillScale scale = {}) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
    for (const auto& [name, t] : tensors) {
        fill_tensor(t, name, scale);
        manager.registered.insert(t);
    }
    return buffer;
}

// A runner (constructed with the recording manager as its last argument) with filled parameters.
template <typename Runner>
struct FilledRunner {
    template <typename... Args>
    explicit FilledRunner(ggml_backend_t backend, Args&&... args) : FilledRunner(FillScale{}, backend, args...) {}
    template <typename... Args>
    FilledRunner(FillScale scale, ggml_backend_t backend, Args&&... args)
        : manager(std::make_shared<graph_test::RecordingManager>()),
          runner(std::make_unique<Runner>(backend, std::forward<Args>(args)..., manager)) {
        std::map<std::string, ggml_tensor*> tensors;
        runner->get_param_tensors(tensors);
        buffer = fill_params(runner->params_ctx, backend, tensors, *manager, scale);
    }
    ~FilledRunner() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    FilledRunner(const FilledRunner&)            = delete;
    FilledRunner& operator=(const FilledRunner&) = delete;

    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Runner> runner;
    ggml_backend_buffer_t buffer = nullptr;
};

// A runner made by `make(backend, manager)` on a back end it owns (the CPU by default), with its
// parameters collected in `tensors` by `collect(runner, tensors)` (or under `prefix`) and filled.
template <typename Runner>
struct OwnedFilledRunner {
    template <typename Make, typename Collect>
    OwnedFilledRunner(Make&& make, Collect&& collect, graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : backend(std::move(device)),
          manager(std::make_shared<graph_test::RecordingManager>()),
          runner(make(backend.get(), manager)) {
        collect(*runner, tensors);
        buffer = fill_params(runner->params_ctx, backend.get(), tensors, *manager);
    }
    template <typename Make>
    OwnedFilledRunner(const std::string& prefix, Make&& make,
                      graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : OwnedFilledRunner(
              std::forward<Make>(make),
              [&prefix](Runner& r, std::map<std::string, ggml_tensor*>& t) { r.collect_param_tensors(t, prefix); },
              std::move(device)) {}
    ~OwnedFilledRunner() {
        runner.reset();
        if (buffer) ggml_backend_buffer_free(buffer);
    }
    OwnedFilledRunner(const OwnedFilledRunner&)            = delete;
    OwnedFilledRunner& operator=(const OwnedFilledRunner&) = delete;

    graph_test::BackendPtr backend;
    std::shared_ptr<graph_test::RecordingManager> manager;
    std::unique_ptr<Runner> runner;
    std::map<std::string, ggml_tensor*> tensors;
    ggml_backend_buffer_t buffer = nullptr;
};

// A diffusion runner built as Runner(backend, storage, prefix, manager) from a catalogue, its
// parameters under prefix filled.
template <typename Runner>
struct CatalogueFilledRunner : OwnedFilledRunner<Runner> {
    CatalogueFilledRunner(const String2TensorStorage& storage, const std::string& prefix,
                          graph_test::BackendPtr device = graph_test::make_cpu_backend())
        : OwnedFilledRunner<Runner>(
              prefix,
              [&](ggml_backend_t b, const auto& m) { return std::make_unique<Runner>(b, storage, prefix, m); },
              std::move(device)) {}
};

}  // namespace pf
