// Weight prefetch under a tight budget: a chain of 24 linear layers of 16 MiB (F32 2048 x 2048,
// 64 columns) on a test GPU whose graph budget is a quarter of the weights, so every run stages
// most layers again, once without and once with prefetch of the next segment. The test GPU's
// queued copies run at memory speed or are paced to a set copy rate (a PCIe-like link).
// Beside it, in the same run, the PyTorch peer (tools/bench_prefetch_peer.py): the same chain on
// CPU torch with its weights copied into a quarter-sized slot pool, serially or on a copy thread.
// Usage: bench_prefetch [runs] (default 5). BENCH_COPY_GBS sets the paced rate (default 2: a copy then takes about as long as a layer computes).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <cmath>
#include <cstring>
#include <vector>

#include "../tests/support/graph_test_util.h"
#include "ggml-test-gpu.h"
#include "model_io/manager/model_manager.h"
#include "model_io/writers/model_writers.h"

namespace {

// kDim is both input and output width, so each layer's 2048 x 64 result can feed the next. main
// reuses an existing model file, so delete that file after changing kLayers or kDim.
constexpr int kLayers = 24;
constexpr int kDim    = 2048;  // 16 MiB per weight
constexpr int kBatch  = 64;

using graph_test::BackendPtr;
using graph_test::make_cpu_backend;
using graph_test::make_test_gpu_backend;
using graph_test::register_test_gpus;

// write_chain stores tensors under these names and Chain::tensor_map asks for them by the same
// names, so both must go through these two helpers.
std::string weight_name(int l) { return "chain.layers." + std::to_string(l) + ".weight"; }
std::string bias_name(int l) { return "chain.layers." + std::to_string(l) + ".bias"; }

// The chain's weights as a GGUF file (aligned data, so it could be mapped).
bool write_chain(const std::string& path) {
    // Weight and bias alternate, and a tensor's position in this list is the index later passed to
    // write_tensor. The bias sets only ne[0], while fill multiplies ne[0] by ne[1], so it relies
    // on ne[1] being 1 in a fresh plan.
    std::vector<TensorWritePlan> plans;
    for (int l = 0; l < kLayers; ++l) {
        TensorWritePlan w;
        w.name   = weight_name(l);
        w.ne[0]  = kDim;
        w.ne[1]  = kDim;
        w.n_dims = 2;
        TensorWritePlan b;
        b.name   = bias_name(l);
        b.ne[0]  = kDim;
        b.n_dims = 1;
        plans.push_back(w);
        plans.push_back(b);
    }
    // The generator state is captured by reference and runs on from tensor to tensor, so layers
    // differ while the file's values are reproducible.
    uint32_t state = 4242;
    auto fill      = [&state](const TensorWritePlan& plan, void* dst) {
        float* out    = static_cast<float*>(dst);
        // Dividing by sqrt(kDim) keeps the spread of a row's 2048-term sum independent of the
        // width, which holds tanh away from saturation.
        const float s = plan.n_dims == 2 ? 2.0f / std::sqrt(static_cast<float>(kDim)) : 0.2f;
        for (int64_t i = 0; i < plan.ne[0] * plan.ne[1]; ++i) {
            state  = state * 1664525u + 1013904223u;
            // The top 24 bits fit a float exactly and give a value in [0, 1), shifted to [-s/2,
            // s/2). The first state, 3779851977, gives 14765046, then 0.880, then 0.380 * 0.0442 =
            // 0.0168.
            out[i] = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * s;
        }
        return true;
    };
    GGUFStreamingWriter w;
    std::string err;
    bool ok = w.write_metadata(path, plans, &err);
    if (ok) {
        // Opening for both reading and writing keeps the metadata already in the staging file;
        // output mode alone would truncate it.
        std::fstream out(w.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
        // Sized for a weight, the largest tensor; a bias uses only the first 2048 values.
        std::vector<float> data(static_cast<size_t>(kDim) * kDim);
        for (size_t i = 0; i < plans.size() && ok; ++i) {
            fill(plans[i], data.data());
            ok = w.write_tensor(out, i, data.data(), plans[i].nbytes(), &err);
        }
        // Closing flushes the buffered data before commit, which runs only if every tensor was
        // written.
        out.close();
        ok = ok && w.commit(&err);
    }
    if (!ok) std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), err.c_str());
    return ok;
}

