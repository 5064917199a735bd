/*
 * Formats log lines and delivers them to the installed callback or the error output, and holds the
 * process's callback registry. Lines from log_printf and from the tensor library meet in
 * dispatch_log_line, which first offers errors to a FirstErrorCapture and then writes the line
 * under the shared log lock. Captures form a chain per thread through a thread-local pointer, and
 * a process-wide list of the outermost ones lets threads without a capture report too. The
 * progress, preview and evaluation callbacks sit behind a separate mutex.
 */
#include "core/base/log.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/base/text.h"
#include "ggml-backend.h"

static_assert(std::is_same_v<sd_backend_eval_cb_t, ggml_backend_sched_eval_callback>,
              "the registry stores the scheduler's evaluation callback as is");

namespace {

// The log callback and its data are one unit: loggers hold the lock shared while they call, and a
// change waits for calls in flight, so a callback never runs with another callback's data nor after
// its removal returned.
std::shared_mutex g_log_mutex;
sd_log_cb_t g_log_cb         = nullptr;
void* g_log_cb_data          = nullptr;
// The other callbacks are read by the engine's own thread; the lock keeps each pair whole.
std::mutex g_registry_mutex;
sd_progress_cb_t g_prog_cb   = nullptr;
void* g_prog_cb_data         = nullptr;
sd_preview_cb_t g_preview_cb = nullptr;
void* g_preview_cb_data      = nullptr;
preview_t g_preview_mode     = PREVIEW_NONE;
int g_preview_interval       = 1;
bool g_preview_denoised      = true;
bool g_preview_noisy         = false;
sd_backend_eval_cb_t g_eval_cb = nullptr;
void* g_eval_cb_data           = nullptr;

// Backslashes are tried only when the path has no '/'. A null path gives an empty name.
std::string_view base_name(const char* path) {
    std::string_view p(path ? path : "");
    size_t pos = p.rfind('/');
    if (pos == std::string_view::npos) pos = p.rfind('\\');
    return pos == std::string_view::npos ? p : p.substr(pos + 1);
}

// The innermost capture of this thread; each capture remembers the one it replaced.
thread_local FirstErrorCapture* t_error_capture = nullptr;

// The outermost captures alive in the process, one per capturing thread.
std::mutex g_capture_mutex;
std::vector<FirstErrorCapture*> g_outer_captures;

// The thread's own capture comes first. Otherwise the line goes to the sole outermost capture;
// with two or more there is no telling whose work failed, so it is dropped. The list lock is held
// during note(), so the capture's destructor cannot finish while another thread writes to it.
void note_error(const char* message) {
    if (t_error_capture != nullptr) {
        t_error_capture->note(message);
        return;
    }
    std::lock_guard<std::mutex> lock(g_capture_mutex);
    if (g_outer_captures.size() == 1) g_outer_captures.front()->note(message);
}

void dispatch_log_line(sd_log_level_t level, const std::string& tag, const char* message) {
    // Runs before the early return and outside the log lock, so captures do not depend on the log
    // callback.
    if (level >= SD_LOG_ERROR) note_error(message);
    std::shared_lock<std::shared_mutex> lock(g_log_mutex);
    if (!g_log_cb && level < SD_LOG_WARN) return;
    std::string line = tag;
    line += " - ";
    line += message ? message : "";
    // back() is valid even for an empty message, because the separator was already appended.
    if (line.back() != '\n') line.push_back('\n');
    if (g_log_cb) {
        g_log_cb(level, line.c_str(), g_log_cb_data);
    } else {
        // The default sink: warnings and errors on the error output, written whole.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    }
}

// Copies function and data under one lock, so they match. The callers run the callback after the
// lock is released, so it may itself use the registry without blocking on it.
std::pair<sd_progress_cb_t, void*> progress_sink() {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    return {g_prog_cb, g_prog_cb_data};
}

}  // namespace

// Only a capture with no predecessor on its thread joins the shared list; nested ones are reached
// through the thread-local pointer.
FirstErrorCapture::FirstErrorCapture() : previous_(t_error_capture) {
    t_error_capture = this;
    if (previous_ == nullptr) {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_outer_captures.push_back(this);
    }
}

// Restores the previous capture, so captures must end on the thread that made them and in reverse
// order, as local variables do.
FirstErrorCapture::~FirstErrorCapture() {
    t_error_capture = previous_;
    if (previous_ == nullptr) {
        std::lock_guard<std::mutex> lock(g_capture_mutex);
        g_outer_captures.erase(std::find(g_outer_captures.begin(), g_outer_captures.end(), this));
    }
}

std::string FirstErrorCapture::message() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return message_;
}

