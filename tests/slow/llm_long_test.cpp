// The Gemma 3 text model past its 1024-token local window (1030 tokens, six layers, the sixth
// global) against the PyTorch reference of tools/gen_llm_goldens.py.
#include <gtest/gtest.h>

#include "support/llm_test_util.h"

TEST(LLMLong, Gemma3SlidingWindowMatchesTheReference) {
    llm_test::check_golden_case("gemma3_long", LLM::LLMArch::GEMMA3_12B, 4);
}
