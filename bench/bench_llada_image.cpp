// The LLaDA-Image network at its published widths (hidden 3840 = 30 heads of 128, feed-forward
// 10240, caption width 2560, SigVQ width 4096, 128 latent channels) with --layers main layers and
// one layer per refiner, random F16 weights: seconds per text-to-image denoising call for --text
// caption rows and a --side x --side latent; then the same call in PyTorch float32
// (bench/llada_image_peer.py, tools/sdref/llada_image.py) in the same run unless --no-peer is
// given. Attention takes the flash route unless --plain is given.
//
// bench_llada_image [--layers N] [--side S] [--text N] [--repeats N] [--threads T] [--plain] [--no-peer]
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
#include "model/diffusion/llada_image.h"
#include "runtime/random_generators.h"

namespace {

const std::string kPrefix = "model.diffusion_model";

String2TensorStorage published_catalogue(int layers) {
    LLaDAImage::LLaDAImageConfig c;
    c.num_layers         = layers;
    c.num_refiner_layers = 1;
    LLaDAImage::LLaDAImageModel model(c);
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
    int layers = 1, side = 16, text = 320, repeats = 2, threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, flash = true;
    const std::vector<bench_runner::IntOption> ints{
        {"--layers", &layers}, {"--side", &side}, {"--text", &text}, {"--repeats", &repeats}, {"--threads", &threads}};
    if (!bench_runner::parse_bench_options(argc, argv, ints, flash, peer,
                                           "bench_llada_image [--layers N] [--side S] [--text N] [--repeats N] "
                                           "[--threads T] [--plain] [--no-peer]")) {
        return 2;
    }
    if (layers < 1 || layers > 30 || side < 4 || side > 128 || text < 1 || text > 4096 || repeats < 1 ||
        threads < 1) {
        std::fprintf(stderr, "layers 1 to 30, side 4 to 128, text 1 to 4096, repeats >= 1, threads >= 1\n");
        return 2;
    }
    {
        bench_runner::CpuBench cpu(threads);
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner  = std::make_unique<LLaDAImage::LLaDAImageRunner>(cpu.backend, published_catalogue(layers),
                                                                       kPrefix, weights);
        runner->use_flash_attention  = flash;
        ggml_backend_buffer_t buffer = bench_runner::alloc_random_resident(
            *runner, cpu.backend, *weights, [&](auto& t) { runner->collect_param_tensors(t, kPrefix); });

        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x       = sd::randn({side, side, 128, 1}, rng);
        const sd::Tensor<float> context = sd::randn({2560, text}, rng);
        const sd::Tensor<float> ts({1}, std::vector<float>{500.0f});

        std::printf("LLaDA-Image (hidden 3840, 30 heads, FFN 10240), %d main layers + 1 per refiner, %d text + %d "
                    "image tokens, %s attention, %d threads, load %.1f\n",
                    layers, text, side * side, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        DiffusionParams p;
        p.x         = &x;
        p.timesteps = &ts;
        p.context   = &context;
        p.extra     = LLaDAImageExtra{};
        bench_runner::CallTimes times;
        if (!bench_runner::time_calls(repeats, [&] { return !runner->compute(threads, p).empty(); }, times)) {
            std::fprintf(stderr, "llada_image call failed\n");
            return 1;
        }
        runner->runner_end();
        bench_runner::print_times("llada_image t2i F16", times, repeats, false);
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }

    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/llada_image_peer.py", ints);
    return 0;
}
