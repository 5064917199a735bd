// The picture upscaler on the CPU (BENCH_THREADS threads, default 4): a 4x ESRGAN of 6 RRDB blocks
// (the published compact depth) on a 48x48 picture, whole (unfolding and direct convolution) and
// in 32-pixel tiles, and a 23-block network whole. The PyTorch peer (bench/esrgan_torch_peer.py,
// float32 and bfloat16) runs the same shapes in the same process run afterwards, unless
// BENCH_PEER=0; then "ratio <row>: x of torch F32, y of torch BF16" for every row beside the peer's
// whole picture of its depth.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml.h"
#include "model/upscaler/upscaler.h"
#include "model_io/writers/model_writers.h"

namespace {

int threads() {
    const char* e = std::getenv("BENCH_THREADS");
    return e ? std::atoi(e) : 4;
}

// A 4x network of `depth` blocks with small random-like weights, written once per depth.
std::string model_file(int depth) {
    const auto path = std::filesystem::temp_directory_path() / ("bench_esrgan_x4_" + std::to_string(depth) + ".safetensors");
    if (std::filesystem::exists(path)) return path.string();
    struct Conv {
        std::string name;
        int64_t in, out;
    };
    std::vector<Conv> convs = {{"conv_first", 3, 64}};
    for (int i = 0; i < depth; ++i) {
        for (int k = 1; k <= 3; ++k) {
            for (int j = 1; j <= 5; ++j) {
                convs.push_back({"body." + std::to_string(i) + ".rdb" + std::to_string(k) + ".conv" + std::to_string(j),
                                 64 + (j - 1) * 32, j == 5 ? 64 : 32});
            }
        }
    }
    for (const char* n : {"conv_body", "conv_up1", "conv_up2", "conv_hr"}) convs.push_back({n, 64, 64});
    convs.push_back({"conv_last", 64, 3});
    size_t bytes = 0;
    for (const Conv& c : convs) bytes += static_cast<size_t>(9 * c.in * c.out) * 2 + static_cast<size_t>(c.out) * 4;
    ggml_context* ctx = ggml_init({bytes + 2 * convs.size() * ggml_tensor_overhead() + 1024, nullptr, false});
    std::vector<TensorWriteInfo> infos;
    uint32_t state = 7;
    for (const Conv& c : convs) {
        ggml_tensor* w = ggml_new_tensor_4d(ctx, GGML_TYPE_F16, 3, 3, c.in, c.out);
        ggml_tensor* b = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, c.out);
        ggml_set_name(w, (c.name + ".weight").c_str());
        ggml_set_name(b, (c.name + ".bias").c_str());
        for (int64_t i = 0; i < ggml_nelements(w); ++i) {
            state = state * 1664525u + 1013904223u;
            static_cast<ggml_fp16_t*>(w->data)[i] = ggml_fp32_to_fp16((static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.04f);
        }
        for (int64_t i = 0; i < c.out; ++i) static_cast<float*>(b->data)[i] = 0.0f;
        for (ggml_tensor* t : {w, b}) {
            TensorWriteInfo info;
            info.n_dims = ggml_n_dims(t);
            for (int d = 0; d < 4; ++d) info.ne[d] = t->ne[d];
            info.tensor = t;
            infos.push_back(info);
        }
    }
    write_safetensors_file(path.string(), infos);
    ggml_free(ctx);
    return path.string();
}

sd::Tensor<float> picture(int64_t size) {
    sd::Tensor<float> t({size, size, 3, 1});
    for (int64_t i = 0; i < t.numel(); ++i) t.data()[i] = 0.5f + 0.4f * static_cast<float>((i * 7919) % 101) / 101.0f - 0.2f;
    return t;
}

void BM_EsrganUpscale(benchmark::State& state) {
    const int depth = static_cast<int>(state.range(0));
    const int size  = static_cast<int>(state.range(1));
    const int tile  = static_cast<int>(state.range(2));
    UpscalerGGML up(threads(), state.range(3) != 0, tile, "", "");
    if (!up.load_from_file(model_file(depth), threads())) {
        state.SkipWithError("model did not load");
        return;
    }
    const sd::Tensor<float> input = picture(size);
    up.upscale_tensor(input);  // weights read, plans made
    for (auto _ : state) {
        sd::Tensor<float> out = up.upscale_tensor(input);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * size * size);
}
BENCHMARK(BM_EsrganUpscale)
    ->ArgNames({"depth", "size", "tile", "direct"})
    ->Args({6, 48, 0, 0})
    ->Args({6, 48, 0, 1})
    ->Args({6, 48, 32, 0})
    ->Args({23, 48, 0, 0})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(2.0);

// The console output, keeping each run's milliseconds per picture by its name as well.
class KeepingReporter : public benchmark::ConsoleReporter {
public:
    KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_Defaults : OO_Tabular) {}
    std::map<std::string, double> ms;
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& r : runs) {
            if (!r.error_occurred && r.run_type == Run::RT_Iteration) ms[r.benchmark_name()] = r.GetAdjustedRealTime();
        }
        ConsoleReporter::ReportRuns(runs);
    }
};