void FirstErrorCapture::note(const char* message) {
    std::lock_guard<std::mutex> lock(mutex_);
    // A null message does not use up the single slot; the next real error is still kept.
    if (seen_ || message == nullptr) return;
    seen_ = true;
    message_ = message;
    while (!message_.empty() && (message_.back() == '\n' || message_.back() == ' ')) message_.pop_back();
}

void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    const std::string message = sd_vformat(format, ap);
    va_end(ap);
    const std::string name(base_name(file));
    dispatch_log_line(level, sd_format("%s:%-4d", name.c_str(), line), message.c_str());
}

void sd_ggml_log_callback(enum ggml_log_level level, const char* text, void* /*user_data*/) {
    sd_log_level_t mapped = SD_LOG_DEBUG;
    switch (level) {
        case GGML_LOG_LEVEL_INFO: mapped = SD_LOG_INFO; break;
        case GGML_LOG_LEVEL_WARN: mapped = SD_LOG_WARN; break;
        case GGML_LOG_LEVEL_ERROR: mapped = SD_LOG_ERROR; break;
        default: break;
    }
    dispatch_log_line(mapped, "ggml", text);
}

void pretty_progress(int step, int steps, float time) {
    const auto [cb, data] = progress_sink();
    if (cb) cb(step, steps, time, data);
}

void pretty_bytes_progress(int step, int steps, uint64_t /*bytes*/, float time) {
    const auto [cb, data] = progress_sink();
    // The small addend keeps the division defined at step 0; otherwise it hardly matters: 2
    // seconds after 4 steps is reported as about 0.5.
    if (cb) cb(step, steps, time / (static_cast<float>(step) + 0.000001f), data);
}

void set_log_callback(sd_log_cb_t cb, void* data) {
    // The exclusive lock waits for every logger that holds the lock shared. A log callback calling
    // this would wait for itself.
    std::unique_lock<std::shared_mutex> lock(g_log_mutex);
    g_log_cb      = cb;
    g_log_cb_data = data;
}

void set_progress_callback(sd_progress_cb_t cb, void* data) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_prog_cb      = cb;
    g_prog_cb_data = data;
}

void set_preview_callback(sd_preview_cb_t cb, preview_t mode, int interval, bool denoised, bool noisy, void* data) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_preview_cb       = cb;
    g_preview_mode     = mode;
    g_preview_interval = interval;
    g_preview_denoised = denoised;
    g_preview_noisy    = noisy;
    g_preview_cb_data  = data;
}

void set_backend_eval_callback(sd_backend_eval_cb_t cb, void* data) {
    std::lock_guard<std::mutex> lock(g_registry_mutex);
    g_eval_cb      = cb;
    g_eval_cb_data = data;
}

// Generates one locked getter per registry field, and is undefined again after its last use.
#define SD_REGISTRY_GET(type, name, value)                  \
    type name() {                                           \
        std::lock_guard<std::mutex> lock(g_registry_mutex); \
        return value;                                       \
    }
SD_REGISTRY_GET(sd_progress_cb_t, sd_get_progress_callback, g_prog_cb)
SD_REGISTRY_GET(void*, sd_get_progress_callback_data, g_prog_cb_data)
SD_REGISTRY_GET(sd_preview_cb_t, sd_get_preview_callback, g_preview_cb)
SD_REGISTRY_GET(void*, sd_get_preview_callback_data, g_preview_cb_data)
SD_REGISTRY_GET(preview_t, sd_get_preview_mode, g_preview_mode)
SD_REGISTRY_GET(int, sd_get_preview_interval, g_preview_interval)
SD_REGISTRY_GET(bool, sd_should_preview_denoised, g_preview_denoised)
SD_REGISTRY_GET(bool, sd_should_preview_noisy, g_preview_noisy)
SD_REGISTRY_GET(sd_backend_eval_cb_t, sd_get_backend_eval_callback, g_eval_cb)
SD_REGISTRY_GET(void*, sd_get_backend_eval_callback_data, g_eval_cb_data)
#undef SD_REGISTRY_GET
