// Text encoders on the CPU (BENCH_THREADS threads, default 4), F32 weights: the whole CLIP-L text
// tower on one 77-token chunk, and one T5-XXL-shaped block (width 4096, 64 heads, feed-forward
// 10240, its own position-bias table) on 512 tokens. bench/text_encoders_peer.py runs this program
// and the same forwards in PyTorch and prints both medians.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "ggml-cpu.h"
#include "model/common/ggml_extend.h"
#include "model/te/clip.h"
#include "model/te/t5.h"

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
        for (auto& [name, t] : tensors) fill(t, 0.02f);
    }
    static void fill(ggml_tensor* t, float scale) {
        const int64_t n = ggml_nelements(t);
        if (t->type == GGML_TYPE_I32) return;
        for (int64_t i = 0; i < n; ++i) static_cast<float*>(t->data)[i] = scale * std::sin(0.37f * static_cast<float>(i));
    }
    ggml_cgraph* graph(ggml_tensor* out) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx, 8192, false);
        ggml_build_forward_expand(gf, out);
        return gf;
    }
};

void BM_ClipLText77(benchmark::State& state) {
    Harness h(size_t{1} << 30);
    CLIPTextModel model(clip_text_config(VIT_L_14));
    h.fill_params(model, "te");
    ggml_tensor* ids = ggml_new_tensor_1d(h.ctx, GGML_TYPE_I32, 77);
    for (int i = 0; i < 77; ++i) static_cast<int32_t*>(ids->data)[i] = (i * 613 + 49406) % 49408;
    ggml_tensor* mask = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 77, 77);
    for (int q = 0; q < 77; ++q) {
        for (int k = 0; k < 77; ++k) {
            static_cast<float*>(mask->data)[q * 77 + k] = k > q ? -std::numeric_limits<float>::infinity() : 0.0f;
        }
    }
    ggml_cgraph* gf = h.graph(model.forward(&h.rctx, ids, nullptr, mask, 0, false, 1));
    for (auto _ : state) ggml_graph_compute_with_ctx(h.ctx, gf, threads());
}
BENCHMARK(BM_ClipLText77)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_T5XxlBlock512(benchmark::State& state) {
    Harness h(size_t{2} << 30);
    T5Block block(4096, 4096, 10240, 64, true);
    h.fill_params(block, "block");
    ggml_tensor* x = ggml_new_tensor_3d(h.ctx, GGML_TYPE_F32, 4096, 512, 1);
    Harness::fill(x, 1.0f);
    const std::vector<int32_t> table = compute_relative_position_buckets(512, 512);
    ggml_tensor* buckets             = ggml_new_tensor_1d(h.ctx, GGML_TYPE_I32, 512 * 512);
    std::copy(table.begin(), table.end(), static_cast<int32_t*>(buckets->data));
    ggml_cgraph* gf = h.graph(block.forward(&h.rctx, x, nullptr, nullptr, buckets).first);
    for (auto _ : state) ggml_graph_compute_with_ctx(h.ctx, gf, threads());
}
BENCHMARK(BM_T5XxlBlock512)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
