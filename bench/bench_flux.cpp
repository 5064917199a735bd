// One FLUX.1-dev-shaped double-stream block and one single-stream block (hidden 3072, 24 heads of
// 128, MLP 12288; 4096 picture tokens of a 1024x1024 picture and 512 text tokens) with random
// weights stored as F16 (exact, with bfloat16 products rounding them at every call, and rounded
// once by the model manager from a model file) and as Q8_0: seconds per block call on the CPU, then the same blocks in
// PyTorch float32 (bench/flux_torch_peer.py) in the same run unless --no-peer is given. Attention
// takes the flash route (F16 keys and values) unless --plain is given, which needs about 2 GiB
// more for the full score matrix. --image-tokens takes a smaller picture on a busy machine.
//
// bench_flux [--image-tokens N] [--repeats N] [--threads T] [--plain] [--no-peer]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "core/graph/ggml_runner.h"
#include "core/tensor/tensor_ggml.h"
#include "core/tensor/tensor_ops.h"
#include "ggml-backend.h"
#include "model/common/rope.h"
#include "model/diffusion/flux_blocks.h"
#include "model/diffusion/flux_position_ids.h"
#include "runtime/random_generators.h"

namespace {

constexpr int64_t kHidden = 3072;
constexpr int64_t kHeads  = 24;

// Both blocks of the benchmark in one runner, weights in the given storage type.
class FluxBlocksRunner : public GGMLRunner {
public:
    FluxBlocksRunner(ggml_backend_t backend, ggml_type wtype, const std::shared_ptr<DeviceResidencyManager>& manager)
        : GGMLRunner(backend, manager),
          dbl(kHidden, kHeads, 0, true, false, false, true, 4.0f, false, false),
          sgl(kHidden, kHeads, 0, false, false, true, 4.0f, false, false) {
        String2TensorStorage probe_map;
        {
            // Headers of the blocks' own tensors, to name their types.
            ggml_context* ctx = ggml_init({size_t{4} << 20, nullptr, true});
            Flux::DoubleStreamBlock d(kHidden, kHeads, 0, true, false, false, true, 4.0f, false, false);
            Flux::SingleStreamBlock s(kHidden, kHeads, 0, false, false, true, 4.0f, false, false);
            d.init(ctx, {}, "double_blocks.0");
            s.init(ctx, {}, "single_blocks.0");
            std::map<std::string, ggml_tensor*> t;
            d.collect_param_tensors(t, "double_blocks.0");
            s.collect_param_tensors(t, "single_blocks.0");
            probe_map = bench_runner::f16_catalogue(t);
            for (auto& [name, ts] : probe_map) {
                if (ts.n_dims >= 2) ts.type = wtype;
            }
            ggml_free(ctx);
        }
        dbl.init(params_ctx, probe_map, "double_blocks.0");
        sgl.init(params_ctx, probe_map, "single_blocks.0");
    }
    std::string describe() const override { return "flux-blocks"; }

    void tensors(std::map<std::string, ggml_tensor*>& t) {
        dbl.collect_param_tensors(t, "double_blocks.0");
        sgl.collect_param_tensors(t, "single_blocks.0");
    }

    sd::Tensor<float> run(bool double_block, int threads, const sd::Tensor<float>& img, const sd::Tensor<float>& txt,
                          const sd::Tensor<float>& vec, const std::vector<float>& pe_values, bool flash) {
        auto builder = [&]() {
            ggml_cgraph* gf  = new_graph_custom(4096);
            ggml_tensor* i   = make_input_tensor_f32(this, img);
            ggml_tensor* t   = make_input_tensor_f32(this, txt);
            ggml_tensor* v   = make_input_tensor_f32(this, vec);
            const int64_t n  = static_cast<int64_t>(pe_values.size()) / (2 * 128);
            ggml_tensor* pe  = ggml_new_tensor_4d(compute_ctx, GGML_TYPE_F32, 2, 2, 64, n);
            set_backend_tensor_data(pe, pe_values.data());
            GGMLRunnerContext rctx   = get_context(gf);
            rctx.use_flash_attention = flash;
            ggml_tensor* out = nullptr;
            if (double_block) {
                out = dbl.forward(&rctx, i, t, v, pe, nullptr, {}, {}).first;
            } else {
                out = sgl.forward(&rctx, ggml_concat(compute_ctx, t, i, 1), v, pe, nullptr, {});
            }
            ggml_build_forward_expand(gf, out);
            return gf;
        };
        return sd::restore_output_rank(GGMLRunner::compute(builder, threads, false, false), 3);
    }

