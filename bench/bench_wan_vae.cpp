// The standard Wan autoencoder decoder (3-D form, 16 latent channels) with random F16 weights on
// the CPU: whole decodes of 3 latent frames of 32x32 cells (9 frames of 256x256 pixels) in seconds,
// a first call and the best of the repeats after it (as the peer times its own), with the largest
// compute buffer and the peak resident memory, then the same decode in
// PyTorch float32, under bfloat16 autocast and with bfloat16 weights (bench/wan_vae_torch_peer.py)
// in the same run unless --no-peer is given, and the engine's time over each peer's.
//
// The convolutions take the runner's own route on the CPU (direct, the 3x3 ones of stride 1 as
// Winograd F(4x4, 3x3)); --tile 2 takes F(2x2, 3x3) instead, --no-winograd keeps the direct sums,
// --im2col expands every convolution into columns.
//
// bench_wan_vae [--frames N] [--size CELLS] [--repeats N] [--threads T] [--tile 2|4] [--no-winograd]
//               [--im2col] [--no-peer]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/vae/wan_vae.h"
#include "runtime/random_generators.h"

int main(int argc, char** argv) {
    int frames = 3, size = 32, repeats = 1, tile = 0;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, winograd = true, im2col = false;
    const std::vector<bench_runner::IntOption> ints{
        {"--frames", &frames}, {"--size", &size}, {"--repeats", &repeats}, {"--threads", &threads}};
    std::vector<bench_runner::IntOption> options = ints;  // the peer takes all but the engine's tile
    options.push_back({"--tile", &tile});
    if (!bench_runner::parse_bench_options(argc, argv, options,
                                           {{"--no-winograd", &winograd, false}, {"--im2col", &im2col, true},
                                            {"--no-peer", &peer, false}},
                                           "bench_wan_vae [--frames N] [--size CELLS] [--repeats N] [--threads T] "
                                           "[--tile 2|4] [--no-winograd] [--im2col] [--no-peer]")) {
        return 2;
    }
    if (frames < 1 || frames > 64 || size < 1 || size > 256 || repeats < 1 || threads < 1 ||
        (tile != 0 && tile != 2 && tile != 4)) {
        std::fprintf(stderr, "frames 1 to 64, size 1 to 256 cells, repeats >= 1, threads >= 1, tile 2 or 4\n");
        return 2;
    }
    bench_runner::CpuBench cpu(threads, bench_runner::log_compute_buffers);
    ggml_backend_t backend = cpu.backend;
    const std::string prefix = "first_stage_model";

    auto weights = std::make_shared<bench_runner::ResidentWeights>();
    auto vae     = std::make_unique<WAN::WanVAERunner>(backend, String2TensorStorage{}, prefix, true, VERSION_WAN2,
                                                   weights);
    if (im2col) vae->conv2d_direct = vae->conv3d_direct = false;
    if (im2col || !winograd) vae->conv2d_winograd = vae->conv3d_winograd = false;
    if (tile != 0) vae->winograd_tile = tile;
    const std::string wino = "direct (Winograd F(" + std::to_string(vae->winograd_tile) + "x" +
                             std::to_string(vae->winograd_tile) + ", 3x3))";
    const char* route = vae->conv3d_direct ? (vae->conv3d_winograd ? wino.c_str() : "direct") : "column-expanded";
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    const double weights_mib     = static_cast<double>(ggml_backend_buffer_get_size(buffer)) / 1048576.0;
    {
        std::map<std::string, ggml_tensor*> t;
        vae->get_param_tensors(t);
        bench_runner::randomise(t, 2);
        // Unit gammas as the peer's, so activations keep their scale.
        for (auto& [name, tensor] : t) {
            if (name.size() < 6 || name.compare(name.size() - 6, 6, ".gamma") != 0) continue;
            const std::vector<float> ones(static_cast<size_t>(ggml_nelements(tensor)), 1.0f);
            ggml_backend_tensor_set(tensor, ones.data(), 0, ggml_nbytes(tensor));
        }
        weights->add(t);
    }
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    std::printf("Wan 2.x decoder (3-D), F16 weights (%.0f MiB), %s convolutions, %d threads, load %.1f\n", weights_mib,
                route, threads, bench_runner::load_average());
    std::fflush(stdout);

    const sd::Tensor<float> z = sd::randn({size, size, frames, 16, 1}, rng);
    // a first call, then the best and mean of the repeats, as the peer times its calls
    int64_t out_frames = 0;
    bench_runner::compute_buffer_mib = 0.0;
    bench_runner::CallTimes times;
    const bool ok = bench_runner::time_calls(repeats, [&]() {
        sd_tiling_params_t t        = {false, false, 0, 0, 0.5f, 0.0f, 0.0f, nullptr};
        const sd::Tensor<float> out = vae->decode(threads, z, t, true, false, false, true);
        if (out.empty()) return false;
        out_frames = out.shape()[2];
        return true;
    }, times);
    if (!ok) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    const double best = times.best;
    std::printf("drelm wan decode %dx%dx%d -> %lldx%dx%d: %.3f s best, %.3f s mean of %d (first call %.3f s), "
                "compute buffer %.1f MiB, peak RSS %.0f MiB, load %.1f\n",
                frames, size, size, static_cast<long long>(out_frames), size * 8, size * 8, best, times.mean, repeats,
                times.first, bench_runner::compute_buffer_mib, bench_runner::peak_rss_mib(),
                bench_runner::load_average());
    std::fflush(stdout);
    bench_runner::record_engine("wan decode", best);

    vae.reset();
    ggml_backend_buffer_free(buffer);
    cpu.close();

    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/wan_vae_torch_peer.py", ints);
    return 0;
}
