// The shared tokenizer steps: special-token splitting, padding and chunking, decoding.
#include "tokenizers/tokenizer.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using Pieces = std::vector<std::string>;

// In the first case only "<a" matches at offset 2, which leaves ">" as ordinary text; at "<ab>"
// both specials match and the longer wins. Empty specials are ignored, repeated ones change
// nothing, and no empty pieces appear between neighbours or for empty text.
TEST(SplitWithSpecialTokens, EarliestThenLongestThenListOrder) {
    struct Case {
        std::string text;
        Pieces specials, expected;
    };
    const std::vector<Case> cases = {
        {"xx<a><ab>yy", {"<a", "<ab>"}, {"xx", "<a", ">", "<ab>", "yy"}},
        {"xx<ab>yy", {"<a", "<ab>"}, {"xx", "<ab>", "yy"}},
        {"1A2B3", {"B", "A"}, {"1", "A", "2", "B", "3"}},
        {"<s>", {"<s>"}, {"<s>"}},
        {"", {"<s>"}, {}},
        {"a<s>b", {"", "<s>"}, {"a", "<s>", "b"}},
        {"<s><s>", {"<s>", "<s>"}, {"<s>", "<s>"}},
        {"plain", {}, {"plain"}},
    };
    for (const auto& c : cases) EXPECT_EQ(split_with_special_tokens(c.text, c.specials), c.expected) << c.text;
}

// A tokenizer whose tokens are the decimal ids themselves, for the shared steps.
class TableTokenizer : public Tokenizer {
public:
    std::map<int32_t, std::string> table;
    // at() throws for an id missing from the table, so a decode test has to list each id whose
    // text is looked up.
    std::string decode_token(int32_t id) const override { return table.at(id); }
    // A stub that yields no tokens; the tests here hand their ids straight to pad_tokens and
    // decode.
    bool encode(const std::string&, std::vector<int32_t>& ids, const TokenCallback&, std::string*) override {
        ids.clear();
        return true;
    }
};

// EOS and padding share id 49407, as the tests below rely on: in a padded result only the position
// or the mask tells them apart.
TableTokenizer clip_like() {
    TableTokenizer t;
    t.add_bos      = true;
    t.add_eos      = true;
    t.bos_token_id = 49406;
    t.eos_token_id = 49407;
    t.pad_token_id = 49407;
    return t;
}

// Consecutive ids starting at from, so a lost, repeated or reordered token is visible in the
// result.
std::vector<int32_t> seq(int32_t from, size_t n) {
    std::vector<int32_t> v(n);
    for (size_t i = 0; i < n; ++i) v[i] = from + static_cast<int32_t>(i);
    return v;
}

TEST(PadTokens, FramesAndPadsToMinLength) {
    auto t   = clip_like();
    auto ids = seq(1, 5);
    std::vector<float> w(5, 2.0f), mask;
    // Five tokens become BOS at 0, tokens at 1 to 5, EOS at 6 and padding from 7 to 76. The
    // weights grow in step with the ids, with 1.0 for each added place.
    t.pad_tokens(ids, &w, &mask, 77, 77, true);
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[0], 49406);
    EXPECT_EQ(std::vector<int32_t>(ids.begin() + 1, ids.begin() + 6), seq(1, 5));
    EXPECT_EQ(ids[6], 49407);
    for (size_t i = 7; i < 77; ++i) {
        EXPECT_EQ(ids[i], 49407);
        EXPECT_EQ(mask[i], 0.0f);
        EXPECT_EQ(w[i], 1.0f);
    }
    EXPECT_EQ(w[0], 1.0f);
    EXPECT_EQ(w[1], 2.0f);
    // The EOS counts as content although the padding after it has the same id.
    EXPECT_EQ(mask[6], 1.0f);
}

// A chunk of 77 keeps two places for BOS and EOS, leaving 75 for tokens. The 76th token therefore
// opens a second chunk at index 77, where it is framed and padded like the first, for 154 ids in
// all.
TEST(PadTokens, ChunksWhenTooLong) {
    auto t   = clip_like();
    auto ids = seq(1, 76);
    std::vector<float> mask;
    t.pad_tokens(ids, nullptr, &mask, 77, 77, true);
    ASSERT_EQ(ids.size(), 154u);
    EXPECT_EQ(ids[0], 49406);
    EXPECT_EQ(ids[75], 75);
    EXPECT_EQ(ids[76], 49407);
    EXPECT_EQ(ids[77], 49406);
    EXPECT_EQ(ids[78], 76);
    EXPECT_EQ(ids[79], 49407);
    EXPECT_EQ(mask[79], 1.0f);
    EXPECT_EQ(mask[80], 0.0f);
    EXPECT_EQ(ids[153], 49407);
}

