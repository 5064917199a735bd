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
#include <cstring>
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

struct Timing {
    double first = 0.0, best = std::numeric_limits<double>::infinity(), total = 0.0;
};

}  // namespace

int main(int argc, char** argv) {
    int layers = 1, side = 32, repeats = 2, threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, flash = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--layers") && i + 1 < argc) layers = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--side") && i + 1 < argc) side = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--plain")) flash = false;
        else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
        else {
            std::fprintf(stderr, "usage: bench_qwen_image_2_1 [--layers N] [--side S] [--repeats N] [--threads T] "
                                 "[--plain] [--no-peer]\n");
            return 2;
        }
    }
    if (layers < 1 || layers > 32 || side < 4 || side > 128 || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "layers 1 to 32, side 4 to 128, repeats >= 1, threads >= 1\n");
        return 2;
    }
    const int text_tokens = 512;
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd::ParallelExecutor pool(threads);
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend        = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);

    auto weights = std::make_shared<bench_runner::ResidentWeights>();
    auto runner  = std::make_unique<Qwen::QwenImage21Runner>(backend, published_catalogue(layers), kPrefix, weights);
    runner->use_flash_attention  = flash;
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
    std::map<std::string, ggml_tensor*> t;
    runner->collect_param_tensors(t, kPrefix);
    bench_runner::randomise(t, 1);
    weights->add(t);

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
        Timing timing;
        for (int r = 0; r <= repeats; ++r) {
            const double t0 = bench_runner::now();
            if (runner->compute(threads, p).empty()) {
                std::fprintf(stderr, "qwen image 2.1 call failed\n");
                return 1;
            }
            const double s = bench_runner::now() - t0;
            if (r == 0) {
                timing.first = s;
            } else {
                timing.best = std::min(timing.best, s);
                timing.total += s;
            }
        }
        runner->runner_end();
        std::printf("drelm qwen_image_2_1 %s F16: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s%s), "
                    "peak RSS %.0f MiB\n",
                    prefix_id == 0 ? "uncached" : "prefix cache", timing.best, timing.total / repeats, repeats,
                    timing.first, prefix_id == 0 ? "" : ", building the cache", bench_runner::peak_rss_mib());
        std::fflush(stdout);
    }
    runner.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    if (peer) {
        bench_runner::run_torch_peer(SD_BENCH_DIR "/qwen_image_2_1_peer.py --layers " + std::to_string(layers) +
                                     " --side " + std::to_string(side) + " --repeats " + std::to_string(repeats) +
                                     " --threads " + std::to_string(threads));
    }
    return 0;
}
