// One Z-Image transformer block at the real width (3840, 30 heads of 128, feed-forward 10240) over
// the 1024 picture tokens of a 64x64 latent after a caption padded to 32 tokens, with random
// weights stored as F16: seconds per block call on the CPU, then the same block in PyTorch float32
// (bench/z_image_torch_peer.py) in the same run unless --no-peer is given. Attention takes the
// flash route (F16 keys and values) unless --plain is given.
//
// bench_z_image [--image-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/rope.h"
#include "model/diffusion/z_image.h"
#include "runtime/random_generators.h"

namespace {

constexpr int64_t kDim     = 3840;
constexpr int64_t kHeads   = 30;
constexpr int64_t kCaption = 32;

std::unique_ptr<ZImage::JointTransformerBlock> make_block() {
    return std::make_unique<ZImage::JointTransformerBlock>(0, kDim, 128, kHeads, kHeads, 256, true, 8.0f / 3.0f, 1e-5f,
                                                           1e-6f, true, true, false);
}

class ZImageBlockRunner : public GGMLRunner {
public:
    ZImageBlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : GGMLRunner(backend, manager), block(make_block()) {
        String2TensorStorage catalogue;
        {
            ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
            auto probe        = make_block();
            probe->init(ctx, {}, "layers.0");
            std::map<std::string, ggml_tensor*> t;
            probe->collect_param_tensors(t, "layers.0");
            catalogue = bench_runner::f16_catalogue(t);
            ggml_free(ctx);
        }
        block->init(params_ctx, catalogue, "layers.0");
    }
    std::string describe() const override { return "z-image-block"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& x, const sd::Tensor<float>& temb,
                          const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* in = make_input_tensor_f32(this, x);
            ggml_tensor* t  = make_input_tensor_f32(this, temb);
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, 64, n);
            set_backend_tensor_data(pe, pe_values.data());
            GGMLRunnerContext rctx   = get_context(gf);
            rctx.use_flash_attention = flash;
            ggml_build_forward_expand(gf, block->forward(&rctx, in, pe, nullptr, t));
            return gf;
        };
        return sd::restore_output_rank(GGMLRunner::compute(builder, threads, false, false), 3);
    }

    std::unique_ptr<ZImage::JointTransformerBlock> block;
};

}  // namespace

int main(int argc, char** argv) {
    int image_tokens = 1024, repeats = 3;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, flash = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--image-tokens") && i + 1 < argc) image_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--plain")) flash = false;
        else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
        else {
            std::fprintf(stderr, "usage: bench_z_image [--image-tokens N] [--repeats N] [--threads T] [--plain] "
                                 "[--no-peer]\n");
            return 2;
        }
    }
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(image_tokens))));
    if (side < 8 || side > 128 || side * side != image_tokens || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "image tokens a square from 64 to 16384, repeats >= 1, threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd::ParallelExecutor pool(threads);
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend        = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);

    // The padded caption, the picture of a 2·side latent and its pads.
    Rope::PositionEmbedding e = ZImage::build_position_embedding(2 * side, 2 * side, 2, 1, kCaption, 256, {32, 48, 48});
    const int64_t tokens      = static_cast<int64_t>(e.ids.size());
    auto rng                  = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    const sd::Tensor<float> x    = sd::randn({kDim, tokens, 1}, rng);
    const sd::Tensor<float> temb = sd::randn({256, 1}, rng);

    std::printf("Z-Image block (3840, 30 heads, feed-forward 10240), %lld tokens (%d picture + %lld caption and pads), "
                "%s attention, %d threads, load %.1f\n",
                static_cast<long long>(tokens), image_tokens, static_cast<long long>(tokens - image_tokens),
                flash ? "flash" : "plain", threads, bench_runner::load_average());
    std::fflush(stdout);
    {
        auto weights                 = std::make_shared<bench_runner::ResidentWeights>();
        auto runner                  = std::make_unique<ZImageBlockRunner>(backend, weights);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> t;
        runner->block->collect_param_tensors(t, "layers.0");
        bench_runner::randomise(t, 1);
        weights->add(t);
        bench_runner::CallTimes times;
        if (!bench_runner::time_calls(
                repeats, [&] { return !runner->run(threads, x, temb, e.values, flash).empty(); }, times)) {
            std::fprintf(stderr, "z-image block call failed\n");
            return 1;
        }
        std::printf("drelm z-image block F16: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), "
                    "load %.1f, peak RSS %.0f MiB\n",
                    times.best, times.mean, repeats, times.first, bench_runner::load_average(),
                    bench_runner::peak_rss_mib());
        std::fflush(stdout);
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    if (peer) {
        bench_runner::run_torch_peer(SD_BENCH_DIR "/z_image_torch_peer.py --image-tokens " + std::to_string(image_tokens) +
                                     " --repeats " + std::to_string(repeats) + " --threads " + std::to_string(threads));
    }
    return 0;
}
