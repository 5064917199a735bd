// The processor's BF16 dot-product peak: each thread runs a tight loop of vdpbf16ps on independent
// accumulators (register operands, or one operand broadcast from memory as the BF16 product's tile
// does), so the figure is the issue rate of the instruction alone. 64 flops per 512-bit instruction
// (16 lanes x 2 pairs x multiply and add). Pin it with taskset; one line per form:
//   "peak FORM THREADS GFLOP/s (per thread)", the sum of the threads' own rates
//
// bench_bf16_peak [--threads T] [--seconds S]
#include "ggml-cpu.h"

#include <immintrin.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace {

constexpr int kIters = 1 << 16;

// One step of the BF16 tile: 24 independent accumulators (zmm8-zmm31, the tile's 32 x 12 sums), two A
// vectors (zmm0, zmm1), B from a register (zmm2) or each of 12 pairs broadcast from memory. Written
// in assembly so that the compiler can neither reorder the chains nor keep the sums in memory.
#define PEAK_ACC(j, b)                                                                                                 \
    "vdpbf16ps " b ", %%zmm0, %%zmm" #j "\n\t"
#define PEAK_PAIR(j0, j1, b) PEAK_ACC(j0, b) "vdpbf16ps " b ", %%zmm1, %%zmm" #j1 "\n\t"
#define PEAK_STEP(B0, B1, B2, B3, B4, B5, B6, B7, B8, B9, B10, B11)                                                  \
    PEAK_PAIR(8, 9, B0) PEAK_PAIR(10, 11, B1) PEAK_PAIR(12, 13, B2) PEAK_PAIR(14, 15, B3) PEAK_PAIR(16, 17, B4)       \
    PEAK_PAIR(18, 19, B5) PEAK_PAIR(20, 21, B6) PEAK_PAIR(22, 23, B7) PEAK_PAIR(24, 25, B8) PEAK_PAIR(26, 27, B9)    \
    PEAK_PAIR(28, 29, B10) PEAK_PAIR(30, 31, B11)
#define PEAK_CLOBBERS                                                                                                  \
    "xmm0", "xmm1", "xmm2", "xmm8", "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17",   \
        "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", "xmm27", "xmm28", "xmm29",   \
        "xmm30", "xmm31", "cc", "memory"

__attribute__((target("avx512f,avx512bf16"), noinline)) void loop_reg(long steps, const uint32_t * bp) {
    __asm__ volatile(
        "vpbroadcastd (%1), %%zmm0\n\t"
        "vpbroadcastd 4(%1), %%zmm1\n\t"
        "vpbroadcastd 8(%1), %%zmm2\n\t"
        "1:\n\t" PEAK_STEP("%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2", "%%zmm2",
                            "%%zmm2", "%%zmm2", "%%zmm2")
        "dec %0\n\t"
        "jnz 1b\n\t"
        : "+r"(steps)
        : "r"(bp)
        : PEAK_CLOBBERS);
}

__attribute__((target("avx512f,avx512bf16"), noinline)) void loop_bcast(long steps, const uint32_t * bp) {
    __asm__ volatile(
        "vpbroadcastd (%1), %%zmm0\n\t"
        "vpbroadcastd 4(%1), %%zmm1\n\t"
        "1:\n\t" PEAK_STEP("(%1)%{1to16%}", "4(%1)%{1to16%}", "8(%1)%{1to16%}", "12(%1)%{1to16%}", "16(%1)%{1to16%}",
                            "20(%1)%{1to16%}", "24(%1)%{1to16%}", "28(%1)%{1to16%}", "32(%1)%{1to16%}",
                            "36(%1)%{1to16%}", "40(%1)%{1to16%}", "44(%1)%{1to16%}")
        "dec %0\n\t"
        "jnz 1b\n\t"
        : "+r"(steps)
        : "r"(bp)
        : PEAK_CLOBBERS);
}

void loop(bool bcast, long reps, const uint32_t * bp) {
    if (bcast) loop_bcast(reps * kIters, bp);
    else loop_reg(reps * kIters, bp);
}

double run(int threads, double seconds, bool bcast) {
    std::vector<uint32_t> bp(64 * 12, 0x3f803f80u);  // pairs of 1.0
    // calibrate on one thread
    long reps = 1;
    for (;;) {
        const auto t0 = std::chrono::steady_clock::now();
        loop(bcast, reps, bp.data());
        const double dt = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (dt > seconds / 4) {
            reps = (long) (reps * seconds / dt) + 1;
            break;
        }
        reps *= 2;
    }
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<double> secs((size_t) threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&, t] {
            ready.fetch_add(1);
            while (!go.load()) {
            }
            const auto t0 = std::chrono::steady_clock::now();
            loop(bcast, reps, bp.data());
            secs[(size_t) t] = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        });
    }
    while (ready.load() < threads) {
    }
    go.store(true);
    for (auto & th : pool) th.join();
    // the sum of the threads' own rates (a thread the system delays for a while lowers only its own)
    double rate = 0;
    for (double s : secs) rate += 64.0 * 24.0 * kIters * (double) reps / s * 1e-9;
    return rate;
}

}  // namespace

int main(int argc, char ** argv) {
    int threads = 1;
    double seconds = 1.0;
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!std::strcmp(argv[i], "--threads")) threads = std::atoi(argv[i + 1]);
        else if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
        else {
            std::fprintf(stderr, "usage: %s [--threads T] [--seconds S]\n", argv[0]);
            return 2;
        }
    }
    if (threads < 1 || seconds <= 0) return 2;
    if (!__builtin_cpu_supports("avx512bf16") || !ggml_cpu_has_avx512_bf16()) {
        std::printf("no AVX512-BF16 on this processor\n");
        return 0;
    }
    for (const bool bcast : {false, true}) {
        const double g = run(threads, seconds, bcast);
        std::printf("peak %s %d %.1f GFLOP/s (%.1f per thread)\n", bcast ? "broadcast" : "registers", threads, g, g / threads);
        std::fflush(stdout);
    }
    return 0;
}
