#include "core/base/options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base/text.h"
#include "support/log_capture.h"

namespace {

TEST(KeyValueArgs, ItemsTrimmedMalformedOnesLoggedAndSkipped) {
    struct Case {
        const char* text;
        const char* label;
        KeyValueList expected;
        std::vector<std::string> warnings;  // the message part of each logged line
    };
    const Case cases[] = {
        {" a = 1 ; b=2,,c", nullptr, {{"a", "1"}, {"b", "2"}}, {"ignoring malformed key=value arg 'c'"}},
        {"x, y=1 ;  z  ", "model arg", {{"y", "1"}},
         {"ignoring malformed model arg 'x'", "ignoring malformed model arg 'z'"}},
        {"k=1,k=2", nullptr, {{"k", "1"}, {"k", "2"}}, {}},
        {"=x", nullptr, {{"", "x"}}, {}},
        {"k=", nullptr, {{"k", ""}}, {}},
        {" = ", nullptr, {{"", ""}}, {}},
        {"a=b=c", nullptr, {{"a", "b=c"}}, {}},
        {"path = /m/x.gguf ; scale=0.5", "extra sample arg", {{"path", "/m/x.gguf"}, {"scale", "0.5"}}, {}},
        {";;, ,\t;", nullptr, {}, {}},
        {"", nullptr, {}, {}},
        {nullptr, "img2img arg", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        LogCapture capture;
        EXPECT_EQ(parse_key_value_args(c.text, c.label), c.expected);
        ASSERT_EQ(capture.lines().size(), c.warnings.size());
        for (size_t i = 0; i < c.warnings.size(); ++i) {
            const LoggedLine line = capture.lines()[i];
            EXPECT_EQ(line.level, SD_LOG_WARN);
            EXPECT_TRUE(starts_with(line.text, "options.cpp:")) << line.text;
            EXPECT_TRUE(ends_with(line.text, " - " + c.warnings[i] + "\n")) << line.text;
        }
    }
}

TEST(KeyValueArgs, StringOverloadMatches) {
    LogCapture capture;
    const std::string text = "a=1;bad";
    EXPECT_EQ(parse_key_value_args(text, "VAE extra tiling arg"), (KeyValueList{{"a", "1"}}));
    ASSERT_EQ(capture.lines().size(), 1u);
    EXPECT_TRUE(ends_with(capture.lines()[0].text, "ignoring malformed VAE extra tiling arg 'bad'\n"));
    EXPECT_TRUE(parse_key_value_args(std::string()).empty());
}

}  // namespace