    Flux::DoubleStreamBlock dbl;
    Flux::SingleStreamBlock sgl;
};

}  // namespace

int main(int argc, char** argv) {
    bench_runner::LayerBenchOptions o;
    o.with_text    = false;
    o.image_tokens = 4096;
    o.repeats      = 2;
    if (!bench_runner::parse_layer_bench_options(argc, argv, "bench_flux", o)) return 2;
    const int image_tokens = o.image_tokens, repeats = o.repeats, threads = o.threads, side = o.side;
    const bool flash      = o.flash;
    const int text_tokens = 512;
    {
        bench_runner::CpuBench cpu(threads);
        auto rng = std::make_shared<PhiloxRNG>();
        rng->manual_seed(3);
        const sd::Tensor<float> img = sd::randn({kHidden, image_tokens, 1}, rng);
        const sd::Tensor<float> txt = sd::randn({kHidden, text_tokens, 1}, rng);
        const sd::Tensor<float> vec = sd::randn({kHidden, 1}, rng);
        const Rope::Ids ids = Flux::build_position_ids(2 * side, 2 * side, 2, 1, 3, text_tokens, {}, 1.0f,
                                                       Rope::RefSizes{}, Rope::RefIndexMode::FIXED, false, nullptr);
        const std::vector<float> pe = Rope::build_embedding(ids, 1, {10000.0f, 10000.0f, 10000.0f}, {16, 56, 56});

        std::printf("Flux blocks (hidden 3072, 24 heads, MLP 12288), %d image + %d text tokens, %s attention, %d "
                    "threads, load %.1f\n",
                    image_tokens, text_tokens, flash ? "flash" : "plain", threads, bench_runner::load_average());
        std::fflush(stdout);
        // F16 weights exact, with bfloat16 products (the runner's switch: rounded at every call), and
        // from a model file through the model manager with the engine's switch (rounded once); Q8_0
        struct Form {
            ggml_type wtype;
            const char* label;
            bool bf16_products, managed;
        };
        const Form forms[] = {{GGML_TYPE_F16, "F16", false, false},
                              {GGML_TYPE_F16, "F16 bf16", true, false},
                              {GGML_TYPE_F16, "F16 bf16-once", true, true},
                              {GGML_TYPE_Q8_0, "Q8_0", false, false}};
        for (const Form& form : forms) {
            const ggml_type wtype = form.wtype;
            auto weights          = std::make_shared<bench_runner::ResidentWeights>();
            std::unique_ptr<bench_runner::ManagedWeights> managed;
            if (form.managed) managed = std::make_unique<bench_runner::ManagedWeights>(true, threads);
            auto runner = std::make_unique<FluxBlocksRunner>(cpu.backend, wtype,
                                                             managed ? std::shared_ptr<DeviceResidencyManager>(managed->manager)
                                                                     : std::shared_ptr<DeviceResidencyManager>(weights));
            runner->bf16_products        = form.bf16_products;
            ggml_backend_buffer_t buffer = nullptr;
            if (managed) {
                std::map<std::string, ggml_tensor*> t;
                runner->tensors(t);
                if (!managed->serve(t, cpu.backend)) return 1;
            } else {
                buffer = bench_runner::alloc_random_resident(*runner, cpu.backend, *weights, [&](auto& t) { runner->tensors(t); });
            }
            for (bool double_block : {true, false}) {
                bench_runner::CallTimes times;
                const auto call = [&] { return !runner->run(double_block, threads, img, txt, vec, pe, flash).empty(); };
                if (!bench_runner::time_calls(repeats, call, times)) {
                    std::fprintf(stderr, "flux block call failed\n");
                    return 1;
                }
                bench_runner::print_times(std::string("flux ") + (double_block ? "double" : "single") + " block " + form.label,
                                          times, repeats, true);
            }
            runner.reset();
            if (buffer != nullptr) ggml_backend_buffer_free(buffer);
        }
    }

    if (o.peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/flux_torch_peer.py", o.ints());
    return 0;
}
