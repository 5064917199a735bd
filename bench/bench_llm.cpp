// One Qwen3-shaped decoder layer of the LLM text encoder (hidden 2560, 32 query and 8 key/value heads
// of 128, q/k norms, MLP 9728) on one 256-token prompt through LLM::LLMRunner on the CPU, with the
// matrices stored F16 and Q8_0; tokens per second, then the PyTorch peer (bench/llm_torch_peer.py,
// float32) in the same run.
//
//   bench_llm [--tokens N] [--repeats N] [--threads T] [--no-peer]
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "bench_runner_util.h"
#include "core/base/parallel_executor.h"
#include "ggml-backend.h"
#include "model/te/llm.h"

namespace {

const std::string kPrefix = "text_encoders.llm";

// The catalogue of a one-layer Qwen3 model: matrices of `type`, norms F32.
String2TensorStorage catalogue(ggml_type type) {
    LLM::LLMConfig c      = LLM::preset_config(LLM::LLMArch::QWEN3);
    c.num_layers          = 1;
    c.hidden_size         = 2560;
    c.intermediate_size   = 9728;
    c.vocab_size          = 1024;
    LLM::LLM model(c, false, false);
    ggml_context* ctx = ggml_init({size_t{64} << 20, nullptr, true});
    model.init(ctx, {}, kPrefix);
    std::map<std::string, ggml_tensor*> tensors;
    model.collect_param_tensors(tensors, kPrefix);
    String2TensorStorage map;
    for (const auto& [name, t] : tensors) {
        TensorStorage ts;
        ts.name   = name;
        ts.type   = ggml_n_dims(t) >= 2 ? type : GGML_TYPE_F32;
        ts.n_dims = ggml_n_dims(t);
        for (int i = 0; i < ts.n_dims; ++i) ts.ne[i] = t->ne[i];
        map[name] = ts;
    }
    ggml_free(ctx);
    return map;
}

void fill(std::map<std::string, ggml_tensor*>& tensors) {
    uint32_t s = 5;
    for (auto& [name, t] : tensors) {
        const int64_t n = ggml_nelements(t);
        std::vector<float> v(static_cast<size_t>(n));
        for (auto& e : v) {
            s = s * 1664525u + 1013904223u;
            e = ggml_n_dims(t) >= 2 ? (static_cast<float>(s >> 8) / 16777216.0f * 2.0f - 1.0f) * 0.02f : 1.0f;
        }
        if (t->type == GGML_TYPE_F32) {
            ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
        } else {
            std::vector<char> q(ggml_nbytes(t));
            ggml_quantize_chunk(t->type, v.data(), q.data(), 0, ggml_nrows(t), t->ne[0], nullptr);
            ggml_backend_tensor_set(t, q.data(), 0, q.size());
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    int tokens = 256, repeats = 5, threads = 4;
    bool peer = true;
    const std::vector<bench_runner::IntOption> ints{
        {"--tokens", &tokens}, {"--repeats", &repeats}, {"--threads", &threads}};
    if (!bench_runner::parse_bench_options(argc, argv, ints, {{"--no-peer", &peer, false}},
                                           "bench_llm [--tokens N] [--repeats N] [--threads T] [--no-peer]")) {
        return 2;
    }
    if (tokens < 1 || tokens > 8192 || repeats < 1 || threads < 1) {
        std::fprintf(stderr, "tokens 1 to 8192, repeats >= 1, threads >= 1\n");
        return 2;
    }
    bench_runner::CpuBench cpu(threads);
    ggml_backend_t backend = cpu.backend;
    std::vector<int> ids(static_cast<size_t>(tokens));
    for (int i = 0; i < tokens; ++i) ids[static_cast<size_t>(i)] = (i * 613 + 7) % 1024;
    const sd::Tensor<int> input(ids);
    std::printf("Qwen3-shaped layer (hidden 2560, 32/8 heads of 128, MLP 9728), %d tokens, %d threads, load %.1f\n",
                tokens, threads, bench_runner::load_average());
    std::fflush(stdout);
    for (ggml_type type : {GGML_TYPE_F16, GGML_TYPE_Q8_0}) {
        auto weights = std::make_shared<bench_runner::ResidentWeights>();
        auto runner  = std::make_unique<LLM::LLMRunner>(LLM::LLMArch::QWEN3, backend, catalogue(type), kPrefix, false,
                                                        weights);
        ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(runner->params_ctx, backend);
        std::map<std::string, ggml_tensor*> t;
        runner->get_param_tensors(t);
        fill(t);
        weights->add(t);
        bench_runner::CallTimes times;  // the first run is a warm-up
        if (!bench_runner::time_calls(repeats, [&] { return !runner->compute(threads, input, {}, {}, {}).empty(); },
                                      times)) {
            std::fprintf(stderr, "compute failed\n");
            return 1;
        }
        std::printf("drelm qwen3 layer %s: %.4f s best, %.4f s mean of %d, %.1f tokens/s, load %.1f\n",
                    ggml_type_name(type), times.best, times.mean, repeats, tokens / times.best,
                    bench_runner::load_average());
        std::fflush(stdout);
        bench_runner::record_engine(std::string("qwen3 layer ") + ggml_type_name(type), times.best);
        runner.reset();
        ggml_backend_buffer_free(buffer);
    }
    cpu.close();
    if (peer) bench_runner::run_torch_peer_ratios(SD_BENCH_DIR "/llm_torch_peer.py", ints);
    return 0;
}
