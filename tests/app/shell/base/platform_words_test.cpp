// This system's words in place of another desktop's: the table applied to texts, to the bridge's failure
// sentences, and written out for the page.
#include "shell/base/platform_words.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "shell/base/reply.h"

namespace talvora {
namespace {

TEST(PlatformWords, ReplaceWholeWordsOnly) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Only programs on this Mac may use TALVORA", "Only programs on this computer may use TALVORA"},
        {"This Mac needs 3 GB free for the pack.", "This computer needs 3 GB free for the pack."},
        {"The upscaler is not on this Mac yet.", "The upscaler is not on this computer yet."},
        {"Bring the drawing model to this Mac first.", "Bring the drawing model to this computer first."},
        {"Open a picture (Ctrl/\u2318+O)", "Open a picture (Ctrl+O)"},
        {"\u2318\u21e7Z or \u2325-drag", "Ctrl\u21e7Z or Alt-drag"},
        {"Show it in the Finder", "Show it in the file manager"},
        {"macOS could not look for faces: no model", "The picture analysis could not look for faces: no model"},
        {"macOS found no tilted horizon in this picture", "The picture analysis found no tilted horizon in this picture"},
        {"The drawing engine is missing from TALVORA.app - reinstall it.", "The drawing engine is missing from TALVORA - reinstall it."},
        {"this Macro and this Mac's", "this Macro and this computer's"},
        {"on this Macintosh", "on this Macintosh"},
        {"Ctrl/\u2318 + wheel, Ctrl/\u2318 + drag", "Ctrl + wheel, Ctrl + drag"},
        {"", ""},
    };
    for (const auto& [written, shown] : cases) EXPECT_EQ(local_words(written), shown) << written;
}

TEST(PlatformWords, ReachFailureSentencesAndThePage) {
    EXPECT_EQ(fail("The upscaler is not on this Mac yet."), (Dict{{"ok", false}, {"msg", "The upscaler is not on this computer yet."}}));
    // The page gets the same table, with the shortcut list's key name first among the key words.
    const Dict pairs = parse_json(platform_words_json());
    ASSERT_TRUE(pairs.is_array());
    const auto shortcut = std::find(pairs.begin(), pairs.end(), Dict::array({"Ctrl/\u2318", "Ctrl"}));
    const auto bare = std::find(pairs.begin(), pairs.end(), Dict::array({"\u2318", "Ctrl"}));
    ASSERT_NE(shortcut, pairs.end());
    EXPECT_LT(shortcut, bare);
}

}  // namespace
}  // namespace talvora
