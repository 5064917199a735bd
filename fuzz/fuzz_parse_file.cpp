// Format detection and source parsing of ModelLoader, index files included: an input starting
// with '{' is read as an index file beside a small valid shard, any other as a model file.
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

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
    return 0;
}
