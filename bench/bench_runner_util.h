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
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "api/sd_api.h"
#include "core/base/parallel_executor.h"
#include "core/graph/ggml_runner.h"
#include "core/graph/residency_manager.h"
#include "core/tensor/tensor.h"
#include "ggml-backend.h"
#include "ggml.h"
#include "model/common/block.h"
#include "model_io/manager/model_manager.h"
#include "model_io/writers/model_writers.h"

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

// Every tensor uniform in [-0.02, 0.02], stored in its own type (F16 rounded, others quantised).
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
        } else if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        } else {
            std::vector<char> q(ggml_nbytes(t));
            ggml_quantize_chunk(t->type, v.data(), q.data(), 0, n / t->ne[0], t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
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

// The f16_catalogue of a block tree's parameters under `prefix`, from its headers alone (`storage`
// is what the tree reads to choose its shapes).
template <class Block>
String2TensorStorage probe_f16_catalogue(Block& block, const std::string& prefix,
                                         const String2TensorStorage& storage = {}) {
    ggml_context* ctx = ggml_init({size_t{16} << 20, nullptr, true});
    block.init(ctx, storage, prefix);
    std::map<std::string, ggml_tensor*> t;
    block.collect_param_tensors(t, prefix);
    String2TensorStorage catalogue = f16_catalogue(t);
    ggml_free(ctx);
    return catalogue;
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

// An integer option "--name N" and where it goes.
struct IntOption {
    const char* name;
    int* value;
};

// A flag "--name" that sets its value to `when_given`.
struct FlagOption {
    const char* name;
    bool* value;
    bool when_given;
};

// Parses the integer options and flags of the tables; false after "usage: <usage>" on stderr for
// anything else.
inline bool parse_bench_options(int argc, char** argv, const std::vector<IntOption>& ints,
                                const std::vector<FlagOption>& flags, const char* usage) {
    for (int i = 1; i < argc; ++i) {
        const auto named = [&](const auto& e) { return !std::strcmp(argv[i], e.name); };
        const auto o     = std::find_if(ints.begin(), ints.end(), named);
        const auto f     = std::find_if(flags.begin(), flags.end(), named);
        if (o != ints.end() && i + 1 < argc) *o->value = std::atoi(argv[++i]);
        else if (f != flags.end()) *f->value = f->when_given;
        else {
            std::fprintf(stderr, "usage: %s\n", usage);
            return false;
        }
    }
    return true;
}

// parse_bench_options with the flags --plain (flash off) and --no-peer (peer off).
inline bool parse_bench_options(int argc, char** argv, const std::vector<IntOption>& ints, bool& flash, bool& peer,
                                const char* usage) {
    return parse_bench_options(argc, argv, ints, {{"--plain", &flash, false}, {"--no-peer", &peer, false}}, usage);
}

// The options of the one-layer benchmarks over a square grid of picture tokens and (unless
// with_text is false) some text tokens: [--image-tokens N] [--text-tokens N] [--repeats N]
// [--threads T] [--plain] [--no-peer]. False (after the usage or range line on stderr) for anything
// else.
struct LayerBenchOptions {
    bool with_text   = true;
    int image_tokens = 1024;
    int text_tokens  = 256;
    int repeats      = 3;
    int threads      = static_cast<int>(std::thread::hardware_concurrency());
    bool peer        = true;
    bool flash       = true;
    int side         = 32;  // the grid's side, sqrt(image_tokens)

    // The integer options, in the order the PyTorch peers take them.
    std::vector<IntOption> ints() {
        std::vector<IntOption> v{{"--image-tokens", &image_tokens}};
        if (with_text) v.push_back({"--text-tokens", &text_tokens});
        v.push_back({"--repeats", &repeats});
        v.push_back({"--threads", &threads});
        return v;
    }
};
inline bool parse_layer_bench_options(int argc, char** argv, const char* program, LayerBenchOptions& o) {
    const std::string usage = std::string(program) + " [--image-tokens N]" + (o.with_text ? " [--text-tokens N]" : "") +
                              " [--repeats N] [--threads T] [--plain] [--no-peer]";
    if (!parse_bench_options(argc, argv, o.ints(), o.flash, o.peer, usage.c_str())) return false;
    o.side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(o.image_tokens))));
    if (o.side < 8 || o.side > 128 || o.side * o.side != o.image_tokens ||
        (o.with_text && (o.text_tokens < 1 || o.text_tokens > 4096)) || o.repeats < 1 || o.threads < 1) {
        std::fprintf(stderr, "image tokens a square from 64 to 16384, %srepeats >= 1, threads >= 1\n",
                     o.with_text ? "text tokens 1 to 4096, " : "");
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

// run_torch_peer with the given integer options passed on as "--name N".
inline void run_torch_peer(const std::string& script, const std::vector<IntOption>& ints) {
    std::string cmd = script;
    for (const IntOption& o : ints) cmd += std::string(" ") + o.name + " " + std::to_string(*o.value);
    run_torch_peer(cmd);
}

// The best seconds of the engine's rows so far, by label (print_times and record_engine fill it).
inline std::map<std::string, double> engine_best;
inline void record_engine(const std::string& label, double best) { engine_best[label] = best; }

// Runs a PyTorch peer with Debian's python, echoing its output, and returns the best seconds of its
// result lines "torch <name>: <best> s..." by <name> (empty after a failed run, reported).
inline std::map<std::string, double> run_torch_peer_lines(const std::string& script_and_args) {
    std::map<std::string, double> best;
    std::fflush(stdout);
    FILE* p = popen(("/usr/bin/python3 " + script_and_args).c_str(), "r");
    char line[1024];
    while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
        std::fputs(line, stdout);
        const char* colon = std::strchr(line, ':');
        double s          = 0.0;
        if (std::strncmp(line, "torch ", 6) == 0 && colon != nullptr && std::sscanf(colon + 1, " %lf s", &s) == 1) {
            best[std::string(line + 6, static_cast<size_t>(colon - (line + 6)))] = s;
        }
    }
    std::fflush(stdout);
    const int rc = p == nullptr ? -1 : pclose(p);
    if (rc != 0) {
        std::fprintf(stderr, "PyTorch peer failed (%d)\n", rc);
        best.clear();
    }
    return best;
}

// Prints "ratio <engine row>: <r> of torch F32, <r> of torch BF16", engine time over peer time in
// the same run, for every engine row whose label starts with a peer row's name (the engine's adds
// its weight type) that has an "F32" or "BF16" form.
inline void print_peer_ratios(const std::map<std::string, double>& peer) {
    for (const auto& [label, best] : engine_best) {
        std::string line;
        for (const char* mode : {" F32", " BF16"}) {
            for (const auto& [name, seconds] : peer) {
                const size_t n = name.size() - std::strlen(mode);
                if (name.size() <= std::strlen(mode) || name.compare(n, std::string::npos, mode) != 0) continue;
                if (label.compare(0, n, name, 0, n) != 0 || (label.size() > n && label[n] != ' ') || seconds <= 0.0) continue;
                char part[96];
                std::snprintf(part, sizeof part, "%s%.2f of torch%s", line.empty() ? " " : ", ", best / seconds, mode);
                line += part;
                break;
            }
        }
        if (!line.empty()) std::printf("ratio %s:%s\n", label.c_str(), line.c_str());
    }
    std::fflush(stdout);
}

// run_torch_peer_lines, then the ratios of the engine's rows to the peer's.
inline void run_torch_peer_ratios(const std::string& script_and_args) {
    print_peer_ratios(run_torch_peer_lines(script_and_args));
}

// The same with the integer options passed on as "--name N".
inline void run_torch_peer_ratios(const std::string& script, const std::vector<IntOption>& ints) {
    std::string cmd = script;
    for (const IntOption& o : ints) cmd += std::string(" ") + o.name + " " + std::to_string(*o.value);
    run_torch_peer_ratios(cmd);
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

// The CPU back end and a pool of `threads` workers for the benchmark's lifetime; the engine's log goes
// to `log`.
struct CpuBench {
    sd::ParallelExecutor pool;
    ggml_backend_t backend = nullptr;
    explicit CpuBench(int threads, sd_log_cb_t log = log_warnings_to_stderr) : pool(threads) {
        sd_set_log_callback(log, nullptr);
        sd::parallel_detail::executor = &pool;
        backend                       = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    }
    ~CpuBench() { close(); }
    // Frees the back end and detaches the pool; the pool's threads stay until the destructor.
    void close() {
        if (backend != nullptr) ggml_backend_free(backend);
        backend                       = nullptr;
        sd::parallel_detail::executor = nullptr;
    }
    CpuBench(const CpuBench&)            = delete;
    CpuBench& operator=(const CpuBench&) = delete;
};

// Allocates a runner's parameters on the back end, fills the tensors `collect` gives at random and
// keeps them resident in `weights`. The buffer is freed by the caller after the runner.
using TensorMap = std::map<std::string, ggml_tensor*>;
inline ggml_backend_buffer_t alloc_random_resident(GGMLRunner& runner, ggml_backend_t backend, ResidentWeights& weights,
                                                   const std::function<void(TensorMap&)>& collect) {
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner.params_ctx, backend);
    std::map<std::string, ggml_tensor*> t;
    collect(t);
    randomise(t, 1);
    weights.add(t);
    return buffer;
}

// A runner's weights served by the engine's model manager from a model file of random values (as
// randomise gives them), written into a fresh folder under /tmp and removed with it. With
// `bf16_products` the manager's switch is on, as an engine's "bf16_products" key sets it: its F16
// product weights are rounded to bfloat16 once, when first prepared.
struct ManagedWeights {
    std::shared_ptr<ModelManager> manager = std::make_shared<ModelManager>();
    std::string dir;

    ManagedWeights(bool bf16_products, int threads) {
        manager->bf16_products = bf16_products;
        manager->use_mmap      = true;
        manager->n_threads     = static_cast<uint32_t>(threads);
        char name[]            = "/tmp/drelm-bench-XXXXXX";
        if (mkdtemp(name) != nullptr) dir = name;
    }
    ~ManagedWeights() {
        manager.reset();
        if (!dir.empty()) std::remove((dir + "/model.gguf").c_str()), std::remove(dir.c_str());
    }
    // Writes the file from the tensors' shapes and types and registers them; false on failure.
    bool serve(const TensorMap& tensors, ggml_backend_t backend) {
        if (dir.empty()) return false;
        ggml_context* ctx = ggml_init({estimate_tensors_size(tensors) + (tensors.size() + 1) * (ggml_tensor_overhead() + 64), nullptr, false});
        if (ctx == nullptr) return false;
        std::vector<TensorWriteInfo> infos;
        TensorMap copies;
        for (const auto& [name, t] : tensors) {
            ggml_tensor* c = ggml_new_tensor(ctx, t->type, GGML_MAX_DIMS, t->ne);
            ggml_set_name(c, name.c_str());
            copies[name] = c;
            TensorWriteInfo info;
            info.n_dims = std::max(ggml_n_dims(t), 1);
            for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
            info.tensor = c;
            infos.push_back(info);
        }
        ggml_backend_buffer_t host = ggml_backend_cpu_buffer_from_ptr(ggml_get_mem_buffer(ctx), ggml_get_mem_size(ctx));
        for (auto& [name, c] : copies) c->buffer = host;
        randomise(copies, 1);
        const std::string path = dir + "/model.gguf";
        std::string err;
        const bool written = write_gguf_file(path, infos, &err);
        ggml_backend_buffer_free(host);
        ggml_free(ctx);
        if (!written) {
            std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err.c_str());
            return false;
        }
        return manager->loader.init_from_file(path) &&
               manager->register_param_tensors(ModelComponent::Diffusion, tensors, ModelManager::ResidencyMode::Resident, backend,
                                               backend) &&
               manager->validate_registered_tensors();
    }
};

