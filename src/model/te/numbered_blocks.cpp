#include "model/te/numbered_blocks.h"

#include <stdexcept>
#include <utility>

NumberedBlocks::NumberedBlocks(std::string what, int64_t limit) : what_(std::move(what)), limit_(limit) {}

void NumberedBlocks::add(const std::string& rest, const std::string& name) {
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == 0 || end == rest.size() || rest[end] != '.') return;
    // Digits beyond the limit's width are refused before they are added up, so no count overflows.
    int64_t n = 0;
    for (size_t i = 0; i < end; ++i) {
        n = n * 10 + (rest[i] - '0');
        if (n >= limit_) {
            throw std::runtime_error("tensor '" + name + "' names " + what_ + " " + rest.substr(0, end) +
                                     ", but the encoder has at most " + std::to_string(limit_) + " " + what_ +
                                     "s");
        }
    }
    if (static_cast<size_t>(n) >= seen_.size()) {
        seen_.resize(static_cast<size_t>(n) + 1, false);
        highest_name_ = name;
    }
    seen_[static_cast<size_t>(n)] = true;
}

int64_t NumberedBlocks::count() const {
    for (size_t i = 0; i < seen_.size(); ++i) {
        if (!seen_[i]) {
            throw std::runtime_error("tensor '" + highest_name_ + "' names " + what_ + " " +
                                     std::to_string(seen_.size() - 1) + ", but the file has no tensor of " + what_ +
                                     " " + std::to_string(i));
        }
    }
    return static_cast<int64_t>(seen_.size());
}
