#include "upscaler_link.h"

namespace {

upscaler_ctx_t* handle_of(UpscalerHandle h) { return static_cast<upscaler_ctx_t*>(h); }

}  // namespace

void bind_upscaler(EngineLibrary& lib) {
    lib.new_upscaler = [](const char* path, bool direct, int threads, int tile, const char* backend,
                          const char* params_backend) -> UpscalerHandle {
        return new_upscaler_ctx(path, direct, threads, tile, backend, params_backend);
    };
    lib.upscale = [](UpscalerHandle h, sd_image_t input, uint32_t factor, sd_image_t** out, int* count) {
        return upscale(handle_of(h), input, factor, out, count);
    };
    lib.free_upscaler = [](UpscalerHandle h) { free_upscaler_ctx(handle_of(h)); };
}
