// Counting numbered blocks from tensor names: only "<digits>." starts a block, the count is the
// highest number plus one, and a number at the limit (however many digits) or a gap below the
// highest is refused with a sentence naming a tensor.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "model/te/numbered_blocks.h"

namespace {

TEST(NumberedBlocks, CountsAndRefusals) {
    struct Row {
        std::vector<std::string> rests;  // the names after "layers."
        int64_t count;                   // -1: refused
        const char* message;
    };
    const Row rows[] = {
        {{}, 0, ""},
        {{"0.w", "1.w", "1.b", "2.w"}, 3, ""},
        {{"2.w", "0.w", "1.w"}, 3, ""},
        {{"0.w", "007.w", "1.w", "2.w", "3.w", "4.w", "5.w", "6.w"}, 8, ""},
        {{"0.w", "x1.w", "1x.w", "1", "", ".w"}, 1, ""},  // no block number: skipped
        {{"0.w", "2.w"}, -1, "tensor 'layers.2.w' names block 2, but the file has no tensor of block 1"},
        {{"48.w"}, -1, "tensor 'layers.48.w' names block 48, but the encoder has at most 48 blocks"},
        {{"18446744073709551617.w"}, -1, "names block 18446744073709551617, but the encoder has at most 48"},
        {{"000000000000000000000000000049.w"}, -1, "names block 000000000000000000000000000049"},
        {{"000000000000000000000000000001.w", "0.w"}, 2, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.rests.empty() ? std::string("nothing") : row.rests.front());
        try {
            NumberedBlocks blocks("block", 48);
            for (const auto& rest : row.rests) blocks.add(rest, "layers." + rest);
            EXPECT_EQ(blocks.count(), row.count);
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(row.count, -1) << e.what();
            EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
        }
    }
}

}  // namespace
