// Text encoders on the CPU (BENCH_THREADS threads, default 4): the CLIP-L text tower on one
// 77-token prompt with F16 weights (the weight type of the usual model files), as the conditioners
// call it (BM_ClipLPrompt: a warm runner call, graph building, allocation, compute and the read-back
// of the hidden states) and as its graph alone (BM_ClipLGraph: built and allocated once, computed
// per iteration), each also with bfloat16 products allowed (BM_ClipLPromptBf16, BM_ClipLGraphBf16:
// the runner's bf16_products switch, the same pass on the graph; BM_ClipLPromptBf16Once: the
// engine's switch, weights from a model file rounded once by the model manager), and one T5-XXL-shaped block (width 4096, 64 heads, feed-forward 10240, its own
// position-bias table) on 512 tokens with F32 weights. bench/text_encoders_peer.py runs this
// program and the same forwards in PyTorch and prints both medians.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ggml-backend.h"
#include "bench_runner_util.h"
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

// The 77 ids of the prompt rows: start, twelve words, then end-of-text padding.
std::vector<int> clip_prompt_ids() {
    std::vector<int> ids(77, 49407);
    ids[0] = 49406;
    for (int i = 1; i <= 12; ++i) ids[i] = (7919 + i * 613) % 49000 + 300;
    return ids;
}

// The CLIP-L tower's tensors under `prefix`, all F16.
String2TensorStorage clip_l_catalogue(ggml_backend_t backend, const char* prefix) {
    CLIPTextModelRunner probe(backend, {}, prefix);
    bench_runner::TensorMap t;
    probe.get_param_tensors(t, prefix);
    return bench_runner::f16_catalogue(t);
}

// Times warm calls of the runner on the benchmark prompt, after one call that is not timed.
void time_warm_prompt(benchmark::State& state, CLIPTextModelRunner& runner) {
    const sd::Tensor<int> tokens({77}, clip_prompt_ids());
    auto call = [&] { return !runner.compute(threads(), tokens, 0, nullptr, 0, false, -1).empty(); };
    if (!call()) state.SkipWithError("the CLIP-L call failed");
    for (auto _ : state) {
        if (!call()) state.SkipWithError("the CLIP-L call failed");
    }
}

void clip_l_prompt(benchmark::State& state, bool bf16_products) {
    const char* prefix = "cond_stage_model.transformer.text_model";
    bench_runner::CpuBench cpu(threads());
    const String2TensorStorage catalogue = clip_l_catalogue(cpu.backend, prefix);
    auto weights = std::make_shared<bench_runner::ResidentWeights>();
    auto runner  = std::make_unique<CLIPTextModelRunner>(cpu.backend, catalogue, prefix, VIT_L_14, true, false, weights);
    runner->bf16_products = bf16_products;
    ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
        *runner, cpu.backend, *weights, [&](auto& t) { runner->get_param_tensors(t, prefix); });
    time_warm_prompt(state, *runner);
    runner.reset();
    ggml_backend_buffer_free(buffer);
}
void BM_ClipLPrompt(benchmark::State& state) { clip_l_prompt(state, false); }
void BM_ClipLPromptBf16(benchmark::State& state) { clip_l_prompt(state, true); }
BENCHMARK(BM_ClipLPrompt)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClipLPromptBf16)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

// The warm prompt with the weights from an F16 model file through the engine's model manager with
// its bf16_products switch on (the engine's "bf16_products" key): the linear weights are rounded to
// bfloat16 once, when first prepared, instead of at every product.
void BM_ClipLPromptBf16Once(benchmark::State& state) {
    const char* prefix = "cond_stage_model.transformer.text_model";
    bench_runner::CpuBench cpu(threads());
    const String2TensorStorage catalogue = clip_l_catalogue(cpu.backend, prefix);
    bench_runner::ManagedWeights weights(true, threads());
    auto runner = std::make_unique<CLIPTextModelRunner>(cpu.backend, catalogue, prefix, VIT_L_14, true, false, weights.manager);
    bench_runner::TensorMap t;
    runner->get_param_tensors(t, prefix);
    if (!weights.serve(t, cpu.backend)) state.SkipWithError("the model file cannot be served");
    time_warm_prompt(state, *runner);
    runner.reset();
}
BENCHMARK(BM_ClipLPromptBf16Once)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void clip_l_graph(benchmark::State& state, bool bf16_products) {
    Harness h(size_t{1} << 30);
    CLIPTextModel model(clip_text_config(VIT_L_14));
    const String2TensorStorage catalogue = bench_runner::probe_f16_catalogue(model, "te");
    ggml_context* params = ggml_init({size_t{16} << 20, nullptr, true});
    model.init(params, catalogue, "te");
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(params, h.backend);
    bench_runner::TensorMap tensors;
    model.collect_param_tensors(tensors, "te");
    bench_runner::randomise(tensors, 1);
    ggml_tensor* ids = ggml_new_tensor_1d(h.ctx, GGML_TYPE_I32, 77);
    const std::vector<int> prompt = clip_prompt_ids();
    std::copy(prompt.begin(), prompt.end(), static_cast<int32_t*>(ids->data));
    ggml_tensor* mask = ggml_new_tensor_2d(h.ctx, GGML_TYPE_F32, 77, 77);
    for (int q = 0; q < 77; ++q) {
        for (int k = 0; k < 77; ++k) {
            static_cast<float*>(mask->data)[q * 77 + k] = k > q ? -std::numeric_limits<float>::infinity() : 0.0f;
        }
    }
    h.rctx.short_cpu_attention = true;  // as the runner builds it
    h.rctx.bf16_products       = bf16_products;
    ggml_cgraph* gf            = h.graph(model.forward(&h.rctx, ids, nullptr, mask, 0, false, -1));
    if (bf16_products) allow_bf16_products(gf);
    ggml_backend_cpu_set_n_threads(h.backend, threads());
    for (auto _ : state) ggml_backend_graph_compute(h.backend, gf);
    ggml_backend_buffer_free(buffer);
    ggml_free(params);
}
void BM_ClipLGraph(benchmark::State& state) { clip_l_graph(state, false); }
void BM_ClipLGraphBf16(benchmark::State& state) { clip_l_graph(state, true); }
BENCHMARK(BM_ClipLGraph)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);
BENCHMARK(BM_ClipLGraphBf16)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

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
