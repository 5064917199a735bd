// Products of the CPU back end at the shapes where PyTorch's BF16 route is the peer to beat: the CLIP-L
// feed-forward over one 77-token prompt (768 -> 3072 and 3072 -> 768: F16 weights exact, F16 weights in
// nodes that allow BF16 operands, BF16 weights), small-row products of 128-512 rows (the T5-XXL
// feed-forward, 4096 -> 10240 -> 4096, at 512 tokens), BF16 weights 4096 x 4096 over 512 rows, and matrix x vector products (the user
// cycles of one thread under perf stat compare kernels on a busy machine). Prints one line per case,
// "case NAME TYPE K M N SECONDS" (TYPE f16-bf16: F16 weights, BF16 operands allowed) with the best of --reps calls after a warm-up; bench/products_torch_peer.py
// runs this program and the same products in PyTorch in alternating rounds and prints the ratios.
//
// bench_products [--threads T] [--reps R] [--cases NAME,...]
#include "ggml.h"
#include "ggml-cpu.h"

#include "bench_ggml_util.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Case {
    const char * name;
    ggml_type type;
    int64_t K, M, N;  // weights [K, M], activations [K, N]
    bool allow_bf16 = false;  // the node allows its operands rounded to BF16
};

const Case kCases[] = {
    {"clip_ff_in", GGML_TYPE_F16, 768, 3072, 77},
    {"clip_ff_out", GGML_TYPE_F16, 3072, 768, 77},
    {"clip_ff_in_allow_bf16", GGML_TYPE_F16, 768, 3072, 77, true},
    {"clip_ff_out_allow_bf16", GGML_TYPE_F16, 3072, 768, 77, true},
    {"bf16_ff_in_77", GGML_TYPE_BF16, 768, 3072, 77},
    {"bf16_ff_out_77", GGML_TYPE_BF16, 3072, 768, 77},
    {"clip_attn_proj", GGML_TYPE_F16, 768, 768, 77},
    {"rows128_f16", GGML_TYPE_F16, 4096, 4096, 128},
    {"rows512_f16", GGML_TYPE_F16, 4096, 4096, 512},
    {"t5_ff_in", GGML_TYPE_F16, 4096, 10240, 512},   // T5-XXL feed-forward over a 512-token prompt
    {"t5_ff_out", GGML_TYPE_F16, 10240, 4096, 512},
    {"bf16_4096x512", GGML_TYPE_BF16, 4096, 4096, 512},
    {"bf16_4096x77", GGML_TYPE_BF16, 4096, 4096, 77},
    {"matvec_f32", GGML_TYPE_F32, 4096, 4096, 1},
    {"matvec_f16", GGML_TYPE_F16, 4096, 4096, 1},
    {"matvec_bf16", GGML_TYPE_BF16, 4096, 4096, 1},
    {"matvec_q8_0", GGML_TYPE_Q8_0, 4096, 4096, 1},
    {"matvec_q4_K", GGML_TYPE_Q4_K, 4096, 4096, 1},
};

void fill(ggml_tensor * t, uint32_t seed) {
    const int64_t n = ggml_nelements(t);
    std::vector<float> v((size_t) n);
    uint32_t s = seed;
    for (auto & x : v) {
        s = s * 1664525u + 1013904223u;
        x = (float) ((double) (s >> 8) / 8388608.0 - 1.0) * 0.05f;
    }
    if (t->type == GGML_TYPE_F32) std::memcpy(t->data, v.data(), (size_t) n * 4);
    else if (t->type == GGML_TYPE_F16) ggml_fp32_to_fp16_row(v.data(), (ggml_fp16_t *) t->data, n);
    else if (t->type == GGML_TYPE_BF16) ggml_fp32_to_bf16_row_ref(v.data(), (ggml_bf16_t *) t->data, n);
    else ggml_get_type_traits(t->type)->from_float_ref(v.data(), t->data, n);
}

double best_seconds(const Case & c, int threads, int reps) {
    bench_ggml::Ctx ctx((size_t) (c.K * c.M * 4 + c.K * c.N * 4 + c.M * c.N * 4) + (64u << 20));
    ggml_tensor * w = ggml_new_tensor_2d(ctx.ctx, c.type, c.K, c.M);
    ggml_tensor * x = ggml_new_tensor_2d(ctx.ctx, GGML_TYPE_F32, c.K, c.N);
    fill(w, 1);
    fill(x, 2);
    ggml_tensor * y = ggml_mul_mat(ctx.ctx, w, x);
    if (c.allow_bf16) ggml_prec_set_acc(y, GGML_PREC_BF16);
    bench_ggml::Runner r(ctx.ctx, y, threads);
    // warm for a quarter of a second: the first calls of a process run well below the later ones
    // (threads and clocks not yet up), whichever case comes first
    const auto w0 = std::chrono::steady_clock::now();
    do r.run();
    while (std::chrono::duration<double>(std::chrono::steady_clock::now() - w0).count() < 0.25);
    double best = 1e30;
    for (int i = 0; i < reps; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        r.run();
        best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    }
    return best;
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = bench_ggml::threads(4), reps = 20;
    std::string only;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--reps")) reps = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--cases")) only = "," + std::string(argv[i + 1]) + ",";
        else {
            std::fprintf(stderr, "usage: %s [--threads T] [--reps R] [--cases NAME,...]\n", argv[0]);
            return 2;
        }
    }
    if (threads < 1 || reps < 1) return 2;
    for (const Case & c : kCases) {
        if (!only.empty() && only.find("," + std::string(c.name) + ",") == std::string::npos) continue;
        const double s = best_seconds(c, threads, reps);
        std::printf("case %s %s %lld %lld %lld %.9f\n", c.name, c.allow_bf16 ? "f16-bf16" : ggml_type_name(c.type), (long long) c.K, (long long) c.M,
                    (long long) c.N, s);
        std::fflush(stdout);
    }
    return 0;
}