// y = tanh(W y + b) for every layer, weights provided by the manager.
class Chain : public GGMLRunner {
public:
    Chain(ggml_backend_t backend, const std::shared_ptr<ModelManager>& manager)
        : GGMLRunner(backend, manager), manager_(manager) {
        for (int i = 0; i < kLayers; ++i) {
            weights.push_back(ggml_new_tensor_2d(params_ctx, GGML_TYPE_F32, kDim, kDim));
            biases.push_back(ggml_new_tensor_1d(params_ctx, GGML_TYPE_F32, kDim));
        }
        input.resize(static_cast<size_t>(kDim) * kBatch);
        for (size_t i = 0; i < input.size(); ++i) input[i] = std::sin(0.37f * static_cast<float>(i));
    }
    // Cleanup belongs here because all_params reads this class's vectors, which are gone by the
    // time the base destructor runs. The runner is ended before its tensors are unregistered, and
    // a manager that has already gone is skipped.
    ~Chain() override {
        runner_end();
        if (auto m = manager_.lock()) m->unregister_param_tensors(all_params());
    }
    std::string describe() const override { return "chain"; }
    ModelManager::TensorMap tensor_map() const {
        ModelManager::TensorMap map;
        for (int i = 0; i < kLayers; ++i) {
            map[weight_name(i)] = weights[i];
            map[bias_name(i)]   = biases[i];
        }
        return map;
    }
    std::vector<ggml_tensor*> all_params() const {
        std::vector<ggml_tensor*> all(weights);
        all.insert(all.end(), biases.begin(), biases.end());
        return all;
    }
    // Builds the graph through the callback and reports only whether the computation gave a
    // result; the output values are dropped.
    bool run() {
        return compute(
                   [this]() {
                       ggml_cgraph* gf = new_graph_custom(4096);
                       ggml_tensor* x  = ggml_new_tensor_2d(compute_ctx, GGML_TYPE_F32, kDim, kBatch);
                       // input is a member, so this pointer remains valid after the builder
                       // returns.
                       set_backend_tensor_data(x, input.data());
                       for (int i = 0; i < kLayers; ++i) {
                           // The product is 2048 x 64 and the 2048-long bias is broadcast over its
                           // 64 columns.
                           x = ggml_tanh(compute_ctx, ggml_add(compute_ctx, ggml_mul_mat(compute_ctx, weights[i], x),
                                                               biases[i]));
                           // Marks a point after each layer where the graph may be split, so that
                           // segments can follow layer boundaries and need only some of the
                           // weights.
                           sd::ggml_graph_cut::mark_graph_cut(x, "chain.layers." + std::to_string(i), "x");
                       }
                       ggml_build_forward_expand(gf, x);
                       return gf;
                   },
                   2)
            .has_value();
    }

    std::vector<ggml_tensor*> weights;
    std::vector<ggml_tensor*> biases;
    std::vector<float> input;

private:
    std::weak_ptr<ModelManager> manager_;
};

// ok starts false, so any early return from run_chain reads as a failure. ms is a mean over the
// timed runs, segments is the value after the last one, and overlapped is a whole number per run.
struct Result {
    double ms          = 0.0;
    uint64_t segments  = 0;
    size_t overlapped  = 0;
    bool ok            = false;
};

