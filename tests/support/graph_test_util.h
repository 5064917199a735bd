// Test helpers for the graph runtime: the test-only GPU devices, a recording residency manager
// and a chain runner of linear layers with cut marks.
#pragma once

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/backend/backend_manager.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/ggml_runner.h"
#include "core/graph/residency_manager.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-test-gpu.h"
#include "ggml.h"

namespace graph_test {

// Two CPU-backed "GPU" devices of 3 GiB each (registered once per process).
inline ggml_backend_reg_t register_test_gpus() {
    // The cast to size_t comes before the shift because 3 << 30 is 3221225472, more than a 32-bit
    // int can hold.
    static const size_t sizes[2] = {size_t{3} << 30, size_t{3} << 30};
    return ggml_backend_test_gpu_register(2, sizes);
}

// Goes through register_test_gpus() on each lookup, so no test has to register the devices first;
// i is 0 or 1.
inline ggml_backend_dev_t test_gpu_device(size_t i) { return ggml_backend_reg_dev_get(register_test_gpus(), i); }

struct BackendDeleter {
    void operator()(ggml_backend_t b) const { ggml_backend_free(b); }
};
using BackendPtr = std::unique_ptr<ggml_backend, BackendDeleter>;

// The caller owns the returned back end, and it must outlive the buffers and runners created on
// it.
inline BackendPtr make_test_gpu_backend(size_t i) { return BackendPtr(ggml_backend_dev_init(test_gpu_device(i), nullptr)); }
inline BackendPtr make_cpu_backend() { return BackendPtr(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr)); }

// Residency manager that keeps weights where they are and records every call. Capacity: a
// request fits when its bytes plus the listed tensors' bytes stay within its limit (0 = no limit).
class RecordingManager : public DeviceResidencyManager {
public:
    // These switches are the answers the overrides below give back; a test flips one to steer the
    // runner down another path, for example prepare_ok = false to make prepare_params report
    // failure.
    bool segmented        = true;
    bool prefetch         = true;
    bool bf16_products    = false;
    bool prepare_ok       = true;
    bool prefetchable     = true;
    int prefetch_result   = 0;
    bool activate_ok      = true;
    bool assign_ok        = true;
    bool ensure_ok        = true;
    // Weights the manager knows. A tensor outside this set never fits on a GPU back end and is not
    // resolved as a parameter, so tests that fill their own runner must insert its tensors here.
    std::unordered_set<const ggml_tensor*> registered;
    std::map<const ggml_tensor*, ggml_backend_t> placement;  // compute back end per weight, once assigned

    // Call logs in call order, one entry per call, holding a copy of the list that was passed.
    std::vector<TensorList> prepared;
    std::vector<TensorList> released;
    std::vector<TensorList> prefetched;
    std::vector<TensorList> activated;
    std::vector<TensorList> evicted;
    std::vector<std::pair<TensorList, ggml_backend_t>> assigned;
    std::vector<std::vector<TensorList>> eviction_orders;
    std::vector<TensorList> ensure_protected;
    int ensure_calls   = 0;
    int clear_calls    = 0;
    int fits_calls     = 0;
    std::map<uint64_t, std::function<bool()>> reclaimers;
    // Keeps only the latest byte count per owner and back end, unlike the logs above.
    std::map<std::pair<uint64_t, ggml_backend_t>, uint64_t> residency;
    std::vector<uint64_t> removed_owners;

    static uint64_t tensor_bytes(const TensorList& tensors) {
        uint64_t total = 0;
        for (ggml_tensor* t : tensors) total += ggml_nbytes(t);
        return total;
    }

