// Block numbers read from tensor names ("transformer_blocks.12.attn.to_q.weight"). A file's names
// decide how many blocks a network builds, so every number is held to the family's limit as it is
// read, before a block is made: a name that carries block 999999999 (or a number of any length) is
// refused at once with a sentence naming the tensor instead of building a billion blocks. Every
// network counts its blocks through count_named_blocks or named_block_numbers.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "model/common/block.h"

// The most blocks a file may name in one stack of each family: the largest stack of the family's
// largest published model, times kBlockHeadroom, so that a larger variant still loads.
namespace BlockLimit {
inline constexpr int64_t kBlockHeadroom = 2;
constexpr int64_t with_headroom(int64_t published) { return published * kBlockHeadroom; }

inline constexpr int64_t kFlux          = with_headroom(48);  // FLUX.2 [dev]: 48 single blocks
inline constexpr int64_t kMMDiT         = with_headroom(38);  // SD3.5 Large: 38 joint blocks
inline constexpr int64_t kPixArt        = with_headroom(28);  // PixArt-Σ XL: 28 blocks
inline constexpr int64_t kQwenImage     = with_headroom(60);  // Qwen Image: 60 blocks
inline constexpr int64_t kQwenImage21   = with_headroom(60);
inline constexpr int64_t kLens          = with_headroom(48);
inline constexpr int64_t kZImage        = with_headroom(30);  // 30 layers, 2 refiners each
inline constexpr int64_t kLLaDAImage    = with_headroom(30);
inline constexpr int64_t kBooguImage    = with_headroom(32);
inline constexpr int64_t kErnieImage    = with_headroom(36);
inline constexpr int64_t kIdeogram4     = with_headroom(34);
inline constexpr int64_t kKrea2         = with_headroom(28);
inline constexpr int64_t kAnima         = with_headroom(28);
inline constexpr int64_t kMiniT2I       = with_headroom(23);  // 17 or 23 double blocks
inline constexpr int64_t kPiD           = with_headroom(14);  // 14 patch blocks, 2 pixel blocks
inline constexpr int64_t kSenseNova     = with_headroom(42);
inline constexpr int64_t kWan           = with_headroom(40);  // Wan 14B: 40 blocks
inline constexpr int64_t kHunyuanVideo  = with_headroom(54);  // Hunyuan Video 1.5: 54 double blocks
inline constexpr int64_t kLTX           = with_headroom(48);  // LTX-2: 48 blocks
inline constexpr int64_t kLingBotVideo  = with_headroom(40);  // 24 to 40 blocks
inline constexpr int64_t kMiniMaxH3     = with_headroom(48);  // no released configuration at hand: LTX-2's depth
inline constexpr int64_t kT5            = with_headroom(24);  // T5-XXL: 24 blocks
inline constexpr int64_t kClipText      = with_headroom(32);  // OpenCLIP bigG: 32 layers
inline constexpr int64_t kLLM           = with_headroom(64);  // Qwen3-VL 32B: 64 layers
inline constexpr int64_t kLLMVision     = with_headroom(32);  // Qwen2.5-VL tower: 32 blocks
inline constexpr int64_t kLLaDAImageTE  = with_headroom(40);  // vision tower: 40 blocks
inline constexpr int64_t kESRGAN        = with_headroom(23);  // RealESRGAN x4plus: 23 RRDB blocks
inline constexpr int64_t kLTXUpsampler  = with_headroom(4);   // 4 residual blocks per stage
}  // namespace BlockLimit

// The block number written at `from` in the tensor name `name`: its leading decimal digits, or -1
// when there are none. A number of `limit` or more, however many digits it has, throws
// std::runtime_error("tensor '<name>' names <what> <digits>, but <holder> has at most <limit> <what>s").
int64_t read_block_number(const std::string& name, size_t from, const std::string& what, int64_t limit,
                          const std::string& holder = "the family");

// One stack of numbered blocks: the names that start with `prefix` and carry `key` after it
// ("" : right at the end of the prefix), followed by the block number and a '.'.
struct BlockStack {
    std::string prefix;
    std::string key;
    std::string what;  // the block kind as messages name it ("Flux double block")
    int64_t limit;     // numbers of limit or more are refused
    std::string holder = "the family";
    std::string outside = "";  // names that contain it are not in the stack
};

// The distinct block numbers of the stack, in increasing order. Names without the key after the
// prefix, or whose text after it is not digits and a '.', are passed over; with `within` given,
// so are names whose text after the number does not contain it. Numbers are held to the limit as
// read_block_number holds them.
std::vector<int64_t> named_block_numbers(const String2TensorStorage& tensors, const BlockStack& stack,
                                         const std::string& within = "");

// The block count the names imply: one past the highest number (0 when none). With `dense`, a
// number below the highest that no name carries is refused too, with a sentence naming the tensor
// of the highest block.
int64_t count_named_blocks(const String2TensorStorage& tensors, const BlockStack& stack, bool dense = false);
