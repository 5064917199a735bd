// GGUF files through both readers.
#include "fuzz_input_file.h"
#include "model_io/gguf_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    const std::string& path = fuzz_write_input(data, size, ".gguf");
    std::vector<TensorStorage> out;
    std::string err;
    if (is_gguf_file(path) && read_gguf_file(path, out, &err)) {
        for (const auto& ts : out) {
            if (ts.offset + static_cast<uint64_t>(ts.nbytes()) > size) __builtin_trap();
        }
    }
    return 0;
}
