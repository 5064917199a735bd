// Writes each fuzz input to a private file, for readers that take a path.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

inline const std::string& fuzz_write_input(const uint8_t* data, size_t size, const char* suffix) {
    static const std::string path = "/tmp/sd_fuzz_" + std::to_string(getpid()) + suffix;
    FILE* f = std::fopen(path.c_str(), "wb");
    if (f) {
        if (size) std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
    return path;
}
