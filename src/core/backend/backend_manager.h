// The engine's door to the tensor library's back-end registry: device-name resolution, one
// cached back end per device, per-module placement from the assignment strings, and the small
// back-end helpers every runner uses (CPU threads, graph runs with an evaluation callback,
// synchronising reads, RPC servers).
#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/backend/backend_assignment.h"
#include "ggml-backend.h"
#include "ggml.h"

// Frees a back end; never lets an exception out (failures are logged).
struct SDBackendHandleDeleter {
    void operator()(ggml_backend_t backend) const noexcept;
};

class SDBackendManager {
public:
    SDBackendManager() = default;
    ~SDBackendManager();
    SDBackendManager(const SDBackendManager&)            = delete;
    SDBackendManager& operator=(const SDBackendManager&) = delete;

    // Resets, parses the three strings (null = empty) and validates them.
    bool init(const char* runtime, const char* params, const char* split_mode, std::string* error = nullptr);
    bool validate(std::string* error = nullptr) const;
    // Frees every cached back end and empties the three assignments.
    void reset();

    // The shared back end of the device a text names, created on first use; null on failure.
    ggml_backend_t init_cached_backend(const std::string& device_text);

    ggml_backend_t runtime_backend(SDBackendModule module);
    std::vector<ggml_backend_t> runtime_backends(SDBackendModule module);
    ggml_backend_t params_backend(SDBackendModule module);
    bool params_backend_is_disk(SDBackendModule module) const;
    bool params_backend_follows_runtime(SDBackendModule module) const;
    bool runtime_backend_is_cpu(SDBackendModule module);
    bool params_backend_is_cpu(SDBackendModule module);
    bool runtime_backend_supports_host_buffer(SDBackendModule module);
    // 1 (row) when the module's split mode is "row", else 0 (layer).
    int split_mode(SDBackendModule module) const;
    // The registry's split buffer type over the main back end's device; null when unavailable.
    ggml_backend_buffer_type_t split_buffer_type(ggml_backend_t main_backend, const std::vector<float>& proportions);

    const SDBackendAssignment& runtime_assignment() const { return runtime_; }
    const SDBackendAssignment& params_assignment() const { return params_; }
    const SDBackendAssignment& split_mode_assignment() const { return split_mode_; }
    size_t cached_backend_count() const { return cache_.size(); }

private:
    SDBackendAssignment runtime_;
    SDBackendAssignment params_;
    SDBackendAssignment split_mode_;
    std::unordered_map<std::string, std::unique_ptr<ggml_backend, SDBackendHandleDeleter>> cache_;
};

// Loads the optional back-end libraries once when no device or no CPU registry is present.
void sd_backend_load_if_needed();
// The device name a device text stands for ("cpu" -> "CPU", "gpu", "auto", a registry name, a
// device name or a prefix of one; any letter case), or the empty text.
std::string sd_backend_resolve_name(const std::string& device_text);
// Whether the back end's device name contains part (both lower-cased).
bool sd_backend_is(ggml_backend_t backend, const std::string& part);
bool sd_backend_is_cpu(ggml_backend_t backend);
ggml_backend_t sd_backend_cpu_init();
bool sd_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads);
// Installs (or with a null callback removes) the check a CPU back end asks between the nodes of a
// graph; true when the back end takes one.
bool sd_backend_cpu_set_abort_callback(ggml_backend_t backend, ggml_abort_callback callback, void* data);
// Runs the graph in chunks that end at each node the callback asks to observe.
ggml_status sd_backend_graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* graph,
                                                        ggml_backend_sched_eval_callback callback, void* user_data);
ggml_backend_buffer_t sd_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                          size_t max_tensor_size);
bool sd_backend_supports_cuda_mma(ggml_backend_t backend);
// Registers remote RPC servers (a ','-separated list) as devices.
bool add_rpc_devices(const std::string& servers);

// Stores value at flat element index i of t, converted to t's type.
void ggml_ext_im_set_f32_1d(const ggml_tensor* t, int i, float value);
void ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data,
                                          size_t offset, size_t size);
// The tensor's first element as a float (F32, F16, BF16, I32).
float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor);
