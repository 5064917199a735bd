// Test helper: collects every log line delivered to the engine's log callback while it lives.
// It registers through the log registry itself, so tests of the foundation need no interface library.
// Installs itself as the process-wide callback on construction and removes it on destruction, so
// only one capture should be alive at a time. Lines may arrive from worker threads: every access
// takes the capture's lock, and lines() returns a copy.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/sd_api.h"
#include "core/base/log.h"

struct LoggedLine {
    sd_log_level_t level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() { set_log_callback(&LogCapture::sink, this); }
    ~LogCapture() { set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&)            = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LoggedLine> lines() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.clear();
    }
    // Number of lines containing `part` (at `level` when one is given).
    int count(const std::string& part, int level = -1) const {
        std::lock_guard<std::mutex> lock(mutex_);
        int n = 0;
        for (const auto& l : lines_) {
            if ((level < 0 || l.level == level) && l.text.find(part) != std::string::npos) n++;
        }
        return n;
    }
    bool contains(const std::string& part, int level = -1) const { return count(part, level) > 0; }
    // The warning and error lines, each ending in a newline, for failure messages.
    std::string problems() const {
        std::lock_guard<std::mutex> lock(mutex_);
        std::string out;
        for (const auto& l : lines_) {
            if (l.level >= SD_LOG_WARN) out += l.text + "\n";
        }
        return out;
    }

private:
    static void sink(sd_log_level_t level, const char* text, void* data) {
        auto* self = static_cast<LogCapture*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->lines_.push_back({level, text ? text : ""});
    }
    mutable std::mutex mutex_;
    std::vector<LoggedLine> lines_;
};
