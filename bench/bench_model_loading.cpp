// Tensor loading speed: a generated 2 GiB F16 safetensors file loaded into host tensors with
// 1, 4 and all threads, through a memory mapping and through plain reads, next to the file-read
// bandwidth of the machine on the same file with a warm page cache.
// Usage: bench_model_loading [path]   (default /tmp/bench_model_loading.safetensors; made when missing)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ggml.h"
#include "model_io/model_loader.h"
#include "model_io/writers/model_writers.h"

namespace {

constexpr int kTensors     = 64;
constexpr int64_t kRows    = 4096;
constexpr int64_t kCols    = 4096;  // 32 MiB of F16 per tensor, 2 GiB in all
constexpr uint64_t kGiB    = 1ull << 30;

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool make_file(const std::string& path) {
    std::vector<TensorWritePlan> plans(kTensors);
    for (int i = 0; i < kTensors; i++) {
        plans[i].name   = "model.diffusion_model.blocks." + std::to_string(i) + ".weight";
        plans[i].type   = GGML_TYPE_F16;
        plans[i].ne[0]  = kCols;
        plans[i].ne[1]  = kRows;
        plans[i].n_dims = 2;
    }
    SafetensorsStreamingWriter w;
    std::string err;
    if (!w.write_metadata(path, plans, &err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    std::vector<uint16_t> data(static_cast<size_t>(kRows * kCols));
    std::fstream out(w.staging_path(), std::ios::in | std::ios::out | std::ios::binary);
    for (int i = 0; i < kTensors; i++) {
        for (size_t k = 0; k < data.size(); k++) data[k] = static_cast<uint16_t>(0x3800 + ((k * 131 + i) & 0x3ff));
        if (!w.write_tensor(out, i, data.data(), data.size() * 2, &err)) {
            std::fprintf(stderr, "%s\n", err.c_str());
            return false;
        }
    }
    out.close();
    if (!w.commit(&err)) {
        std::fprintf(stderr, "%s\n", err.c_str());
        return false;
    }
    return true;
}

// Reads the whole file with `threads` readers of consecutive ranges; answers GB/s.
double read_bandwidth(const std::string& path, int threads) {
    const uint64_t size = std::filesystem::file_size(path);
    auto t0             = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; t++) {
        pool.emplace_back([&, t] {
            int fd = ::open(path.c_str(), O_RDONLY);
            std::vector<char> buf(16 << 20);
            uint64_t begin = size / threads * t, end = t == threads - 1 ? size : size / threads * (t + 1);
            for (uint64_t off = begin; off < end;) {
                ssize_t n = ::pread(fd, buf.data(), std::min<uint64_t>(buf.size(), end - off), static_cast<off_t>(off));
                if (n <= 0) break;
                off += static_cast<uint64_t>(n);
            }
            ::close(fd);
        });
    }
    for (auto& th : pool) th.join();
    return static_cast<double>(size) / seconds_since(t0) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/bench_model_loading.safetensors";
    const uint64_t want    = static_cast<uint64_t>(kTensors) * kRows * kCols * 2;
    std::error_code ec;
    if (std::filesystem::file_size(path, ec) < want || ec) {
        std::printf("generating %s (%.2f GiB)...\n", path.c_str(), static_cast<double>(want) / kGiB);
        if (!make_file(path)) return 1;
    }
    const int all = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));

    read_bandwidth(path, 1);  // warm the page cache
    std::printf("file read (warm cache): 1 thread %.2f GB/s, %d threads %.2f GB/s\n", read_bandwidth(path, 1), all,
                read_bandwidth(path, all));

    ModelLoader loader;
    if (!loader.init_from_file(path)) return 1;
    ggml_init_params params{want + kTensors * ggml_tensor_overhead() + (1 << 20), nullptr, false};
    ggml_context* ctx = ggml_init(params);
    std::map<std::string, ggml_tensor*> tensors;
    for (const auto& [name, ts] : loader.tensor_storage_map) {
        tensors[name] = ggml_new_tensor(ctx, ts.type, ts.n_dims, ts.ne);
        std::fill_n(static_cast<char*>(tensors[name]->data), ggml_nbytes(tensors[name]), 0);
    }

    for (bool mmap : {true, false}) {
        for (int threads : {1, 4, all}) {
            double best = 0;
            for (int rep = 0; rep < 2; rep++) {
                loader.set_n_threads(threads);
                loader.invalidate_file_data();
                auto t0 = std::chrono::steady_clock::now();
                bool ok = loader.load_tensors(
                    [&](const TensorStorage& ts, ggml_tensor** dst) {
                        *dst = tensors.at(ts.name);
                        return true;
                    },
                    mmap);
                const double s = seconds_since(t0);
                if (!ok) {
                    std::fprintf(stderr, "load failed\n");
                    return 1;
                }
                best = std::max(best, static_cast<double>(want) / s / 1e9);
            }
            std::printf("load %-5s %2d threads: %.2f GB/s\n", mmap ? "mmap" : "read", threads, best);
        }
    }

    // Mapping in place copies nothing: the tensors' data lies in the file's mapping.
    std::map<std::string, ggml_tensor*> bare;
    ggml_init_params bare_params{kTensors * ggml_tensor_overhead(), nullptr, true};
    ggml_context* bare_ctx = ggml_init(bare_params);
    for (const auto& [name, ts] : loader.tensor_storage_map) bare[name] = ggml_new_tensor(bare_ctx, ts.type, ts.n_dims, ts.ne);
    loader.invalidate_file_data();
    auto t0   = std::chrono::steady_clock::now();
    auto maps = loader.mmap_tensors(bare);
    std::printf("mmap_tensors: %zu files, %.4f s for %.2f GiB (no copy)\n", maps.size(), seconds_since(t0),
                static_cast<double>(want) / kGiB);
    ggml_free(bare_ctx);
    ggml_free(ctx);
    return 0;
}
