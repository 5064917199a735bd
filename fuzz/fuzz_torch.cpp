// PyTorch checkpoints: zip archives and legacy pickle files.
#include "fuzz_input_file.h"
#include "model_io/torch_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    const std::string& path = fuzz_write_input(data, size, ".pt");
    std::vector<TensorStorage> out;
    std::string err;
    if (is_torch_zip_file(path)) {
        read_torch_zip_file(path, out, &err);
    } else if (read_torch_legacy_file(path, out, &err)) {
        for (const auto& ts : out) {
            if (ts.offset + static_cast<uint64_t>(ts.nbytes_to_read()) > size) __builtin_trap();
        }
    }
    return 0;
}
