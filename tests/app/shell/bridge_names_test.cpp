// One table of command names: the built-in commands of BRIDGE.md are the dispatcher's, in its order,
// and every command the page sends is named in BRIDGE.md.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "shell/bridge.h"

namespace {

std::string bridgeNamesRead(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<std::string> bridgeNamesQuoted(const std::string& text) {
    std::vector<std::string> out;
    static const std::regex quoted("\"([a-z][A-Za-z0-9.]*)\"");
    for (auto it = std::sregex_iterator(text.begin(), text.end(), quoted); it != std::sregex_iterator(); ++it)
        out.push_back((*it)[1]);
    return out;
}

const std::filesystem::path kApp = std::filesystem::path(SD_SOURCE_DIR) / "app";

TEST(BridgeNames, TheBuiltinTableIsTheDispatchersOrder) {
    std::istringstream md(bridgeNamesRead(kApp / "BRIDGE.md"));
    std::vector<std::string> documented;
    bool in_table = false;
    for (std::string line; std::getline(md, line);) {
        if (line == "| name | role |") in_table = true;
        else if (in_table && line.rfind("|", 0) != 0) break;
        else if (in_table && line.rfind("|---", 0) != 0) {
            const std::string cell = line.substr(1, line.find('|', 1) - 1);
            for (const std::string& n : bridgeNamesQuoted(cell)) documented.push_back(n);
        }
    }
    std::vector<std::string> order;
    for (const auto& slot : talvora::Bridge::builtinOrder()) order.push_back(slot.name);
    EXPECT_EQ(documented, order);
}

TEST(BridgeNames, EveryCommandThePageSendsIsDocumented) {
    const std::vector<std::string> all = bridgeNamesQuoted(bridgeNamesRead(kApp / "BRIDGE.md"));
    const std::set<std::string> documented(all.begin(), all.end());
    static const std::regex send("bridge\\.send\\('([^']+)'");
    size_t seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(kApp / "page" / "js")) {
        if (entry.path().extension() != ".js") continue;
        const std::string js = bridgeNamesRead(entry.path());
        for (auto it = std::sregex_iterator(js.begin(), js.end(), send); it != std::sregex_iterator(); ++it, ++seen)
            EXPECT_TRUE(documented.count((*it)[1])) << (*it)[1] << " in " << entry.path().filename();
    }
    EXPECT_GT(seen, 20u);
}

}  // namespace
