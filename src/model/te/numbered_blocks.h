// Counting the numbered blocks of an encoder ("encoder.layers.N.", "block.N.") from the tensor
// names of a model file. The count is the highest number plus one; a number that is not below the
// family's limit, or a gap below the highest number, is refused with a sentence naming a tensor,
// so a file cannot make a runner build more blocks than it stores or than its family has.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class NumberedBlocks {
public:
    // what: the block kind as the messages name it ("CLIP text encoder layer"); limit: the
    // family's largest block count.
    NumberedBlocks(std::string what, int64_t limit);

    // Records the block number that starts `rest` (the tensor name after "layers." or the like)
    // of the tensor `name`. Names whose next piece is not a decimal number followed by a dot are
    // no block tensor and are skipped; a number of limit or more throws std::runtime_error.
    void add(const std::string& rest, const std::string& name);

    // The number of blocks (0 when none was seen); throws std::runtime_error when one below the
    // highest has no tensor.
    int64_t count() const;

private:
    std::string what_;
    int64_t limit_;
    std::vector<bool> seen_;
    std::string highest_name_;
};
