// Readers of untrusted input of the engine driver: pack manifests (from a removable disk or a folder the
// user picked) and the page's Base64 pictures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "shell/base/base64.h"
#include "engine/packs.h"
#include "support/temp_dir.h"

using namespace talvora;
namespace fs = std::filesystem;

// Holds the readers of outside input to exact results: good entries come through unchanged and bad
// ones are dropped or refused. The first test feeds JSON text through parse_json to Gen::files and
// compares the list; the second writes model.json to disk for Gen::manifest and Gen::complete. The
// last one works on strings alone and covers both Base64 directions. The tests share no state, so
// their order does not matter.
TEST(PackFiles, ManifestEntriesAreKeptSkippedOrRefused) {
    struct Case {
        const char* manifest;
        std::vector<std::tuple<std::string, int64_t, std::string>> files;
        const char* why;
    };
    // A bad object costs only itself, while an element that is no object costs the whole list. For
    // the range case, 18446744073709551615 is above the signed 64-bit limit of
    // 9223372036854775807, so "k" goes; -3 fits and "l" stays.
    const std::vector<Case> cases = {
        {R"({"files":[{"name":"a.bin","bytes":3,"role":"llm"},{"name":"b.bin","bytes":0}]})",
         {{"a.bin", 3, "llm"}, {"b.bin", 0, ""}}, "order kept, a missing role is empty"},
        {R"({})", {}, "no files member"},
        {R"({"files":{"name":"a"}})", {}, "files not an array"},
        {R"({"files":[{"name":"a.bin","bytes":1},"x"]})", {}, "one non-object element empties the list"},
        {R"({"files":[{},{"bytes":2},{"name":7,"bytes":2},{"name":"c","bytes":"2"},{"name":"d"}]})", {},
         "empty, nameless, non-text name, non-number size and sizeless entries are skipped"},
        {R"({"files":[{"name":"sub/e.bin","bytes":4},{"name":".hidden","bytes":1},{"name":"f g","bytes":1}]})",
         {{"e.bin", 4, ""}}, "a path is cut to its last part; names safeName refuses are skipped"},
        {R"({"files":[{"name":"h","bytes":5,"role":3}]})", {{"h", 5, ""}}, "a role that is not text is empty"},
        {R"({"files":[{"name":"i","bytes":6.0}]})", {{"i", 6, ""}}, "a size written as a float"},
        {R"({"files":[{"name":"j","bytes":1e300},{"name":"k","bytes":18446744073709551615},{"name":"l","bytes":-3}]})",
         {{"l", -3, ""}}, "sizes outside the 64-bit range are skipped; a negative one can never be met"},
        {R"({"files":[{"name":"..","bytes":1},{"name":"a/../b","bytes":2},{"name":"/","bytes":3}]})", {{"b", 2, ""}},
         "names that would leave the folder"},
    };
    for (const auto& c : cases) {
        const auto list = Gen::files(parse_json(c.manifest));
        // A wrong count must end the test here, since the loop below uses one index for both
        // lists.
        ASSERT_EQ(list.size(), c.files.size()) << c.why;
        for (size_t i = 0; i < list.size(); ++i) {
            EXPECT_EQ(list[i].name, std::get<0>(c.files[i])) << c.why;
            EXPECT_EQ(list[i].bytes, std::get<1>(c.files[i])) << c.why;
            EXPECT_EQ(list[i].role, std::get<2>(c.files[i])) << c.why;
        }
    }
}

TEST(PackManifest, FilesThatAreNotManifestsGiveNothing) {
    const fs::path d = sd_test::temp_dir("manifest");
    // The zero bytes are built by count because a plain literal would end at the first one. The
    // last text is 100001 opening brackets, nesting that must be refused and not crash the reader.
    const std::vector<std::string> texts = {"", "\x89PNG\r\n", std::string(3, '\0'), "{\"files\":", "[" + std::string(100000, '[')};
    for (const auto& t : texts) {
        // The unnamed stream closes at the end of this statement, so the text is on disk before it
        // is read back.
        std::ofstream(d / "model.json", std::ios::binary) << t;
        EXPECT_FALSE(Gen::manifest(d).has_value()) << t.size();
        EXPECT_FALSE(Gen::complete(d));
    }
    fs::remove_all(d);
}

TEST(Base64, StrictDecoding) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"", std::string()},
        {"TWFu", std::string("Man")},
        {"TWE=", std::string("Ma")},
        {"TQ==", std::string("M")},
        {"TQ", std::nullopt},            // not a multiple of four
        {"TW Fu", std::nullopt},         // white space
        {"TWFu\n", std::nullopt},
        {"data:image/png;base64,TWFu", std::nullopt},
        {"T===", std::nullopt},          // too much padding
        {"TQ==TWFu", std::nullopt},      // data after padding
        {"TW-u", std::nullopt},          // URL alphabet
    };
    for (const auto& [text, bytes] : cases) EXPECT_EQ(base64Decode(text), bytes) << text;
    // Lengths 1, 2 and 3 need two, one and no padding signs, and 4 starts a second group. The last
    // string needs its explicit length because it begins with a zero byte.
    for (const std::string& s : std::vector<std::string>{"", "a", "ab", "abc", "abcd", std::string("\0\xff\x10", 3)})
        EXPECT_EQ(base64Decode(base64Encode(s)), s);
    EXPECT_EQ(base64Encode("Man"), "TWFu");
}

