// Entry points of the callback registry.
#include "api/guard.h"
#include "api/sd_api.h"
#include "core/base/log.h"

extern "C" void sd_set_log_callback(sd_log_cb_t cb, void* data) {
    api_guard_void(__func__, [&] { set_log_callback(cb, data); });
}

extern "C" void sd_set_progress_callback(sd_progress_cb_t cb, void* data) {
    api_guard_void(__func__, [&] { set_progress_callback(cb, data); });
}

extern "C" void sd_set_preview_callback(sd_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy,
                                        void* data) {
    api_guard_void(__func__, [&] { set_preview_callback(cb, mode, interval, denoised, noisy, data); });
}

extern "C" void sd_set_backend_eval_callback(sd_backend_eval_cb_t cb, void* data) {
    api_guard_void(__func__, [&] { set_backend_eval_callback(cb, data); });
}

extern "C" const char* sd_last_error(void) { return last_error_text().c_str(); }
