// Catalogue speed of the model-file readers on synthetic files of realistic tensor counts.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_pickle.h"

namespace {

constexpr int kTensors = 2500;  // about an SDXL checkpoint

std::string tensor_name(int i) {
    return "model.diffusion_model.output_blocks." + std::to_string(i % 12) + ".1.transformer_blocks." + std::to_string(i) +
           ".attn1.to_k.weight";
}

const std::string& safetensors_path() {
    static const std::string path = [] {
        std::string p = (std::filesystem::temp_directory_path() / ("bench_model_io_" + std::to_string(getpid()) + ".safetensors")).string();
        std::string header = "{";
        for (int i = 0; i < kTensors; i++) {
            if (i) header += ",";
            header += '"';
            header += tensor_name(i);
            header += "\":{\"dtype\":\"F16\",\"shape\":[4,8],\"data_offsets\":[";
            header += std::to_string(64 * i) + "," + std::to_string(64 * i + 64) + "]}";
        }
        header += "}";
        std::ofstream f(p, std::ios::binary);
        uint64_t n = header.size();
        f.write(reinterpret_cast<const char*>(&n), 8);
        f << header;
        std::string data(static_cast<size_t>(64) * kTensors, '\0');
        f << data;
        return p;
    }();
    return path;
}

void BM_ReadSafetensorsHeader(benchmark::State& state) {
    const std::string& path = safetensors_path();
    for (auto _ : state) {
        std::vector<TensorStorage> out;
        std::string err;
        bool ok = read_safetensors_file(path, out, &err);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * kTensors);
}
BENCHMARK(BM_ReadSafetensorsHeader)->Unit(benchmark::kMillisecond);

std::vector<uint8_t> state_dict_pickle() {
    std::vector<uint8_t> p = {0x80, 0x02, 0x7D, 0x28};
    auto str = [&](const std::string& s) {
        p.push_back(0x58);
        for (int i = 0; i < 4; i++) p.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
        p.insert(p.end(), s.begin(), s.end());
    };
    auto line = [&](const std::string& s) {
        p.insert(p.end(), s.begin(), s.end());
        p.push_back('\n');
    };
    for (int i = 0; i < kTensors; i++) {
        str(tensor_name(i));
        p.push_back(0x63);
        line("torch._utils");
        line("_rebuild_tensor_v2");
        p.insert(p.end(), {0x28, 0x28});
        str("storage");
        p.push_back(0x63);
        line("torch");
        line("HalfStorage");
        str(std::to_string(i));
        str("cpu");
        p.insert(p.end(), {0x4B, 32, 0x74, 0x51, 0x4B, 0, 0x4B, 4, 0x4B, 8, 0x86, 0x4B, 8, 0x4B, 1, 0x86, 0x89, 0x4E, 0x74, 0x52});
    }
    p.insert(p.end(), {0x75, 0x2E});
    return p;
}

void BM_ParseStateDictPickle(benchmark::State& state) {
    const std::vector<uint8_t> pickle = state_dict_pickle();
    for (auto _ : state) {
        std::vector<TensorStorage> out;
        std::unordered_map<std::string, uint64_t> sizes;
        bool ok = parse_torch_state_dict_pickle(pickle.data(), pickle.size(), out, sizes, nullptr);
        benchmark::DoNotOptimize(ok);
    }
    state.SetItemsProcessed(state.iterations() * kTensors);
}
BENCHMARK(BM_ParseStateDictPickle)->Unit(benchmark::kMillisecond);

void BM_DetectModelKind(benchmark::State& state) {
    ModelLoader loader;
    for (int i = 0; i < kTensors; i++) {
        TensorStorage ts;
        ts.name = tensor_name(i);
        loader.add_tensor_storage(ts);
    }
    for (auto _ : state) benchmark::DoNotOptimize(loader.get_sd_version());
    state.SetItemsProcessed(state.iterations() * kTensors);
}
BENCHMARK(BM_DetectModelKind)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    std::remove(safetensors_path().c_str());
    return 0;
}
