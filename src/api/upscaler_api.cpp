// Entry points of the picture upscaler.
#include <cstdlib>
#include <new>

#include "api/guard.h"
#include "api/sd_api.h"
#include "model/upscaler/upscaler.h"

struct upscaler_ctx_t {
    UpscalerGGML* upscaler;
};

namespace {

// Frees the pixels of each picture, then the array.
void release_pictures(sd_image_t* pictures, int count) {
    if (pictures == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(pictures[i].data);
    std::free(pictures);
}

}  // namespace

extern "C" upscaler_ctx_t* new_upscaler_ctx(const char* esrgan_path, bool direct, int n_threads, int tile_size,
                                            const char* backend_assignment, const char* params_backend_assignment) {
    return api_call(__func__, static_cast<upscaler_ctx_t*>(nullptr), [&]() -> upscaler_ctx_t* {
        auto* handle = static_cast<upscaler_ctx_t*>(std::calloc(1, sizeof(upscaler_ctx_t)));
        if (handle == nullptr) return nullptr;
        try {
            handle->upscaler = new UpscalerGGML(n_threads, direct, tile_size,
                                                backend_assignment ? backend_assignment : "",
                                                params_backend_assignment ? params_backend_assignment : "");
            if (handle->upscaler->load_from_file(esrgan_path ? esrgan_path : "", n_threads)) return handle;
        } catch (...) {
            delete handle->upscaler;
            std::free(handle);
            throw;
        }
        delete handle->upscaler;
        std::free(handle);
        return nullptr;
    });
}

extern "C" void free_upscaler_ctx(upscaler_ctx_t* handle) {
    api_guard_void(__func__, [&] {
        if (handle == nullptr) return;
        delete handle->upscaler;
        std::free(handle);
    });
}

extern "C" bool upscale(upscaler_ctx_t* handle, sd_image_t input_image, uint32_t upscale_factor, sd_image_t** result,
                        int* result_count) {
    if (result != nullptr) *result = nullptr;
    if (result_count != nullptr) *result_count = 0;
    return api_call(__func__, false, [&] {
        if (handle == nullptr || handle->upscaler == nullptr) return false;
        auto* pictures = static_cast<sd_image_t*>(std::calloc(1, sizeof(sd_image_t)));
        if (pictures == nullptr) return false;
        pictures[0] = handle->upscaler->upscale(input_image, upscale_factor);
        if (pictures[0].data == nullptr) {
            std::free(pictures);
            return false;
        }
        if (result_count != nullptr) *result_count = 1;
        if (result != nullptr) {
            *result = pictures;
        } else {
            release_pictures(pictures, 1);
        }
        return true;
    });
}

extern "C" int get_upscale_factor(upscaler_ctx_t* handle) {
    return api_guard(__func__, 1, [&] {
        if (handle == nullptr || handle->upscaler == nullptr || !handle->upscaler->runner) return 1;
        return handle->upscaler->runner->scale();
    });
}

extern "C" int get_upscaler_model_scale(const char* esrgan_path) {
    return api_guard(__func__, 0, [&] { return esrgan_path ? esrgan_model_file_scale(esrgan_path) : 0; });
}