    bool segmented_compute_enabled() const override { return segmented; }
    bool prefetch_enabled() const override { return prefetch; }
    bool bf16_products_enabled() const override { return bf16_products; }
    // A second registration for the same owner replaces the first.
    void set_workspace_reclaimer(uint64_t owner, std::function<bool()> reclaimer) override {
        reclaimers[owner] = std::move(reclaimer);
    }
    void remove_runtime_owner(uint64_t owner) override {
        reclaimers.erase(owner);
        removed_owners.push_back(owner);
    }
    // Null and CPU back ends always fit. Otherwise a weight counts unless it was assigned to a
    // different back end; one not assigned yet counts too. With limit 1000, a request of 600 and
    // two weights of 300, one of them placed elsewhere, the sum is 900 and fits; with both here it
    // is 1200 and does not.
    bool fits_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& tensors) const override {
        // The override is const, so the counter needs the cast; it also counts calls that return
        // early.
        ++const_cast<RecordingManager*>(this)->fits_calls;
        if (request.backend == nullptr || sd_backend_is_cpu(request.backend)) return true;
        uint64_t bytes = request.bytes;
        for (ggml_tensor* t : tensors) {
            // Checked before the limit, so an unregistered weight is refused even when the limit
            // is 0.
            if (registered.count(t) == 0) return false;
            auto it = placement.find(t);
            if (it == placement.end() || it->second == request.backend) bytes += ggml_nbytes(t);
        }
        return request.limit == 0 || bytes <= request.limit;
    }
    // The placement is recorded whatever assign_ok says, and it changes what later capacity checks
    // count.
    bool assign_compute_backend(const TensorList& tensors, ggml_backend_t backend) override {
        assigned.emplace_back(tensors, backend);
        for (ggml_tensor* t : tensors) placement[t] = backend;
        return assign_ok;
    }
    // Follows view_src from the tensor itself towards its source, so a view of a weight, or a view
    // of such a view, resolves to the registered weight. Null input gives null.
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override {
        for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
            if (registered.count(t) != 0) return const_cast<ggml_tensor*>(t);
        }
        return nullptr;
    }
    bool prepare_params(const TensorList& tensors) override {
        prepared.push_back(tensors);
        return prepare_ok;
    }
    void release_compute_backend_params(const TensorList& tensors) override {
        // Empty lists are left out, so the size of released counts only calls that named tensors;
        // the other logs keep empty lists.
        if (!tensors.empty()) released.push_back(tensors);
    }
    void evict_compute_backend_params(const TensorList& tensors) override { evicted.push_back(tensors); }
    std::pair<bool, uint64_t> inspect_compute_backend_params(const TensorList& tensors) const override {
        return {prefetchable, tensor_bytes(tensors)};
    }
    void update_runtime_residency(uint64_t owner, ggml_backend_t backend, uint64_t bytes) override {
        residency[{owner, backend}] = bytes;
    }
    // Evicts nothing: it logs the offered groups and protected tensors, then repeats the plain
    // capacity check. That check also raises fits_calls, but only when ensure_ok is true.
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest& request, const TensorList& needed,
                                         const std::vector<TensorList>& groups, const TensorList& protect) override {
        ++ensure_calls;
        eviction_orders.push_back(groups);
        ensure_protected.push_back(protect);
        return ensure_ok && fits_compute_backend_capacity(request, needed);
    }
    int prefetch_params(uint64_t, const TensorList& tensors) override {
        prefetched.push_back(tensors);
        return prefetch_result;
    }
    bool activate_prefetched_params(uint64_t, const TensorList& tensors) override {
        activated.push_back(tensors);
        return activate_ok;
    }
    void clear_prefetched_params(uint64_t) override { ++clear_calls; }
};

