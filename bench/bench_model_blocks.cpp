// Network blocks on the CPU (BENCH_THREADS threads, default 4): a UNet residual block at a
// first-stage size (F16 convolutions), multi-head attention through the block over the plain and
// flash routes (F32 projections), and the host-side rotary table of a 1024x1024 Flux-style picture
// with its text tokens. Then, unless BENCH_PEER=0, the residual block and the attention in PyTorch
// float32 and bfloat16 (bench/model_blocks_torch_peer.py) and "ratio <row>: x of torch F32, y of
// torch BF16" for each of their rows.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "bench_runner_util.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/attention.h"
#include "model/common/ggml_extend.h"
#include "model/common/residual_block.h"
#include "model/common/rope.h"

namespace {

int threads() {
    const char* e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : 4;
}

struct Harness {
    ggml_context* ctx;
    ggml_backend_t backend;
    GGMLRunnerContext rctx;
    explicit Harness(size_t bytes) {
        ctx     = ggml_init({bytes, nullptr, false});
        backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        ggml_tensor* one = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, 1);
        ggml_set_name(one, SD_BUILD_IN_ONE_NAME);
        static_cast<float*>(one->data)[0] = 1.0f;
        rctx.ctx     = ctx;
        rctx.backend = backend;
    }
    ~Harness() {
        ggml_backend_free(backend);
        ggml_free(ctx);
    }
    void fill_params(GGMLBlock& block, const std::string& prefix) {
        block.init(ctx, {}, prefix);
        std::map<std::string, ggml_tensor*> tensors;
        block.collect_param_tensors(tensors, prefix);
        for (auto& [name, t] : tensors) fill(t, 0.01f);
    }
    static void fill(ggml_tensor* t, float scale) {
        const int64_t n = ggml_nelements(t);
        for (int64_t i = 0; i < n; ++i) {
            const float v = scale * std::sin(0.37f * static_cast<float>(i));
            if (t->type == GGML_TYPE_F16) {
                static_cast<ggml_fp16_t*>(t->data)[i] = ggml_fp32_to_fp16(v);
            } else {
                static_cast<float*>(t->data)[i] = v;
            }
        }
    }
    ggml_cgraph* graph(ggml_tensor* out) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, 4096, false);
        ggml_build_forward_expand(gf, out);
        return gf;
    }
};

void BM_ResBlock320(benchmark::State& state) {
    Harness h(size_t{512} << 20);
    ResBlock res(320, 1280, 320);
    h.fill_params(res, "res");
    ggml_tensor* x   = ggml_new_tensor_4d(h.ctx, GGML_TYPE_F32, 32, 32, 320, 1);
    ggml_tensor* emb = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 1280, 1);
    Harness::fill(x, 1.0f);
    Harness::fill(emb, 1.0f);
    ggml_cgraph* gf = h.graph(res.forward(&h.rctx, x, emb));
    for (auto _ : state) ggml_graph_compute_with_ctx(h.ctx, gf, threads());
}
BENCHMARK(BM_ResBlock320)->Unit(benchmark::kMillisecond);

void BM_MultiheadAttention(benchmark::State& state) {
    const bool flash = state.range(0) != 0;
    Harness h(size_t{512} << 20);
    MultiheadAttention mha(512, 8);
    h.fill_params(mha, "attn");
    ggml_tensor* x = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 512, 1024, 1);
    Harness::fill(x, 1.0f);
    h.rctx.use_sage_attention = flash;  // the block itself never asks for flash: sage falls back to it
    ggml_cgraph* gf           = h.graph(mha.forward(&h.rctx, x));
    for (auto _ : state) ggml_graph_compute_with_ctx(h.ctx, gf, threads());
    state.SetLabel(flash ? "sage->flash route" : "plain route");
}
BENCHMARK(BM_MultiheadAttention)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_RopeTableFlux1024(benchmark::State& state) {
    for (auto _ : state) {
        const Rope::Ids ids = Rope::concat_ids(Rope::text_ids(1, 512, 3, {}),
                                               Rope::image_ids(128, 128, 2, 1, 3, 0, 0, 0), 1);
        benchmark::DoNotOptimize(Rope::build_embedding(ids, 1, {10000.0f}, {16, 56, 56}));
    }
}
BENCHMARK(BM_RopeTableFlux1024)->Unit(benchmark::kMillisecond);

// The console output; each run's seconds are kept for the ratios under "<function> <label>".
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (r.error_occurred || r.run_type != Run::RT_Iteration || r.iterations == 0) continue;
            const std::string label = r.run_name.function_name + (r.report_label.empty() ? "" : " " + r.report_label);
            bench_runner::record_engine(label, r.real_accumulated_time / static_cast<double>(r.iterations));
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    for (const auto& [label, seconds] : bench_runner::engine_best) std::printf("drelm %s: %.5f s/call\n", label.c_str(), seconds);
    const char* e = std::getenv("BENCH_PEER");
    if (e && std::string(e) == "0") return 0;
    bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/model_blocks_torch_peer.py --repeats 10 --threads " +
                                        std::to_string(threads()));
    return 0;
}
