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

class ZImageBlockRunner : public bench_runner::F16BlockRunner<ZImage::JointTransformerBlock> {
public:
    ZImageBlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : F16BlockRunner(backend, manager, "layers.0", 0, kDim, int64_t{128}, kHeads, kHeads, int64_t{256}, true,
                         8.0f / 3.0f, 1e-5f, 1e-6f, true, true, false) {}
    std::string describe() const override { return "z-image-block"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& x, const sd::Tensor<float>& temb,
                          const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* in = make_input_tensor_f32(this, x);
            ggml_tensor* t  = make_input_tensor_f32(this, temb);
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe = input_4d(pe_values, 2, 2, 64, n);
            GGMLRunnerContext rctx = runner_context(gf, flash);
            ggml_build_forward_expand(gf, block.forward(&rctx, in, pe, nullptr, t));
            return gf;
        };
        return compute_rank3(builder, threads);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench_runner::LayerBenchOptions o;
    o.with_text = false;
    if (!bench_runner::parse_layer_bench_options(argc, argv, "bench_z_image", o)) return 2;
    const int image_tokens = o.image_tokens, threads = o.threads, side = o.side;
    const bool flash = o.flash;
    {
        bench_runner::CpuBench cpu(threads);
        // The padded caption, the picture of a 2·side latent and its pads.
        Rope::PositionEmbedding e =
            ZImage::build_position_embedding(2 * side, 2 * side, 2, 1, kCaption, 256, {32, 48, 48});
        const int64_t tokens = static_cast<int64_t>(e.ids.size());
        auto rng             = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x    = sd::randn({kDim, tokens, 1}, rng);
        const sd::Tensor<float> temb = sd::randn({256, 1}, rng);

        std::printf("Z-Image block (3840, 30 heads, feed-forward 10240), %lld tokens (%d picture + %lld caption and "
                    "pads), %s attention, %d threads, load %.1f\n",
                    static_cast<long long>(tokens), image_tokens, static_cast<long long>(tokens - image_tokens),
                    flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&](ZImageBlockRunner& r) { return !r.run(threads, x, temb, e.values, flash).empty(); };
        if (!bench_runner::time_f16_block<ZImageBlockRunner>(cpu.backend, o.repeats, "z-image block", call)) return 1;
    }

    if (o.peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/z_image_torch_peer.py", o.ints());
    return 0;
}
