// Shared scaffolding of the tensor-library benchmarks: the thread count (BENCH_THREADS, default 4),
// a host context, and a graph run repeatedly on a persistent thread pool.
#pragma once

#include "ggml.h"
#include "ggml-cpu.h"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace bench_ggml {

inline int threads() {
    const char * e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : 4;
}

struct Ctx {
    ggml_context * ctx;
    explicit Ctx(size_t bytes) {
        ggml_init_params p = {bytes, nullptr, false};
        ctx = ggml_init(p);
    }
    ~Ctx() { ggml_free(ctx); }
    Ctx(const Ctx &) = delete;
    Ctx & operator=(const Ctx &) = delete;
};

// Runs the graph of `out` repeatedly on a persistent thread pool; plan and work buffer prepared once.
struct Runner {
    ggml_cgraph * g;
    ggml_cplan plan;
    ggml_threadpool * pool;
    std::vector<uint8_t> work;
    Runner(ggml_context * ctx, ggml_tensor * out, int n_threads) {
        g = ggml_new_graph(ctx);
        ggml_build_forward_expand(g, out);
        ggml_threadpool_params tp = ggml_threadpool_params_default(n_threads);
        pool = ggml_threadpool_new(&tp);
        plan = ggml_graph_plan(g, n_threads, pool);
        work.resize(plan.work_size + 1);
        plan.work_data = work.data();
    }
    ~Runner() { ggml_threadpool_free(pool); }
    Runner(const Runner &) = delete;
    Runner & operator=(const Runner &) = delete;
    void run() { ggml_graph_compute(g, &plan); }
};

}  // namespace bench_ggml
