// Block numbers read from tensor names ("transformer_blocks.12.attn.to_q.weight"). A file's names
// decide how many blocks a network builds, so every number is held to the family's largest block
// count as it is read, before a block is made: a name that carries block 999999999 is refused at
// once with a sentence naming the tensor instead of building a billion blocks.
#pragma once

#include <cstdint>
#include <string>

#include "model/common/block.h"

// The block number written at `from` in the tensor name `name`: its leading decimal digits, or -1
// when there are none. A number of `limit` or more, however many digits it has, throws
// std::runtime_error("tensor '<name>' names <what> <digits>, but <holder> has at most <limit> <what>s").
int64_t read_block_number(const std::string& name, size_t from, const std::string& what, int64_t limit,
                          const std::string& holder = "the family");

// The block count the names imply: one past the highest number read after the first `key` in each
// name that starts with `prefix` (names without `key`, or without digits after it, are passed
// over), or 0 when no name has one. Numbers are held to `limit` as read_block_number holds them.
int64_t count_named_blocks(const String2TensorStorage& tensors, const std::string& prefix, const std::string& key,
                           const std::string& what, int64_t limit);
