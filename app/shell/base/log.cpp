#include "shell/base/log.h"

#include <ctime>
#include <filesystem>
#include <fstream>

#include "shell/base/globals.h"
#include "shell/base/serial_queue.h"

namespace talvora::Log {

std::string iso_time(std::chrono::system_clock::time_point t) {
    const std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

SerialQueue& q() {
    static SerialQueue queue("yusk.log");
    return queue;
}

void w(const std::string& text) {
    std::string line = iso_time(std::chrono::system_clock::now()) + "  " + text + "\n";
    const std::filesystem::path file = globals().logFile;
    q().async([file, line = std::move(line)] {
        std::error_code ec;
        std::filesystem::create_directories(file.parent_path(), ec);
        std::ofstream out(file, std::ios::binary | std::ios::app);
        if (out) out.write(line.data(), static_cast<std::streamsize>(line.size()));
    });
}

void flush() { q().drain(); }

}  // namespace talvora::Log
