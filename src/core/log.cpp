/*
 * Turns printf-style calls into tagged lines and passes them to one process-wide callback.
 * log_printf formats the message, builds the tag from file and line, and dispatch_log_line joins
 * the two.
 */
#include "core/log.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace {

sd_log_cb_t g_log_cb       = nullptr;
void* g_log_cb_data        = nullptr;
sd_progress_cb_t g_prog_cb = nullptr;
void* g_prog_cb_data       = nullptr;

std::string vformat(const char* format, va_list ap) {
    char small[128];
    va_list copy;
    // The measuring pass consumes its argument list, so it works on a copy and leaves ap for the
    // second pass.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return {};
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::string out(static_cast<size_t>(n), '\0');
    // The extra byte is the terminator, which lands on the string's own.
    std::vsnprintf(out.data(), out.size() + 1, format, ap);
    return out;
}

const char* base_name(const char* path) {
    std::string_view p(path ? path : "");
    size_t pos = p.rfind('/');
    // Backslashes count only when the path has no slash; a null path gives an empty name.
    if (pos == std::string_view::npos) pos = p.rfind('\\');
    return pos == std::string_view::npos ? p.data() : p.data() + pos + 1;
}

void dispatch_log_line(sd_log_level_t level, const std::string& tag, const std::string& message) {
    if (!g_log_cb) return;
    std::string line = tag + " - " + message;
    if (line.empty() || line.back() != '\n') line.push_back('\n');
    // The text lives only until the callback returns, so a callback that keeps it must copy it.
    g_log_cb(level, line.c_str(), g_log_cb_data);
}

}  // namespace

void log_printf(sd_log_level_t level, const char* file, int line, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::string message = vformat(format, ap);
    va_end(ap);
    char tag[512];
    std::snprintf(tag, sizeof(tag), "%s:%-4d", base_name(file), line);
    dispatch_log_line(level, tag, message);
}

extern "C" void sd_set_log_callback(sd_log_cb_t cb, void* data) {
    g_log_cb      = cb;
    g_log_cb_data = data;
}

extern "C" void sd_set_progress_callback(sd_progress_cb_t cb, void* data) {
    g_prog_cb      = cb;
    g_prog_cb_data = data;
}
