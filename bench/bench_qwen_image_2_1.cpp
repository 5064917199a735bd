// The Qwen Image 2.1 network at its published widths (hidden 4096 = 32 heads of 128, MLP 12288,
// context 4096) with --layers blocks of random F16 weights: seconds per denoising call for 512
// text tokens and a --side x --side latent, uncached, then with the prefix cache (the first call
// builds it, later calls run the target tokens alone over the cached keys and values); then the
// same calls in PyTorch float32 (bench/qwen_image_2_1_peer.py, tools/sdref/qwen_image_2_1.py) in
// the same run unless --no-peer is given. Attention takes the flash route unless --plain is given.
//
// bench_qwen_image_2_1 [--layers N] [--side S] [--repeats N] [--threads T] [--plain] [--no-peer]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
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
#include "model/diffusion/qwen_image_2_1.h"
#include "runtime/random_generators.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

// The catalogue of a network of `layers` blocks at the published widths, matrices as F16.
String2TensorStorage published_catalogue(int layers) {
    Qwen::QwenImage21Config c;
    c.num_layers = layers;
    Qwen::QwenImage21Model model(c);
    ggml_context* ctx = ggml_init({size_t{16} << 20, nullptr, true});
    model.init(ctx, {}, kPrefix);
    std::map<std::string, ggml_tensor*> t;
    model.collect_param_tensors(t, kPrefix);
    String2TensorStorage map = bench_runner::f16_catalogue(t);
    ggml_free(ctx);
    return map;
}

}  // namespace

int main(int argc, char** argv) {
    int layers = 1, side = 32, repeats = 2, threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, flash = true;
    const std::vector<bench_runner::IntOption> ints{
        {"--layers", &layers}, {"--side", &side}, {"--repeats", &repeats}, {"--threads", &threads}};
    if (!bench_runner::parse_bench_options(argc, argv, ints, flash, peer,
                                           "bench_qwen_image_2_1 [--layers N] [--side S] [--repeats N] [--threads T] "
                                           "[--plain] [--no-peer]")) {
        return 2;
    }
    if (layers < 1 || layers > 32 || side < 4 || side > 128 || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "layers 1 to 32, side 4 to 128, repeats >= 1, threads >= 1\n");
        return 2;
    }
    const int text_tokens = 512;
    {
        bench_runner::CpuBench cpu(threads);
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner =
            std::make_unique<Qwen::QwenImage21Runner>(cpu.backend, published_catalogue(layers), kPrefix, weights);
        runner->use_flash_attention  = flash;
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *runner, cpu.backend, *weights, [&](auto& t) { runner->collect_param_tensors(t, kPrefix); });

        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x       = sd::randn({side, side, 64, 1}, rng);
        const sd::Tensor<float> context = sd::randn({4096, text_tokens, 1}, rng);
        const sd::Tensor<float> ts({1}, std::vector<float>{500.0f});

        std::printf("Qwen Image 2.1 (hidden 4096, 32 heads, MLP 12288), %d blocks, %d text + %d image tokens, %s "
                    "attention, %d threads, load %.1f\n",
                    layers, text_tokens, side * side, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        for (uint64_t prefix_id : {uint64_t{0}, uint64_t{1}}) {
            DiffusionParams p;
            p.x         = &x;
            p.timesteps = &ts;
            p.context   = &context;
            QwenImage21Params extra;
            extra.prefix_id = prefix_id;
            p.extra         = extra;
            bench_runner::CallTimes times;
            if (!bench_runner::time_calls(repeats, [&] { return !runner->compute(threads, p).empty(); }, times)) {
                std::fprintf(stderr, "qwen image 2.1 call failed\n");
                return 1;
            }
            runner->runner_end();
            const char* label = prefix_id == 0 ? "qwen_image_2_1 uncached F16" : "qwen_image_2_1 prefix cache F16";
            bench_runner::print_times(label, times, repeats, false, prefix_id == 0 ? "" : ", building the cache");
        }
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }

    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/qwen_image_2_1_peer.py", ints);
    return 0;
}
