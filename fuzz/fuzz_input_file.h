// Helpers of the fuzz targets: each input written to a private file, for readers that take a
// path, and a silenced tensor-library log.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "ggml.h"

inline const std::string& fuzz_write_input(const uint8_t* data, size_t size, const char* suffix) {
    static const std::string path = "/tmp/sd_fuzz_" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}

// The tensor library logs every file it refuses; that would flood the fuzzer's output.
inline void fuzz_quiet_logs() {
    static const bool once = (ggml_log_set([](ggml_log_level, const char*, void*) {}, nullptr), true);
    (void)once;
}
