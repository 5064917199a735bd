// An assistant opening picture after picture through the connector, in the running application with
// the real editor page: 20 talvora_open_file calls of two small files open windows up to the bound and
// are answered with a sentence after it, and the memory of the whole process tree (this process and
// the web processes it started) stays within what the bound allows.
#include "../connector_window.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "shell/agent_connector.h"
#include "shell/connector/connector.h"
#include "shell/img.h"
#include "support/peak_memory.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

class AssistantWindows : public window_test::RealPage {
protected:
    void SetUp() override {
        RealPage::SetUp();
        if (!home.empty()) ::setenv("XDG_RUNTIME_DIR", (home / "run").c_str(), 1);
    }
    void TearDown() override {
        ::unsetenv("XDG_RUNTIME_DIR");
        ::unsetenv("TALVORA_CONNECTOR_PORT");
        RealPage::TearDown();
    }
};

TEST_F(AssistantWindows, TwentyOpensFillTheBoundAndAreAnsweredAfterIt) {
    if (::system("command -v curl >/dev/null 2>&1") != 0) GTEST_SKIP() << "curl is not installed";
    const int port = window_test::free_loopback_port();
    ::setenv("TALVORA_CONNECTOR_PORT", std::to_string(port).c_str(), 1);
    AgentConnector::install(*delegate, home / "resources");
    delegate->hooks.connectorStart();
    ASSERT_TRUE(ConnectorX::current() && ConnectorX::current()->listening());
    std::ifstream token_in(home / "run/TALVORA/connector-token");
    std::string token;
    std::getline(token_in, token);
    ASSERT_EQ(token.size(), 64u);

    for (const char* name : {"a.png", "b.png"}) {
        Bitmap b{64, 48, std::vector<uint8_t>(64 * 48 * 4, name[0] == 'a' ? 90 : 200)};
        std::ofstream(home / name, std::ios::binary) << *Img::png(b);
    }
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/api/talvora/call";
    sd_test::reset_peak();
    const double before = sd_test::peak_tree_mb();
    std::vector<Dict> replies;
    for (int i = 0; i < 20; ++i) {
        const Dict body{{"name", "talvora_open_file"}, {"input", Dict{{"path", (home / (i % 2 ? "b.png" : "a.png")).string()}}}};
        const std::string out = window_test::run_pumping(pumpUntil, "curl -s -H 'Content-Type: application/json' -H 'Authorization: Bearer " + token +
                                               "' -d '" + body.dump() + "' " + url,
                                           std::chrono::seconds(60));
        replies.push_back(parse_json(out));
    }
    pump(std::chrono::milliseconds(500));
    const double peak = sd_test::peak_tree_mb();
    std::printf("20 opens: %zu windows, peak of the process tree %.0f MB (%.0f MB before)\n", Editor::all().size(), peak,
                before);
    for (size_t i = 0; i < replies.size(); ++i) {
        if (i < AgentConnector::kMaxWindows) {
            EXPECT_EQ(replies[i].value("open", false), true) << i << ": " << replies[i];
        } else {
            EXPECT_EQ(replies[i].value("ok", true), false) << i << ": " << replies[i];
            EXPECT_NE(replies[i].value("error", "").find(AgentConnector::tooManyWindows()), std::string::npos)
                << i << ": " << replies[i];
        }
    }
    EXPECT_EQ(Editor::all().size(), AgentConnector::kMaxWindows);
    // Each window's page costs up to about 200 MB; the twelve refused calls add nothing.
    EXPECT_LT(peak - before, 200.0 * AgentConnector::kMaxWindows + 300.0);

    // Closing a window makes room for the next picture.
    auto closing = Editor::all().front();
    closing->force = true;
    closing->window->close();
    closing.reset();
    ASSERT_TRUE(pumpUntil([] { return Editor::all().size() < AgentConnector::kMaxWindows; }));
    const Dict again{{"name", "talvora_open_file"}, {"input", Dict{{"path", (home / "a.png").string()}}}};
    const Dict reopened = parse_json(window_test::run_pumping(pumpUntil, "curl -s -H 'Content-Type: application/json' -H 'Authorization: Bearer " +
                                                    token + "' -d '" + again.dump() + "' " + url,
                                                std::chrono::seconds(60)));
    EXPECT_EQ(reopened.value("open", false), true) << reopened;

    // What closing the windows gives back, for the record: the shared web process keeps much of it.
    const double open = sd_test::resident_tree_mb();
    while (Editor::all().size() > 1) {
        auto e = Editor::all().back();
        e->force = true;
        e->window->close();
        e.reset();
        pump(std::chrono::milliseconds(50));
    }
    pump(std::chrono::seconds(3));
    const double closed = sd_test::resident_tree_mb();
    std::printf("resident with %zu windows open %.0f MB, with one left %.0f MB\n", AgentConnector::kMaxWindows, open, closed);
}

}  // namespace
