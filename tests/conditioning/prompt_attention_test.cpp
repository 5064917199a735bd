/*
 * Runs two table tests over the prompt weighting functions, which turn a prompt into ordered pairs
 * of text and weight. One table feeds raw prompts to parse_prompt_attention, the other feeds
 * ready-made pairs to split_quotation_attention, so the two steps are checked apart from each
 * other. Pairs are compared with exact float equality, and describe prints the actual result when
 * a row fails.
 */
#include "conditioning/prompt_attention.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Weights are printed with six decimals, so two that differ only in the last float bit can look
// identical in a failure message.
std::string describe(const WeightedPrompt& p) {
    std::string s;
    for (const auto& [t, w] : p) {
        s += "('" + t + "', " + std::to_string(w) + ") ";
    }
    return s;
}

struct AttentionCase {
    std::string prompt;
    WeightedPrompt expected;
};

// Single precision is deliberate: expected weights are products of these floats and must equal the
// parser's bit for bit.
const float kUp   = 1.1f;
const float kDown = 1.0f / 1.1f;

TEST(PromptAttentionTest, ParsingTable) {
    const std::string long_run(3000, 'a');
    // Nested weights multiply: in "(a (b:2) c)" the inner piece gets 2 * 1.1 = 2.2. A suffix that
    // is not a plain number, such as ": 1.5" with its space, stays in the text and the bracket
    // counts as 1.1. BREAK becomes its own piece with weight -1, scaled by open brackets to -1.1.
    const std::vector<AttentionCase> cases = {
        {"", {{"", 1.0f}}},
        {"a cat", {{"a cat", 1.0f}}},
        {"a (b) c", {{"a ", 1.0f}, {"b", kUp}, {" c", 1.0f}}},
        {"((b))", {{"b", kUp * kUp}}},
        {"[b]", {{"b", kDown}}},
        {"[[b]]", {{"b", kDown * kDown}}},
        {"([b])", {{"b", kDown * kUp}}},
        {"(b:1.5)", {{"b", 1.5f}}},
        {"(b:-0.5)", {{"b", -0.5f}}},
        {"(b:+2)", {{"b", 2.0f}}},
        {"(b: 1.5)", {{"b: 1.5", kUp}}},
        {"(b:)", {{"b:", kUp}}},
        {"(b:1.2.3)", {{"b:1.2.3", kUp}}},
        {"(b:.)", {{"b:.", kUp}}},
        {"a:1.5)", {{"a", 1.0f}}},
        {"(a (b:2) c)", {{"a ", kUp}, {"b", 2.0f * kUp}, {" c", kUp}}},
        {"(a", {{"a", kUp}}},
        {"[a", {{"a", kDown}}},
        {"a)", {{"a)", 1.0f}}},
        {"a]", {{"a]", 1.0f}}},
        {"(a] b)", {{"a] b", kUp}}},
        {"\\(a\\)", {{"(a\\)", 1.0f}}},
        {"\\[a\\] \\\\ \\", {{"\\[a\\] \\\\ \\", 1.0f}}},
        {"x BREAK y", {{"x ", 1.0f}, {"BREAK", -1.0f}, {" y", 1.0f}}},
        {"BREAKFAST", {{"BREAKFAST", 1.0f}}},
        {"xBREAK y", {{"x", 1.0f}, {"BREAK", -1.0f}, {" y", 1.0f}}},
        {"(x BREAK)", {{"x ", kUp}, {"BREAK", -1.0f * kUp}}},
        {"a BREAK BREAK b", {{"a ", 1.0f}, {"BREAK", -1.0f}, {" ", 1.0f}, {"BREAK", -1.0f}, {" b", 1.0f}}},
        {"Bob (Bb:0.5)", {{"Bob ", 1.0f}, {"Bb", 0.5f}}},
        {long_run, {{long_run, 1.0f}}},
    };
    for (const auto& c : cases) {
        WeightedPrompt got = parse_prompt_attention(c.prompt);
        EXPECT_EQ(got, c.expected) << "prompt '" << c.prompt.substr(0, 40) << "' gave " << describe(got).substr(0, 200);
    }
}

TEST(PromptAttentionTest, SquareMultiplierIsSinglePrecisionQuotient) {
    WeightedPrompt got = parse_prompt_attention("[b]");
    ASSERT_EQ(got.size(), 1u);
    EXPECT_FLOAT_EQ(got[0].second, 0.909090877f);
    // EXPECT_FLOAT_EQ tolerates four units in the last place, so this line is what rules out the
    // neighbouring float that a double precision quotient rounds to.
    EXPECT_NE(got[0].second, static_cast<float>(1.0 / 1.1));
}

struct QuoteCase {
    WeightedPrompt input;
    WeightedPrompt expected;
};

TEST(PromptAttentionTest, QuotationSplittingTable) {
    const std::string lq = "\xE2\x80\x9C", rq = "\xE2\x80\x9D";  // U+201C, U+201D
    const std::string ls = "\xE2\x80\x98", rs = "\xE2\x80\x99";  // U+2018, U+2019
    // A closed quotation yields one piece per character, quote marks included, each with its
    // input's weight; an unclosed one stays whole. A second opening mark restarts the quotation,
    // leaving the earlier text unsplit.
    const std::vector<QuoteCase> cases = {
        {{{"say \"hi\" now", 1.3f}},
         {{"say ", 1.3f}, {"\"", 1.3f}, {"h", 1.3f}, {"i", 1.3f}, {"\"", 1.3f}, {" now", 1.3f}}},
        {{{"don't", 1.0f}}, {{"don't", 1.0f}}},
        {{{"'ok'", 1.0f}}, {{"'", 1.0f}, {"o", 1.0f}, {"k", 1.0f}, {"'", 1.0f}}},
        {{{"an \"open quote", 1.0f}}, {{"an \"open quote", 1.0f}}},
        {{{lq + "ab" + rq, 1.0f}}, {{lq, 1.0f}, {"a", 1.0f}, {"b", 1.0f}, {rq, 1.0f}}},
        {{{lq + "a" + lq + "b" + rq, 1.0f}}, {{lq + "a", 1.0f}, {lq, 1.0f}, {"b", 1.0f}, {rq, 1.0f}}},
        {{{ls + "x" + rs + " y", 2.0f}}, {{ls, 2.0f}, {"x", 2.0f}, {rs, 2.0f}, {" y", 2.0f}}},
        // An apostrophe inside a word does not close a quotation either.
        {{{"'it's ok'", 1.0f}},
         {{"'", 1.0f}, {"i", 1.0f}, {"t", 1.0f}, {"'", 1.0f}, {"s", 1.0f}, {" ", 1.0f}, {"o", 1.0f}, {"k", 1.0f},
          {"'", 1.0f}}},
        // Multi-byte characters inside quotes stay whole.
        {{{"\"\xC3\xA9\"", 1.0f}}, {{"\"", 1.0f}, {"\xC3\xA9", 1.0f}, {"\"", 1.0f}}},
        {{{"\"", 1.0f}}, {{"\"", 1.0f}}},
        {{{"", 1.0f}}, {}},
        {{{"a", 1.0f}, {"", 2.0f}, {"b", 1.0f}}, {{"a", 1.0f}, {"b", 1.0f}}},  // no merging afterwards
    };
    for (const auto& c : cases) {
        WeightedPrompt got = split_quotation_attention(c.input);
        // The message reads the first input pair, so every row needs at least one.
        EXPECT_EQ(got, c.expected) << "input '" << c.input[0].first << "' gave " << describe(got);
    }
}

}  // namespace