TEST(PadTokens, TruncatesWithoutChunks) {
    auto t   = clip_like();
    auto ids = seq(1, 76);
    // With chunking off, the first 75 tokens stay and the 76th is dropped, so that EOS still gets
    // the last place.
    t.pad_tokens(ids, nullptr, nullptr, 77, 77, false);
    ASSERT_EQ(ids.size(), 77u);
    EXPECT_EQ(ids[0], 49406);
    EXPECT_EQ(ids[75], 75);
    EXPECT_EQ(ids[76], 49407);

    // max_length below min_length: cut to 10, zero-filled, EOS last.
    ids = {7, 8, 9};
    std::vector<float> w(3, 1.5f), mask;
    // The framed five ids are filled up to 10 with zeros, not with the pad id, and then the last
    // place is overwritten by EOS. That is why EOS appears at index 4 and again at 9, both times
    // with weight and mask 1.
    t.pad_tokens(ids, &w, &mask, 77, 10, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{49406, 7, 8, 9, 49407, 0, 0, 0, 0, 49407}));
    EXPECT_EQ(w, (std::vector<float>{1, 1.5f, 1.5f, 1.5f, 1, 0, 0, 0, 0, 1}));
    EXPECT_EQ(mask, (std::vector<float>{1, 1, 1, 1, 1, 0, 0, 0, 0, 1}));
}

TEST(PadTokens, BosEosOnlyLeftPaddingAndMismatchedWeights) {
    auto t   = clip_like();
    auto ids = seq(1, 3);
    // With no minimum and a maximum out of reach, framing is the only change.
    t.pad_tokens(ids, nullptr, nullptr, 0, 100000000, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{49406, 1, 2, 3, 49407}));

    TableTokenizer g;
    g.add_bos      = true;
    g.bos_token_id = 2;
    g.pad_left     = true;
    ids            = {5, 6};
    std::vector<float> mask;
    // BOS and two tokens make three ids, so two pads go in front to reach 5. The pad id is left at
    // its default, and add_eos is not set, so no EOS follows.
    g.pad_tokens(ids, nullptr, &mask, 5, 100000000, false);
    EXPECT_EQ(ids, (std::vector<int32_t>{0, 0, 2, 5, 6}));
    EXPECT_EQ(mask, (std::vector<float>{0, 0, 1, 1, 1}));

    ids = {1, 2, 3};
    std::vector<float> w(2, 1.0f), m2 = {9};
    // Three ids against two weights: the call must back out before changing anything, even the old
    // content of the mask.
    t.pad_tokens(ids, &w, &m2, 77, 77, true);
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 2, 3}));
    EXPECT_EQ(w.size(), 2u);
    EXPECT_EQ(m2, (std::vector<float>{9}));

    // No tokens with chunking and a too-small maximum: empty result.
    ids = {};
    // BOS and EOS alone need two places, so a maximum of 1 has no room for a token.
    t.pad_tokens(ids, nullptr, nullptr, 77, 1, true);
    EXPECT_TRUE(ids.empty());
}

TEST(Decode, SuffixBecomesSpaceAndCommaJoins) {
    TableTokenizer t;
    t.end_of_word_suffix = "</w>";
    t.bos_token_id       = 100;
    t.eos_token_id       = 101;
    t.pad_token_id       = 102;
    t.table              = {{1, "a</w>"}, {2, "photo</w>"}, {3, ",</w>"}, {4, "of</w>"},
                            {100, "<s>"}, {101, "</s>"}, {102, "<p>"}};
    std::string out, err = "x";
    // The BOS, EOS and pad ids add no text. Turning each suffix into a space gives "a photo , ",
    // from which the space before the comma and the one at the end are removed. A successful call
    // also clears the old error text.
    EXPECT_TRUE(t.decode({100, 1, 2, 3, 101, 102}, out, &err));
    EXPECT_EQ(out, "a photo,");
    EXPECT_TRUE(err.empty());
    // With a word after it, the comma keeps its following space.
    EXPECT_TRUE(t.decode({1, 2, 3, 4}, out));
    EXPECT_EQ(out, "a photo, of");
}

}  // namespace
