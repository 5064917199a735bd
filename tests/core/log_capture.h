// Test helper: collects every log line delivered to the log callback while it lives.
#pragma once

#include <string>
#include <vector>

#include "api/sd_api.h"

struct LoggedLine {
    sd_log_level_t level;
    std::string text;
};

class LogCapture {
public:
    LogCapture() { sd_set_log_callback(&LogCapture::sink, this); }
    ~LogCapture() { sd_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&)            = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    const std::vector<LoggedLine>& lines() const { return lines_; }

private:
    static void sink(sd_log_level_t level, const char* text, void* data) {
        static_cast<LogCapture*>(data)->lines_.push_back({level, text ? text : ""});
    }
    std::vector<LoggedLine> lines_;
};
