// The tokenizers' log lines: debug split lines, the padding error, the external-tokenizer notice.
#include "support/temp_dir.h"
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/log_capture.h"
#include "tokenizers/clip_tokenizer.h"
#include "tokenizers/hf_tokenizer.h"
#include "tokenizers/t5_unigram_tokenizer.h"
#include "tokenizers/tokenizer_config.h"
#include "tokenizers/vocab.h"

namespace {

// The text only has to occur somewhere inside one captured line of exactly this level, so a prefix
// or line ending added by the logger does not matter.
bool has_line(const LogCapture& log, sd_log_level_t level, const std::string& part) {
    for (const auto& l : log.lines())
        if (l.level == level && l.text.find(part) != std::string::npos) return true;
    return false;
}

TEST(TokenizerLogLines, SplitLinesAndPaddingError) {
    if (!has_builtin_vocab("clip_merges") || !has_builtin_vocab("t5_tokenizer")) GTEST_SKIP();
    CLIPTokenizer clip;
    T5UniGramTokenizer t5(false);
    LogCapture log;
    std::vector<int32_t> ids;
    ASSERT_TRUE(clip.encode("", ids));
    ASSERT_TRUE(clip.encode("A cat", ids));
    ASSERT_TRUE(t5.encode("a cat", ids));
    // The last encode gives the three pieces of "a cat", so a single weight cannot match and
    // pad_tokens must log its error.
    std::vector<float> weights(1);
    clip.pad_tokens(ids, &weights, nullptr, 77, 77, true);
    EXPECT_TRUE(has_line(log, SD_LOG_DEBUG, "split prompt \"\" to 0 tokens []"));
    EXPECT_TRUE(has_line(log, SD_LOG_DEBUG, "split prompt \"A cat\" to 2 tokens [\"a</w>\", \"cat</w>\", ]"));
    // The literal is split before "cat" because a hex escape takes in every hex digit that
    // follows: written in one piece, \x81 would swallow the "ca". Unlike the CLIP line, this one
    // carries no token count.
    EXPECT_TRUE(has_line(log, SD_LOG_DEBUG,
                         "split prompt \"a cat\" to tokens [\"\xE2\x96\x81\", \"a\", \"\xE2\x96\x81" "cat\", ]"));
    EXPECT_TRUE(has_line(log, SD_LOG_ERROR, "tokens size != weights size"));
}

TEST(TokenizerLogLines, ExternalTokenizerNoticeAndEncodeError) {
    auto dir = sd_test::temp_dir("sd_tokenizer_log_test");
    const std::string path = (dir / "t.json").string();
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before create reads it.
    std::ofstream(path) << R"({"model":{"type":"BPE","vocab":{"a":0},"merges":[]}})";
    LogCapture log;
    TokenizerConfig c(path);
    auto t = c.create(TokenizerConfig::MAIN, 1, 0, false, false);
    EXPECT_TRUE(has_line(log, SD_LOG_INFO, "using external tokenizer (main): " + path));
    std::vector<int32_t> ids;
    // The byte 0xFF cannot occur in UTF-8, so encode has to refuse it.
    EXPECT_FALSE(t->encode("\xFF", ids));  // no error text: the reason is logged
    EXPECT_TRUE(has_line(log, SD_LOG_ERROR, "tokenizer.json: invalid UTF-8 input"));
}

}  // namespace
