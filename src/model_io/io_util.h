// Small text, path and arithmetic helpers shared by the model-file readers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace model_io_util {

bool starts_with(std::string_view text, std::string_view prefix);
bool ends_with(std::string_view text, std::string_view suffix);
bool contains(std::string_view text, std::string_view piece);
std::vector<std::string> split_string(const std::string& text, char sep);
std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string path_join(const std::string& a, const std::string& b);
bool file_exists(const std::string& path);
bool is_directory(const std::string& path);
int32_t physical_cores();

// Overflow-checked arithmetic: false when the exact result does not fit.
inline bool mul_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_mul_overflow(a, b, out); }
inline bool add_u64(uint64_t a, uint64_t b, uint64_t* out) { return !__builtin_add_overflow(a, b, out); }
inline bool mul_i64(int64_t a, int64_t b, int64_t* out) { return !__builtin_mul_overflow(a, b, out); }

}  // namespace model_io_util