// The peer's lines "torch_esrgan_x4/depth:D/size:S[/bf16] <ms> ms", echoed, by depth and size (a
// "/bf16" suffix kept in the key).
std::map<std::string, double> run_peer(const std::vector<std::pair<int, int>>& shapes) {
    std::map<std::string, double> ms;
    const std::string script = std::string(SD_BENCH_DIR) + "/esrgan_torch_peer.py";
    for (const auto& [depth, size] : shapes) {
        const std::string cmd = "/usr/bin/python3 " + script + " " + std::to_string(threads()) + " " +
                                std::to_string(depth) + " " + std::to_string(size) + " 5";
        std::printf("peer: %s\n", cmd.c_str());
        std::fflush(stdout);
        FILE* p = popen(cmd.c_str(), "r");
        char line[512];
        while (p != nullptr && std::fgets(line, sizeof line, p) != nullptr) {
            std::fputs(line, stdout);
            const char* space = std::strchr(line, ' ');
            double v          = 0.0;
            if (std::strncmp(line, "torch_esrgan_x4/", 16) == 0 && space && std::sscanf(space, " %lf ms", &v) == 1) {
                ms[std::string(line + 16, static_cast<size_t>(space - (line + 16)))] = v;
            }
        }
        if (p == nullptr || pclose(p) != 0) std::printf("peer: PyTorch run failed\n");
        std::fflush(stdout);
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    KeepingReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const char* e = std::getenv("BENCH_PEER");
    if (e && std::string(e) == "0") return 0;
    // The peer runs the (depth, size) pairs of the rows that ran: "BM_EsrganUpscale/depth:D/size:S/...".
    std::vector<std::pair<int, int>> shapes;
    for (const auto& [name, ms] : reporter.ms) {
        int depth = 0, size = 0;
        if (std::sscanf(name.c_str(), "BM_EsrganUpscale/depth:%d/size:%d", &depth, &size) == 2 &&
            std::find(shapes.begin(), shapes.end(), std::pair{depth, size}) == shapes.end()) {
            shapes.emplace_back(depth, size);
        }
    }
    const std::map<std::string, double> peer = run_peer(shapes);
    for (const auto& [name, ms] : reporter.ms) {
        int depth = 0, size = 0;
        if (std::sscanf(name.c_str(), "BM_EsrganUpscale/depth:%d/size:%d", &depth, &size) != 2) continue;
        const std::string key = "depth:" + std::to_string(depth) + "/size:" + std::to_string(size);
        std::string line;
        for (const auto& [suffix, mode] : {std::pair{"", "F32"}, std::pair{"/bf16", "BF16"}}) {
            const auto it = peer.find(key + suffix);
            if (it == peer.end() || it->second <= 0.0) continue;
            char part[64];
            std::snprintf(part, sizeof part, "%s %.2f of torch %s", line.empty() ? "" : ",", ms / it->second, mode);
            line += part;
        }
        if (!line.empty()) std::printf("ratio %s:%s\n", name.c_str(), line.c_str());
    }
    return 0;
}
