// The tokenizer option: slots, malformed entries, creation and unused files.
#include "support/temp_dir.h"
#include "tokenizers/tokenizer_config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

// Returns the constructor's message, or a marker that equals none of the expected messages, so a
// wrongly accepted option shows up as a plain mismatch. Exceptions of other types pass through and
// fail the test.
std::string error_of(const char* option) {
    try {
        TokenizerConfig c(option);
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(accepted)";
}

TEST(TokenizerConfig, ParsesSlots) {
    // Text without an equals sign is one path for the main slot, and its comma is then part of the
    // file name instead of a separator.
    TokenizerConfig plain("dir/a,b.json");
    EXPECT_EQ(plain.path(TokenizerConfig::MAIN), "dir/a,b.json");
    EXPECT_FALSE(plain.has(TokenizerConfig::CLIP_L));

    // Both orders must give the same slots.
    for (const char* opt : {"main=a.json,clip-l=b.json", "clip-l=b.json,main=a.json"}) {
        TokenizerConfig c(opt);
        EXPECT_EQ(c.path(TokenizerConfig::MAIN), "a.json");
        EXPECT_EQ(c.path(TokenizerConfig::CLIP_L), "b.json");
        EXPECT_FALSE(c.has(TokenizerConfig::CLIP_G));
    }
    // Only the first equals sign separates slot from path; later ones belong to the path.
    EXPECT_EQ(TokenizerConfig("main=dir/x=y.json").path(TokenizerConfig::MAIN), "dir/x=y.json");
    EXPECT_FALSE(TokenizerConfig(nullptr).has(TokenizerConfig::MAIN));
    EXPECT_FALSE(TokenizerConfig("").has(TokenizerConfig::MAIN));
}

TEST(TokenizerConfig, RefusesMalformedText) {
    // A trailing comma produces an empty last entry. A bare path is accepted alone but not beside
    // a named slot, and slot names are matched exactly, with no case folding or trimming of
    // spaces.
    const std::pair<const char*, std::string> cases[] = {
        {"main=a.json,", "invalid tokenizer entry ''; expected main=FILE,clip-l=FILE,clip-g=FILE"},
        {"main=a.json,b.json", "invalid tokenizer entry 'b.json'; expected main=FILE,clip-l=FILE,clip-g=FILE"},
        {"Main=a.json", "unknown tokenizer slot 'Main'; expected main, clip-l or clip-g"},
        {" main=a.json", "unknown tokenizer slot ' main'; expected main, clip-l or clip-g"},
        {"main=", "tokenizer slot 'main' requires a nonempty path"},
        {"main=a,main=b", "tokenizer slot 'main' is specified more than once"},
    };
    for (const auto& [opt, msg] : cases) EXPECT_EQ(error_of(opt), msg) << opt;
}

// Follows one config through its life: create returns null for a slot that was not given, throws
// for an unsuitable file and marks the slot as used only on success. validate_usage throws while a
// given slot is still unused, so the order of the calls below matters.
TEST(TokenizerConfig, CreateAndValidateUsage) {
    auto dir = sd_test::temp_dir("sd_tokenizer_config_test");
    const std::string good = (dir / "good.json").string();
    std::ofstream(good) << R"({"model":{"type":"BPE","vocab":{"a":0,"b":1,"ab":2},"merges":["a b"]},
        "post_processor":{"type":"RobertaProcessing","cls":["a",0],"sep":["b",1]}})";
    const std::string plain = (dir / "plain.json").string();
    std::ofstream(plain) << R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})";

    TokenizerConfig c("main=" + good + ",clip-g=" + plain);
    EXPECT_EQ(c.create(TokenizerConfig::CLIP_L, 10, 0, false, true), nullptr);
    // The vocabulary's ids 0 to 2 fit in 10 rows. The following arguments set pad id 1 and left
    // padding and demand a BOS and EOS template, which good.json has.
    auto t = c.create(TokenizerConfig::MAIN, 10, 1, true, true);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->pad_token_id, 1);
    EXPECT_TRUE(t->pad_left);
    std::vector<int32_t> ids;
    ASSERT_TRUE(t->tokenize("ab", ids, {}, true, 4, 4, true));
    // The merge turns "ab" into id 2, the template frames it as 0, 2, 1, and one pad of id 1 goes
    // in front to reach length 4.
    EXPECT_EQ(ids, (std::vector<int32_t>{1, 0, 2, 1}));

    try {
        // Only main has been created by now, so the complaint must name clip-g.
        c.validate_usage();
        FAIL() << "unused clip-g accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()),
                  "tokenizer slot 'clip-g' does not target an active, supported text encoder; SD3 uses "
                  "the clip-l and clip-g slots");
    }
    try {
        // plain.json has no post_processor, so it fails once the last argument asks for the CLIP
        // template.
        c.create(TokenizerConfig::CLIP_G, 10, 0, false, true);
        FAIL() << "no BOS/EOS accepted";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "failed to load tokenizer '" + plain +
                                             "': CLIP requires a single BOS + A + EOS template");
    }
    EXPECT_THROW(c.validate_usage(), std::runtime_error);  // the failed create marked nothing
    EXPECT_THROW(c.create(TokenizerConfig::MAIN, 2, 0, false, false), std::runtime_error);  // id 2 >= 2 rows
    // The same file loads when no template is demanded. This marks clip-g as used, which lets the
    // final validate_usage pass.
    ASSERT_NE(c.create(TokenizerConfig::CLIP_G, 10, 0, false, false), nullptr);
    c.validate_usage();
}

