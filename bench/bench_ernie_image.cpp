// One Ernie Image layer at the published sizes (4096, 32 heads of 128, feed-forward 12288, rotary
// axes 32/48/48) over 1024 image tokens (a 32x32 latent, a 512x512 picture) and 256 text tokens,
// with random weights stored as F16: seconds per layer call on the CPU, then the same layer in
// PyTorch float32 (bench/ernie_image_torch_peer.py) in the same run unless --no-peer is given.
// Attention takes the flash route (F16 keys and values) unless --plain is given.
//
// bench_ernie_image [--image-tokens N] [--text-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]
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
#include "model/diffusion/ernie_image.h"
#include "runtime/random_generators.h"

namespace {

constexpr int64_t kDim   = 4096;
constexpr int64_t kHeads = 32;
constexpr int64_t kFfn   = 12288;

class ErnieLayerRunner : public bench_runner::F16BlockRunner<ErnieImage::ErnieImageSharedAdaLNBlock> {
public:
    ErnieLayerRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : F16BlockRunner(backend, manager, "layers.0", kDim, kHeads, kFfn, 1e-6f) {}
    std::string describe() const override { return "ernie-image-layer"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& x, const sd::Tensor<float>& mod,
                          const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* h  = make_input_tensor_f32(this, x);
            ggml_tensor* m  = make_input_tensor_f32(this, mod);  // [6·D]
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe = input_4d(pe_values, 128, 1, n, 2);
            std::vector<ggml_tensor*> c;
            for (int64_t k = 0; k < 6; ++k) {
                ggml_tensor* v = ggml_view_1d(compute_ctx, m, kDim, static_cast<size_t>(k * kDim) * sizeof(float));
                c.push_back(ggml_reshape_3d(compute_ctx, ggml_cont(compute_ctx, v), kDim, 1, 1));
            }
            GGMLRunnerContext rctx = runner_context(gf, flash);
            ggml_tensor* out       = block.forward(&rctx, h, pe, {c[0], c[1], c[2], c[3], c[4], c[5]});
            ggml_build_forward_expand(gf, out);
            return gf;
        };
        return compute_rank3(builder, threads);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench_runner::LayerBenchOptions o;
    if (!bench_runner::parse_layer_bench_options(argc, argv, "bench_ernie_image", o)) return 2;
    const int image_tokens = o.image_tokens, text_tokens = o.text_tokens, threads = o.threads, side = o.side;
    const bool flash = o.flash;
    {
        bench_runner::CpuBench cpu(threads);
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x   = sd::randn({kDim, image_tokens + text_tokens, 1}, rng);
        sd::Tensor<float> mod       = sd::randn({6 * kDim}, rng);
        for (float& v : mod.values()) v *= 0.1f;
        const Rope::Ids ids         = ErnieImage::ernie_image_position_ids(side, side, text_tokens);
        const std::vector<float> pe = Rope::build_embedding(ids, 1, {256.0f, 256.0f, 256.0f}, {32, 48, 48},
                                                            Rope::TableLayout::PLANES);

        std::printf("Ernie Image layer (4096, 32 heads, feed-forward 12288), %d image + %d text tokens, %s attention, "
                    "%d threads, load %.1f\n",
                    image_tokens, text_tokens, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&](ErnieLayerRunner& r) { return !r.run(threads, x, mod, pe, flash).empty(); };
        if (!bench_runner::time_f16_block<ErnieLayerRunner>(cpu.backend, o.repeats, "ernie image layer", call)) {
            return 1;
        }
    }

    if (o.peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/ernie_image_torch_peer.py", o.ints());
    return 0;
}
