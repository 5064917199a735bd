// A text-to-image sampling run of SD 1.x shape with random F16 weights: seconds per step of the
// UNet (two passes per step, classifier-free guidance, Euler ancestral, discrete schedule) and
// seconds of the KL autoencoder decode, then the same run in PyTorch on the same machine
// (tools/bench_image_pipeline_torch.py) unless --no-peer is given.
//
// bench_image_pipeline [--steps N] [--size PIXELS] [--threads T] [--no-peer]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/diffusion/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/sample_run.h"
#include "runtime/random_generators.h"

namespace {

using bench_runner::f16_catalogue;
using bench_runner::now;
using bench_runner::randomise;
using bench_runner::ResidentWeights;

// Filled through the progress callback's data pointer, so the instance has to live until main
// clears that callback right after sampling.
struct StepTimes {
    double last = 0.0;
    double total = 0.0;
    int steps = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int steps = 20, size = 512, threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--steps") && i + 1 < argc) steps = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--size") && i + 1 < argc) size = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
    }
    // atoi returns 0 for text that is not a number, so such values for these three options end
    // here too. hardware_concurrency may return 0 when the count is unknown, in which case
    // --threads has to be given. With size a multiple of 64, the latent side size / 8 is a
    // multiple of 8, so it can be halved three times without a remainder: 512 gives 64, then 32,
    // 16 and 8.
    if (steps < 1 || size < 64 || size % 64 != 0 || threads < 1) {
        std::fprintf(stderr, "steps >= 1, size a multiple of 64, threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd::ParallelExecutor pool(threads);
    // The global points at a local object; the end of main sets it back to null while pool still
    // exists.
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    const std::string unet_prefix = "model.diffusion_model", vae_prefix = "first_stage_model";

    // The real runners need a catalogue of their weights. Each probe is built with an empty one
    // only to list its parameter tensors, from which f16_catalogue makes the map. The lists hold
    // raw tensor pointers, so they are used and dropped in the same block as their probe.
    String2TensorStorage unet_map, vae_map;
    {
        UNetModelRunner probe(backend, {}, unet_prefix, VERSION_SD1, nullptr);
        std::map<std::string, ggml_tensor*> t;
        probe.collect_param_tensors(t, unet_prefix);
        unet_map = f16_catalogue(t);
    }
    {
        AutoEncoderKL probe(backend, {}, vae_prefix, true, VERSION_SD1, nullptr);
        std::map<std::string, ggml_tensor*> t;
        probe.get_param_tensors(t);
        vae_map = f16_catalogue(t);
    }
    auto weights = std::make_shared<ResidentWeights>();
    auto unet    = std::make_shared<UNetModelRunner>(backend, unet_map, unet_prefix, VERSION_SD1, weights);
    auto vae     = std::make_shared<AutoEncoderKL>(backend, vae_map, vae_prefix, true, VERSION_SD1, weights);
    // Gives the parameter tensors their memory, which has to happen before randomise fills them
    // below. main owns both buffers and frees them by hand.
    ggml_backend_buffer_t unet_buf = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
    ggml_backend_buffer_t vae_buf  = ggml_backend_alloc_ctx_tensors(vae->params_ctx, backend);
    {
        std::map<std::string, ggml_tensor*> t;
        unet->collect_param_tensors(t, unet_prefix);
        randomise(t, 1);
        for (auto& [n, w] : t) weights->registered.insert(w);
        std::map<std::string, ggml_tensor*> v;
        vae->get_param_tensors(v);
        randomise(v, 2);
        for (auto& [n, w] : v) weights->registered.insert(w);
    }

    sd::pipeline::PipelineContext ctx;
    ctx.version           = VERSION_SD1;
    ctx.n_threads         = threads;
    ctx.rng               = std::make_shared<PhiloxRNG>();
    // Sampler and setup share one generator, so all their draws come from a single stream.
    // Changing the order or size of the randn calls below changes every later number, including
    // the noise drawn during sampling.
    ctx.sampler_rng       = ctx.rng;
    auto denoiser         = std::make_shared<CompVisDenoiser>();
    std::vector<float> ac(CompVisDenoiser::TIMESTEPS);
    calculate_alphas_cumprod(ac.data(), 0.00085f, 0.012f, CompVisDenoiser::TIMESTEPS);
    denoiser->set_alphas_cumprod(ac.data());
    ctx.denoiser          = denoiser;
    ctx.diffusion_model   = unet;
    ctx.first_stage_model = vae;
    ctx.rng->manual_seed(3);

    SDCondition cond, uncond;
    // Random values take the place of text encoder output, as no text encoder is built here: 77
    // token positions of width 768.
    cond.context   = sd::randn({768, 77, 1}, ctx.rng);
    uncond.context = sd::randn({768, 77, 1}, ctx.rng);
    sd::pipeline::SampleRequest req;
    req.diffusion_model  = unet;
    req.init_latent      = sd::Tensor<float>({size / 8, size / 8, 4, 1});
    req.noise            = sd::randn(req.init_latent.shape(), ctx.rng);
    req.cond             = &cond;
    req.uncond           = &uncond;
    req.guidance.txt_cfg = 7.0f;
    req.guidance.img_cfg = 7.0f;
    req.method           = EULER_A_SAMPLE_METHOD;
    req.eta              = 1.0f;
    // The second argument is the number of latent positions: size 512 gives 64 * 64 = 4096.
    req.sigmas = denoiser->get_sigmas(static_cast<uint32_t>(steps), (size / 8) * (size / 8), DISCRETE_SCHEDULER,
                                      sd::pipeline::sampling_model_for(VERSION_SD1), nullptr);

    StepTimes times;
    // The lambda captures nothing, so that it can convert to a plain function pointer; its state
    // travels through data instead. Calls with step 0 are left out of the sums.
    sd_set_progress_callback(
        [](int step, int, float seconds, void* data) {
            auto* t = static_cast<StepTimes*>(data);
            if (step > 0) {
                t->total += seconds;
                ++t->steps;
            }
        },
        &times);
    // The clock spans the whole sample call, so the printed seconds per step also carry a share of
    // any work outside the steps: 40 s over 20 steps prints as 2.000.
    const double t0          = now();
    sd::Tensor<float> latent = sd::pipeline::sample(ctx, req);
    const double sampled     = now() - t0;
    sd_set_progress_callback(nullptr, nullptr);
    if (latent.empty()) {
        std::fprintf(stderr, "sampling failed\n");
        return 1;
    }
    const double t1 = now();
    const sd::Tensor<float> picture = sd::pipeline::decode_first_stage(ctx, latent, false);
    const double decode             = now() - t1;
    if (picture.empty()) {
        std::fprintf(stderr, "decode failed\n");
        return 1;
    }
    std::printf("SD 1.x shape, %dx%d, %d steps, euler_a with guidance (2 passes per step), %d threads\n", size, size,
                steps, threads);
    std::printf("drelm unet: %.3f s/step (run %.1f s)\n", sampled / steps, sampled);
    std::printf("drelm decode: %.3f s\n", decode);
    // When stdout is a file or pipe, these lines could otherwise sit in the buffer and land after
    // the peer's output.
    std::fflush(stdout);

    unet.reset();
    vae.reset();
    ctx.diffusion_model.reset();
    ctx.first_stage_model.reset();
    // Buffers go before the backend that allocated them.
    ggml_backend_buffer_free(unet_buf);
    ggml_backend_buffer_free(vae_buf);
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    // Runs after the weight buffers are freed, so the two runs do not hold their weights at once.
    // Steps, size and threads are passed on to keep the results comparable.
    if (peer) {
        bench_runner::run_torch_peer(SD_SOURCE_DIR "/tools/bench_image_pipeline_torch.py --steps " +
                                std::to_string(steps) + " --size " + std::to_string(size) + " --threads " +
                                std::to_string(threads));
    }
    return 0;
}
