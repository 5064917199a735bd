// The defaults file: a file that is there but cannot be read as defaults is never written over.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "shell/base/defaults_file.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace talvora;

namespace {

// The files beside `file` whose names start with its name and `mark`.
std::vector<fs::path> kept_copies(const fs::path& file, const std::string& mark) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
        if (e.path().filename().string().rfind(file.filename().string() + mark, 0) == 0) out.push_back(e.path());
    return out;
}

}  // namespace

TEST(DefaultsFile, AFileThatCannotBeReadIsSetAsideBeforeAChange) {
    struct Case {
        const char* name;
        std::string contents;  // empty: a named pipe in the file's place
    };
    const Case cases[] = {
        {"too large", "{\"big\":\"" + std::string(DefaultsFile::kMaxBytes, 'x') + "\"}"},
        {"damaged", "{\"recentPictures\": [1, 2"},
        {"not an object", "[1, 2, 3]"},
        {"a pipe", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path file = sd_test::temp_dir(std::string("defaults-") + std::to_string(&c - cases)) / "defaults.json";
        if (c.contents.empty()) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        } else {
            std::ofstream(file, std::ios::binary) << c.contents;
        }
        DefaultsFile defaults(file);
        EXPECT_TRUE(defaults.get("recentPictures").is_null());
        defaults.set("theme", "dark");
        EXPECT_EQ(defaults.get("theme"), "dark");
        const std::vector<fs::path> kept = kept_copies(file, ".unreadable-");
        ASSERT_EQ(kept.size(), 1u);
        if (c.contents.empty()) {
            EXPECT_TRUE(fs::is_fifo(kept[0]));
        } else {
            EXPECT_EQ(sd_test::file_bytes(kept[0]), c.contents);
        }
    }
}

TEST(DefaultsFile, AMissingOrGoodFileIsChangedInPlace) {
    const fs::path file = sd_test::temp_dir("defaults") / "defaults.json";
    DefaultsFile defaults(file);
    defaults.set("a", 1);
    defaults.set("b", 2);
    defaults.remove("a");
    EXPECT_TRUE(defaults.get("a").is_null());
    EXPECT_EQ(defaults.get("b"), 2);
    EXPECT_TRUE(kept_copies(file, ".unreadable-").empty());
}