Result run_chain(const std::string& path, bool prefetch, size_t copy_rate, int runs) {
    ggml_backend_dev_t device = graph_test::test_gpu_device(1);
    // Pacing is a setting of the device rather than of a backend object, so it is set for each
    // configuration. A rate of 0 stands for unpaced copies.
    ggml_backend_test_gpu_set_async(device, true, copy_rate);
    // Both backends are declared before the manager, so they are destroyed after it.
    BackendPtr cpu = make_cpu_backend();
    BackendPtr gpu = make_test_gpu_backend(1);
    auto m              = std::make_shared<ModelManager>();
    m->n_threads        = 4;
    m->disable_prefetch = !prefetch;
    Result r;
    if (!m->loader.init_from_file(path)) return r;
    {
        // The inner scope destroys the chain while the manager is still alive to unregister its
        // tensors, and before the device's async mode is switched off.
        Chain chain(gpu.get(), m);
        if (!m->register_param_tensors(ModelComponent::Diffusion, chain.tensor_map(),
                                       ModelManager::ResidencyMode::Resident, gpu.get(), cpu.get())) {
            return r;
        }
        if (!m->load_all_params_eagerly()) return r;
        uint64_t weight_bytes = 0;
        for (ggml_tensor* t : chain.all_params()) weight_bytes += ggml_nbytes(t);
        // Weights and biases total 402849792 bytes, so the budget is 100712448, about 96 MiB or
        // the weights of six layers. It must be set before the first run.
        chain.max_graph_vram_bytes = weight_bytes / 4;
        if (!chain.run()) return r;  // warm-up
        // The device counter is a running total. Reading it after the warm-up and subtracting
        // leaves only the timed runs.
        const size_t overlapped = ggml_backend_test_gpu_overlapped_computes(device);
        const auto start        = std::chrono::steady_clock::now();
        for (int i = 0; i < runs; ++i) {
            if (!chain.run()) return r;
        }
        r.ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() / runs;
        r.segments   = chain.reported_segment_count;
        // Integer division rounds down: 23 overlapped computes over 5 runs are reported as 4.
        r.overlapped = (ggml_backend_test_gpu_overlapped_computes(device) - overlapped) / static_cast<size_t>(runs);
        r.ok         = true;
    }
    ggml_backend_test_gpu_set_async(device, false, 0);
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    // atoi gives 0 for text that is not a number, and the clamp turns that into one run, so the
    // divisions by runs stay valid.
    const int runs    = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const double gbs  = std::getenv("BENCH_COPY_GBS") ? std::atof(std::getenv("BENCH_COPY_GBS")) : 2.0;
    // The default 2.0 becomes 2000000000 bytes per second, at which one 16 MiB weight takes about
    // 8.4 ms to copy.
    const size_t rate = static_cast<size_t>(gbs * 1e9);
    // Must come before run_chain, which looks up the test device.
    register_test_gpus();

    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "bench_prefetch";
    std::filesystem::create_directories(dir);
    const std::string path = (dir / "chain.gguf").string();
    // An existing file is reused without checking its contents, which saves writing about 384 MiB
    // on later starts.
    if (!std::filesystem::exists(path) && !write_chain(path)) return 1;

    std::printf("chain of %d linear layers of %d x %d F32 (16 MiB), %d columns, budget = a quarter of the weights\n",
                kLayers, kDim, kDim, kBatch);
    std::printf("%-34s %12s %10s %12s\n", "engine (test GPU, 2 threads)", "ms per run", "segments", "overlapped");
    char gbs_buf[32];
    std::snprintf(gbs_buf, sizeof(gbs_buf), "%.1f GB/s", gbs);
    const std::string gbs_text = gbs_buf;
    // Four configurations: unpaced without and with prefetch, then paced without and with
    // prefetch.
    for (size_t r : {size_t{0}, rate}) {
        for (bool prefetch : {false, true}) {
            const Result res = run_chain(path, prefetch, r, runs);
            char label[96];
            std::snprintf(label, sizeof(label), "%s, copies %s", prefetch ? "prefetch" : "no prefetch",
                          r == 0 ? "at memory speed" : gbs_text.c_str());
            // A failed configuration prints its own line and the remaining ones still run.
            if (!res.ok) {
                std::printf("%-34s failed\n", label);
                continue;
            }
            std::printf("%-34s %12.1f %10llu %12zu\n", label, res.ms, (unsigned long long)res.segments, res.overlapped);
        }
    }
    std::fflush(stdout);

    // The peer gets the same run count and copy rate, so its figures can be set beside the rows
    // above.
    const std::string peer = std::string("/usr/bin/python3 ") + SD_SOURCE_DIR + "/tools/bench_prefetch_peer.py " +
                             std::to_string(runs) + " " + std::to_string(gbs);
    std::printf("PyTorch peer (CPU torch, 2 threads):\n");
    // The child process writes to the same output, so buffered text must go out first or it could
    // appear after the peer's lines.
    std::fflush(stdout);
    const int status = std::system(peer.c_str());
    // A peer failure is only reported; the exit code stays 0.
    if (status != 0) std::printf("peer failed (status %d)\n", status);
    return 0;
}
