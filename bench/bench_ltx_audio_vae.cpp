// The LTX audio autoencoder at its published widths with random weights on the CPU: whole decodes
// of an audio latent of N frames (16 bins, 8 channels) to 16 kHz stereo, and with the bandwidth
// extension to 48 kHz, then the same decodes in PyTorch float32 (bench/ltx_audio_vae_peer.py) in the
// same run unless --no-peer is given.
//
// bench_ltx_audio_vae [--frames N] [--repeats N] [--threads T] [--no-peer]
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner_util.h"
#include "model/vae/ltx_audio_vae.h"
#include "runtime/random_generators.h"

int main(int argc, char** argv) {
    int frames = 25, repeats = 2;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer   = true;
    const std::vector<bench_runner::IntOption> ints{{"--frames", &frames}, {"--repeats", &repeats},
                                                    {"--threads", &threads}};
    if (!bench_runner::parse_bench_options(argc, argv, ints, {{"--no-peer", &peer, false}},
                                           "bench_ltx_audio_vae [--frames N] [--repeats N] [--threads T] "
                                           "[--no-peer]")) {
        return 2;
    }
    if (frames < 1 || frames > 1000 || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "frames 1 to 1000, repeats >= 1, threads >= 1\n");
        return 2;
    }
    bench_runner::CpuBench cpu(threads);
    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    const sd::Tensor<float> z = sd::randn({16, frames, 8, 1}, rng);
    std::printf("LTX audio autoencoder, published widths, F16 weights, %d threads, load %.1f\n", threads,
                bench_runner::load_average());
    for (bool bwe : {false, true}) {
        LTXV::LTXAudioVAEConfig config;
        config.has_bwe = bwe;
        auto weights   = std::make_shared<bench_runner::ResidentWeights>();
        auto vae       = std::make_unique<LTXV::LTXAudioVAERunner>(cpu.backend, String2TensorStorage{}, "", weights,
                                                             config);
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *vae, cpu.backend, *weights, [&](bench_runner::TensorMap& t) { vae->get_param_tensors(t); });
        {
            // Flat 12-tap anti-aliasing filters, as the peer's, so activations keep their scale.
            bench_runner::TensorMap t;
            vae->get_param_tensors(t);
            const std::vector<float> flat(12, 1.0f / 12.0f);
            std::vector<ggml_fp16_t> flat16(12);
            ggml_fp32_to_fp16_row(flat.data(), flat16.data(), 12);
            for (auto& [name, tensor] : t) {
                if (name.size() < 7 || name.compare(name.size() - 7, 7, ".filter") != 0) continue;
                ggml_backend_tensor_set(tensor, tensor->type == GGML_TYPE_F16 ? static_cast<const void*>(flat16.data())
                                                                              : flat.data(),
                                        0, ggml_nbytes(tensor));
            }
        }
        int64_t samples = 0;
        bench_runner::CallTimes times;
        const bool ok = bench_runner::time_calls(repeats, [&] {
            const sd::Tensor<float> wave = vae->decode(threads, z);
            samples                      = wave.empty() ? 0 : wave.shape()[0];
            return !wave.empty();
        }, times);
        if (!ok) {
            std::fprintf(stderr, "decode failed\n");
            return 1;
        }
        bench_runner::print_times("ltx audio decode " + std::to_string(frames) + " frames -> " +
                                      std::to_string(samples) + " samples at " + std::to_string(vae->output_sample_rate()),
                                  times, repeats, true);
        vae.reset();
        ggml_backend_buffer_free(buffer);
    }
    cpu.close();
    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/ltx_audio_vae_peer.py", ints);
    return 0;
}
