// One Qwen Image double-stream block at the real width (3072, 24 heads of 128, MLP 12288) over
// 1024 image tokens (a 64x64 latent) and 256 text tokens, with random weights stored as F16: seconds
// per block call on the CPU, then the same block in PyTorch float32
// (bench/qwen_image_torch_peer.py) in the same run unless --no-peer is given. Attention takes the
// flash route (F16 keys and values) unless --plain is given.
//
// bench_qwen_image [--image-tokens N] [--text-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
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
#include "model/diffusion/qwen_image.h"
#include "runtime/random_generators.h"

namespace {

constexpr int64_t kDim   = 3072;
constexpr int64_t kHeads = 24;

class QwenBlockRunner : public GGMLRunner {
public:
    QwenBlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : GGMLRunner(backend, manager), block(kDim, kHeads, 128) {
        String2TensorStorage catalogue;
        {
            ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
            Qwen::QwenImageTransformerBlock probe(kDim, kHeads, 128);
            probe.init(ctx, {}, "transformer_blocks.0");
            std::map<std::string, ggml_tensor*> t;
            probe.collect_param_tensors(t, "transformer_blocks.0");
            catalogue = bench_runner::f16_catalogue(t);
            ggml_free(ctx);
        }
        block.init(params_ctx, catalogue, "transformer_blocks.0");
    }
    std::string describe() const override { return "qwen-image-block"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& img, const sd::Tensor<float>& txt,
                          const sd::Tensor<float>& temb, const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* i  = make_input_tensor_f32(this, img);
            ggml_tensor* t  = make_input_tensor_f32(this, txt);
            ggml_tensor* v  = make_input_tensor_f32(this, temb);
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, 64, n);
            set_backend_tensor_data(pe, pe_values.data());
            GGMLRunnerContext rctx   = get_context(gf);
            rctx.use_flash_attention = flash;
            auto out                 = block.forward(&rctx, i, t, v, pe);
            ggml_build_forward_expand(gf, out.first);
            ggml_build_forward_expand(gf, out.second);
            return gf;
        };
        return sd::restore_output_rank(GGMLRunner::compute(builder, threads, false, false), 3);
    }

    Qwen::QwenImageTransformerBlock block;
};

}  // namespace

int main(int argc, char** argv) {
    int image_tokens = 1024, text_tokens = 256, repeats = 3;
    int threads = static_cast<int>(std::thread::hardware_concurrency());
    bool peer = true, flash = true;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--image-tokens") && i + 1 < argc) image_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--text-tokens") && i + 1 < argc) text_tokens = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--threads") && i + 1 < argc) threads = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--plain")) flash = false;
        else if (!std::strcmp(argv[i], "--no-peer")) peer = false;
        else {
            std::fprintf(stderr, "usage: bench_qwen_image [--image-tokens N] [--text-tokens N] [--repeats N] "
                                 "[--threads T] [--plain] [--no-peer]\n");
            return 2;
        }
    }
    const int side = static_cast<int>(std::lround(std::sqrt(static_cast<double>(image_tokens))));
    if (side < 8 || side > 128 || side * side != image_tokens || text_tokens < 1 || text_tokens > 4096 ||
        repeats < 1 || threads < 1) {
        std::fprintf(stderr, "image tokens a square from 64 to 16384, text tokens 1 to 4096, repeats >= 1, "
                             "threads >= 1\n");
        return 2;
    }
    sd_set_log_callback(bench_runner::log_warnings_to_stderr, nullptr);
    sd::ParallelExecutor pool(threads);
    sd::parallel_detail::executor = &pool;
    ggml_backend_t backend        = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);

    auto rng = std::make_shared<PhiloxRNG>();
    rng->manual_seed(3);
    const sd::Tensor<float> img  = sd::randn({kDim, image_tokens, 1}, rng);
    const sd::Tensor<float> txt  = sd::randn({kDim, text_tokens, 1}, rng);
    const sd::Tensor<float> temb = sd::randn({kDim, 1}, rng);
    const Rope::Ids ids = Qwen::qwen_image_position_ids(2 * side, 2 * side, 1, 2, 1, text_tokens, {},
                                                        Rope::RefIndexMode::FIXED, nullptr);
    const std::vector<float> pe = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {16, 56, 56});

    std::printf("Qwen Image double-stream block (3072, 24 heads, MLP 12288), %d image + %d text tokens, %s attention, "
                "%d threads, load %.1f\n",
                image_tokens, text_tokens, flash ? "flash" : "plain", threads, bench_runner::load_average());
    std::fflush(stdout);
    {
        auto weights                 = std::make_shared<bench_runner::ResidentWeights>();
        auto runner                  = std::make_unique<QwenBlockRunner>(backend, weights);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> t;
        runner->block.collect_param_tensors(t, "transformer_blocks.0");
        bench_runner::randomise(t, 1);
        weights->add(t);
        double t0 = bench_runner::now();
        if (runner->run(threads, img, txt, temb, pe, flash).empty()) {
            std::fprintf(stderr, "qwen image block call failed\n");
            return 1;
        }
        const double first = bench_runner::now() - t0;
        double best = std::numeric_limits<double>::infinity(), total = 0.0;
        for (int r = 0; r < repeats; ++r) {
            t0             = bench_runner::now();
            const bool ok  = !runner->run(threads, img, txt, temb, pe, flash).empty();
            const double s = bench_runner::now() - t0;
            if (!ok) {
                std::fprintf(stderr, "qwen image block call failed\n");
                return 1;
            }
            best = std::min(best, s);
            total += s;
        }
        std::printf("drelm qwen image block F16: %.3f s/call best, %.3f s/call mean of %d (first call %.3f s), "
                    "load %.1f, peak RSS %.0f MiB\n",
                    best, total / repeats, repeats, first, bench_runner::load_average(), bench_runner::peak_rss_mib());
        std::fflush(stdout);
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    ggml_backend_free(backend);
    sd::parallel_detail::executor = nullptr;

    if (peer) {
        bench_runner::run_torch_peer(SD_BENCH_DIR "/qwen_image_torch_peer.py --image-tokens " +
                                     std::to_string(image_tokens) + " --text-tokens " + std::to_string(text_tokens) +
                                     " --repeats " + std::to_string(repeats) + " --threads " + std::to_string(threads));
    }
    return 0;
}
