// PyTorch checkpoints: zip archives and legacy pickle files.
#include "fuzz_input_file.h"
#include "model_io/torch_io.h"
#include "model_io/zip_archive.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    const std::string& path = fuzz_write_input(data, size, ".pt");
    std::vector<TensorStorage> out;
    std::string err;
    if (is_torch_zip_file(path)) {
        if (!read_torch_zip_file(path, out, &err)) return 0;
        // Every record's bytes, as the loader reads them: checked, bounded, never past the entry.
        auto archive = ZipArchive::open(path);
        if (!archive) return 0;
        std::vector<uint8_t> bytes;
        for (const auto& ts : out) {
            const int64_t n = ts.nbytes_to_read();
            if (n <= 0 || n > (int64_t(1) << 20)) continue;
            bytes.resize(static_cast<size_t>(n));
            archive->read_entry_range(ts.index_in_zip, ts.offset, bytes.data(), bytes.size());
        }
    } else if (read_torch_legacy_file(path, out, &err)) {
        for (const auto& ts : out) {
            if (ts.offset + static_cast<uint64_t>(ts.nbytes_to_read()) > size) __builtin_trap();
        }
    }
    return 0;
}
