// Overflow-checked arithmetic and the limits shared by the model-file readers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

namespace model_io_util {

// Overflow-checked arithmetic: false when the exact result does not fit.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool add_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool mul_i64(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

// Extents that a tensor can hold: none negative, and the product of the non-zero ones times the
// bytes per element (type_size / blck, blck > 0) fits a signed 64-bit byte count. The non-zero
// product is checked on its own, so that a zero extent cannot hide overflowing others.
inline bool extents_fit(const int64_t* ne, int n, uint64_t type_size, uint64_t blck) {
    if (blck == 0) return false;
    int64_t count = 1;
    for (int i = 0; i < n; i++) {
        if (ne[i] < 0) return false;
        if (ne[i] != 0 && !mul_i64(count, ne[i], &count)) return false;
    }
    int64_t bytes;
    const uint64_t blocks = (static_cast<uint64_t>(count) + blck - 1) / blck;
    return mul_i64(static_cast<int64_t>(blocks), static_cast<int64_t>(type_size), &bytes);
}

// Model files are read only from regular files: a FIFO or a device would block or never end.
inline bool is_regular_file(const std::string& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec) && !ec;
}

}  // namespace model_io_util
