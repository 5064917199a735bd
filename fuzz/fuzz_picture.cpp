// libFuzzer target for the picture toolkit's readers: the input is a picture file of any kind, told
// by its signature, read for its stored resolution and decoded. Nothing may crash, read out of bounds
// or hang; a resolution is 0 or inside its bounds, and a decoded bitmap holds exactly its pixels.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/img.h"

using namespace talvora;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    (void)Img::kind(bytes);
    const double ppi = Img::ppi(bytes);
    if (ppi != 0 && !(ppi > 1 && ppi < 100000)) abort();
    if (const auto b = Img::cg(bytes)) {
        if (b->w <= 0 || b->h <= 0 || int64_t(b->w) * b->h > Img::kMaxPixels ||
            b->rgba.size() != size_t(b->w) * size_t(b->h) * 4)
            abort();
    }
    return 0;
}
