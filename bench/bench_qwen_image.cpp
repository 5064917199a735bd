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

class QwenBlockRunner : public bench_runner::F16BlockRunner<Qwen::QwenImageTransformerBlock> {
public:
    QwenBlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : F16BlockRunner(backend, manager, "transformer_blocks.0", kDim, kHeads, int64_t{128}) {}
    std::string describe() const override { return "qwen-image-block"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& img, const sd::Tensor<float>& txt,
                          const sd::Tensor<float>& temb, const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* i  = make_input_tensor_f32(this, img);
            ggml_tensor* t  = make_input_tensor_f32(this, txt);
            ggml_tensor* v  = make_input_tensor_f32(this, temb);
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe = input_4d(pe_values, 2, 2, 64, n);
            GGMLRunnerContext rctx = runner_context(gf, flash);
            auto out               = block.forward(&rctx, i, t, v, pe);
            ggml_build_forward_expand(gf, out.first);
            ggml_build_forward_expand(gf, out.second);
            return gf;
        };
        return compute_rank3(builder, threads);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench_runner::LayerBenchOptions o;
    if (!bench_runner::parse_layer_bench_options(argc, argv, "bench_qwen_image", o)) return 2;
    const int image_tokens = o.image_tokens, text_tokens = o.text_tokens, threads = o.threads, side = o.side;
    const bool flash = o.flash;
    {
        bench_runner::CpuBench cpu(threads);
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> img  = sd::randn({kDim, image_tokens, 1}, rng);
        const sd::Tensor<float> txt  = sd::randn({kDim, text_tokens, 1}, rng);
        const sd::Tensor<float> temb = sd::randn({kDim, 1}, rng);
        const Rope::Ids ids = Qwen::qwen_image_position_ids(2 * side, 2 * side, 1, 2, 1, text_tokens, {},
                                                            Rope::RefIndexMode::FIXED, nullptr);
        const std::vector<float> pe = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {16, 56, 56});

        std::printf("Qwen Image double-stream block (3072, 24 heads, MLP 12288), %d image + %d text tokens, %s "
                    "attention, %d threads, load %.1f\n",
                    image_tokens, text_tokens, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&](QwenBlockRunner& r) { return !r.run(threads, img, txt, temb, pe, flash).empty(); };
        if (!bench_runner::time_f16_block<QwenBlockRunner>(cpu.backend, o.repeats, "qwen image block", call)) return 1;
    }

    if (o.peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/qwen_image_torch_peer.py", o.ints());
    return 0;
}