// Prints "drelm <label>: <best> s/call best, <mean> s/call mean of <n> (first call <s> s<first_note>)",
// then the load average if asked and the peak resident memory.
inline void print_times(const std::string& label, const CallTimes& times, int repeats, bool load,
                        const char* first_note = "") {
    record_engine(label, times.best);
    std::printf("drelm %s: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s%s), ", label.c_str(),
                times.best, times.mean, repeats, times.first, first_note);
    if (load) std::printf("load %.1f, ", load_average());
    std::printf("peak RSS %.0f MiB\n", peak_rss_mib());
    std::fflush(stdout);
}

// time_calls then print_times under `label` (with the load average), and the largest compute buffer
// when `buffer`; false, with a line on stderr, when a call fails.
inline bool time_and_print(const std::string& label, int repeats, const std::function<bool()>& call,
                           bool buffer = false) {
    CallTimes times;
    if (!time_calls(repeats, call, times)) {
        std::fprintf(stderr, "%s failed\n", label.c_str());
        return false;
    }
    print_times(label, times, repeats, true);
    if (buffer) std::printf("drelm compute buffer %.0f MiB\n", compute_buffer_mib);
    std::fflush(stdout);
    return true;
}

// A runner of one block of type Block under `prefix`, its matrices stored as F16.
template <class Block>
class F16BlockRunner : public GGMLRunner {
public:
    template <class... Args>
    F16BlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager, std::string prefix,
                   const Args&... args)
        : GGMLRunner(backend, manager), prefix(std::move(prefix)), block(args...) {
        ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
        Block probe(args...);
        probe.init(ctx, {}, this->prefix);
        std::map<std::string, ggml_tensor*> t;
        probe.collect_param_tensors(t, this->prefix);
        const String2TensorStorage catalogue = f16_catalogue(t);
        ggml_free(ctx);
        block.init(params_ctx, catalogue, this->prefix);
    }

    std::string prefix;
    Block block;

