// The whole Wav2Vec2 base encoder (12 layers of width 768, about 95 M parameters, random weights
// with the matrices stored as F16) on one second of 16 kHz audio, all 13 hidden states: milliseconds
// per call on the CPU, then the same encoder in PyTorch float32 (bench/wav2vec2_torch_peer.py) in
// the same run unless --no-peer is given.
//
// bench_wav2vec2 [--repeats N] [--threads T] [--no-peer]
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner_util.h"
#include "core/tensor/tensor_ops.h"
#include "model/audio/wav2vec2.h"
#include "runtime/random_generators.h"

int main(int argc, char** argv) {
    int repeats = 3;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool flash = false, peer = true;
    if (!bench_runner::parse_bench_options(argc, argv, {{"--repeats", &repeats}, {"--threads", &threads}}, flash, peer,
                                           "bench_wav2vec2 [--repeats N] [--threads T] [--no-peer]")) {
        return 2;
    }
    if (repeats < 1 || threads < 1) return 2;
    {
        bench_runner::CpuBench cpu(threads, bench_runner::log_compute_buffers);
        // The base tree: a final norm of 768 values selects it.
        Wav2Vec2::Wav2Vec2Config base;
        base.embed_dim = 768, base.num_heads = 12, base.num_layers = 12, base.feat_extract_norm = "group";
        base.conv_bias = false, base.stable_layer_norm = false;
        String2TensorStorage catalogue;
        {
            const std::string pos = "wav2vec2.encoder.pos_conv_embed.conv.";
            String2TensorStorage pos_only;
            for (const auto& [name, ne] : std::vector<std::pair<std::string, std::vector<int64_t>>>{
                     {"weight_g", {128, 1, 1}}, {"weight_v", {128, 48, 768}}, {"bias", {768}}}) {
                TensorStorage ts;
                ts.name   = pos + name;
                ts.type   = GGML_TYPE_F32;
                ts.n_dims = static_cast<int>(ne.size());
                for (size_t i = 0; i < ne.size(); ++i) ts.ne[i] = ne[i];
                pos_only[ts.name] = ts;
            }
            Wav2Vec2::Wav2Vec2Model probe(base);
            catalogue = bench_runner::probe_f16_catalogue(probe, "wav2vec2", pos_only);
        }
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner  = std::make_unique<Wav2Vec2::Wav2Vec2ModelRunner>(cpu.backend, catalogue, "wav2vec2.", weights);
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *runner, cpu.backend, *weights, [&](auto& t) { runner->get_param_tensors(t); });

        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const std::vector<float> wave = sd::randn({16000}, rng).values();
        std::printf("wav2vec2 base, 1 s of 16 kHz audio (49 frames), %d threads, load %.1f\n", threads,
                    bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&] { return !runner->compute(threads, wave).empty(); };
        if (!bench_runner::time_and_print("wav2vec2 base, 1 s F16", repeats, call)) return 1;
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    if (peer) {
        bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/wav2vec2_torch_peer.py --repeats " + std::to_string(repeats) +
                                            " --threads " + std::to_string(threads));
    }
    return 0;
}
