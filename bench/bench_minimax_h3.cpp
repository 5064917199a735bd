// One denoising step of a one-block MiniMax-H3 network at the published widths (width 5376 in 56
// heads of 128, gated MLP 14336, time width 2688, text width 5120; no refiner block) on the call of
// a 7-frame 40x24 latent with 37 audio frames and 256 text tokens (2010 tokens), random weights
// stored as F16: seconds per step on the CPU and the peak resident memory, then the same network
// in PyTorch float32 (bench/minimax_h3_torch_peer.py, about 5.5 GB at its peak) in the same run
// unless --no-peer is given. Attention takes the flash route (F16 keys and values) unless --plain.
//
// bench_minimax_h3 [--repeats N] [--threads T] [--plain] [--no-peer]
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner_util.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/minimax_h3.h"
#include "runtime/random_generators.h"

int main(int argc, char** argv) {
    int repeats = 1;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool flash = true, peer = true;
    if (!bench_runner::parse_bench_options(argc, argv, {{"--repeats", &repeats}, {"--threads", &threads}}, flash, peer,
                                           "bench_minimax_h3 [--repeats N] [--threads T] [--plain] [--no-peer]")) {
        return 2;
    }
    if (repeats < 1 || threads < 1) return 2;
    const std::string prefix = "model.diffusion_model";
    {
        bench_runner::CpuBench cpu(threads, bench_runner::log_compute_buffers);
        MiniMaxH3::MiniMaxH3Config c;
        c.layers = 1;
        String2TensorStorage catalogue;
        {
            MiniMaxH3::MiniMaxH3Transformer3DModel probe(c);
            catalogue = bench_runner::probe_f16_catalogue(probe, prefix);
        }
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner  = std::make_unique<MiniMaxH3::MiniMaxH3Runner>(cpu.backend, catalogue, prefix, weights);
        runner->use_flash_attention = flash;
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *runner, cpu.backend, *weights, [&](auto& t) { runner->collect_param_tensors(t, prefix); });

        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        // 24 video channels and 2368 audio values behind them (part of one more plane).
        const sd::Tensor<float> x   = sd::randn({40, 24, 7, 25, 1}, rng);
        const sd::Tensor<float> ctx = sd::randn({5120, 256, 1}, rng);
        const sd::Tensor<float> t({1}, std::vector<float>{500.0f});
        DiffusionParams dp;
        dp.x         = &x;
        dp.timesteps = &t;
        dp.context   = &ctx;
        MiniMaxH3Extra extra;
        extra.audio_frames = 37;
        dp.extra           = extra;
        std::printf("MiniMax-H3 one block at the published widths, 40x24x7 latent, 37 audio frames, 256 text tokens "
                    "(2010 tokens), %s attention, %d threads, load %.1f\n",
                    flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&] { return !runner->compute(threads, dp).empty(); };
        if (!bench_runner::time_and_print("minimax_h3 one-block step F16", repeats, call, true)) return 1;
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    if (peer) {
        bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/minimax_h3_torch_peer.py --repeats " + std::to_string(repeats) +
                                            " --threads " + std::to_string(threads));
    }
    return 0;
}