// y = tanh(W_i y + b_i) for `layers` layers of width `dim` on a batch of `batch` columns;
// a cut mark after every layer whose index + 1 is a multiple of cut_every (0 = no marks).
class ChainRunner : public GGMLRunner {
public:
    ChainRunner(ggml_backend_t backend, const std::shared_ptr<RecordingManager>& manager, int layers, int dim,
                int batch, int cut_every)
        : GGMLRunner(backend, manager), layers_(layers), dim_(dim), batch_(batch), cut_every_(cut_every) {
        for (int i = 0; i < layers; ++i) {
            ggml_tensor* w = ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, dim, dim);
            ggml_format_name(w, "chain.layers.%d.weight", i);
            ggml_tensor* b = ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, dim);
            ggml_format_name(b, "chain.layers.%d.bias", i);
            weights.push_back(w);
            biases.push_back(b);
        }
        // Gives storage to every tensor in params_ctx at once, so all weights and biases must be
        // created before this line and can be filled only after it.
        params_buffer = ggml_backend_alloc_ctx_tensors(params_ctx, backend);
        ggml_backend_buffer_set_usage(params_buffer, GGML_BACKEND_BUFFER_USAGE_WEIGHTS);
        host_w.resize(static_cast<size_t>(layers));
        host_b.resize(static_cast<size_t>(layers));
        // The fixed seed makes runners of equal sizes hold identical values. Draws go layer by
        // layer, weight before bias, with the input last; reordering them changes all later
        // values.
        uint32_t state = 12345;
        auto next      = [&state]() {
            state = state * 1664525u + 1013904223u;
            // The shift leaves 24 bits, which a float holds exactly, and 16777216 is 2^24, so
            // results lie in [-0.5, 0.5). A shifted state of 4194304 gives 0.25 - 0.5 = -0.25.
            // Weights thus stay within 0.3 of zero, biases within 0.1 and inputs within 1.
            return (static_cast<float>(state >> 8) / 16777216.0f - 0.5f);
        };
        for (int i = 0; i < layers; ++i) {
            host_w[i].resize(static_cast<size_t>(dim * dim));
            host_b[i].resize(static_cast<size_t>(dim));
            for (float& v : host_w[i]) v = next() * 0.6f;
            for (float& v : host_b[i]) v = next() * 0.2f;
            ggml_backend_tensor_set(weights[i], host_w[i].data(), 0, ggml_nbytes(weights[i]));
            ggml_backend_tensor_set(biases[i], host_b[i].data(), 0, ggml_nbytes(biases[i]));
        }
        input.resize(static_cast<size_t>(dim * batch));
        for (float& v : input) v = next() * 2.0f;
        // A null manager is accepted; the weights are then registered nowhere.
        if (manager) {
            for (ggml_tensor* t = ggml_get_first_tensor(params_ctx); t; t = ggml_get_next_tensor(params_ctx, t)) {
                manager->registered.insert(t);
            }
        }
    }
    ~ChainRunner() override {
        // Must come before the buffer is freed, while the weights still have storage; the base
        // destructor runs only after this body.
        runner_end();
        if (params_buffer) ggml_backend_buffer_free(params_buffer);
    }

    std::string describe() const override { return "chain"; }

    ggml_cgraph* build() {
        ggml_cgraph* gf = new_graph_custom(4096);
        ggml_tensor* x  = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, dim_, batch_);
        ggml_set_name(x, "chain.input");
        // Points into the member vector, not a local, so the data stays valid after build returns;
        // do not resize input before the graph has run.
        set_backend_tensor_data(x, input.data());
        for (int i = 0; i < layers_; ++i) {
            x = ggml_mul_mat(compute_ctx, weights[i], x);
            x = ggml_add(compute_ctx, x, biases[i]);
            x = ggml_tanh(compute_ctx, x);
            if (cut_every_ > 0 && (i + 1) % cut_every_ == 0) {
                // The mark sits on the layer's final tanh result. With five layers and cut_every
                // 2, layers 1 and 3 are marked as chain.layers.0 and chain.layers.1, and layer 4
                // follows the last mark without one of its own.
                sd::ggml_graph_cut::mark_graph_cut(x, "chain.layers." + std::to_string(i / cut_every_), "x");
            }
        }
        ggml_build_forward_expand(gf, x);
        return gf;
    }

    std::optional<sd::Tensor<float>> run(bool release_after = false) {
        return compute([this]() { return build(); }, 2, release_after);
    }

    // Host reference of the chain.
    std::vector<float> reference() const {
        std::vector<float> y = input;
        for (int l = 0; l < layers_; ++l) {
            std::vector<float> out(y.size());
            for (int c = 0; c < batch_; ++c) {
                for (int o = 0; o < dim_; ++o) {
                    double acc = host_b[l][o];
                    // ggml stores the first extent contiguously, so row o of the weight starts at
                    // o * dim and column c of the batch at c * dim. With dim 4, o = 1, i = 2 and c
                    // = 2, this multiplies host_w[l][6] by y[10]. The sum is kept in double and
                    // rounded to float once per layer, so compare with a tolerance.
                    for (int i = 0; i < dim_; ++i) acc += double(host_w[l][o * dim_ + i]) * y[c * dim_ + i];
                    out[c * dim_ + o] = static_cast<float>(std::tanh(acc));
                }
            }
            // A separate output is needed because each output element reads the whole previous
            // column.
            y = std::move(out);
        }
        return y;
    }

    std::vector<ggml_tensor*> weights;
    std::vector<ggml_tensor*> biases;
    // Host copies that reference() reads instead of the tensors; a test that changes a weight on
    // the back end must change its copy too.
    std::vector<std::vector<float>> host_w;
    std::vector<std::vector<float>> host_b;
    std::vector<float> input;
    ggml_backend_buffer_t params_buffer = nullptr;

private:
    int layers_;
    int dim_;
    int batch_;
    int cut_every_;
};

// Count of captured log lines containing text.
template <typename Capture>
int count_lines(const Capture& capture, const std::string& text) {
    int n = 0;
    // A line counts once however often it contains the text, and an empty text matches every line.
    for (const auto& line : capture.lines()) n += line.text.find(text) != std::string::npos ? 1 : 0;
    return n;
}

}  // namespace graph_test
