// Format detection and source parsing of ModelLoader, index files included: an input starting
// with '{' is read as an index file beside a small valid shard, any other as a model file. A
// source that registers is then loaded (up to a small byte budget) into host tensors.
#include <sys/stat.h>

#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "fuzz_input_file.h"
#include "model_io/model_loader.h"

namespace {

const std::string& fuzz_dir() {
    static const std::string dir = [] {
        std::string d = "/tmp/sd_fuzz_parse_" + std::to_string(getpid());
        std::filesystem::create_directories(d);
        // shard.safetensors: one F32 tensor "a" of two elements.
        const std::string header = R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,8]}})";
        std::string bytes(8, '\0');
        for (int i = 0; i < 8; i++) bytes[i] = static_cast<char>((header.size() >> (8 * i)) & 0xFF);
        bytes += header + std::string(8, '\0');
        FILE* f = std::fopen((d + "/shard.safetensors").c_str(), "wb");
        if (f) {
            std::fwrite(bytes.data(), 1, bytes.size(), f);
            std::fclose(f);
        }
        ::mkfifo((d + "/fifo.safetensors").c_str(), 0600);
        return d;
    }();
    return dir;
}

// Loads every record the budget allows into host tensors of its own type and shape.
void load_registered(const std::string& path) {
    ModelLoader loader;
    if (!loader.init_from_file(path)) return;
    loader.set_n_threads(2);
    ggml_init_params p{256 * ggml_tensor_overhead(), nullptr, true};
    ggml_context* ctx = ggml_init(p);
    if (!ctx) return;
    std::mutex mu;
    std::vector<std::vector<uint8_t>> buffers;
    size_t budget = size_t(4) << 20;
    int tensors   = 0;
    loader.load_tensors([&](const TensorStorage& ts, ggml_tensor** dst) {
        std::lock_guard<std::mutex> lock(mu);
        const int64_t blck = ggml_blck_size(ts.type);
        if (tensors >= 250 || blck <= 0 || ts.ne[0] % blck != 0) return true;
        const int64_t ne[4] = {ts.ne[0], ts.ne[1], ts.ne[2], ts.ne[3] * ts.ne[4]};
        const int64_t bytes = ts.nbytes();
        if (bytes < 0 || static_cast<uint64_t>(bytes) > budget) return true;
        budget -= static_cast<size_t>(bytes);
        ggml_tensor* t = ggml_new_tensor(ctx, ts.type, 4, ne);
        buffers.emplace_back(static_cast<size_t>(bytes) + 1);
        t->data = buffers.back().data();
        tensors++;
        *dst = t;
        return true;
    });
    ggml_free(ctx);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    const bool index       = size > 0 && data[0] == '{';
    const std::string path = fuzz_dir() + (index ? "/model.safetensors.index.json" : "/model.bin");
    FILE* f                = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    if (size) std::fwrite(data, 1, size, f);
    std::fclose(f);
    ModelLoader loader;
    try {
        loader.parse_file(path, "");
    } catch (const std::runtime_error&) {
        // a repeated tensor name inside one source, reported by the registration
    }
    load_registered(path);
    return 0;
}
