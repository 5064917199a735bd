// Collects the engine's log lines while in scope.
#pragma once

#include <string>
#include <vector>

#include "api/sd_api.h"

class LogCapture {
public:
    // Registers this object's own address as the callback data, so the object must stay in place;
    // the deleted copies keep that true.
    LogCapture() { sd_set_log_callback(&LogCapture::callback, this); }
    // Passes null rather than an earlier callback, so an outer capture isn't restored when an
    // inner one ends.
    ~LogCapture() { sd_set_log_callback(nullptr, nullptr); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    bool contains(const std::string& part) const {
        for (const auto& l : lines) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    int count(const std::string& part) const {
        int c = 0;
        // Counts lines, not occurrences: a line holding part twice adds one.
        for (const auto& l : lines) c += l.find(part) != std::string::npos ? 1 : 0;
        return c;
    }
    std::vector<std::string> lines;

private:
    static void callback(sd_log_level_t, const char* text, void* data) {
        static_cast<LogCapture*>(data)->lines.emplace_back(text);
    }
};
