// The agent connector through the running application: an MCP client starts the connector package's
// server over stdio, lists the tools of the real editor page, calls its status tool, draws from a prompt
// with the real engine and reads the picture back.
#include "real_window.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>

#include "shell/agent_connector.h"
#include "shell/base/base64.h"
#include "shell/img.h"
#include "shell/connector/connector.h"

using namespace talvora;
namespace fs = std::filesystem;

namespace {

// A port free on the loopback address just now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    return ntohs(a.sin_port);
}

class ConnectorApp : public window_test::RealWindow {
protected:
    fs::path webFolder() const override { return fs::path(SD_SOURCE_DIR) / "app/page"; }
};

TEST_F(ConnectorApp, McpClientListsThePageToolsAndAsksItsStatus) {
    const fs::path package = fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path().parent_path() / "connector-package";
    if (!fs::exists(package / "node_modules")) GTEST_SKIP() << "the connector package was not built";
    const int port = free_port();
    ::setenv("TALVORA_CONNECTOR_PORT", std::to_string(port).c_str(), 1);
    AgentConnector::install(*delegate, fs::path(TALVORA_CONNECTOR_PACKAGE).parent_path());
    delegate->hooks.connectorStart();
    ASSERT_TRUE(ConnectorX::current() && ConnectorX::current()->listening());
    window_test::DefaultEngine engine(home, *delegate);
    auto e = Editor::create(nullptr);
    ASSERT_TRUE(waitFor(e, "window.Yusk && Yusk.MCP"));

    // The client runs in its own thread; the page answers on this one.
    std::string out;
    std::atomic<bool> finished{false};
    std::thread client([&] {
        const std::string cmd = "node '" + std::string(SD_SOURCE_DIR) + "/tests/app/shell/connector_clients/mcp_client.mjs' '" +
                                package.string() + "' " + std::to_string(port) + " draw 2>&1";
        if (FILE* p = ::popen(cmd.c_str(), "r")) {
            char buf[4096];
            size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
            ::pclose(p);
        }
        finished = true;
    });
    const bool done = pumpUntil([&] { return finished.load(); }, std::chrono::seconds(300));
    client.join();
    ASSERT_TRUE(done);
    const Dict got = parse_json(out.substr(out.find('{')));
    ASSERT_TRUE(got.is_object()) << out;
    std::set<std::string> tools;
    for (const auto& t : got["tools"]) tools.insert(t.get<std::string>());
    for (const char* need : {"talvora_status", "talvora_list_layers", "talvora_draw_prompt", "talvora_open_file"})
        EXPECT_TRUE(tools.count(need)) << need << " in " << got["tools"];
    const Dict status = parse_json(got["status"]["content"][0]["text"].get<std::string>());
    EXPECT_EQ(status["ok"], true) << got["status"];
    EXPECT_EQ(status["open"], false);

    // A drawing from a prompt, then the picture read back: 64 by 64.
    const Dict drawn = parse_json(got["drawn"]["content"][0]["text"].get<std::string>());
    ASSERT_EQ(drawn["ok"], true) << got["drawn"];
    EXPECT_EQ(drawn["width"], 64);
    EXPECT_EQ(drawn["height"], 64);
    const Dict& image = got["after"]["content"][0];  // the picture comes as image content
    ASSERT_EQ(image.value("type", ""), "image") << got["after"].dump().substr(0, 300);
    const auto png = base64DecodeData(image.value("data", ""));
    ASSERT_TRUE(png) << got["after"].dump().substr(0, 300);
    const auto picture = Img::cg(*png);
    ASSERT_TRUE(picture);
    EXPECT_EQ(picture->w, 64);
    EXPECT_EQ(picture->h, 64);
}

}  // namespace
