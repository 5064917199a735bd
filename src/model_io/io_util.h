// Overflow-checked arithmetic shared by the model-file readers.
#pragma once

#include <cstdint>

namespace model_io_util {

// Overflow-checked arithmetic: false when the exact result does not fit.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool add_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool mul_i64(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace model_io_util
