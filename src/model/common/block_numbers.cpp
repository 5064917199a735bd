#include "model/common/block_numbers.h"

#include <algorithm>
#include <set>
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

namespace {

// Where the block number of `name` starts, or npos when the name is not in the stack.
size_t number_start(const std::string& name, const BlockStack& stack) {
    if (name.compare(0, stack.prefix.size(), stack.prefix) != 0) return std::string::npos;
    if (!stack.outside.empty() && name.find(stack.outside) != std::string::npos) return std::string::npos;
    const size_t at = name.find(stack.key, stack.prefix.size());
    if (at == std::string::npos) return std::string::npos;
    const size_t from = at + stack.key.size();
    size_t end        = from;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end == from || end == name.size() || name[end] != '.') return std::string::npos;
    return from;
}

// Visits (number, name) for every name of the stack.
template <typename Visit>
void each_block_name(const String2TensorStorage& tensors, const BlockStack& stack, const std::string& within,
                     Visit visit) {
    for (const auto& entry : tensors) {
        const std::string& name = entry.first;
        const size_t from       = number_start(name, stack);
        if (from == std::string::npos) continue;
        const int64_t n = read_block_number(name, from, stack.what, stack.limit, stack.holder);
        if (!within.empty() && name.find(within, name.find('.', from)) == std::string::npos) continue;
        visit(n, name);
    }
}

}  // namespace

std::vector<int64_t> named_block_numbers(const String2TensorStorage& tensors, const BlockStack& stack,
                                         const std::string& within) {
    std::set<int64_t> numbers;
    each_block_name(tensors, stack, within, [&](int64_t n, const std::string&) { numbers.insert(n); });
    return {numbers.begin(), numbers.end()};
}

int64_t count_named_blocks(const String2TensorStorage& tensors, const BlockStack& stack, bool dense) {
    std::set<int64_t> numbers;
    std::string highest;
    each_block_name(tensors, stack, "", [&](int64_t n, const std::string& name) {
        if (numbers.empty() || n > *numbers.rbegin()) highest = name;
        numbers.insert(n);
    });
    if (numbers.empty()) return 0;
    const int64_t count = *numbers.rbegin() + 1;
    if (dense && static_cast<int64_t>(numbers.size()) != count) {
        int64_t missing = 0;
        while (numbers.count(missing) != 0) ++missing;
        throw std::runtime_error("tensor '" + highest + "' names " + stack.what + " " + std::to_string(count - 1) +
                                 ", but the file has no tensor of " + stack.what + " " + std::to_string(missing));
    }
    return count;
}
