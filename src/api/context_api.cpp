// Entry points of drawing contexts: creation, requests, cancellation and what a context can do.
#include <cstdlib>

#include "api/draw_context_link.h"
#include "api/guard.h"
#include "api/sd_api.h"
#include "pipeline/latent_geometry.h"

using sd_api_detail::DrawContext;

// The handle: a malloc'd cell holding the context.
struct sd_ctx_t {
    DrawContext* ctx;
};

namespace {

DrawContext* context_of(const sd_ctx_t* handle) { return handle ? handle->ctx : nullptr; }

template <typename T>
void clear(T** array, int* count) {
    if (array) *array = nullptr;
    if (count) *count = 0;
}

}  // namespace

extern "C" sd_ctx_t* new_sd_ctx(const sd_ctx_params_t* params) {
    last_error_text().clear();
    if (params == nullptr) return nullptr;
    return api_call(__func__, static_cast<sd_ctx_t*>(nullptr), [&]() -> sd_ctx_t* {
        auto* handle = static_cast<sd_ctx_t*>(std::malloc(sizeof(sd_ctx_t)));
        if (handle == nullptr) return nullptr;
        handle->ctx = nullptr;
        try {
            handle->ctx = sd_api_detail::create_context(*params);
        } catch (...) {
            std::free(handle);
            throw;
        }
        if (handle->ctx == nullptr) {
            std::free(handle);
            return nullptr;
        }
        return handle;
    });
}

extern "C" void free_sd_ctx(sd_ctx_t* handle) {
    if (handle == nullptr) return;
    api_guard_void(__func__, [&] { sd_api_detail::destroy_context(handle->ctx); });
    std::free(handle);
}

extern "C" void sd_cancel_generation(sd_ctx_t* handle, sd_cancel_mode_t mode) {
    DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return;
    api_guard_void(__func__,
                   [&] { sd_api_detail::set_cancel_mode(*ctx, sd_api_detail::cancel_mode_from(static_cast<int>(mode))); });
}

extern "C" bool sd_ctx_supports_image_generation(const sd_ctx_t* handle) {
    const DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return false;
    return api_guard(__func__, false,
                     [&] { return sd_api_detail::kind_draws_images(sd_api_detail::model_kind(*ctx)); });
}

extern "C" int sd_ctx_max_ref_images(const sd_ctx_t* handle) {
    const DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return 0;
    return api_guard(__func__, 0, [&] { return sd::pipeline::max_ref_images(sd_api_detail::model_kind(*ctx)); });
}

extern "C" bool sd_ctx_supports_video_generation(const sd_ctx_t* handle) {
    const DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return false;
    return api_guard(__func__, false, [&] {
        return sd_api_detail::kind_draws_video(sd_api_detail::model_kind(*ctx), sd_api_detail::has_motion_module(*ctx));
    });
}

extern "C" bool sd_ctx_load_control_net(sd_ctx_t* handle, const char* path) {
    DrawContext* ctx = context_of(handle);
    if (ctx == nullptr || path == nullptr) return false;
    return api_guard(__func__, false, [&] { return sd_api_detail::load_control_net(*ctx, path); });
}

extern "C" bool sd_ctx_unload_control_net(sd_ctx_t* handle) {
    DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return false;
    return api_guard(__func__, false, [&] { return sd_api_detail::unload_control_net(*ctx); });
}

extern "C" bool sd_ctx_has_control_net(const sd_ctx_t* handle) {
    const DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return false;
    return api_guard(__func__, false, [&] { return sd_api_detail::has_control_net(*ctx); });
}

extern "C" const char* sd_get_model_version_name(const sd_ctx_t* handle) {
    const DrawContext* ctx = context_of(handle);
    if (ctx == nullptr) return "Unknown";
    return api_guard(__func__, "Unknown", [&] {
        const char* name = sd_version_info(sd_api_detail::model_kind(*ctx)).name;
        return name ? name : "Unknown";
    });
}

extern "C" sample_method_t sd_get_default_sample_method(const sd_ctx_t* handle) {
    return api_guard(__func__, EULER_A_SAMPLE_METHOD,
                     [&] { return sd_api_detail::default_sample_method(context_of(handle)); });
}

extern "C" scheduler_t sd_get_default_scheduler(const sd_ctx_t* handle, sample_method_t method) {
    return api_guard(__func__, DISCRETE_SCHEDULER,
                     [&] { return sd_api_detail::default_scheduler(context_of(handle), method); });
}

extern "C" bool generate_image(sd_ctx_t* handle, const sd_img_gen_params_t* params, sd_image_t** images, int* count) {
    clear(images, count);
    last_error_text().clear();
    DrawContext* ctx = context_of(handle);
    if (ctx == nullptr || params == nullptr) return false;
    return api_call(__func__, false, [&] { return sd_api_detail::run_image_request(*ctx, *params, images, count); });
}

extern "C" bool generate_video(sd_ctx_t* handle, const sd_vid_gen_params_t* params, sd_image_t** frames,
                               int* frame_count, sd_audio_t** audio, int* audio_count, int* fps) {
    clear(frames, frame_count);
    clear(audio, audio_count);
    if (fps != nullptr) *fps = 0;
    last_error_text().clear();
    DrawContext* ctx = context_of(handle);
    if (ctx == nullptr || params == nullptr) return false;
    return api_call(__func__, false, [&] {
        return sd_api_detail::run_video_request(*ctx, *params, frames, frame_count, audio, audio_count, fps);
    });
}

extern "C" void free_sd_images(sd_image_t* images, int count) {
    if (images == nullptr) return;
    for (int i = 0; i < count; ++i) std::free(images[i].data);
    std::free(images);
}

extern "C" void free_sd_audio(sd_audio_t* audio) {
    if (audio == nullptr) return;
    std::free(audio->data);
    std::free(audio);
}
