// One denoising call of the full SD 1.x UNet (320 base channels, 768-wide context of 77 tokens)
// with random F16 weights, batch 2 as classifier-free guidance runs it: seconds per call on the
// CPU, then the same forward in PyTorch float32 (bench/unet_torch_peer.py) in the same run unless
// --no-peer is given. --latent takes a smaller latent side than 64 (512 pixels) on a busy machine;
// --direct runs the convolutions as direct products instead of a materialised im2col.
// --guided times one guided step through the sampler's model passes instead, with a 77-token
// prompt and negative prompt: the two passes as one batch-2 call against two batch-1 calls, in
// paired runs whose order alternates (the two calls are the peer; PyTorch is not started).
//
// bench_unet [--latent CELLS] [--repeats N] [--threads T] [--direct] [--guided] [--no-peer]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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
#include "model/diffusion/unet.h"
#include "pipeline/model_pass.h"
#include "runtime/random_generators.h"

namespace {

// One guided step's network work, batched and as two calls, in `repeats` pairs; 0 on success.
int guided_step(UNetModelRunner& unet, int threads, int latent, const std::shared_ptr<RNG>& rng, int repeats) {
    using namespace sd::pipeline;
    PipelineContext ctx;
    ctx.version   = VERSION_SD1;
    ctx.n_threads = threads;
    SDCondition cond, uncond;
    // Dimensions run innermost first: 768 values per token, 77 tokens, one sample. Both contexts
    // have the same shape, so the two passes differ in content only.
    cond.context   = sd::randn({768, 77, 1}, rng);
    uncond.context = sd::randn({768, 77, 1}, rng);
    const sd::Tensor<float> x = sd::randn({latent, latent, 4, 1}, rng);
    const sd::Tensor<float> t(std::vector<float>{500.0f});
    std::vector<sd::Tensor<float>> controls;
    DiffusionParams params;
    params.x       = &x;
    params.timesteps = &t;
    // pass holds only pointers to the locals above, so they have to stay alive and in place for as
    // long as the lambdas below are called.
    ModelPassContext pass;
    pass.ctx             = &ctx;
    pass.diffusion_model = &unet;
    pass.params          = &params;
    pass.x_in            = &x;
    pass.timesteps       = &t;
    pass.controls        = &controls;
    const ModelPassArgs cond_args{&cond, nullptr, nullptr, nullptr, false};
    const ModelPassArgs uncond_args{&uncond, nullptr, nullptr, nullptr, true};
    // Stops here if the pair can't be merged, since the comparison would otherwise have no batch-2
    // side.
    if (!guidance_batch_allowed(pass, cond_args, uncond_args)) {
        std::fprintf(stderr, "the guided step is not batched\n");
        return 1;
    }
    // Both lambdas return true on success, judged by a non-empty output; for the batch only the
    // first output is looked at.
    auto batched = [&]() { return !run_guidance_batch(pass, cond_args, uncond_args)[0].empty(); };
    auto two     = [&]() {
        // The && skips the second pass when the first fails. That would make the time meaningless,
        // but callers stop on false before using it.
        return !run_model_pass(pass, cond_args).empty() && !run_model_pass(pass, uncond_args).empty();
    };
    std::printf("SD 1.x UNet, one guided step, latent %dx%d, 77-token prompts, F16 weights, %d threads, load %.1f\n",
                latent, latent, threads, bench_runner::load_average());
    std::fflush(stdout);
    // Graphs planned and buffers allocated, the smaller first so that each logs its buffer.
    sd_set_log_callback(bench_runner::log_compute_buffers, nullptr);
    bench_runner::compute_buffer_mib = 0.0;
    const bool two_ok                = two();
    // Copied before batched() runs, because the batch reports its own size through the same
    // global, which is read again for the printout.
    const double two_buffer          = bench_runner::compute_buffer_mib;
    if (!two_ok || !batched()) {
        std::fprintf(stderr, "unet call failed\n");
        return 1;
    }
    std::printf("compute buffer: %.0f MiB for one sample, %.0f MiB for the batch of two\n", two_buffer,
                bench_runner::compute_buffer_mib);
    // Infinity for the minima and zero for the maximum let the first pair set every extreme.
    double best_b = std::numeric_limits<double>::infinity(), best_t = best_b, sum_b = 0.0, sum_t = 0.0;
    double best_ratio = best_b, worst_ratio = 0.0;
    for (int r = 0; r < repeats; ++r) {
        double sb = 0.0, st = 0.0;
        for (int k = 0; k < 2; ++k) {
            // Even pairs run the batch first and odd pairs run it second: r = 0 gives batched then
            // two, r = 1 gives two then batched. Neither side always gains or loses from its
            // position.
            const bool batched_turn = (k == 0) == (r % 2 == 0);
            const double t0 = bench_runner::now();
            // The work happens inside this condition, between the two clock reads, and a failed
            // call ends the run before its time is stored.
            if (!(batched_turn ? batched() : two())) {
                std::fprintf(stderr, "unet call failed\n");
                return 1;
            }
            (batched_turn ? sb : st) = bench_runner::now() - t0;
        }
        std::printf("pair %d: batch-2 call %.3f s, two batch-1 calls %.3f s, ratio %.3f\n", r + 1, sb, st, sb / st);
        best_b = std::min(best_b, sb);
        best_t = std::min(best_t, st);
        sum_b += sb;
        sum_t += st;
        // Ratios are taken within a pair, whose two halves ran back to back, so slow drift in
        // machine load largely cancels. With 3 s against 4 s the ratio is 0.75; below 1 the batch
        // is faster.
        best_ratio  = std::min(best_ratio, sb / st);
        worst_ratio = std::max(worst_ratio, sb / st);
    }
    std::printf("drelm guided step, batch-2 call: %.3f s best, %.3f s mean of %d\n", best_b, sum_b / repeats, repeats);
    std::printf("drelm guided step, two batch-1 calls: %.3f s best, %.3f s mean of %d\n", best_t, sum_t / repeats,
                repeats);
    // Both sums cover the same number of pairs, so their quotient equals the ratio of the means.
    std::printf("ratio batched / two calls per pair: %.3f to %.3f, of the means %.3f; peak RSS %.0f MiB, load %.1f\n",
                best_ratio, worst_ratio, sum_b / sum_t, bench_runner::peak_rss_mib(), bench_runner::load_average());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // hardware_concurrency may return 0 when the count is unknown; the range check below then
    // rejects the run unless --threads supplies a value.
    int latent = 64, repeats = 3, threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, direct = false, guided = false;
    for (int i = 1; i < argc; ++i) {
        // An option that needs a value but comes last fails the i + 1 < argc test and falls
        // through to the usage message. atoi turns non-numeric text into 0, which the range check
        // refuses for all three options.
        if (!std::strcmp(argv[i], "--latent") && i + 1 < argc) latent = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
        else if (!std::strcmp(argv[i], "--direct")) direct = true;
        else if (!std::strcmp(argv[i], "--guided")) guided = true;
        else {
            std::fprintf(stderr, "usage: bench_unet [--latent CELLS] [--repeats N] [--threads T] [--direct] [--guided] "
                                 "[--no-peer]\n");
            return 2;
        }
    }
    // The UNet halves its latent three times on the way down, 64 to 32 to 16 to 8, so the side
    // must divide by 8 for the upsampled maps to match their skip connections.
    if (latent < 8 || latent > 256 || latent % 8 != 0 || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "latent a multiple of 8 from 8 to 256, repeats >= 1, threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd::ParallelExecutor pool(threads);
    // A global pointer to a local object: pool has to outlive all compute calls, and both normal
    // exits clear the pointer before pool is destroyed.
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
    const std::string prefix = "model.diffusion_model";

    String2TensorStorage catalogue;
    {
        // Built from an empty catalogue only to learn the names and shapes of the parameters. The
        // F16 catalogue made from them then sets the storage types of the real runner, and the
        // probe is gone before that one is created.
        UNetModelRunner probe(backend, {}, prefix, VERSION_SD1, nullptr);
        std::map<std::string, ggml_tensor*> t;
        probe.collect_param_tensors(t, prefix);
        catalogue = bench_runner::f16_catalogue(t);
    }
    auto weights = std::make_shared<bench_runner::ResidentWeights>();
    auto unet    = std::make_unique<UNetModelRunner>(backend, catalogue, prefix, VERSION_SD1, weights);
    // Set before the first compute call, which plans the graph.
    unet->conv2d_direct = direct;
    // Gives every parameter tensor its memory in one backend buffer. It has to precede randomise,
    // which writes into the tensors, and the buffer is freed by hand at the end.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(unet->params_ctx, backend);
    {
        std::map<std::string, ggml_tensor*> t;
        unet->collect_param_tensors(t, prefix);
        bench_runner::randomise(t, 1);
        // Registers the filled tensors with the object the runner was given as its weight source.
        weights->add(t);
    }

    auto rng = std::make_shared<PhiloxRNG>();
    // A fixed seed makes the inputs repeat from run to run, as long as the randn calls keep their
    // order and shapes.
    rng->manual_seed(3);
    if (guided) {
        const int rc = guided_step(*unet, threads, latent, rng, repeats);
        // The runner goes first, since its tensors lie in the buffer, then the buffer, then the
        // backend that allocated it.
        unet.reset();
        ggml_backend_buffer_free(buffer);
        ggml_backend_free(backend);
        sd::parallel_detail::executor = nullptr;
        return rc;
    }
    // The last dimension is the batch, 2 here, matched by two contexts and two timesteps below.
    const sd::Tensor<float> x       = sd::randn({latent, latent, 4, 2}, rng);
    const sd::Tensor<float> context = sd::randn({768, 77, 2}, rng);
    const sd::Tensor<float> timesteps({2}, std::vector<float>{500.0f, 500.0f});
    // An empty tensor passed for the inputs this benchmark leaves out.
    const sd::Tensor<float> none;
    auto call = [&]() {
        return unet->compute(threads, x, timesteps, context, none, none, -1, {}, 0.0f, none, 1.0f);
    };

    std::printf("SD 1.x UNet, latent %dx%d (%d pixels), batch 2, context 77x768, F16 weights, %d threads, %s convolutions, "
                "load %.1f\n",
                latent, latent, latent * 8, threads, direct ? "direct" : "im2col", bench_runner::load_average());
    std::fflush(stdout);
    double t0 = bench_runner::now();
    // Timed apart from the repeats, so the one-off setup shows up as the first-call figure and not
    // in the best or the mean.
    if (call().empty()) {  // graph planned, buffers allocated
        std::fprintf(stderr, "unet call failed\n");
        return 1;
    }
    const double first = bench_runner::now() - t0;
    double best = std::numeric_limits<double>::infinity(), total = 0.0;
    for (int r = 0; r < repeats; ++r) {
        t0 = bench_runner::now();
        const sd::Tensor<float> out = call();
        // The clock is read before the check, so only the call itself is measured.
        const double s = bench_runner::now() - t0;
        if (out.empty()) {
            std::fprintf(stderr, "unet call failed\n");
            return 1;
        }
        best = std::min(best, s);
        total += s;
    }
    std::printf("drelm unet: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), peak RSS %.0f MiB\n", best,
                total / repeats, repeats, first, bench_runner::peak_rss_mib());
    std::fflush(stdout);
    // Stored before the peer runs, under the name "unet".
    bench_runner::record_engine("unet", best);

    // Torn down before the peer starts, so the engine's weights and buffers don't take memory from
    // the PyTorch process.
    unet.reset();
    ggml_backend_buffer_free(buffer);
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    if (peer) {
        // SD_BENCH_DIR is a string literal joined to the script name at compile time. The peer
        // gets the same latent side, repeats and threads, for example "--latent 32 --repeats 3
        // --threads 8"; --direct is not passed on.
        bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/unet_torch_peer.py --latent " + std::to_string(latent) +
                                            " --repeats " + std::to_string(repeats) + " --threads " +
                                            std::to_string(threads));
    }
    return 0;
}