TEST(TokenizerConfig, UnigramFromExternalFile) {
    auto dir = sd_test::temp_dir("sd_tokenizer_config_test");
    const std::string path = (dir / "umt5.json").string();
    // A Unigram piece's id is its position in the list, so "</s>" is 1, "<unk>" is 3 and the piece
    // for "cat" with its leading space mark is 4.
    std::ofstream(path) << R"({"model":{"type":"Unigram","unk_id":3,"vocab":[["<pad>",0.0],["</s>",0.0],["<s>",0.0],
        ["<unk>",0.0],["\u2581cat",-1.5]]},"pre_tokenizer":{"type":"Metaspace","replacement":"\u2581","add_prefix_space":true}})";
    TokenizerConfig c("main=" + path);
    auto t = c.create_unigram(TokenizerConfig::MAIN, true);
    ASSERT_NE(t, nullptr);
    std::vector<int32_t> ids;
    // A minimum of 0 and a huge maximum rule out padding and cutting, so only the pieces and the
    // EOS remain.
    ASSERT_TRUE(t->tokenize("cat<s>", ids, {}, true, 0, 100000000, false));
    EXPECT_EQ(ids, (std::vector<int32_t>{4, 1}));  // "<s>" yields nothing; EOS appended
    c.validate_usage();
    TokenizerConfig bad("main=" + (dir / "missing.json").string());
    EXPECT_THROW(bad.create_unigram(TokenizerConfig::MAIN, true), std::runtime_error);

    // An unknown id that is no piece would reach the encoder as an arbitrary id.
    const std::pair<const char*, std::string> bad_unk[] = {
        {"7.5", "tokenizer.json: unk_id must be a non-negative 32-bit integer"},
        {"-1", "tokenizer.json: unk_id must be a non-negative 32-bit integer"},
        {"4294967299", "tokenizer.json: unk_id must be a non-negative 32-bit integer"},
        {"5", "tokenizer.json: unk_id 5 names no piece"},
    };
    // 4294967299 is 2^32 + 3: cut to 32 bits it would become 3, a real piece, so the range has to
    // be checked before narrowing. The value 5 is just past the five pieces, whose ids are 0 to 4.
    for (const auto& [unk, message] : bad_unk) {
        // Each round rewrites the same path and keeps using the same config, which works because
        // create_unigram reads the file anew on each call.
        std::ofstream(path, std::ios::trunc) << R"({"model":{"type":"Unigram","unk_id":)" << unk
                                             << R"(,"vocab":[["<unk>",0.0],["a",-1.0],["b",-1.0],["c",-1.0],["d",-1.0]]},
            "pre_tokenizer":{"replacement":"\u2581","add_prefix_space":true}})";
        try {
            c.create_unigram(TokenizerConfig::MAIN, false);
            ADD_FAILURE() << "unk_id " << unk << " accepted";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "failed to load tokenizer '" + path + "': " + message) << unk;
        }
    }
}

}  // namespace
