#include "model/te/numbered_blocks.h"

#include <stdexcept>
#include <utility>

#include "model/common/block_numbers.h"

NumberedBlocks::NumberedBlocks(std::string what, int64_t limit) : what_(std::move(what)), limit_(limit) {}

void NumberedBlocks::add(const std::string& rest, const std::string& name) {
    size_t end = 0;
    while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
    if (end == 0 || end == rest.size() || rest[end] != '.') return;
    const bool within = name.size() >= rest.size() && name.compare(name.size() - rest.size(), rest.size(), rest) == 0;
    const int64_t n   = within ? read_block_number(name, name.size() - rest.size(), what_, limit_, "the encoder")
                               : read_block_number(rest, 0, what_, limit_, "the encoder");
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
