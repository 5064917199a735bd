#include "upscaler_link.h"

#include "core/base/log.h"

void bind_upscaler(EngineLibrary& lib) {
    lib.new_upscaler = [](const char*, bool, int, int, const char*, const char*) -> UpscalerHandle {
        LOG_ERROR("the picture upscaler is not part of this build");
        return nullptr;
    };
    lib.upscale       = [](UpscalerHandle, sd_image_t, uint32_t, sd_image_t**, int*) { return false; };
    lib.free_upscaler = [](UpscalerHandle) {};
}
