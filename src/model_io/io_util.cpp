/*
 * Small helpers for text, paths and the processor count, which share no state and can be called in
 * any order.
 */
#include "model_io/io_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <thread>

namespace model_io_util {

bool starts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

bool ends_with(std::string_view text, std::string_view suffix) {
    // The length test must come first: for a suffix longer than the text the subtraction would
    // wrap around to a huge position.
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(std::string_view text, std::string_view piece) {
    return text.find(piece) != std::string_view::npos;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty text gives one empty piece.
std::vector<std::string> split_string(const std::string& text, char sep) {
    std::vector<std::string> out;
    size_t start = 0;
    while (true) {
        size_t pos = text.find(sep, start);
        if (pos == std::string::npos) {
            out.push_back(text.substr(start));
            return out;
        }
        out.push_back(text.substr(start, pos - start));
        start = pos + 1;
    }
}

std::string format(const char* fmt, ...) {
    char small[128];
    va_list ap;
    va_start(ap, fmt);
    va_list copy;
    // A pass of vsnprintf uses up its argument list, so the first try works on a copy and ap is
    // still fresh for the second.
    va_copy(copy, ap);
    int n = std::vsnprintf(small, sizeof(small), fmt, copy);
    va_end(copy);
    std::string out;
    if (n >= 0 && static_cast<size_t>(n) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(n));
    } else if (n >= 0) {
        out.resize(static_cast<size_t>(n));
        // n leaves out the closing NUL, hence the + 1. A text of exactly 128 characters already
        // comes here, because small holds 127 and the NUL.
        std::vsnprintf(out.data(), out.size() + 1, fmt, ap);
    }
    va_end(ap);
    return out;
}

std::string path_join(const std::string& a, const std::string& b) {
    if (a.empty()) return b;
    if (b.empty()) return a;
    if (a.back() == '/' || a.back() == '\\') return a + b;
    return a + "/" + b;
}

bool file_exists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

int32_t physical_cores() {
    unsigned n = std::thread::hardware_concurrency();
    if (n == 0) return 4;
    // The system counts hardware threads; above four they are taken as two per core, so 16 gives 8
    // while 4 stays 4.
    return static_cast<int32_t>(n > 4 ? n / 2 : n);
}

}  // namespace model_io_util
