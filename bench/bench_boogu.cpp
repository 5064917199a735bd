// One Boogu Image single-stream block at the published width (3360, 28 query heads of 120 over 7
// key/value heads, feed-forward 13568; 32 of the network's 42 transformer layers are of this kind)
// over 1024 picture tokens (a 64x64 latent) after 256 text tokens, with random weights stored as F16:
// seconds per block call on the CPU, then the same block in PyTorch float32 (bench/boogu_peer.py) in
// the same run unless --no-peer is given. Attention takes the flash route (F16 keys and values)
// unless --plain is given.
//
// bench_boogu [--image-tokens N] [--text-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]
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
#include "model/diffusion/boogu.h"
#include "runtime/random_generators.h"

namespace {

constexpr int64_t kBooguDim = 3360;

class BooguBlockRunner : public bench_runner::F16BlockRunner<Boogu::BooguImageTransformerBlock> {
public:
    BooguBlockRunner(ggml_backend_t backend, const std::shared_ptr<DeviceResidencyManager>& manager)
        : F16BlockRunner(backend, manager, "single_stream_layers.0", kBooguDim, 28, 7, 256, true, 1e-5f) {}
    std::string describe() const override { return "boogu-block"; }

    sd::Tensor<float> run(int threads, const sd::Tensor<float>& x, const sd::Tensor<float>& temb,
                          const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf = new_graph_custom(4096);
            ggml_tensor* h  = make_input_tensor_f32(this, x);
            ggml_tensor* v  = make_input_tensor_f32(this, temb);
            const int64_t n = static_cast<int64_t>(pe_values.size()) / (2 * 120);
            ggml_tensor* pe = input_4d(pe_values, 2, 2, 60, n);
            GGMLRunnerContext rctx = runner_context(gf, flash);
            ggml_build_forward_expand(gf, block.forward(&rctx, h, pe, v));
            return gf;
        };
        return compute_rank3(builder, threads);
    }
};

}  // namespace

int main(int argc, char** argv) {
    bench_runner::LayerBenchOptions o;
    if (!bench_runner::parse_layer_bench_options(argc, argv, "bench_boogu", o)) return 2;
    const int image_tokens = o.image_tokens, text_tokens = o.text_tokens, threads = o.threads, side = o.side;
    const bool flash = o.flash;
    {
        bench_runner::CpuBench cpu(threads);
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> x    = sd::randn({kBooguDim, text_tokens + image_tokens, 1}, rng);
        const sd::Tensor<float> temb = sd::randn({1024, 1}, rng);
        const Rope::Ids ids          = Boogu::boogu_image_position_ids(text_tokens, {}, 2 * side, 2 * side, 2);
        const std::vector<float> pe  = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {40, 40, 40});

        std::printf("Boogu Image single-stream block (3360, 28/7 heads, FFN 13568), %d image + %d text tokens, %s "
                    "attention, %d threads, load %.1f\n",
                    image_tokens, text_tokens, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        const auto call = [&](BooguBlockRunner& r) { return !r.run(threads, x, temb, pe, flash).empty(); };
        if (!bench_runner::time_f16_block<BooguBlockRunner>(cpu.backend, o.repeats, "boogu block", call)) return 1;
    }

    if (o.peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/boogu_peer.py", o.ints());
    return 0;
}
