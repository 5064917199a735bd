// libFuzzer target for tensor-name conversion: the first byte picks the model kind, the rest is
// split into lines, and every line must convert without a crash, an out-of-bounds access or a
// result out of proportion to the name.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "model_io/names/name_conversion.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t * data, size_t size) {
    if (size == 0) return 0;
    const auto kind = static_cast<SDVersion>(data[0] % (VERSION_COUNT + 1));
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        const std::string name = text.substr(start, end - start);
        const std::string got = convert_tensor_name(name, kind);
        if (got.size() > name.size() + 256) abort();
        (void) is_cond_stage_model_name(got);
        (void) is_diffusion_model_name(got);
        (void) is_first_stage_model_name(got);
        start = end + 1;
    }
    return 0;
}
