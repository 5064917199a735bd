// A text-to-image sampling run of SD 1.x shape with random F16 weights: seconds per step of the
// UNet (two passes per step, classifier-free guidance, Euler ancestral, discrete schedule) and
// seconds of the KL autoencoder decode, then the same run in PyTorch on the same machine
// (tools/bench_image_pipeline_torch.py) unless --no-peer is given.
//
// bench_image_pipeline [--steps N] [--size PIXELS] [--threads T] [--no-peer]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <unordered_set>

#include "api/sd_api.h"
#include "core/base/parallel_executor.h"
#include "core/graph/residency_manager.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/diffusion/unet.h"
#include "model/vae/auto_encoder_kl.h"
#include "pipeline/latent_geometry.h"
#include "pipeline/sample_run.h"
#include "runtime/random_generators.h"

namespace {

// Random weights: every tensor of the runner uniform in [-0.02, 0.02], F16 where it is F16.
void randomise(std::map<std::string, ggml_tensor*>& tensors, uint32_t seed) {
    uint32_t s = seed;
    for (auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(static_cast<size_t>(n));
        for (auto& e : v) {
            s = s * 1664525u + 1013904223u;
            e = (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.02f;
        }
        if (t->type == GGML_TYPE_F16) {
            std::vector<ggml_fp16_t> h(v.size());
            for (size_t i = 0; i < v.size(); ++i) h[i] = ggml_fp32_to_fp16(v[i]);
            ggml_backend_tensor_set(t, h.data(), 0, ggml_nbytes(t));
        } else {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        }
    }
}

// The catalogue of a runner's own tensors, matrices and convolutions stored as F16.
String2TensorStorage f16_catalogue(const std::map<std::string, ggml_tensor*>& tensors) {
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name   = name;
        ts.type   = ggml_n_dims(t) >= 2 ? GGML_TYPE_F16 : GGML_TYPE_F32;
        ts.n_dims = ggml_n_dims(t);
        for (int i = 0; i < ts.n_dims; ++i) ts.ne[i] = t->ne[i];
        map[name] = ts;
    }
    return map;
}

// Weights stay where they were loaded: every registered tensor is resident on the CPU back end.
class ResidentWeights : public DeviceResidencyManager {
public:
    std::unordered_set<const ggml_tensor*> registered;
    bool segmented_compute_enabled() const override { return false; }
    bool prefetch_enabled() const override { return false; }
    void set_workspace_reclaimer(uint64_t, std::function<bool()>) override {}
    void remove_runtime_owner(uint64_t) override {}
    bool fits_compute_backend_capacity(const DeviceMemoryRequest&, const TensorList&) const override { return true; }
    bool assign_compute_backend(const TensorList&, ggml_backend_t) override { return true; }
    ggml_tensor* resolve_param_tensor(const ggml_tensor* tensor) const override {
        for (const ggml_tensor* t = tensor; t != nullptr; t = t->view_src) {
            if (registered.count(t) != 0) return const_cast<ggml_tensor*>(t);
        }
        return nullptr;
    }
    bool prepare_params(const TensorList&) override { return true; }
    void release_compute_backend_params(const TensorList&) override {}
    void evict_compute_backend_params(const TensorList&) override {}
    std::pair<bool, uint64_t> inspect_compute_backend_params(const TensorList&) const override { return {false, 0}; }
    void update_runtime_residency(uint64_t, ggml_backend_t, uint64_t) override {}
    bool ensure_compute_backend_capacity(const DeviceMemoryRequest&, const TensorList&, const std::vector<TensorList>&,
                                         const TensorList&) override {
        return true;
    }
    int prefetch_params(uint64_t, const TensorList&) override { return 0; }
    bool activate_prefetched_params(uint64_t, const TensorList&) override { return false; }
    void clear_prefetched_params(uint64_t) override {}
};

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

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
    if (steps < 1 || size < 64 || size % 64 != 0 || threads < 1) {
        std::fprintf(stderr, "steps >= 1, size a multiple of 64, threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(
        [](sd_log_level_t level, const char* text, void*) {
            if (level >= SD_LOG_WARN) std::fputs(text, stderr);
        },
        nullptr);
    sd::ParallelExecutor pool(threads);
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    const std::string unet_prefix = "model.diffusion_model", vae_prefix = "first_stage_model";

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
    req.sigmas = denoiser->get_sigmas(static_cast<uint32_t>(steps), (size / 8) * (size / 8), DISCRETE_SCHEDULER,
                                      sd::pipeline::sampling_model_for(VERSION_SD1), nullptr);

    StepTimes times;
    sd_set_progress_callback(
        [](int step, int, float seconds, void* data) {
            auto* t = static_cast<StepTimes*>(data);
            if (step > 0) {
                t->total += seconds;
                ++t->steps;
            }
        },
        &times);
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
    std::fflush(stdout);

    unet.reset();
    vae.reset();
    ctx.diffusion_model.reset();
    ctx.first_stage_model.reset();
    ggml_backend_buffer_free(unet_buf);
    ggml_backend_buffer_free(vae_buf);
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    if (peer) {
        const std::string cmd = "/usr/bin/python3 " SD_SOURCE_DIR "/tools/bench_image_pipeline_torch.py --steps " +
                                std::to_string(steps) + " --size " + std::to_string(size) + " --threads " +
                                std::to_string(threads);
        const int rc = std::system(cmd.c_str());
        if (rc != 0) std::fprintf(stderr, "PyTorch peer failed (%d)\n", rc);
    }
    return 0;
}
