// Safetensors headers: the reader must refuse bad files with a message or a JSON exception.
#include <nlohmann/json.hpp>

#include "fuzz_input_file.h"
#include "model_io/safetensors_io.h"

// Puts the input in a file, since the reader takes a path, and traps when an accepted tensor ends
// past it: in a 100-byte input, offset 96 plus 8 bytes gives 104. A false return or JSON exception
// is normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz_quiet_logs();
    const std::string& path = fuzz_write_input(data, size, ".safetensors");
    std::vector<TensorStorage> out;
    std::map<std::string, std::string> metadata;
    std::set<std::string> names;
    std::string err;
    try {
        is_safetensors_file(path);
        if (read_safetensors_file(path, out, &err, &metadata, &names)) {
            for (const auto& ts : out) {
                if (ts.offset + static_cast<uint64_t>(ts.nbytes_to_read()) > size) __builtin_trap();
            }
        }
    } catch (const nlohmann::json::exception&) {
    }
    return 0;
}
