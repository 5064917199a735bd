#include "model/common/block_numbers.h"

#include <algorithm>
#include <stdexcept>

int64_t read_block_number(const std::string& name, size_t from, const std::string& what, int64_t limit,
                          const std::string& holder) {
    size_t end = from;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == from) return -1;
    // Each digit is checked as it is added, so no count of digits overflows the sum.
    int64_t n = 0;
    for (size_t i = from; i < end; ++i) {
        n = n * 10 + (name[i] - '0');
        if (n >= limit) {
            throw std::runtime_error("tensor '" + name + "' names " + what + " " + name.substr(from, end - from) +
                                     ", but " + holder + " has at most " + std::to_string(limit) + " " + what + "s");
        }
    }
    return n;
}

int64_t count_named_blocks(const String2TensorStorage& tensors, const std::string& prefix, const std::string& key,
                           const std::string& what, int64_t limit) {
    int64_t count = 0;
    for (const auto& entry : tensors) {
        const std::string& name = entry.first;
        if (name.compare(0, prefix.size(), prefix) != 0) continue;
        const size_t at = name.find(key, prefix.size());
        if (at == std::string::npos) continue;
        count = std::max(count, read_block_number(name, at + key.size(), what, limit) + 1);
    }
    return count;
}
