// The calls the engine program makes into the engine library, as one table so that the server can
// be driven by a stand-in library in tests. engine_library() answers the real library.
#pragma once

#include <cstdint>
#include <functional>

#include "api/sd_api.h"

// An upscaler context of the library, opaque to the program.
using UpscalerHandle = void*;

struct EngineLibrary {
    std::function<void(sd_ctx_params_t*)> ctx_params_init;
    std::function<sd_ctx_t*(const sd_ctx_params_t*)> new_ctx;
    std::function<void(sd_ctx_t*)> free_ctx;
    std::function<const char*(const sd_ctx_t*)> model_version_name;
    std::function<void(sd_img_gen_params_t*)> img_gen_params_init;
    std::function<bool(sd_ctx_t*, const sd_img_gen_params_t*, sd_image_t**, int*)> generate_image;
    std::function<void(sd_ctx_t*, sd_cancel_mode_t)> cancel_generation;
    std::function<void(sd_image_t*, int)> free_images;
    // (model path, direct convolution, threads, tile size, back-end assignment, weight back-end assignment)
    std::function<UpscalerHandle(const char*, bool, int, int, const char*, const char*)> new_upscaler;
    std::function<bool(UpscalerHandle, sd_image_t, uint32_t, sd_image_t**, int*)> upscale;
    std::function<void(UpscalerHandle)> free_upscaler;
    // Why the last of those calls on this thread failed (a sentence, or empty); may be unset.
    std::function<const char*()> last_error;
    // The most reference pictures a request of the context's model takes (0: none); may be unset.
    std::function<int(const sd_ctx_t*)> max_ref_images;
    // The memory a request may still use, in bytes (negative: unknown); may be unset.
    std::function<int64_t()> free_memory;
};

EngineLibrary engine_library();
