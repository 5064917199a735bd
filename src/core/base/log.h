// The engine's one logging call and the process-wide callback registry.
//
// Lines are "<file base name>:<line, %-4d> - <message>\n" (the newline only when the message
// lacks one) and go to the callback installed with sd_set_log_callback; without one, warnings and
// errors go to the error output and the rest is dropped. The tensor library's messages enter the
// same stream through sd_ggml_log_callback, tagged "ggml". Progress goes to the progress callback
// only: the library never writes to standard output, which belongs to its host. The registry is
// safe to change while other threads log: a log callback and its data change as one unit, and once
// a change returns the old callback is no longer running nor called again. A registered log
// callback must be safe to call concurrently and must not change the log callback itself.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "api/sd_api.h"
#include "ggml.h"

void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

#define LOG_TRACE(...) log_printf(SD_LOG_TRACE, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_DEBUG(...) log_printf(SD_LOG_DEBUG, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_INFO(...)  log_printf(SD_LOG_INFO, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_WARN(...)  log_printf(SD_LOG_WARN, __FILE__, __LINE__, __VA_ARGS__)
#define LOG_ERROR(...) log_printf(SD_LOG_ERROR, __FILE__, __LINE__, __VA_ARGS__)

// While it lives, keeps the first error line logged on this thread (without its "file:line - "
// tag and final newline), for a caller that reports why a call failed. Captures nest: the innermost
// one sees the lines. Error lines of threads that have no capture of their own (the loading and
// prefetch threads a call starts) reach the capture too while it is the only outermost one in the
// process, so a failure told on a helper thread is not lost behind the caller's summary of it. Lines
// are kept whether or not a log callback is installed.
class FirstErrorCapture {
public:
    FirstErrorCapture();
    ~FirstErrorCapture();
    FirstErrorCapture(const FirstErrorCapture&)            = delete;
    FirstErrorCapture& operator=(const FirstErrorCapture&) = delete;

    // Empty when no error line was logged.
    std::string message() const;
    void note(const char* message);

private:
    FirstErrorCapture* previous_;
    mutable std::mutex mutex_;
    std::string message_;
    bool seen_ = false;
};

// Bridge for ggml_log_set(sd_ggml_log_callback, nullptr): info, warning and error keep their
// level, every other level (none, debug, continuation) becomes debug; each piece is one line.
void sd_ggml_log_callback(enum ggml_log_level level, const char* text, void* user_data);

// Sampling-style progress: `time` is seconds per step; nothing happens without a progress callback.
void pretty_progress(int step, int steps, float time);
// Loading progress: `bytes` transferred and `time` seconds elapsed so far; the progress
// callback receives the mean seconds per step.
void pretty_bytes_progress(int step, int steps, uint64_t bytes, float time);

// Setters of the registry (the library interface's sd_set_*_callback call these).
void set_log_callback(sd_log_cb_t cb, void* data);
void set_progress_callback(sd_progress_cb_t cb, void* data);
void set_preview_callback(sd_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy, void* data);
void set_backend_eval_callback(sd_backend_eval_cb_t cb, void* data);

// Getters of the registry; each returns the stored value unchanged.
sd_progress_cb_t sd_get_progress_callback();
void* sd_get_progress_callback_data();
sd_preview_cb_t sd_get_preview_callback();
void* sd_get_preview_callback_data();
preview_t sd_get_preview_mode();
int sd_get_preview_interval();
bool sd_should_preview_denoised();
bool sd_should_preview_noisy();
sd_backend_eval_cb_t sd_get_backend_eval_callback();
void* sd_get_backend_eval_callback_data();
