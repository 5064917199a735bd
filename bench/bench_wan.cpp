// One denoising step of the whole 1.3B-class Wan text-to-video network (30 blocks, width 1536 in
// 12 heads of 128, feed-forward 8960) on the latent of a 480x832 video of 9 frames (104x60 by 3
// latent frames, 4680 tokens) with 512 text tokens, random weights stored as F16: seconds per step
// on the CPU and the peak resident memory, then the same network in PyTorch float32
// (bench/wan_torch_peer.py, about 8 GB at its peak) in the same run unless --no-peer is given.
// Attention takes the flash route (F16 keys and values) unless --plain is given.
//
// bench_wan [--repeats N] [--threads T] [--plain] [--no-peer]
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner_util.h"
#include "core/tensor/tensor_ops.h"
#include "model/diffusion/wan.h"
#include "runtime/random_generators.h"

int main(int argc, char** argv) {
    int repeats = 1;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool flash = true, peer = true;
    if (!bench_runner::parse_bench_options(argc, argv, {{"--repeats", &repeats}, {"--threads", &threads}}, flash, peer,
                                           "bench_wan [--repeats N] [--threads T] [--plain] [--no-peer]")) {
        return 2;
    }
    if (repeats < 1 || threads < 1) return 2;
    const std::string prefix = "model.diffusion_model";
    {
        bench_runner::CpuBench cpu(threads, bench_runner::log_compute_buffers);
        // The catalogue of the published 1.3B text-to-video tree, matrices as F16.
        WAN::WanParams p;
        p.dim        = 1536;
        p.ffn_dim    = 8960;
        p.num_heads  = 12;
        p.num_layers = 30;
        String2TensorStorage catalogue;
        {
            WAN::Wan probe(p);
            catalogue = bench_runner::probe_f16_catalogue(probe, prefix);
        }
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner  = std::make_unique<WAN::WanRunner>(cpu.backend, catalogue, prefix, VERSION_WAN2, weights);
        runner->use_flash_attention = flash;
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *runner, cpu.backend, *weights, [&](auto& t) { runner->collect_param_tensors(t, prefix); });

        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x   = sd::randn({104, 60, 3, 16, 1}, rng);
        const sd::Tensor<float> ctx = sd::randn({4096, 512, 1}, rng);
        const sd::Tensor<float> t({1}, std::vector<float>{500.0f});
        DiffusionParams dp;
        dp.x         = &x;
        dp.timesteps = &t;
        dp.context   = &ctx;
        dp.extra     = WanExtra{};
        std::printf("Wan %s, 104x60x3 latent (480x832, 9 frames: 4680 tokens), 512 text tokens, %s attention, "
                    "%d threads, load %.1f\n",
                    runner->describe().c_str(), flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&] { return !runner->compute(threads, dp).empty(); };
        if (!bench_runner::time_and_print("wan 1.3B step F16", repeats, call, true)) return 1;
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    if (peer) {
        bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/wan_torch_peer.py --repeats " + std::to_string(repeats) +
                                            " --threads " + std::to_string(threads));
    }
    return 0;
}
