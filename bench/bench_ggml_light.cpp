// Light tensor-library operations on 64 MiB F32 tensors with the CPU back end (4 threads):
// element-wise ops, a permuted copy, row gathers and a quantising cast. Bytes/s counts the
// bytes read plus written.

#include "ggml.h"
#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpu.h"

#include <benchmark/benchmark.h>

#include <functional>
#include <vector>

namespace {

// Each benchmark below times one operation on an F32 tensor of this shape: a small builder adds
// the node to a ggml context, run_node allocates, fills and computes the graph, and the
// registrations at the end supply the thread count. The traffic factors and the per-element
// counter both derive from these extents, so a change of shape carries through to them.
const int64_t N0 = 1024, N1 = 1024, N2 = 16; // 16M floats = 64 MiB

// build receives the metadata context and the input x and returns the node to measure. traffic is
// the bytes counted for one graph run, and range(0) of the state must hold the thread count.
void run_node(benchmark::State & state, const std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> & build, double traffic,
              float fill = 0.5f) {
    // no_alloc is true, so the context holds only headers: room for 16 tensors and one
    // default-size graph. A builder that makes many more nodes needs a larger figure here.
    ggml_init_params p = {ggml_tensor_overhead() * 16 + ggml_graph_overhead(), nullptr, true};
    ggml_context * ctx = ggml_init(p);
    ggml_tensor * x = ggml_new_tensor_3d(ctx, GGML_TYPE_F32, N0, N1, N2);
    ggml_set_input(x);
    ggml_tensor * y = build(ctx, x);
    ggml_set_output(y);
    ggml_cgraph * gf = ggml_new_graph(ctx);
    ggml_build_forward_expand(gf, y);
    ggml_backend_t be = ggml_backend_cpu_init();
    ggml_backend_cpu_set_n_threads(be, (int) state.range(0));
    // x and the nodes get their memory only here, so the values can be written only after this
    // allocation.
    ggml_gallocr_t galloc = ggml_gallocr_new(ggml_backend_get_default_buffer_type(be));
    ggml_gallocr_alloc_graph(galloc, gf);
    std::vector<float> data((size_t) ggml_nelements(x), fill);
    ggml_backend_tensor_set(x, data.data(), 0, data.size() * sizeof(float));
    // An untimed run, so that page faults on fresh memory and other first-run costs stay out of
    // the timed loop.
    ggml_backend_graph_compute(be, gf); // first touch
    for (auto _ : state) {
        ggml_backend_graph_compute(be, gf);
    }
    state.SetBytesProcessed((int64_t) (traffic * (double) state.iterations()));
    ggml_gallocr_free(galloc);
    ggml_backend_free(be);
    ggml_free(ctx);
}

// 1024 * 1024 * 16 * 4 = 67,108,864 bytes, one pass over x.
const double BYTES = (double) (N0 * N1 * N2 * 4);

void BM_Add(benchmark::State & s) {
    // The second operand is the first row of x, 1024 floats, broadcast over every row. Its 4 KiB
    // are left out of the traffic.
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_add(c, x, ggml_view_1d(c, x, N0, 0)); }, 2 * BYTES);
}
void BM_Scale(benchmark::State & s) {
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_scale(c, x, 0.5f); }, 2 * BYTES);
}
void BM_Silu(benchmark::State & s) {
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_silu(c, x); }, 2 * BYTES);
}
// the activations beside SiLU: range(0) threads; inputs of the given value (negative for the forms
// that differ by sign)
void act_node(benchmark::State & s, const std::function<ggml_tensor *(ggml_context *, ggml_tensor *)> & build, float fill) {
    run_node(s, build, 2 * BYTES, fill);
    // kIsRate divides by the elapsed time and kInvert turns the result over, giving time * threads
    // / elements in nanoseconds. With 8 threads and 10 ms per run: 0.010 * 8 / 16,777,216 s, about
    // 4.8 ns.
    s.counters["ns/elem/thread"] = benchmark::Counter((double) (N0 * N1 * N2) * (double) s.iterations() * 1e-9 / (double) s.range(0),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
void act(benchmark::State & s, ggml_unary_op op, float fill = 0.5f) {
    act_node(s, [op](ggml_context * c, ggml_tensor * x) { return ggml_unary(c, x, op); }, fill);
}
void BM_Act_Silu(benchmark::State & s) { act(s, GGML_UNARY_OP_SILU); }
void BM_Act_Gelu(benchmark::State & s) { act(s, GGML_UNARY_OP_GELU); }
void BM_Act_GeluErf(benchmark::State & s) { act(s, GGML_UNARY_OP_GELU_ERF); }
void BM_Act_GeluQuick(benchmark::State & s) { act(s, GGML_UNARY_OP_GELU_QUICK); }
void BM_Act_Sigmoid(benchmark::State & s) { act(s, GGML_UNARY_OP_SIGMOID); }
void BM_Act_Tanh(benchmark::State & s) { act(s, GGML_UNARY_OP_TANH); }
// ELU returns positive inputs unchanged; a negative fill makes it compute the exponential.
void BM_Act_Elu(benchmark::State & s) { act(s, GGML_UNARY_OP_ELU, -0.5f); }
void BM_Act_Expm1(benchmark::State & s) { act(s, GGML_UNARY_OP_EXPM1, -0.5f); }
void BM_Act_Softplus(benchmark::State & s) { act(s, GGML_UNARY_OP_SOFTPLUS, -0.5f); }
void BM_Act_Xielu(benchmark::State & s) {
    act_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_xielu(c, x, 0.8f, 0.8f, 0.5f, -1e-6f); }, -0.5f);
}
void BM_Geglu(benchmark::State & s) {
    // The gated forms split each row of 1024 into two halves and write 512 values, hence one part
    // read and half a part written.
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_geglu(c, x); }, 1.5 * BYTES);
}
void BM_Swiglu(benchmark::State & s) {
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_swiglu(c, x); }, 1.5 * BYTES);
}

void BM_ContPermuted(benchmark::State & s) {
    // The permute swaps the first two dimensions in the header only; ggml_cont does the actual
    // copying, reading across rows to write contiguous ones.
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_cont(c, ggml_permute(c, x, 1, 0, 2, 3)); }, 2 * BYTES);
}
void BM_CastF16(benchmark::State & s) {
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_cast(c, x, GGML_TYPE_F16); }, 1.5 * BYTES);
}
void BM_CastQ8_0(benchmark::State & s) {
    // Q8_0 packs 32 floats (128 bytes) into 34 bytes, so the output adds 34 / 128, about 0.27, to
    // the input's 1.
    run_node(s, [](ggml_context * c, ggml_tensor * x) { return ggml_cast(c, x, GGML_TYPE_Q8_0); }, 1.27 * BYTES);
}

// Arg is the thread count. Real time is needed because CPU time of the calling thread would miss
// the work of the others.
BENCHMARK(BM_Add)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Scale)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Silu)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Silu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Gelu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_GeluErf)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_GeluQuick)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Sigmoid)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Tanh)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Elu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Expm1)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Softplus)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Act_Xielu)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Geglu)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Swiglu)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ContPermuted)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastF16)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CastQ8_0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
