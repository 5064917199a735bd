// The SenseNova U1.5 conditioner: the chat query in its full and short forms (the prompt
// unchanged between the user markers), the fixed system message, the token ids with the chat,
// think and picture markers as single special ids in the sixth tensor, the token-count limits
// with their error line (12288 accepted, 12289 refused), the silent refusal of a query the
// tokenizer cannot encode, and the empty parameter collection.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "conditioning/sensenova_conditioner.h"
#include "support/log_capture.h"

namespace {

constexpr int32_t kImStart = 151644;
constexpr int32_t kImEnd   = 151645;
constexpr int32_t kThink   = 151667;
constexpr int32_t kThinkEnd = 151668;
constexpr int32_t kImg     = 151670;

std::vector<int32_t> ids_of(const SDCondition& c) {
    std::vector<int32_t> ids;
    for (float v : c.extra5.values()) ids.push_back(static_cast<int32_t>(v));
    return ids;
}

SDCondition encode(SenseNovaU1Conditioner& c, const std::string& prompt, bool short_form) {
    ConditionerParams p;
    p.text = prompt;
    return SenseNovaU1Conditioner::encode_query(c, p, short_form);
}

TEST(SenseNovaConditioner, QueryTextInBothForms) {
    const std::string& system = SenseNovaU1Conditioner::system_message();
    EXPECT_EQ(system.size(), 1175u);
    EXPECT_EQ(system.rfind("You are an image generation and editing assistant that accurately understands and executes "
                           "user intent.\n",
                           0),
              0u);
    for (const char* part : {"Think mode", "Non-think mode", "Text-to-image generation", "Image editing",
                             "General rule: visible text"}) {
        EXPECT_NE(system.find(part), std::string::npos) << part;
    }
    // No marker of the tokenizer hides in it.
    EXPECT_EQ(system.find('<'), std::string::npos);
    EXPECT_EQ(&SenseNovaU1Conditioner::system_message(), &system);

    const std::string prompt = "a red fox\nin the snow";
    EXPECT_EQ(SenseNovaU1Conditioner::build_query(prompt, false),
              "<|im_start|>system\n" + system +
                  "<|im_end|>\n<|im_start|>user\na red fox\nin the snow<|im_end|>\n<|im_start|>assistant\n"
                  "<think>\n\n</think>\n\n<img>");
    EXPECT_EQ(SenseNovaU1Conditioner::build_query(prompt, true),
              "<|im_start|>user\na red fox\nin the snow<|im_end|>\n<|im_start|>assistant\n<img>");
    EXPECT_EQ(SenseNovaU1Conditioner::build_query("", true),
              "<|im_start|>user\n<|im_end|>\n<|im_start|>assistant\n<img>");
}

TEST(SenseNovaConditioner, TokenIdsWithSpecialMarkers) {
    SenseNovaU1Conditioner c;
    ConditionerParams p;
    p.text               = "a red fox";
    const SDCondition full = c.get_learned_condition(4, p);
    ASSERT_EQ(full.extra5.dim(), 1u);
    const std::vector<int32_t> ids = ids_of(full);
    ASSERT_FALSE(ids.empty());
    EXPECT_EQ(full.extra5.shape()[0], static_cast<int64_t>(ids.size()));
    EXPECT_EQ(ids.front(), kImStart);
    EXPECT_EQ(ids.back(), kImg);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kImStart), 3);  // system, user, assistant
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kImEnd), 2);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kThink), 1);
    EXPECT_EQ(std::count(ids.begin(), ids.end(), kThinkEnd), 1);
    // Only the token-id tensor is set.
    SDCondition rest = full;
    rest.extra5      = {};
    EXPECT_TRUE(rest.empty());

    const std::vector<int32_t> short_ids = ids_of(encode(c, "a red fox", true));
    EXPECT_EQ(short_ids.front(), kImStart);
    EXPECT_EQ(short_ids.back(), kImg);
    EXPECT_EQ(std::count(short_ids.begin(), short_ids.end(), kImStart), 2);
    EXPECT_EQ(std::count(short_ids.begin(), short_ids.end(), kThink), 0);
    // The short form is the full one from the user block on, "<img>" in place of the reasoning block.
    const auto user  = std::find(ids.begin() + 1, ids.end(), kImStart);
    const auto think = std::find(ids.begin(), ids.end(), kThink);
    std::vector<int32_t> expected(user, think);
    expected.push_back(kImg);
    EXPECT_EQ(short_ids, expected);

    // An empty prompt still gives the markers, and is accepted.
    EXPECT_FALSE(encode(c, "", true).empty());
    EXPECT_FALSE(c.get_learned_condition(1, ConditionerParams{}).empty());
}

TEST(SenseNovaConditioner, TokenCountLimits) {
    SenseNovaU1Conditioner c;
    const size_t markers = ids_of(encode(c, "", false)).size();
    auto prompt_of       = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "<img>";  // one id each
        return s;
    };
    {
        LogCapture log;
        const SDCondition at_limit = encode(c, prompt_of(12288 - markers), false);
        EXPECT_EQ(at_limit.extra5.numel(), 12288);
        EXPECT_EQ(log.count("outside", SD_LOG_ERROR), 0);
    }
    {
        LogCapture log;
        EXPECT_TRUE(encode(c, prompt_of(12289 - markers), false).empty());
        EXPECT_EQ(log.count("SenseNova U1.5 prompt token count 12289 is outside [1, 12288]", SD_LOG_ERROR), 1);
    }
    {
        // Text the tokenizer cannot encode (invalid UTF-8) is refused without a line.
        LogCapture log;
        EXPECT_TRUE(encode(c, std::string("bad \xff\xfe text"), true).empty());
        EXPECT_EQ(log.count("SenseNova", SD_LOG_ERROR), 0);
    }
}

}  // namespace
