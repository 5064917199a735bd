// libFuzzer target for the Photoshop reader: the input is a whole file, also read for its merged picture
// alone, and a layer info block on its own. The reader must never crash, throw or read out of bounds;
// layers it gives must be canvas-sized, and a merged picture holds exactly its pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <variant>

#include "documents/layered/psd_flat.h"
#include "documents/layered/psd_reader.h"

using namespace talvora;

namespace {

// A lower memory limit than the default keeps each run well inside the fuzzer's memory budget.
constexpr int64_t kFuzzLimit = 64'000'000;

void check(const PSD::Read& got) {
    const auto* doc = std::get_if<PSD::Doc>(&got);
    if (!doc) return;
    const auto canvas = static_cast<size_t>(doc->w) * static_cast<size_t>(doc->h);
    for (const auto& layer : doc->layers) {
        if (layer.rgba.size() != canvas * 4) abort();
        if (layer.mask && layer.mask->size() != canvas) abort();
        if (layer.parent && (*layer.parent < 0 || static_cast<size_t>(*layer.parent) >= doc->layers.size())) abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    check(PSD::read(bytes, kFuzzLimit));
    check(PSD::readLayerInfo(bytes, 16, 16, kFuzzLimit));
    if (const auto flat = PSD::flatPicture(bytes, kFuzzLimit / 8)) {
        if (flat->w <= 0 || flat->h <= 0 || int64_t(flat->w) * flat->h > kFuzzLimit / 8 ||
            flat->rgba.size() != size_t(flat->w) * size_t(flat->h) * 4)
            abort();
    }
    return 0;
}
