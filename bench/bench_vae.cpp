// The full-size KL autoencoder decoder (base 128 channels, the SD 1.x configuration) with random
// F16 weights on the CPU: a tiled decode of a 128x128 latent (1024x1024 pixels) with its compute
// buffer and the process's peak resident memory (run first, so the peak is its own), then a whole
// decode of a 64x64 latent (512x512 pixels) in seconds, then the whole decode in PyTorch float32
// (bench/vae_torch_peer.py) in the same run unless --no-peer is given. --direct runs the
// convolutions as direct products (the input packed straight into the product's panels) instead of
// a materialised im2col; --unfolded takes the former direct route (unfolded tile by tile);
// --no-fusion runs each convolution's bias add and each group norm's scale, shift and SiLU as
// separate nodes.
//
// bench_vae [--tiled-size PIXELS] [--tile PIXELS] [--size PIXELS] [--repeats N] [--threads T] [--direct]
//           [--unfolded] [--no-fusion] [--no-peer]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "../ggml/src/ggml-cpu/kernels.h"
#include "model/vae/auto_encoder_kl.h"
#include "runtime/random_generators.h"

namespace {

sd_tiling_params_t tiling(bool enabled, int tile) {
    return sd_tiling_params_t{enabled, false, tile, tile, 0.5f, 0.0f, 0.0f, nullptr};
}

}  // namespace

int main(int argc, char** argv) {
    int tiled_size = 1024, tile = 256, size = 512, repeats = 3;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, direct = false, unfolded = false, fusion = true;
    // The peer takes the untiled size, the repeats and the threads.
    const std::vector<bench_runner::IntOption> peer_ints{
        {"--size", &size}, {"--repeats", &repeats}, {"--threads", &threads}};
    std::vector<bench_runner::IntOption> ints{{"--tiled-size", &tiled_size}, {"--tile", &tile}};
    ints.insert(ints.end(), peer_ints.begin(), peer_ints.end());
    if (!bench_runner::parse_bench_options(argc, argv, ints, {{"--no-peer", &peer, false}, {"--direct", &direct, true}, {"--unfolded", &unfolded, true},
                                                                         {"--no-fusion", &fusion, false}},
                                           "bench_vae [--tiled-size PIXELS] [--tile PIXELS] [--size PIXELS] "
                                           "[--repeats N] [--threads T] [--direct] [--unfolded] [--no-fusion] [--no-peer]")) {
        return 2;
    }
    if (unfolded) direct = true;
    ggml_cpu_conv_set_implicit(!unfolded);
    ggml_cpu_set_fusion(fusion);
    auto pixels_ok = [](int p) { return p >= 64 && p <= 4096 && p % 64 == 0; };
    if (!pixels_ok(tiled_size) || !pixels_ok(size) || tile < 64 || tile > tiled_size || tile % 8 != 0 ||
        repeats < 1 || threads < 1) {
        std::fprintf(stderr, "sizes multiples of 64 from 64 to 4096, tile a multiple of 8 from 64 to the tiled size, "
                             "repeats >= 1, threads >= 1\n");
        return 2;
    }
    bench_runner::CpuBench cpu(threads, bench_runner::log_compute_buffers);
    ggml_backend_t backend = cpu.backend;
    const std::string prefix = "first_stage_model";

    String2TensorStorage catalogue;
    {
        AutoEncoderKL probe(backend, {}, prefix, true, VERSION_SD1, nullptr);
        std::map<std::string, ggml_tensor*> t;
        probe.get_param_tensors(t);
        catalogue = bench_runner::f16_catalogue(t);
    }
    auto weights = std::make_shared<bench_runner::ResidentWeights>();
    auto vae     = std::make_unique<AutoEncoderKL>(backend, catalogue, prefix, true, VERSION_SD1, weights);
    vae->conv2d_direct = direct;
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    const double weights_mib     = static_cast<double>(ggml_backend_buffer_get_size(buffer)) / 1048576.0;
    {
        std::map<std::string, ggml_tensor*> t;
        vae->get_param_tensors(t);
        bench_runner::randomise(t, 2);
        weights->add(t);
    }
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    std::printf("SD 1.x KL decoder, F16 weights (%.0f MiB), %d threads, %s convolutions%s, kernel path %s, load %.1f\n",
                weights_mib, threads, unfolded ? "direct (unfolded tiles)" : direct ? "direct" : "im2col",
                fusion ? "" : " (no fused nodes)", ggml_cpu_kernels()->name, bench_runner::load_average());
    std::fflush(stdout);

    {
        const int cells        = tiled_size / 8;
        const sd::Tensor<float> z = sd::randn({cells, cells, 4, 1}, rng);
        sd_tiling_params_t t   = tiling(true, tile);
        bench_runner::compute_buffer_mib          = 0.0;
        const double t0        = bench_runner::now();
        const sd::Tensor<float> out = vae->decode(threads, z, t, false, false, false, true);
        const double s              = bench_runner::now() - t0;
        if (out.empty()) {
            std::fprintf(stderr, "tiled decode failed\n");
            return 1;
        }
        std::printf("drelm tiled decode %dx%d (tiles %d px, overlap 0.5): %.3f s, compute buffer %.1f MiB, "
                    "peak RSS %.0f MiB\n",
                    tiled_size, tiled_size, tile, s, bench_runner::compute_buffer_mib, bench_runner::peak_rss_mib());
        std::fflush(stdout);
    }
    {
        const int cells        = size / 8;
        const sd::Tensor<float> z = sd::randn({cells, cells, 4, 1}, rng);
        double best = std::numeric_limits<double>::infinity(), total = 0.0;
        bench_runner::compute_buffer_mib = 0.0;
        for (int r = 0; r <= repeats; ++r) {  // the first run is a warm-up
            sd_tiling_params_t t = tiling(false, 0);
            const double t0      = bench_runner::now();
            const sd::Tensor<float> out = vae->decode(threads, z, t, false, false, false, true);
            const double s              = bench_runner::now() - t0;
            if (out.empty()) {
                std::fprintf(stderr, "decode failed\n");
                return 1;
            }
            if (r == 0) continue;
            best = std::min(best, s);
            total += s;
        }
        std::printf("drelm decode %dx%d: %.3f s best, %.3f s mean of %d, compute buffer %.1f MiB, peak RSS %.0f MiB\n",
                    size, size, best, total / repeats, repeats, bench_runner::compute_buffer_mib,
                    bench_runner::peak_rss_mib());
        std::fflush(stdout);
        bench_runner::record_engine("decode " + std::to_string(size) + "x" + std::to_string(size), best);
    }

    vae.reset();
    ggml_backend_buffer_free(buffer);
    cpu.close();

    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/vae_torch_peer.py", peer_ints);
    return 0;
}
