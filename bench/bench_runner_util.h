// Shared scaffolding of the full-network benchmarks: random weights for a runner's tensors, an
// all-F16 catalogue of a runner's own tensors, a residency manager that keeps every weight where
// it was loaded, a wall clock and the process's peak resident memory.
#pragma once

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/sd_api.h"
#include "core/graph/residency_manager.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/common/block.h"

namespace bench_runner {

// The engine's warnings and errors go to stderr; the rest of its log is dropped.
inline void log_warnings_to_stderr(sd_log_level_t level, const char* text, void*) {
    if (level >= SD_LOG_WARN) std::fputs(text, stderr);
}

// The largest compute buffer a runner reported since the last reset, in MiB.
inline double compute_buffer_mib = 0.0;

// log_warnings_to_stderr that also keeps compute_buffer_mib.
inline void log_compute_buffers(sd_log_level_t level, const char* text, void*) {
    log_warnings_to_stderr(level, text, nullptr);
    const char* key = std::strstr(text, "compute buffer size: ");
    if (key) compute_buffer_mib = std::max(compute_buffer_mib, std::atof(key + std::strlen("compute buffer size: ")));
}

// Every tensor uniform in [-0.02, 0.02], F16 where it is F16.
inline void randomise(std::map<std::string, ggml_tensor*>& tensors, uint32_t seed) {
    uint32_t s = seed;
    for (auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(static_cast<size_t>(n));
        for (auto& e : v) {
            s = s * 1664525u + 1013904223u;
            e = (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.02f;
        }
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            ggml_fp32_to_fp16_row(v.data(), h.data(), n);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
}

// The catalogue of a runner's own tensors, matrices and convolutions stored as F16.
inline String2TensorStorage f16_catalogue(const std::map<std::string, ggml_tensor*>& tensors) {
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name   = name;
        ts.type   = ggml_n_dims(t) >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ts.n_dims = ggml_n_dims(t);
        for (int i = 0; i < ts.n_dims; ++i) ts.ne[i] = t->ne[i];
        map[name] = ts;
    }
    return map;
}

// Weights stay where they were loaded: every registered tensor is resident on the CPU back end.
class ResidentWeights : public DeviceResidencyManager {
public:
    std::unordered_set<const ggml_tensor*> registered;
    void add(const std::map<std::string, ggml_tensor*>& tensors) {
        for (const auto& [n, t] : tensors) registered.insert(t);
    }
    bool segmented_compute_enabled() const override { return false; }
    bool prefetch_enabled() const override { return false; }
    void set_workspace_reclaimer(uint64_t, std::function<bool()>) override {}
    void remove_runtime_owner(uint64_t) override {}
    bool fits_compute_backend_capacity(const DeviceMemoryRequest&, const TensorList&) const override { return true; }
    bool assign_compute_backend(const TensorList&, ggml_backend_t) override { return true; }
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override {
        for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
            if (registered.count(t) != 0) return const_cast<ggml_tensor*>(t);
        }
        return nullptr;
    }
    bool prepare_params(const TensorList&) override { return true; }
    void release_compute_backend_params(const TensorList&) override {}
    void evict_compute_backend_params(const TensorList&) override {}
    std::pair<bool, uint64_t> inspect_compute_backend_params(const TensorList&) const override { return {false, 0}; }
    void update_runtime_residency(uint64_t, ggml_backend_t, uint64_t) override {}
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest&, const TensorList&, const std::vector<TensorList>&,
                                         const TensorList&) override {
        return true;
    }
    int prefetch_params(uint64_t, const TensorList&) override { return 0; }
    bool activate_prefetched_params(uint64_t, const TensorList&) override { return false; }
    void clear_prefetched_params(uint64_t) override {}
};

inline double now() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The options of the one-layer benchmarks over a square grid of picture tokens and some text tokens:
// [--image-tokens N] [--text-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]. False
// (after the usage or range line on stderr) for anything else.
struct LayerBenchOptions {
    int image_tokens = 1024;
    int text_tokens  = 256;
    int repeats      = 3;
    int threads      = static_cast<int>(std::thread::hardware_concurrency());
    bool peer        = true;
    bool flash       = true;
    int side         = 32;  // the grid's side, sqrt(image_tokens)
};
inline bool parse_layer_bench_options(int argc, char** argv, const char* program, LayerBenchOptions& o) {
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--image-tokens") && i + 1 < argc) o.image_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--text-tokens") && i + 1 < argc) o.text_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) o.repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) o.threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--plain")) o.flash = false;
        else if (!std::strcmp(argv[i], "--no-peer")) o.peer = false;
        else {
            std::fprintf(stderr, "usage: %s [--image-tokens N] [--text-tokens N] [--repeats N] "
                                 "[--threads T] [--plain] [--no-peer]\n", program);
            return false;
        }
    }
    o.side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(o.image_tokens))));
    if (o.side < 8 || o.side > 128 || o.side * o.side != o.image_tokens || o.text_tokens < 1 ||
        o.text_tokens > 4096 || o.repeats < 1 || o.threads < 1) {
        std::fprintf(stderr, "image tokens a square from 64 to 16384, text tokens 1 to 4096, repeats >= 1, "
                             "threads >= 1\n");
        return false;
    }
    return true;
}

// Wall-clock seconds of one first call and of `repeats` further calls (best and mean); false as
// soon as a call fails.
struct CallTimes {
    double first = 0.0;
    double best  = 0.0;
    double mean  = 0.0;
};
inline bool time_calls(int repeats, const std::function<bool()>& call, CallTimes& out) {
    double t0 = now();
    if (!call()) return false;
    out.first   = now() - t0;
    out.best    = std::numeric_limits<double>::infinity();
    double total = 0.0;
    for (int r = 0; r < repeats; ++r) {
        t0            = now();
        const bool ok = call();
        const double s = now() - t0;
        if (!ok) return false;
        out.best = std::min(out.best, s);
        total += s;
    }
    out.mean = total / repeats;
    return true;
}

// Runs a PyTorch peer script with Debian's python, reporting a failed run.
inline void run_torch_peer(const std::string& script_and_args) {
    const std::string cmd = "/usr/bin/python3 " + script_and_args;
    const int rc          = std::system(cmd.c_str());
    if (rc != 0) std::fprintf(stderr, "PyTorch peer failed (%d)\n", rc);
}

// Peak resident memory of this process so far, in MiB.
inline double peak_rss_mib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_maxrss) / 1024.0;
}

// The one-minute load average of the machine.
inline double load_average() {
    double l[1] = {0.0};
    return getloadavg(l, 1) == 1 ? l[0] : -1.0;
}

}  // namespace bench_runner
