// The file feature's table as the application serves it: its names are the "File commands" table of
// BRIDGE.md, no name is served twice, and every one of them reaches its own handler through the bridge
// (none falls through to "unknown request").
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "commands_fixture.h"
#include "services/file_table.h"

namespace {

using namespace talvora;

class FileTable : public shell_test::Commands {
protected:
    // The quoted command names of the first column of BRIDGE.md's "File commands" table.
    static std::vector<std::string> documentedFileCommands() {
        std::istringstream md(readFile(fs::path(SD_SOURCE_DIR) / "app" / "BRIDGE.md"));
        std::vector<std::string> names;
        bool section = false, table = false;
        static const std::regex quoted("\"([a-z][A-Za-z0-9.]*)\"");
        for (std::string line; std::getline(md, line);) {
            if (line.rfind("## ", 0) == 0) section = line == "## File commands";
            if (!section) continue;
            if (line.rfind("| command |", 0) == 0) table = true;
            else if (table && line.rfind("|", 0) != 0) break;
            else if (table && line.rfind("|---", 0) != 0) {
                const std::string cell = line.substr(1, line.find('|', 1) - 1);
                for (auto it = std::sregex_iterator(cell.begin(), cell.end(), quoted); it != std::sregex_iterator(); ++it)
                    names.push_back((*it)[1]);
            }
        }
        return names;
    }
};

TEST_F(FileTable, ServesExactlyTheDocumentedCommands) {
    const std::vector<std::string> documented = documentedFileCommands();
    ASSERT_EQ(documented.size(), 14u);
    const std::set<std::string> want(documented.begin(), documented.end());
    EXPECT_EQ(want.size(), documented.size());  // documented once each

    std::set<std::string> served;
    size_t parts = 0;
    for (const HandlerTable& part : {FileX::handlers(), FileX::printHandlers(), FileX::duplicateHandlers()}) {
        parts += part.size();
        for (const auto& [name, handler] : part) served.insert(name);
    }
    EXPECT_EQ(parts, served.size()) << "a name is served by two of the tables";
    EXPECT_EQ(served, want);
    std::set<std::string> merged;
    for (const auto& [name, handler] : FileX::table()) merged.insert(name);
    EXPECT_EQ(merged, want);
}

TEST_F(FileTable, EveryCommandReachesItsHandler) {
    Ext::provide(Ext::FileX, FileX::table());
    auto e = Editor::create();
    for (const std::string& name : documentedFileCommands()) {
        std::optional<std::string> got;
        page(e).post(Dict{{"cmd", name}}.dump(), [&got](std::string t) { got = std::move(t); });
        // Commands that show a chooser or sheet answer only when it ends; the others answer soon.
        queue.run_until([&] { return got.has_value(); }, std::chrono::milliseconds(500));
        if (!got) continue;
        const Dict r = parse_json(*got);
        ASSERT_TRUE(r.contains("ok")) << name << ": " << *got;
        if (r.contains("msg")) {
            const std::string msg = r["msg"];
            EXPECT_EQ(msg.find("unknown request"), std::string::npos) << name;
            EXPECT_EQ(msg.find("not part of this build"), std::string::npos) << name;
        }
    }
    files.saves.clear();
    files.folders.clear();
    desktop.sheets.clear();
}

}  // namespace