protected:
    // An F32 input of the given shape holding `values`.
    ggml_tensor* input_4d(const std::vector<float>& values, int64_t ne0, int64_t ne1, int64_t ne2, int64_t ne3) {
        ggml_tensor* t = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, ne0, ne1, ne2, ne3);
        set_backend_tensor_data(t, values.data());
        return t;
    }
    GGMLRunnerContext runner_context(ggml_cgraph* gf, bool flash) {
        GGMLRunnerContext rctx   = get_context(gf);
        rctx.use_flash_attention = flash;
        return rctx;
    }
    sd::Tensor<float> compute_rank3(const std::function<ggml_cgraph*()>& builder, int threads) {
        return sd::restore_output_rank(GGMLRunner::compute(builder, threads, false, false), 3);
    }
};

// Builds a Runner (an F16BlockRunner) over resident random weights and times `call` on it `repeats`
// times after a first call; prints the times as "<label>" or "<label> call failed" on stderr.
template <class Runner, class Call>
bool time_f16_block(ggml_backend_t backend, int repeats, const std::string& label, const Call& call) {
    auto weights                 = std::make_shared<ResidentWeights>();
    auto runner                  = std::make_unique<Runner>(backend, weights);
    ggml_backend_buffer_t buffer = alloc_random_resident(
        *runner, backend, *weights, [&](auto& t) { runner->block.collect_param_tensors(t, runner->prefix); });
    CallTimes times;
    const bool ok = time_calls(repeats, [&] { return call(*runner); }, times);
    if (ok) print_times(label + " F16", times, repeats, true);
    else std::fprintf(stderr, "%s call failed\n", label.c_str());
    runner.reset();
    ggml_backend_buffer_free(buffer);
    return ok;
}

}  // namespace bench_runner
